#include <iconv.h>
#include <langinfo.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <new>

#include "charset.h"
#include "charset_posix.h"
#include "utf_codec.h"

namespace {

bool IsUtf8(const std::string& charset) { return charset == "UTF-8"; }

class Iconv {
 public:
  Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Iconv() {
    if (ok()) iconv_close(cd_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // Converts all of in; input the charset cannot take becomes replacement,
  // and skip input bytes are passed over. The output grows by doubling and
  // is cut to its used part once at the end, so the time stays linear in the
  // length however many bytes are bad.
  void Convert(std::span<const std::uint8_t> in, SecureBytes& out,
               std::span<const std::uint8_t> replacement, std::size_t skip) {
    char* src = const_cast<char*>(reinterpret_cast<const char*>(in.data()));
    std::size_t srcLeft = in.size();
    std::size_t used = out.size();
    out.resize(used + in.size() * 2 + 16);
    while (srcLeft > 0) {
      char* dst = reinterpret_cast<char*>(out.data() + used);
      std::size_t dstLeft = out.size() - used;
      const std::size_t rc = iconv(cd_, &src, &srcLeft, &dst, &dstLeft);
      used = out.size() - dstLeft;
      if (rc != static_cast<std::size_t>(-1)) break;
      if (errno == E2BIG) {
        out.resize(out.size() * 2);
        continue;
      }
      // EILSEQ or EINVAL: a byte sequence it cannot take.
      if (out.size() - used < replacement.size()) out.resize(out.size() * 2);
      std::memcpy(out.data() + used, replacement.data(), replacement.size());
      used += replacement.size();
      const std::size_t n = std::min(skip, srcLeft);
      src += n;
      srcLeft -= n;
    }
    out.resize(used);
  }

 private:
  iconv_t cd_;
};

// The locale name that decides LC_CTYPE, as setlocale(LC_CTYPE, "") reads it.
std::string CtypeLocaleName() {
  for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(var);
    if (value != nullptr && value[0] != '\0') return value;
  }
  return "C";
}

// Whether a locale name plainly means UTF-8 (or the C locale, which counts
// as UTF-8 here): then loading the locale would tell nothing new.
bool NamesUtf8(const std::string& name) {
  if (name == "C" || name == "POSIX") return true;
  const auto dot = name.find('.');
  if (dot == std::string::npos) return false;
  std::string codeset = name.substr(dot + 1, name.find('@', dot) - dot - 1);
  std::string folded;
  for (char c : codeset)
    if (c != '-' && c != '_')
      folded += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return folded == "utf8";
}

}  // namespace

std::string LocaleCharset() {
  // Loading a locale costs as much as a short run; the usual names say
  // their charset outright. Anything else (aliases, other charsets) is
  // asked of the locale itself.
  if (NamesUtf8(CtypeLocaleName())) return "UTF-8";
  std::setlocale(LC_CTYPE, "");
  const char* codeset = nl_langinfo(CODESET);
  const std::string name = codeset ? codeset : "";
  if (name.empty() || name == "ANSI_X3.4-1968" || name == "US-ASCII") return "UTF-8";
  return name;
}

// UTF-8 never goes through iconv (opening one costs more than a short run),
// and a charset iconv does not know is read as UTF-8, the likeliest truth.
// The charset of the process's own locale is one iconv knows: when its
// converter cannot be opened, the process lacks memory or a descriptor to
// load the converter's module, and reading the text as UTF-8 instead would
// protect (or print) other characters than were typed. That is
// std::bad_alloc, which main reports as a refusal.

namespace {

enum class Unknown { kAsUtf8, kNoMemory };

void CannotConvert(Unknown unknown) {
  if (unknown == Unknown::kNoMemory) throw std::bad_alloc();
}

SecureBytes ToUtf16Le(const std::string& charset, std::span<const std::uint8_t> text,
                      Unknown unknown) {
  SecureBytes out;
  if (!IsUtf8(charset)) {
    if (Iconv cd("UTF-16LE", charset.c_str()); cd.ok()) {
      constexpr std::uint8_t kReplacement[] = {0xFD, 0xFF};  // U+FFFD
      cd.Convert(text, out, kReplacement, 1);
      return out;
    }
    CannotConvert(unknown);
  }
  AppendUtf8AsUtf16Le(text, out);
  return out;
}

SecureBytes FromUtf16Le(const std::string& charset, std::span<const std::uint8_t> utf16,
                        Unknown unknown) {
  SecureBytes out;
  if (!IsUtf8(charset)) {
    // From the C library's own wide characters (UCS-4 in host order), iconv
    // converts in one step. From UTF-32LE it goes through that form, and a
    // character the charset lacks makes it convert the whole pending chunk
    // again: some 15 us for each such character.
    static_assert(sizeof(wchar_t) == sizeof(char32_t));
    if (Iconv cd(charset.c_str(), "WCHAR_T"); cd.ok()) {
      std::vector<char32_t, WipingAllocator<char32_t>> codePoints;
      AppendUtf16LeAsCodePoints(utf16, codePoints);
      constexpr std::uint8_t kReplacement[] = {'?'};
      cd.Convert({reinterpret_cast<const std::uint8_t*>(codePoints.data()),
                  codePoints.size() * sizeof(char32_t)},
                 out, kReplacement, sizeof(char32_t));
      return out;
    }
    CannotConvert(unknown);
  }
  AppendUtf16LeAsUtf8(utf16, out);
  return out;
}

}  // namespace

SecureBytes CharsetToUtf16Le(const std::string& charset, std::span<const std::uint8_t> text) {
  return ToUtf16Le(charset, text, Unknown::kAsUtf8);
}

SecureBytes Utf16LeToCharset(const std::string& charset, std::span<const std::uint8_t> utf16) {
  return FromUtf16Le(charset, utf16, Unknown::kAsUtf8);
}

namespace {
const std::string& ProcessCharset() {
  static const std::string charset = LocaleCharset();
  return charset;
}
}  // namespace

void InitCodePage() { ProcessCharset(); }

SecureBytes AnsiToUtf16Le(std::span<const std::uint8_t> text) {
  return ToUtf16Le(ProcessCharset(), text, Unknown::kNoMemory);
}

SecureBytes Utf16LeToAnsi(std::span<const std::uint8_t> utf16) {
  return FromUtf16Le(ProcessCharset(), utf16, Unknown::kNoMemory);
}

std::string Utf16LeToReportEncoding(std::span<const std::uint8_t> utf16) {
  // A report in UTF-8 where the charset cannot be had beats none.
  const SecureBytes text = Utf16LeToCharset(ProcessCharset(), utf16);
  return std::string(text.begin(), text.end());
}
