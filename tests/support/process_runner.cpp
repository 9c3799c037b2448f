#include "process_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace {

// Reads a file from its start, or what a pipe holds.
std::string ReadAllFrom(int fd) {
  std::string out;
  lseek(fd, 0, SEEK_SET);
  char buf[65536];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  return out;
}

std::vector<std::string> Environment(const std::map<std::string, std::string>& overrides) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : overrides) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

RunningProcess::RunningProcess(const RunRequest& request) : request_(request) {
  // Writing to a pipe whose reader has gone must not end the test runner.
  signal(SIGPIPE, SIG_IGN);
  int in[2] = {-1, -1};
  if (request.stdinMode == StdinMode::kPipe && pipe2(in, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  int outPipe[2] = {-1, -1};
  if (request.stdoutMode == StdoutMode::kPipeWithoutReader && pipe2(outPipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  outFd_ = memfd_create("stdout", MFD_CLOEXEC);
  // A memfd starts with mode 0777; the captured output is the test's alone,
  // and export judges the mode of a file without a name too.
  if (outFd_ >= 0) fchmod(outFd_, 0600);
  // stderr is a pipe, not a file, so a file-size limit does not cut it. What
  // the programs print there fits in the pipe's buffer; it is read at the end.
  int errPipe[2];
  if (pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  fcntl(errPipe[1], F_SETPIPE_SZ, 1 << 20);
  // Read without waiting for the end: a helper the program started (Wine's
  // wineserver) may hold the pipe open after the program has gone.
  fcntl(errPipe[0], F_SETFL, O_NONBLOCK);
  errFd_ = errPipe[0];

  // PWPROTECT_TEST_WRAPPER runs every program under a tool, e.g. valgrind.
  std::vector<std::string> args;
  if (const char* wrapper = std::getenv("PWPROTECT_TEST_WRAPPER")) {
    std::istringstream words(wrapper);
    for (std::string w; words >> w;) args.push_back(w);
  }
  args.insert(args.end(), request.argv.begin(), request.argv.end());
  std::vector<std::string> env = Environment(request.env);
  auto argv = Pointers(args);
  auto envp = Pointers(env);

  pid_ = fork();
  if (pid_ == 0) {
    signal(SIGPIPE, SIG_DFL);
    if (request.fileSizeLimit >= 0) {
      const rlimit limit{static_cast<rlim_t>(request.fileSizeLimit),
                         static_cast<rlim_t>(request.fileSizeLimit)};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (request.ignoreFileSizeSignal) signal(SIGXFSZ, SIG_IGN);
    if (request.openFilesLimit >= 0) {
      rlimit limit{};
      getrlimit(RLIMIT_NOFILE, &limit);
      limit.rlim_cur = static_cast<rlim_t>(request.openFilesLimit);
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (request.coreDumps) {
      const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
      setrlimit(RLIMIT_CORE, &unlimited);
    }
    if (!request.workingDirectory.empty() && chdir(request.workingDirectory.c_str()) != 0)
      _exit(127);
    int inFd = -1;
    if (request.stdinMode == StdinMode::kPipe) inFd = in[0];
    if (request.stdinMode == StdinMode::kPath) inFd = open(request.path.c_str(), O_RDONLY);
    int outFd = -1;
    if (request.stdoutMode == StdoutMode::kCapture) outFd = outFd_;
    if (request.stdoutMode == StdoutMode::kPath) outFd = open(request.path.c_str(), O_WRONLY);
    if (request.stdoutMode == StdoutMode::kAppendPath)
      outFd = open(request.path.c_str(), O_WRONLY | O_APPEND);
    if (request.stdoutMode == StdoutMode::kPipeWithoutReader) outFd = outPipe[1];
    if (request.stdoutMode == StdoutMode::kDescriptor) outFd = request.stdoutDescriptor;
    dup2(errPipe[1], 2);
    if (inFd >= 0)
      dup2(inFd, 0);
    else
      close(0);
    if (outFd >= 0)
      dup2(outFd, 1);
    else
      close(1);
    // Only the three standard streams reach the program: whatever else the
    // test process holds (ctest's own pipes among them) would count against
    // its descriptor limit and make runs depend on how the test was started.
    close_range(3, ~0U, 0);
    execvpe(argv[0], argv.data(), envp.data());  // the wrapper may be a bare name
    _exit(127);
  }
  if (request.stdinMode == StdinMode::kPipe) {
    close(in[0]);
    stdinFd_ = in[1];
  }
  close(errPipe[1]);
  if (request.stdoutMode == StdoutMode::kPipeWithoutReader) {
    close(outPipe[0]);  // the reader is gone before anything is written
    close(outPipe[1]);
  }
}

RunningProcess::RunningProcess(RunningProcess&& o) noexcept
    : request_(std::move(o.request_)),
      pid_(std::exchange(o.pid_, -1)),
      stdinFd_(std::exchange(o.stdinFd_, -1)),
      outFd_(std::exchange(o.outFd_, -1)),
      errFd_(std::exchange(o.errFd_, -1)) {}

RunningProcess::~RunningProcess() {
  for (int fd : {stdinFd_, outFd_, errFd_})
    if (fd >= 0) close(fd);
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

RunResult RunningProcess::Finish() {
  if (stdinFd_ >= 0) {
    bool first = true;
    for (const auto& chunk : request_.stdinChunks) {
      if (!first) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      first = false;
      if (write(stdinFd_, chunk.data(), chunk.size()) < 0) break;  // the reader may be done
    }
    close(stdinFd_);
    stdinFd_ = -1;
  }
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  RunResult r;
  if (WIFEXITED(status)) r.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  r.out = ReadAllFrom(outFd_);
  r.err = ReadAllFrom(errFd_);
  return r;
}

RunResult RunProgram(const RunRequest& request) { return RunningProcess(request).Finish(); }
