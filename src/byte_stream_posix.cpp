#include <unistd.h>

#include <cerrno>

#include "byte_stream.h"
#include "process_state_posix.h"

namespace {

class StdinSource final : public ByteSource {
 public:
  ReadResult Read(std::span<std::uint8_t> buffer) override {
    if (StandardStreamWasClosed(STDIN_FILENO)) return {0, IoStatus::Program(kCannotOpenInput)};
    for (;;) {
      if (const int sig = WaitForInputOrSignal()) return {0, IoStatus::Signal(sig)};
      const ssize_t n = read(STDIN_FILENO, buffer.data(), buffer.size());
      if (n >= 0) return {static_cast<std::size_t>(n), IoStatus::Ok()};
      if (errno != EINTR) return {0, IoStatus::System(errno)};
    }
  }
};

class StdoutSink final : public ByteSink {
 public:
  IoStatus Write(std::span<const std::uint8_t> bytes) override {
    if (StandardStreamWasClosed(STDOUT_FILENO)) return IoStatus::Program(kCannotOpenOutput);
    while (!bytes.empty()) {
      const ssize_t n = write(STDOUT_FILENO, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return IoStatus::System(errno);
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return IoStatus::Ok();
  }
};

}  // namespace

std::unique_ptr<ByteSource> OpenStandardInput() { return std::make_unique<StdinSource>(); }
std::unique_ptr<ByteSink> OpenStandardOutput() { return std::make_unique<StdoutSink>(); }
