#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "code_page.h"
#include "platform.h"
#include "process_state_posix.h"
#include "utf_codec.h"

namespace {

bool g_closedAtStart[3] = {false, false, false};

termios g_savedTerminal;
volatile sig_atomic_t g_echoOff = 0;
volatile sig_atomic_t g_signal = 0;
bool g_watching = false;  // our handlers for the termination signals are in place

constexpr int kTerminationSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction g_previous[std::size(kTerminationSignals)];

void RestoreTerminalOnSignal(int signo) {
  if (g_echoOff) {
    tcsetattr(STDIN_FILENO, TCSANOW, &g_savedTerminal);
    g_echoOff = 0;
  }
  g_signal = signo;
}

}  // namespace

bool StandardStreamWasClosed(int fd) { return fd >= 0 && fd < 3 && g_closedAtStart[fd]; }

int WaitForInputOrSignal() {
  if (!g_watching) return 0;
  // The signals stay blocked from the check of the flag until ppoll waits
  // with them unblocked, so one that comes in between cannot be missed.
  sigset_t block, previous;
  sigemptyset(&block);
  for (int signo : kTerminationSignals) sigaddset(&block, signo);
  sigprocmask(SIG_BLOCK, &block, &previous);
  int signo = g_signal;
  while (signo == 0) {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    const int rc = ppoll(&input, 1, nullptr, &previous);
    signo = g_signal;
    if (rc > 0 || (rc < 0 && errno != EINTR)) break;
  }
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  return signo;
}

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

std::string ProgramFileName() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  std::string full =
      n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string(program_invocation_name);
  const auto slash = full.rfind('/');
  return slash == std::string::npos ? full : full.substr(slash + 1);
}

std::uintptr_t OffsetInProgram(const void* codeAddress) {
  Dl_info info{};
  const auto address = reinterpret_cast<std::uintptr_t>(codeAddress);
  if (dladdr(codeAddress, &info) == 0 || info.dli_fbase == nullptr) return address;
  return address - reinterpret_cast<std::uintptr_t>(info.dli_fbase);
}

std::string ToReportEncoding(std::string_view utf8) {
  SecureBytes utf16;
  AppendUtf8AsUtf16Le({reinterpret_cast<const std::uint8_t*>(utf8.data()), utf8.size()}, utf16);
  const SecureBytes text = Utf16LeToAnsi(utf16);
  return std::string(text.begin(), text.end());
}

void WriteStandardError(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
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

TerminalEchoOff::TerminalEchoOff() {
  if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &g_savedTerminal) != 0) return;
  // No SA_RESTART: the signal must cut the pending read short.
  struct sigaction action {};
  action.sa_handler = RestoreTerminalOnSignal;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < std::size(kTerminationSignals); ++i)
    sigaction(kTerminationSignals[i], &action, &g_previous[i]);
  g_watching = true;
  termios quiet = g_savedTerminal;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  g_echoOff = 1;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) g_echoOff = 0;
}

TerminalEchoOff::~TerminalEchoOff() {
  if (g_echoOff) {
    tcsetattr(STDIN_FILENO, TCSANOW, &g_savedTerminal);
    g_echoOff = 0;
  }
  if (!g_watching) return;
  for (std::size_t i = 0; i < std::size(kTerminationSignals); ++i)
    sigaction(kTerminationSignals[i], &g_previous[i], nullptr);
  g_watching = false;
}
