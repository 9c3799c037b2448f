#include <windows.h>

#include <algorithm>

#include "charset.h"
#include "platform.h"
#include "utf_codec.h"

namespace {

// Writes all of bytes to h; returns 0 or the system error code.
DWORD WriteAll(HANDLE h, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr))
      return GetLastError();
    if (written == 0) return ERROR_WRITE_FAULT;
    bytes = bytes.subspan(written);
  }
  return 0;
}

// stdout's size and file pointer at start when it is a disk file; a size
// of -1 when it is not.
LARGE_INTEGER g_outputSizeAtStart{.QuadPart = -1};
LARGE_INTEGER g_outputPointerAtStart{};

HANDLE StandardOutputFile() {
  const HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_DISK) return nullptr;
  return h;
}

void NoteOutputSize() {
  const HANDLE h = StandardOutputFile();
  LARGE_INTEGER size, pointer;
  if (h == nullptr || !GetFileSizeEx(h, &size) ||
      !SetFilePointerEx(h, LARGE_INTEGER{}, &pointer, FILE_CURRENT))
    return;
  g_outputSizeAtStart = size;
  g_outputPointerAtStart = pointer;
}

// A standard handle that is missing, or one GetFileType cannot type, cannot
// be opened.
HANDLE UsableStdHandle(DWORD which) {
  const HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE || GetFileType(h) == FILE_TYPE_UNKNOWN)
    return nullptr;
  return h;
}

// A console, as opposed to a pipe, a file or a device such as NUL.
HANDLE ConsoleStdHandle(DWORD which) {
  const HANDLE h = UsableStdHandle(which);
  DWORD mode = 0;
  if (h == nullptr || GetFileType(h) != FILE_TYPE_CHAR || !GetConsoleMode(h, &mode)) return nullptr;
  return h;
}

class StdinSource final : public ByteSource {
 public:
  ReadResult Read(std::span<std::uint8_t> buffer) override {
    const HANDLE h = UsableStdHandle(STD_INPUT_HANDLE);
    if (h == nullptr) return {0, IoStatus::Program(kCannotOpenInput)};
    DWORD got = 0;
    if (ReadFile(h, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr))
      return {got, IoStatus::Ok()};
    const DWORD e = GetLastError();
    if (e == ERROR_BROKEN_PIPE) return {0, IoStatus::Ok()};  // the writer has closed
    return {0, IoStatus::System(static_cast<int>(e))};
  }
};

// What is typed at a console is read as UTF-16 (ReadConsoleW), never through
// the console's input code page, which would lose or change every character
// outside it (ReadFile hands over OEM bytes: "ü" as 0x81 in code page 850).
// It is handed on as UTF-8; line ends and control characters are ASCII and
// keep their bytes, so the line rules apply unchanged.
class ConsoleSource final : public ByteSource {
 public:
  explicit ConsoleSource(HANDLE console) : console_(console) {}

  ReadResult Read(std::span<std::uint8_t> buffer) override {
    while (next_ == pending_.size()) {
      if (const auto status = Refill(); !status.ok()) return {0, status};
      if (pending_.empty()) return {0, IoStatus::Ok()};  // end of input
    }
    const std::size_t n = std::min(buffer.size(), pending_.size() - next_);
    std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(next_), n, buffer.begin());
    next_ += n;
    return {n, IoStatus::Ok()};
  }

  TextForm Form() const override { return TextForm::kUtf8; }

 private:
  static constexpr DWORD kUnits = 128;

  // Reads the next piece of the console's line. A high surrogate that ends
  // a piece waits for its partner; one left at the end of input becomes
  // U+FFFD.
  IoStatus Refill() {
    pending_.clear();
    next_ = 0;
    SecretArray<kUnits * 2> units;
    auto* wide = reinterpret_cast<wchar_t*>(units.data());
    DWORD count = 0;
    if (heldHigh_ != 0) {
      wide[count++] = heldHigh_;
      heldHigh_ = 0;
    }
    DWORD got = 0;
    if (!ReadConsoleW(console_, wide + count, kUnits - count, &got, nullptr))
      return IoStatus::System(static_cast<int>(GetLastError()));
    const bool end = got == 0;
    count += got;
    if (!end && wide[count - 1] >= 0xD800 && wide[count - 1] <= 0xDBFF) heldHigh_ = wide[--count];
    AppendUtf16LeAsUtf8({units.data(), count * 2u}, pending_);
    if (!end && pending_.empty()) return Refill();  // only a held surrogate so far
    return IoStatus::Ok();
  }

  HANDLE console_;
  SecureBytes pending_;
  std::size_t next_ = 0;
  wchar_t heldHigh_ = 0;
};

