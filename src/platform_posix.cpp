#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "charset.h"
#include "platform.h"
#include "terminal.h"
#include "unique_fd.h"
#include "utf_codec.h"

namespace {

bool g_closedAtStart[3] = {false, false, false};

// Whether fd 0, 1 or 2 was closed when the process started (it now holds
// /dev/null, so that no file the program opens can take its number).
bool StandardStreamWasClosed(int fd) { return fd >= 0 && fd < 3 && g_closedAtStart[fd]; }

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
    const int e = WriteAll(STDOUT_FILENO, bytes);
    return e == 0 ? IoStatus::Ok() : IoStatus::System(e);
  }
};

}  // namespace

std::unique_ptr<ByteSource> OpenStandardInput() { return std::make_unique<StdinSource>(); }
std::unique_ptr<ByteSink> OpenStandardOutput() { return std::make_unique<StdoutSink>(); }

namespace {

// stdout's size and file offset at start when it is a regular file, else -1.
off_t g_outputSizeAtStart = -1;
off_t g_outputOffsetAtStart = -1;

void NoteOutputSize() {
  struct stat st;
  if (fstat(STDOUT_FILENO, &st) != 0 || !S_ISREG(st.st_mode)) return;
  g_outputSizeAtStart = st.st_size;
  g_outputOffsetAtStart = lseek(STDOUT_FILENO, 0, SEEK_CUR);
}

}  // namespace

void StartProcess() {
  // Before any secret is read: no core file, and no other process of the
  // same user may read this one's memory through /proc or ptrace.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  for (int fd = 0; fd < 3; ++fd) {
    if (fcntl(fd, F_GETFL) != -1) continue;
    g_closedAtStart[fd] = true;
    const int held = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (held >= 0 && held != fd) {
      dup2(held, fd);
      close(held);
    }
  }
  // Neither a reader that has gone (EPIPE, the report) nor a file-size
  // limit (EFBIG, a refusal) may kill us.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  NoteOutputSize();
  InitCodePage();
}

void DiscardFailedOutput() {
  struct stat st;
  if (g_outputSizeAtStart < 0 || fstat(STDOUT_FILENO, &st) != 0 ||
      st.st_size <= g_outputSizeAtStart || ftruncate(STDOUT_FILENO, g_outputSizeAtStart) != 0)
    return;
  // A shell that goes on writing to the same open file does so where this
  // run began, not after a hole.
  if (g_outputOffsetAtStart >= 0) lseek(STDOUT_FILENO, g_outputOffsetAtStart, SEEK_SET);
}

std::string ProgramFilePath() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n))
               : std::string(program_invocation_name);
}

std::uintptr_t OffsetInProgram(const void* codeAddress) {
  Dl_info info{};
  const auto address = reinterpret_cast<std::uintptr_t>(codeAddress);
  if (dladdr(codeAddress, &info) == 0 || info.dli_fbase == nullptr) return address;
  return address - reinterpret_cast<std::uintptr_t>(info.dli_fbase);
}

void WriteStandardError(std::string_view bytes) {
  WriteAll(STDERR_FILENO, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

void WriteProgramLineUnallocated(std::string_view text) noexcept {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  std::string_view name = n > 0 ? std::string_view(path, static_cast<std::size_t>(n))
                                : std::string_view(program_invocation_name);
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos)
    name.remove_prefix(slash + 1);
  const auto bytes = [](std::string_view v) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(v.data()), v.size());
  };
  WriteAll(STDERR_FILENO, bytes(name));
  WriteAll(STDERR_FILENO, bytes(": "));
  WriteAll(STDERR_FILENO, bytes(text));
}

IoMeaning MeaningOfSystemError(int code) {
  switch (code) {
    case ENOENT: return IoMeaning::kFileNotFound;
    case ENAMETOOLONG: return IoMeaning::kBadFileName;
    case EMFILE:
    case ENFILE: return IoMeaning::kTooManyOpenFiles;
    case EACCES:
    case EPERM: return IoMeaning::kAccessDenied;
    default: return IoMeaning::kOther;
  }
}

