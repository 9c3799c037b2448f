// The terminal while a secret is typed at it (terminal.h): echo off, and
// every signal that could end or stop the process taken in hand, so that the
// terminal is restored first.

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

#include "terminal.h"

namespace {

// The terminal while a line is read from it. The signal handler touches only
// the sig_atomic_t flags, the saved settings and the prepared fault reports.
termios g_savedTerminal;
volatile sig_atomic_t g_echoOff = 0;
volatile sig_atomic_t g_signal = 0;      // a termination signal that arrived
volatile sig_atomic_t g_stopSignal = 0;  // a stop still to be taken
bool g_watching = false;                 // our handlers are in place
bool g_canonical = false;                // the terminal hands over whole lines

// Every signal whose default action ends the process and that can be caught,
// besides the real-time ones. SIGPIPE and SIGXFSZ are ignored from the start
// (StartProcess).
constexpr int kTerminationSignals[] = {
    SIGHUP,  SIGINT,  SIGQUIT, SIGILL,    SIGTRAP, SIGABRT,   SIGBUS,  SIGFPE, SIGUSR1, SIGSEGV,
    SIGUSR2, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,  SIGPWR,  SIGSYS};
// Faults the program causes itself (abort() included): their handler cannot
// return, as the faulting code would run again or abort() would go on.
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT};
constexpr int kStopSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

struct sigaction g_previous[NSIG];
bool g_ours[NSIG] = {};
sigset_t g_handled;  // the signals our handler takes
// The report of each fault signal, made before the handler may need it.
std::string g_faultReports[std::size(kFaultSignals)];

bool IsStopSignal(int signo) { return signo == SIGTSTP || signo == SIGTTIN || signo == SIGTTOU; }

void RestoreTerminal() {
  if (g_echoOff) {
    tcsetattr(STDIN_FILENO, TCSANOW, &g_savedTerminal);
    g_echoOff = 0;
  }
}

// Whether the process is a background job of the terminal's session. A
// terminal that is not the controlling one has no foreground at all.
bool InTheBackground() {
  const pid_t foreground = tcgetpgrp(STDIN_FILENO);
  return foreground != -1 && foreground != getpgrp();
}

// Echo off, unless the process is a background job: the terminal then
// belongs to the shell, whose line editor may have it in a mode of its own.
// The settings are taken afresh each time, as the shell set them for the job.
void SwitchEchoOff() {
  if (InTheBackground() || tcgetattr(STDIN_FILENO, &g_savedTerminal) != 0) return;
  termios quiet = g_savedTerminal;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  g_canonical = (g_savedTerminal.c_lflag & ICANON) != 0;
  g_echoOff = 1;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) g_echoOff = 0;
}

void OnSignal(int signo, siginfo_t* info, void*) {
  const int savedErrno = errno;
  if (IsStopSignal(signo)) {
    g_stopSignal = signo;         // taken by the waiting code, which can stop and go on
  } else if (signo != SIGCONT) {  // SIGCONT only wakes the wait
    RestoreTerminal();
    const bool ownFault = info->si_code > 0 || info->si_pid == getpid();
    for (std::size_t i = 0; ownFault && i < std::size(kFaultSignals); ++i) {
      if (kFaultSignals[i] != signo) continue;
      const std::string& report = g_faultReports[i];
      [[maybe_unused]] const ssize_t n = write(STDERR_FILENO, report.data(), report.size());
      _exit(128 + signo);
    }
    g_signal = signo;
  }
  errno = savedErrno;
}

// Stops the process as the signal's default action does, with the terminal
// as it was. The kernel discards the stop in an orphaned process group; then
// it goes on at once. Returns whether the process stopped and was continued.
// Called with the handled signals blocked.
bool StopAsTheSignalAsks(int signo) {
  RestoreTerminal();
  sigset_t cont;
  sigemptyset(&cont);
  sigaddset(&cont, SIGCONT);
  const timespec now{};
  while (sigtimedwait(&cont, nullptr, &now) == SIGCONT) continue;  // an earlier one
  struct sigaction byDefault {};
  struct sigaction ours {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  sigaction(signo, &byDefault, &ours);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signo);
  raise(signo);                              // pending while blocked
  sigprocmask(SIG_UNBLOCK, &only, nullptr);  // the process stops here
  sigprocmask(SIG_BLOCK, &only, nullptr);
  sigaction(signo, &ours, nullptr);
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, SIGCONT) == 1;
}