class StdoutSink final : public ByteSink {
 public:
  IoStatus Write(std::span<const std::uint8_t> bytes) override {
    const HANDLE h = UsableStdHandle(STD_OUTPUT_HANDLE);
    if (h == nullptr) return IoStatus::Program(kCannotOpenOutput);
    const DWORD e = WriteAll(h, bytes);
    return e == 0 ? IoStatus::Ok() : IoStatus::System(static_cast<int>(e));
  }
};

// The length of the part of UTF-8 text that ends on a whole character: an
// unfinished sequence at the end is left for the next write.
std::size_t WholeCharacters(std::span<const std::uint8_t> utf8) {
  const std::size_t size = utf8.size();
  for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
    const std::uint8_t b = utf8[size - back];
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    return length > back ? size - back : size;
  }
  return size;
}

// Text for a console is written as UTF-16 (WriteConsoleW), so every
// character shows, whatever the console's output code page.
class ConsoleSink final : public ByteSink {
 public:
  explicit ConsoleSink(HANDLE console) : console_(console) {}

  IoStatus Write(std::span<const std::uint8_t> bytes) override {
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    const std::size_t whole = WholeCharacters(pending_);
    SecureBytes utf16;
    AppendUtf8AsUtf16Le({pending_.data(), whole}, utf16);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(whole));
    const auto* wide = reinterpret_cast<const wchar_t*>(utf16.data());
    for (DWORD left = static_cast<DWORD>(utf16.size() / 2); left > 0;) {
      DWORD written = 0;
      if (!WriteConsoleW(console_, wide, left, &written, nullptr))
        return IoStatus::System(static_cast<int>(GetLastError()));
      if (written == 0) return IoStatus::System(ERROR_WRITE_FAULT);
      wide += written;
      left -= written;
    }
    return IoStatus::Ok();
  }

  TextForm Form() const override { return TextForm::kUtf8; }

 private:
  HANDLE console_;
  SecureBytes pending_;
};

}  // namespace

std::unique_ptr<ByteSource> OpenStandardInput() {
  if (const HANDLE console = ConsoleStdHandle(STD_INPUT_HANDLE))
    return std::make_unique<ConsoleSource>(console);
  return std::make_unique<StdinSource>();
}

std::unique_ptr<ByteSink> OpenStandardOutput() {
  if (const HANDLE console = ConsoleStdHandle(STD_OUTPUT_HANDLE))
    return std::make_unique<ConsoleSink>(console);
  return std::make_unique<StdoutSink>();
}

void StartProcess() {
  // No crash dialog, no error reporting, no "insert a disk" box: failures
  // are reported on stderr only.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  NoteOutputSize();
  InitCodePage();
}

void DiscardFailedOutput() {
  const HANDLE h = g_outputSizeAtStart.QuadPart < 0 ? nullptr : StandardOutputFile();
  LARGE_INTEGER size;
  if (h == nullptr || !GetFileSizeEx(h, &size) || size.QuadPart <= g_outputSizeAtStart.QuadPart ||
      !SetFilePointerEx(h, g_outputSizeAtStart, nullptr, FILE_BEGIN) || !SetEndOfFile(h))
    return;
  SetFilePointerEx(h, g_outputPointerAtStart, nullptr, FILE_BEGIN);
}

std::string ProgramFilePath() {
  wchar_t path[MAX_PATH * 4];
  const DWORD n = GetModuleFileNameW(nullptr, path, static_cast<DWORD>(std::size(path)));
  std::replace(path, path + n, L'\\', L'/');
  return Utf16LeToReportEncoding({reinterpret_cast<const std::uint8_t*>(path), n * 2u});
}

std::uintptr_t OffsetInProgram(const void* codeAddress) {
  return reinterpret_cast<std::uintptr_t>(codeAddress) -
         reinterpret_cast<std::uintptr_t>(GetModuleHandleW(nullptr));
}

void WriteStandardError(std::string_view bytes) {
  const HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  WriteAll(h, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

void WriteProgramLineUnallocated(std::string_view text) noexcept {
  char path[MAX_PATH * 4];
  const DWORD n = GetModuleFileNameA(nullptr, path, static_cast<DWORD>(std::size(path)));
  std::string_view name(path, n);
  if (const auto slash = name.find_last_of("\\/"); slash != std::string_view::npos)
    name.remove_prefix(slash + 1);
  const HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  const auto bytes = [](std::string_view v) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(v.data()), v.size());
  };
  WriteAll(h, bytes(name));
  WriteAll(h, bytes(": "));
  WriteAll(h, bytes(text));
}

IoMeaning MeaningOfSystemError(int code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND: return IoMeaning::kFileNotFound;
    case ERROR_PATH_NOT_FOUND: return IoMeaning::kBadFileName;
    case ERROR_TOO_MANY_OPEN_FILES: return IoMeaning::kTooManyOpenFiles;
    case ERROR_ACCESS_DENIED: return IoMeaning::kAccessDenied;
    default: return MeaningOfProgramCode(code);
  }
}

