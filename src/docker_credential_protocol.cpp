// The protocol's JSON, read strictly and written plainly (header). The
// reader walks the bytes once, with no recursion: the only shape accepted is
// a flat object of strings. Every string is decoded into wiping memory, since
// one of them is the secret.

#include "docker_credential_protocol.h"

#include <array>
#include <optional>

#include "utf_codec.h"

namespace {

constexpr std::string_view kServerUrlKey = "ServerURL";
constexpr std::string_view kUsernameKey = "Username";
constexpr std::string_view kSecretKey = "Secret";

bool IsJsonSpace(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Takes digits of either case; -1 marks anything else, which HexQuad passes on as its own failure.
int HexValue(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Picks one to four bytes by the size of the code point: U+20AC falls in the third range and
// becomes E2 82 AC. Surrogates are not checked here; String joins or refuses them before it calls.
void AppendUtf8(char32_t point, SecureString& out) {
  if (point < 0x80) {
    out.push_back(static_cast<char>(point));
  } else if (point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (point >> 6)));
    out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
  } else if (point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
  }
}

// A cursor over input it does not own, so the bytes must outlive it. at_ only moves forward and
// never passes the end. Take consumes a matching byte, while Next only looks, which lets the
// caller choose its fault before String steps over the quote.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> input) : in_(input) {}

  void SkipSpace() {
    while (at_ < in_.size() && IsJsonSpace(in_[at_])) ++at_;
  }
  bool AtEnd() const { return at_ == in_.size(); }
  std::size_t Offset() const { return at_; }
  bool Take(std::uint8_t c) {
    if (at_ < in_.size() && in_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  bool Next(std::uint8_t c) const { return at_ < in_.size() && in_[at_] == c; }

  // Four hex digits after "\u"; -1 when they are not there.
  long HexQuad() {
    // Cannot wrap, since at_ is at most the size.
    if (in_.size() - at_ < 4) return -1;
    long value = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = HexValue(in_[at_ + i]);
      if (digit < 0) return -1;
      value = value * 16 + digit;
    }
    // Moves on only when all four digits were good.
    at_ += 4;
    return value;
  }

  // A string, its opening quote next. The bytes are known to be UTF-8.
  std::optional<DockerInputError> String(SecureString& out) {
    // Skipped without a check: the caller must have seen it through Next, or a byte of something
    // else is lost.
    ++at_;  // the quote
    while (true) {
      if (at_ == in_.size()) return DockerInputError{DockerInputFault::kSyntax, at_, {}};
      const std::uint8_t c = in_[at_];
      if (c == '"') {
        ++at_;
        return std::nullopt;
      }
      // JSON allows control characters in a string only as escapes, so a raw newline or zero byte
      // ends the parse here.
      if (c < 0x20) return DockerInputError{DockerInputFault::kSyntax, at_, {}};
      if (c != '\\') {
        // Bytes of a multi-byte character are copied one at a time. All of them are 0x80 or above,
        // so none can be mistaken for a quote or a backslash.
        out.push_back(static_cast<char>(c));
        ++at_;
        continue;
      }
      // Remembered so that a bad escape is reported at its backslash and not where reading
      // stopped.
      const std::size_t escape = at_;
      ++at_;
      if (at_ == in_.size()) return DockerInputError{DockerInputFault::kSyntax, at_, {}};
      const std::uint8_t kind = in_[at_++];
      switch (kind) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          const long unit = HexQuad();
          if (unit < 0) return DockerInputError{DockerInputFault::kBadEscape, escape, {}};
          char32_t point = static_cast<char32_t>(unit);
          // A low surrogate is valid only as the second half of a pair, which the next branch
          // reads itself.
          if (unit >= 0xDC00 && unit <= 0xDFFF)
            return DockerInputError{DockerInputFault::kBadEscape, escape, {}};
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            long low = -1;
            // When no second escape follows, or its digits are bad, low stays negative and the
            // range check below refuses the lone high half.
            if (Take('\\') && Take('u')) low = HexQuad();
            if (low < 0xDC00 || low > 0xDFFF)
              return DockerInputError{DockerInputFault::kBadEscape, escape, {}};
            point = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                    (static_cast<char32_t>(low) - 0xDC00);
          }
          AppendUtf8(point, out);
          break;
        }
        default: return DockerInputError{DockerInputFault::kBadEscape, escape, {}};
      }
    }
  }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t at_ = 0;
};

std::string_view View(const SecureString& text) { return {text.data(), text.size()}; }

bool HasZero(const SecureString& text) { return View(text).find('\0') != std::string_view::npos; }

}  // namespace

