#include <unistd.h>

#include <cerrno>

#include "byte_stream.h"
#include "process_state_posix.h"

namespace {

// Linux keeps at most 4096 bytes of a terminal line being typed
// (N_TTY_BUF_SIZE), the last one for the line's end; what comes beyond is
// dropped without a word. So a line of 4095 bytes or more may have been cut.
constexpr std::size_t kTerminalLineBuffer = 4096;

class StdinSource final : public ByteSource {
 public:
  ReadResult Read(std::span<std::uint8_t> buffer) override {
    if (StandardStreamWasClosed(STDIN_FILENO)) return {0, IoStatus::Program(kCannotOpenInput)};
    for (;;) {
      if (const int sig = WaitForInputOrSignal()) return {0, IoStatus::Signal(sig)};
      const ssize_t n = read(STDIN_FILENO, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {0, IoStatus::System(errno)};
      const auto count = static_cast<std::size_t>(n);
      if (ReadingTerminalLines() && FillsTheTerminalLine(buffer.first(count), buffer.size()))
        return {0, IoStatus::TerminalLineFull()};
      return {count, IoStatus::Ok()};
    }
  }

 private:
  // Counts the bytes of the terminal line being read. A read in canonical
  // mode never goes past a line's end, and stops short only there.
  bool FillsTheTerminalLine(std::span<const std::uint8_t> bytes, std::size_t asked) {
    const bool lineFeed = !bytes.empty() && bytes.back() == '\n';
    terminalLine_ += bytes.size() - (lineFeed ? 1 : 0);
    const bool ended = lineFeed || bytes.size() < asked;
    if (terminalLine_ >= kTerminalLineBuffer - 1) return true;
    if (ended) terminalLine_ = 0;
    return false;
  }

  std::size_t terminalLine_ = 0;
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