void Handle(int signo) {
  struct sigaction previous {};
  sigaction(signo, nullptr, &previous);
  if (previous.sa_handler == SIG_IGN) return;  // ignored, so it ends nothing
  // No SA_RESTART: the signal must cut the pending read short.
  struct sigaction action {};
  action.sa_sigaction = OnSignal;
  action.sa_flags = SA_SIGINFO;
  action.sa_mask = g_handled;
  if (sigaction(signo, &action, &g_previous[signo]) == 0) g_ours[signo] = true;
}

void HandleSignals() {
  sigemptyset(&g_handled);
  for (int signo : kTerminationSignals) sigaddset(&g_handled, signo);
  for (int signo = SIGRTMIN; signo <= SIGRTMAX; ++signo) sigaddset(&g_handled, signo);
  for (int signo : kStopSignals) sigaddset(&g_handled, signo);
  sigaddset(&g_handled, SIGCONT);
  for (int signo = 1; signo < NSIG; ++signo)
    if (sigismember(&g_handled, signo) == 1) Handle(signo);
}

void RestoreSignals() {
  for (int signo = 1; signo < NSIG; ++signo) {
    if (!g_ours[signo]) continue;
    sigaction(signo, &g_previous[signo], nullptr);
    g_ours[signo] = false;
  }
}

}  // namespace

bool ReadingTerminalLines() { return g_watching && g_canonical; }

int WaitForInputOrSignal() {
  if (!g_watching) return 0;
  // The signals stay blocked from the check of the flags until ppoll waits
  // with them unblocked, so one that comes in between cannot be missed.
  sigset_t previous;
  sigprocmask(SIG_BLOCK, &g_handled, &previous);
  bool mayStop = true;  // false once the kernel discarded a stop
  while (g_signal == 0) {
    if (const int stop = g_stopSignal) {
      g_stopSignal = 0;
      mayStop = StopAsTheSignalAsks(stop);
      continue;
    }
    if (!g_echoOff) SwitchEchoOff();  // at the start, or continued
    // A background job would read the shell's input with the shell's
    // settings, and `fg` wakes a running job with no signal. So it stops,
    // as the kernel stops a job that would set the terminal (SIGTTOU),
    // until `fg` continues it in the foreground.
    if (!g_echoOff && mayStop && InTheBackground()) {
      g_stopSignal = SIGTTOU;
      continue;
    }
    pollfd input{STDIN_FILENO, POLLIN, 0};
    const int rc = ppoll(&input, 1, nullptr, &previous);
    if (rc > 0 || (rc < 0 && errno != EINTR)) break;
  }
  const int signo = g_signal;
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  return signo;
}

TerminalEchoOff::TerminalEchoOff(std::string (*faultReport)(int signal)) {
  termios terminal{};
  if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &terminal) != 0) return;
  g_canonical = (terminal.c_lflag & ICANON) != 0;
  for (std::size_t i = 0; i < std::size(kFaultSignals); ++i)
    g_faultReports[i] = faultReport(kFaultSignals[i]);
  HandleSignals();
  g_watching = true;
  sigset_t previous;
  sigprocmask(SIG_BLOCK, &g_handled, &previous);
  SwitchEchoOff();
  sigprocmask(SIG_SETMASK, &previous, nullptr);
}

TerminalEchoOff::~TerminalEchoOff() {
  if (!g_watching) return;
  sigset_t previous;
  sigprocmask(SIG_BLOCK, &g_handled, &previous);
  RestoreTerminal();
  RestoreSignals();
  g_watching = false;
  // A stop asked for while the last of the line came is taken now, by the
  // signal's own action.
  const int stop = g_stopSignal;
  g_stopSignal = 0;
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  if (stop != 0) raise(stop);
}
