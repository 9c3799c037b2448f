#pragma once
// A software TPM (Debian swtpm) for one test: fresh state, so each instance
// stands for another machine, on free loopback ports, stopped at the end.
// Clients reach it over TCP with no resource manager in between, as on
// /dev/tpm0: objects a client leaves loaded stay loaded.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"

extern char** environ;

class SoftwareTpm {
 public:
  /// started: whether the TPM has had its TPM2_Startup; one that has not
  /// refuses every command with TPM_RC_INITIALIZE.
  explicit SoftwareTpm(bool started = true) : started_(started) {
    for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) Start();
  }
  ~SoftwareTpm() { Stop(); }
  SoftwareTpm(const SoftwareTpm&) = delete;
  SoftwareTpm& operator=(const SoftwareTpm&) = delete;

  /// Whether swtpm runs and answers on its port.
  bool running() const { return pid_ > 0; }
  /// What PWPROTECT_TPM2_TCTI names to reach it.
  std::string Tcti() const { return "swtpm:host=127.0.0.1,port=" + std::to_string(port_); }

  /// Stops the TPM as SIGSTOP does: connections are still accepted, nothing
  /// answers. Resume lets it run on.
  void Pause() {
    if (pid_ > 0) kill(pid_, SIGSTOP);
  }
  void Resume() {
    if (pid_ > 0) kill(pid_, SIGCONT);
  }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    kill(pid_, SIGCONT);
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  // A loopback port that is free now, whose next one is free too (swtpm's
  // control channel); 0 when none was found.
  static int FreePortPair() {
    for (int attempt = 0; attempt < 20; ++attempt) {
      const int a = Bound(0);
      if (a < 0) continue;
      sockaddr_in addr{};
      socklen_t len = sizeof addr;
      getsockname(a, reinterpret_cast<sockaddr*>(&addr), &len);
      const int port = ntohs(addr.sin_port);
      const int b = port < 65535 ? Bound(port + 1) : -1;
      close(a);
      if (b >= 0) {
        close(b);
        return port;
      }
    }
    return 0;
  }
  static sockaddr_in Loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
  }
  static int Bound(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in addr = Loopback(port);
    if (fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
  }
  static bool Answers(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in addr = Loopback(port);
    const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
  }

  void Start() {
    port_ = FreePortPair();
    if (port_ == 0) return;
    const std::string p = std::to_string(port_), c = std::to_string(port_ + 1);
    std::vector<std::string> args = {"swtpm",
                                     "socket",
                                     "--tpm2",
                                     "--server",
                                     "type=tcp,port=" + p + ",bindaddr=127.0.0.1",
                                     "--ctrl",
                                     "type=tcp,port=" + c + ",bindaddr=127.0.0.1",
                                     "--tpmstate",
                                     "dir=" + state_.path(),
                                     "--flags",
                                     started_ ? "not-need-init,startup-clear" : "not-need-init"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    const int rc = posix_spawnp(&pid, "swtpm", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return;
    pid_ = pid;
    for (int i = 0; i < 500; ++i) {
      if (Answers(port_)) return;
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {  // the port was taken meanwhile
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Stop();
  }

  bool started_;
  TempDir state_;
  pid_t pid_ = -1;
  int port_ = 0;
};