// Checks the input as a whole, then its structure, then that the members are complete; the first
// fault found is the one returned. Values are collected by slot, so the members may come in any
// order, and credentials are built only after every check has passed.
Result<DockerCredentials, DockerInputError> ParseDockerCredentials(
    std::span<const std::uint8_t> input) {
  using F = DockerInputFault;
  if (input.size() > kMaxDockerCredentialInput)
    return DockerInputError{F::kTooLarge, kMaxDockerCredentialInput, {}};
  // Must come before parsing, because String copies bytes of 0x80 and above unexamined.
  if (!IsUtf8(input)) return DockerInputError{F::kNotUtf8, 0, {}};

  Reader reader(input);
  reader.SkipSpace();
  if (reader.AtEnd()) return DockerInputError{F::kSyntax, reader.Offset(), {}};
  if (!reader.Take('{')) return DockerInputError{F::kNotAnObject, reader.Offset(), {}};

  // The three members, by their place in kKeys.
  constexpr std::array<std::string_view, 3> kKeys{kServerUrlKey, kUsernameKey, kSecretKey};
  std::array<SecureString, 3> values;
  std::array<bool, 3> seen{};

  reader.SkipSpace();
  // An empty object skips the loop and is refused further down for its missing ServerURL.
  if (!reader.Take('}')) {
    while (true) {
      reader.SkipSpace();
      const std::size_t keyAt = reader.Offset();
      // Also catches a trailing comma, since after ',' the loop expects another key.
      if (!reader.Next('"')) return DockerInputError{F::kSyntax, keyAt, {}};
      SecureString key;
      if (auto fault = reader.String(key)) return *fault;
      std::size_t slot = kKeys.size();
      for (std::size_t i = 0; i < kKeys.size(); ++i)
        if (View(key) == kKeys[i]) slot = i;
      if (slot == kKeys.size())
        return DockerInputError{F::kUnknownKey, keyAt, std::string(View(key))};
      // String appends to its output, so a repeated member let through would join its value to the
      // first one.
      if (seen[slot]) return DockerInputError{F::kDuplicateKey, keyAt, std::string(kKeys[slot])};
      seen[slot] = true;

      reader.SkipSpace();
      if (!reader.Take(':')) return DockerInputError{F::kSyntax, reader.Offset(), {}};
      reader.SkipSpace();
      const std::size_t valueAt = reader.Offset();
      // Input that stops here is broken syntax; any other byte, such as the start of a number or
      // null, means a value of the wrong type.
      if (!reader.Next('"'))
        return DockerInputError{reader.AtEnd() ? F::kSyntax : F::kNotAString, valueAt,
                                std::string(kKeys[slot])};
      if (auto fault = reader.String(values[slot])) return *fault;
      // Slot 2 is the secret, the only value that may contain a zero character.
      if (slot != 2 && HasZero(values[slot]))
        return DockerInputError{F::kZeroCharacter, valueAt, std::string(kKeys[slot])};

      reader.SkipSpace();
      if (reader.Take('}')) break;
      if (!reader.Take(',')) return DockerInputError{F::kSyntax, reader.Offset(), {}};
    }
  }
  reader.SkipSpace();
  if (!reader.AtEnd()) return DockerInputError{F::kTrailingData, reader.Offset(), {}};

  // Goes in the order of kKeys, so with several members missing the first in that order is named.
  for (std::size_t i = 0; i < kKeys.size(); ++i)
    if (!seen[i]) return DockerInputError{F::kMissingKey, input.size(), std::string(kKeys[i])};
  // Only the server and the user name must be non-empty; an empty secret is accepted.
  if (values[0].empty()) return DockerInputError{F::kEmptyServerUrl, 0, {}};
  if (values[1].empty()) return DockerInputError{F::kEmptyUsername, 0, {}};

  DockerCredentials credentials;
  credentials.serverUrl.assign(View(values[0]));
  credentials.username.assign(View(values[1]));
  credentials.secret = std::move(values[2]);
  return credentials;
}

// The input here is bare text, not JSON: blanks around it are dropped and what remains is returned
// as it stands, with no check that it has the form of a URL.
Result<std::string, DockerInputError> ParseDockerServerUrl(std::span<const std::uint8_t> input) {
  using F = DockerInputFault;
  if (input.size() > kMaxDockerCredentialInput)
    return DockerInputError{F::kTooLarge, kMaxDockerCredentialInput, {}};
  if (!IsUtf8(input)) return DockerInputError{F::kNotUtf8, 0, {}};
  // The white space Go's strings.TrimSpace takes off, in its ASCII part.
  const auto space = [](std::uint8_t c) { return IsJsonSpace(c) || c == '\v' || c == '\f'; };
  // The text kept is [first, end). Input of nothing but blanks makes the two meet, which counts as
  // empty.
  std::size_t first = 0, end = input.size();
  while (first < end && space(input[first])) ++first;
  while (end > first && space(input[end - 1])) --end;
  if (first == end) return DockerInputError{F::kEmptyServerUrl, 0, {}};
  // Line ends around the text are already trimmed, so one found now lies inside it. The reported
  // offset counts from the start of the untrimmed input.
  for (std::size_t i = first; i < end; ++i)
    if (input[i] < 0x20 || input[i] == 0x7F) return DockerInputError{F::kControlCharacter, i, {}};
  return std::string(reinterpret_cast<const char*>(input.data()) + first, end - first);
}

// Writes what Reader::String reads back to the same bytes. Bytes of 0x80 and above pass through
// unchanged, so the output is UTF-8 only if text is.
void AppendJsonString(std::string_view text, SecureString& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char ch : text) {
    // Where char is signed, a byte such as 0xC3 would be negative, pass the c < 0x20 test and
    // index outside kHex.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// The whole text, secret included, is built in a SecureString, so no plain std::string holds it on
// the way.
SecureString DockerCredentialsJson(std::string_view serverUrl, std::string_view username,
                                   std::string_view secret) {
  SecureString out;
  out.append("{\"ServerURL\":");
  AppendJsonString(serverUrl, out);
  out.append(",\"Username\":");
  AppendJsonString(username, out);
  out.append(",\"Secret\":");
  AppendJsonString(secret, out);
  out.append("}\n");
  return out;
}

// The map iterates in key order, so the servers come out sorted; an empty map gives {} and a
// newline.
std::string DockerListJson(const std::map<std::string, std::string>& usersByServer) {
  SecureString out;
  out.push_back('{');
  bool first = true;
  for (const auto& [server, user] : usersByServer) {
    if (!first) out.push_back(',');
    first = false;
    AppendJsonString(server, out);
    out.push_back(':');
    AppendJsonString(user, out);
  }
  out.append("}\n");
  // The list holds servers and user names but no secrets, so it can leave as an ordinary string.
  return std::string(View(out));
}
