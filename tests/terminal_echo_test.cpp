// pwprotect reading from a terminal: no echo while it waits, and the
// terminal as it was afterwards, whether the line came or a signal did.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "e2e_support.h"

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

TEST(TerminalEcho, SignalsWhileWaitingRestoreTheTerminal) {
  struct Case {
    int signal;
    int status;  // 128 + signal: no output, the terminal restored
  } const cases[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}, {SIGQUIT, 131}};
  PrivateStore store;
  for (const auto& c : cases) {
    TerminalRun run(store);
    ASSERT_TRUE(WaitForEcho(run.slave, false));
    kill(run.pid, c.signal);
    EXPECT_EQ(run.Wait(), c.status) << strsignal(c.signal);
    EXPECT_TRUE(EchoOn(run.slave)) << strsignal(c.signal);
    EXPECT_EQ(run.Output(), "") << strsignal(c.signal);
    EXPECT_EQ(run.Errors(),
              "pwprotect: Abgebrochen durch Signal " + std::to_string(c.signal) + ".\n");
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
