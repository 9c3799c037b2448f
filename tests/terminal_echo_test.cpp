// pwprotect reading from a terminal: no echo while it waits, and the
// terminal as it was afterwards, whether the line came, a signal did, or the
// job was stopped and continued in between.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "test_files.h"

namespace {

bool EchoOn(int fd) {
  termios t{};
  tcgetattr(fd, &t);
  return (t.c_lflag & ECHO) != 0;
}

// Waits until the terminal's echo flag has the wanted state.
bool WaitForEcho(int fd, bool wanted) {
  for (int i = 0; i < 500; ++i) {
    if (EchoOn(fd) == wanted) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The terminal as pwprotect sets it while waiting: lines as usual, no echo.
// (An interactive bash that edits a line turns off both.)
bool QuietLineMode(int fd) {
  termios t{};
  tcgetattr(fd, &t);
  return (t.c_lflag & ICANON) != 0 && (t.c_lflag & ECHO) == 0;
}

bool WaitUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A field of /proc/<pid>/status as a number (0 when missing).
long StatusField(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  return 0;
}

// Sends a signal to a process that sleeps waiting for input and returns once
// it has dealt with the signal and sleeps again: its count of voluntary
// context switches grows only when it blocks anew.
void SignalAndWaitUntilAsleepAgain(pid_t pid, int signo) {
  const long before = StatusField(pid, "voluntary_ctxt_switches");
  kill(pid, signo);
  EXPECT_TRUE(WaitUntil([&] { return StatusField(pid, "voluntary_ctxt_switches") > before; }));
}

std::string Drain(int fd) {
  std::string out;
  char buf[256];
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, 50) > 0) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

struct TerminalRun {
  int master = -1, slave = -1, out = -1, err = -1;
  pid_t pid = -1;
  bool echoAtStart = false;  // read before the program starts

  explicit TerminalRun(const PrivateStore& store) {
    EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    echoAtStart = EchoOn(slave);
    out = memfd_create("stdout", MFD_CLOEXEC);
    err = memfd_create("stderr", MFD_CLOEXEC);
    const std::string xdg = store.path();
    pid = fork();
    if (pid == 0) {
      setsid();
      ioctl(slave, TIOCSCTTY, 0);
      dup2(slave, 0);
      dup2(out, 1);
      dup2(err, 2);
      setenv("XDG_DATA_HOME", xdg.c_str(), 1);
      setenv("LC_ALL", "C.UTF-8", 1);
      setenv(kGerman.first.c_str(), kGerman.second.c_str(), 1);
      execl(PWPROTECT_BIN, PWPROTECT_BIN, static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~TerminalRun() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    for (int fd : {master, slave, out, err}) close(fd);
  }
  int Wait() {
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  }
  std::string Output() { return ReadBack(out); }
  std::string Errors() { return ReadBack(err); }
  static std::string ReadBack(int fd) {
    lseek(fd, 0, SEEK_SET);
    std::string s;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
      s.append(buf, static_cast<std::size_t>(n));
    return s;
  }
};

// An interactive shell (bash, or dash, which does not restore the terminal
// itself when a job stops) on a terminal of its own, with job control, typed
// at through the terminal's master side and read back from it.
struct InteractiveShell {
  static constexpr const char* kPrompt = "@prompt@ ";
  int master = -1, slave = -1;
  pid_t pid = -1;
  std::string screen;  // everything the shell and its jobs showed so far

  InteractiveShell(const std::string& shellName, const PrivateStore& store) {
    EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const std::string xdg = store.path();
    pid = fork();
    if (pid == 0) {
      setsid();
      ioctl(slave, TIOCSCTTY, 0);
      for (int fd = 0; fd < 3; ++fd) dup2(slave, fd);
      close(master);
      close(slave);
      setenv("XDG_DATA_HOME", xdg.c_str(), 1);
      setenv("LC_ALL", "C.UTF-8", 1);
      setenv("PS1", kPrompt, 1);
      setenv("TERM", "dumb", 1);
      if (shellName == "bash")
        execlp("bash", "bash", "--norc", "--noprofile", "-i", static_cast<char*>(nullptr));
      else
        execlp(shellName.c_str(), shellName.c_str(), "-i", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~InteractiveShell() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(master);
    close(slave);
  }
  void Type(const std::string& keys) {
    EXPECT_EQ(write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  // Reads the screen until `text` shows at or after `from`; returns where it
  // ends, or npos when it does not come.
  std::size_t WaitForScreen(const std::string& text, std::size_t from) {
    for (int i = 0; i < 1000; ++i) {
      if (const auto at = screen.find(text, from); at != std::string::npos) return at + text.size();
      screen += Drain(master);
    }
    return std::string::npos;
  }
};

}  // namespace

TEST(TerminalEcho, TheLineIsNotEchoedAndTheTerminalIsRestored) {
  PrivateStore store;
  TerminalRun run(store);
  ASSERT_TRUE(run.echoAtStart);
  ASSERT_TRUE(WaitForEcho(run.slave, false)) << "echo was never switched off";
  ASSERT_EQ(write(run.master, "topsecret\n", 10), 10);
  EXPECT_EQ(run.Wait(), 0);
  EXPECT_TRUE(EchoOn(run.slave));
  EXPECT_EQ(Drain(run.master).find("topsecret"), std::string::npos);
  EXPECT_EQ(OpenedHex(run.Output()), "74006F007000730065006300720065007400");
}

// Sends a signal that names the process itself as its sender, as a fault or
// abort() does: the handler must not return from it.
int SignalAsItsOwn(pid_t pid, int signo) {
  siginfo_t info{};
  info.si_signo = signo;
  info.si_code = SI_QUEUE;
  info.si_pid = pid;
  info.si_uid = getuid();
  return static_cast<int>(syscall(SYS_rt_sigqueueinfo, pid, signo, &info));
}

TEST(TerminalEcho, SignalsWhileWaitingRestoreTheTerminal) {
  // Every signal that ends a process by default and can be caught: 128 + its
  // number, no output, the terminal restored. Faults of its own take the
  // path of a handler that cannot return, and end the same way.
  struct Case {
    int signal;
    bool ownFault;
  };
  std::vector<Case> cases;
  for (int signo :
       {SIGINT,  SIGTERM,   SIGHUP,  SIGQUIT,   SIGUSR1,  SIGUSR2,      SIGALRM, SIGABRT,
        SIGXCPU, SIGVTALRM, SIGPROF, SIGSEGV,   SIGBUS,   SIGFPE,       SIGILL,  SIGTRAP,
        SIGSYS,  SIGIO,     SIGPWR,  SIGSTKFLT, SIGRTMIN, SIGRTMIN + 1, SIGRTMAX})
    cases.push_back({signo, false});
  for (int signo : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) cases.push_back({signo, true});
  PrivateStore store;
  for (const auto& c : cases) {
    const std::string name = std::string(strsignal(c.signal)) + (c.ownFault ? ", own fault" : "");
    TerminalRun run(store);
    ASSERT_TRUE(WaitForEcho(run.slave, false));
    ASSERT_EQ(c.ownFault ? SignalAsItsOwn(run.pid, c.signal) : kill(run.pid, c.signal), 0);
    EXPECT_EQ(run.Wait(), 128 + c.signal) << name;
    EXPECT_TRUE(EchoOn(run.slave)) << name;
    EXPECT_EQ(run.Output(), "") << name;
    EXPECT_EQ(run.Errors(),
              "pwprotect: Abgebrochen durch Signal " + std::to_string(c.signal) + ".\n");
  }
}

TEST(TerminalEcho, AStopTheKernelDiscardsLeavesEchoOff) {
  // The program leads its own session here, so its process group is
  // orphaned and the kernel discards a stop by default action. Whatever the
  // program did about the stop, echo must be off again while it waits.
  PrivateStore store;
  for (const int signo : {SIGTSTP, SIGTTIN, SIGTTOU}) {
    TerminalRun run(store);
    ASSERT_TRUE(WaitForEcho(run.slave, false));
    SignalAndWaitUntilAsleepAgain(run.pid, signo);
    EXPECT_TRUE(WaitForEcho(run.slave, false)) << strsignal(signo);
    ASSERT_EQ(write(run.master, "after-stop\n", 11), 11);
    EXPECT_EQ(run.Wait(), 0) << strsignal(signo);
    EXPECT_EQ(Drain(run.master).find("after-stop"), std::string::npos) << strsignal(signo);
    EXPECT_EQ(OpenedHex(run.Output()), AsciiUtf16Hex("after-stop")) << strsignal(signo);
  }
}

TEST(TerminalEcho, AWindowChangeDoesNotStopTheRead) {
  PrivateStore store;
  TerminalRun run(store);
  ASSERT_TRUE(WaitForEcho(run.slave, false));
  kill(run.pid, SIGWINCH);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(EchoOn(run.slave));
  ASSERT_EQ(write(run.master, "x\n", 2), 2);
  EXPECT_EQ(run.Wait(), 0);
  EXPECT_TRUE(EchoOn(run.slave));
  EXPECT_EQ(OpenedHex(run.Output()), "7800");
}

TEST(TerminalEcho, ALineThatFillsTheTerminalsLineBufferIsRefused) {
  // The terminal keeps 4096 bytes of a line, its end included, and drops
  // what comes beyond without a word: a line that long may have been cut.
  const struct {
    std::size_t length;
    int status;
  } cases[] = {{4094, 0}, {4095, 2}, {5000, 2}};
  PrivateStore store;
  for (const auto& c : cases) {
    TerminalRun run(store);
    ASSERT_TRUE(WaitForEcho(run.slave, false));
    const std::string line(c.length, 'a');
    ASSERT_EQ(write(run.master, (line + "\n").data(), c.length + 1),
              static_cast<ssize_t>(c.length + 1));
    EXPECT_EQ(run.Wait(), c.status) << c.length;
    EXPECT_TRUE(EchoOn(run.slave));
    if (c.status == 0) {
      EXPECT_TRUE(OpenedHex(run.Output()) == AsciiUtf16Hex(line)) << c.length;
      continue;
    }
    EXPECT_TRUE(run.Output().empty()) << c.length;
    EXPECT_EQ(run.Errors(),
              "pwprotect: Die Zeile ist länger als der Zeilenpuffer des Terminals; lange Texte "
              "bitte über eine Pipe übergeben.\n");
  }
}

// Types a command at the shell and waits for its answer and the next prompt:
// the shell's own line works as usual (what is typed shows, and runs).
void ExpectTheShellWorks(InteractiveShell& shell, std::size_t& seen) {
  shell.Type("echo $((6*7))\n");
  seen = shell.WaitForScreen("echo $((6*7))", seen);
  ASSERT_NE(seen, std::string::npos) << shell.screen;
  seen = shell.WaitForScreen("42", seen);
  ASSERT_NE(seen, std::string::npos) << shell.screen;
  seen = shell.WaitForScreen(InteractiveShell::kPrompt, seen);
  ASSERT_NE(seen, std::string::npos) << shell.screen;
}

// Brings the job to the foreground with `fg` and types the secret: it never
// shows, and the blob opens to all of it.
void ExpectFgReadsTheLineQuietly(InteractiveShell& shell, std::size_t seen,
                                 const std::string& hexFile) {
  shell.Type("fg\n");
  seen = shell.WaitForScreen(hexFile, seen);  // the shell names the job it continues
  ASSERT_NE(seen, std::string::npos) << shell.screen;
  EXPECT_TRUE(WaitUntil([&] { return QuietLineMode(shell.slave); }))
      << "echo is not off again after fg";
  // Typed with line editing: a wrong start erased with Ctrl+U, a wrong
  // last character with the erase key.
  shell.Type("wrong\x15typed-after-fgX\x7f\n");
  ASSERT_NE(shell.WaitForScreen(InteractiveShell::kPrompt, seen), std::string::npos)
      << shell.screen;
  EXPECT_EQ(shell.screen.find("typed-after-fg"), std::string::npos) << shell.screen;
  const std::string blob = ReadWhole(hexFile);
  EXPECT_EQ(OpenedHex(blob), AsciiUtf16Hex("typed-after-fg"));
}

// Stops pwprotect, run from an interactive shell, the way `how` says (0:
// Ctrl+Z typed, else that signal sent to the job), checks that the shell
// works while the job is stopped, continues it with `fg` and types the secret.
void StopAndContinueInAShell(const std::string& shellName, int how) {
  PrivateStore store;
  const std::string hexFile = store.path() + "/s.hex";
  InteractiveShell shell(shellName, store);
  std::size_t seen = shell.WaitForScreen(InteractiveShell::kPrompt, 0);
  ASSERT_NE(seen, std::string::npos) << shell.screen;
  shell.Type(std::string(PWPROTECT_BIN) + " > " + hexFile + "\n");
  ASSERT_TRUE(WaitUntil([&] { return QuietLineMode(shell.slave); })) << shell.screen;

  if (how == 0)
    shell.Type("\x1a");
  else
    kill(-tcgetpgrp(shell.master), how);
  seen = shell.WaitForScreen("Stopped", seen);
  ASSERT_NE(seen, std::string::npos) << shell.screen;
  seen = shell.WaitForScreen(InteractiveShell::kPrompt, seen);
  ASSERT_NE(seen, std::string::npos) << shell.screen;
  ExpectTheShellWorks(shell, seen);
  ExpectFgReadsTheLineQuietly(shell, seen, hexFile);
}

TEST(TerminalEcho, AJobStoppedAndContinuedInAShellNeverShowsTheSecret) {
  REQUIRE_OR_SKIP(access("/bin/bash", X_OK) == 0 && access("/bin/dash", X_OK) == 0,
                  "bash and dash for the job-control cases");
  const struct {
    const char* shell;
    const char* name;
    int how;  // 0: Ctrl+Z typed at the terminal
  } cases[] = {{"bash", "Ctrl+Z", 0},        {"bash", "SIGTSTP", SIGTSTP},
               {"bash", "SIGTTIN", SIGTTIN}, {"bash", "SIGTTOU", SIGTTOU},
               {"dash", "Ctrl+Z", 0},        {"dash", "SIGTTIN", SIGTTIN}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.shell) + ", " + c.name);
    StopAndContinueInAShell(c.shell, c.how);
  }
}

// The text of /proc/<pid>/<name>, empty when it cannot be read.
std::string ProcFile(pid_t pid, const std::string& name) {
  return ReadWhole("/proc/" + std::to_string(pid) + "/" + name);
}

TEST(TerminalEcho, AJobStartedInTheBackgroundLeavesTheTerminalToTheShellUntilFg) {
  // The job starts only once the shell waits at its prompt, where bash's line
  // editor has the terminal in its own mode; that mode is no state to read a
  // line in, nor to restore afterwards. The job stops, as a background job
  // that wants the terminal does, since `fg` sends no signal to a job that
  // runs; the shell's input is left alone.
  REQUIRE_OR_SKIP(access("/bin/bash", X_OK) == 0 && access("/bin/dash", X_OK) == 0,
                  "bash and dash for the job-control cases");
  for (const char* shellName : {"bash", "dash"}) {
    SCOPED_TRACE(shellName);
    PrivateStore store;
    const std::string hexFile = store.path() + "/s.hex";
    const std::string go = store.path() + "/go";
    InteractiveShell shell(shellName, store);
    std::size_t seen = shell.WaitForScreen(InteractiveShell::kPrompt, 0);
    ASSERT_NE(seen, std::string::npos) << shell.screen;
    shell.Type("(while [ ! -e " + go + " ]; do sleep 0.01; done; exec " + PWPROTECT_BIN + " > " +
               hexFile + ") &\n");
    seen = shell.WaitForScreen(InteractiveShell::kPrompt, seen);
    ASSERT_NE(seen, std::string::npos) << shell.screen;
    shell.Type("echo ::$!\n");
    seen = shell.WaitForScreen("\n::", seen);
    ASSERT_NE(seen, std::string::npos) << shell.screen;
    const pid_t job = std::atoi(shell.screen.c_str() + seen);
    seen = shell.WaitForScreen(InteractiveShell::kPrompt, seen);
    ASSERT_NE(seen, std::string::npos) << shell.screen;
    termios atPrompt{};
    tcgetattr(shell.slave, &atPrompt);
    WriteWhole(go, "\n");
    ASSERT_TRUE(WaitUntil([&] {
      return ProcFile(job, "comm") == "pwprotect\n" &&
             ProcFile(job, "status").find("State:\tT") != std::string::npos;
    })) << "pwprotect did not stop in the background";
    termios now{};
    tcgetattr(shell.slave, &now);
    EXPECT_EQ(now.c_lflag, atPrompt.c_lflag) << "a background job changed the terminal";
    ExpectTheShellWorks(shell, seen);
    ExpectFgReadsTheLineQuietly(shell, seen, hexFile);
  }
}
