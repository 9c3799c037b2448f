/*
 * Reads and writes the process's standard streams through ReadFile and WriteFile. Each call looks
 * its handle up again, so the objects hold no state of their own. An unusable handle gives a
 * program status, and a failed call gives a system status with the GetLastError code.
 */
#include <windows.h>

#include "byte_stream.h"

namespace {

// A standard handle that is missing, or one GetFileType cannot type, cannot
// be opened.
HANDLE UsableStdHandle(DWORD which) {
  const HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE || GetFileType(h) == FILE_TYPE_UNKNOWN)
    return nullptr;
  return h;
}

class StdinSource final : public ByteSource {
 public:
  ReadResult Read(std::span<std::uint8_t> buffer) override {
    const HANDLE h = UsableStdHandle(STD_INPUT_HANDLE);
    if (h == nullptr) return {0, IoStatus::Program(kCannotOpenInput)};
    DWORD got = 0;
    // At the end of a file ReadFile succeeds with got at 0, which is already the count that means
    // end of input.
    if (ReadFile(h, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr))
      return {got, IoStatus::Ok()};
    const DWORD e = GetLastError();
    if (e == ERROR_BROKEN_PIPE) return {0, IoStatus::Ok()};  // the writer has closed
    return {0, IoStatus::System(static_cast<int>(e))};
  }
};

class StdoutSink final : public ByteSink {
 public:
  IoStatus Write(std::span<const std::uint8_t> bytes) override {
    const HANDLE h = UsableStdHandle(STD_OUTPUT_HANDLE);
    // Tested before the loop, so an empty write reports a missing output too.
    if (h == nullptr) return IoStatus::Program(kCannotOpenOutput);
    while (!bytes.empty()) {
      DWORD written = 0;
      if (!WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr))
        return IoStatus::System(static_cast<int>(GetLastError()));
      // WriteFile may take fewer bytes than it was given; the loop goes on with the rest.
      bytes = bytes.subspan(written);
    }
    return IoStatus::Ok();
  }
};

}  // namespace

// Nothing is checked on opening; a missing handle shows at the first Read or Write.
std::unique_ptr<ByteSource> OpenStandardInput() { return std::make_unique<StdinSource>(); }
std::unique_ptr<ByteSink> OpenStandardOutput() { return std::make_unique<StdoutSink>(); }
