// A secret in memory: a crash leaves no core file, and the pages that hold
// it are kept out of swap and out of dumps.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "e2e_support.h"
#include "software_tpm.h"

namespace fs = std::filesystem;

namespace {

std::string CorePattern() {
  std::ifstream file("/proc/sys/kernel/core_pattern");
  std::string pattern;
  std::getline(file, pattern);
  return pattern;
}

// Files in the folder other than the FIFO: the core files a crash left.
std::vector<std::string> CoreFiles(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(dir))
    if (!e.is_fifo()) found.push_back(e.path().filename());
  return found;
}

// A program that reads stdin from a FIFO holding a line without its end,
// so it waits with the secret in its buffers; cores go to its folder.
class WaitingOnSecret {
 public:
  WaitingOnSecret(const std::vector<std::string>& argv, const std::string& secret,
                  const PrivateStore& store) {
    const std::string fifo = dir_.path() + "/stdin";
    EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    writer_ = open(fifo.c_str(), O_RDWR | O_CLOEXEC);  // open at once, and the pipe stays open
    EXPECT_EQ(write(writer_, secret.data(), secret.size()), static_cast<ssize_t>(secret.size()));
    RunRequest request{.argv = argv,
                       .stdinMode = StdinMode::kPath,
                       .path = fifo,
                       .env = store.Env(),
                       .coreDumps = true,
                       .workingDirectory = dir_.path()};
    // Under AddressSanitizer: let SIGSEGV end the program as the kernel
    // would, and leave the core limit as set, so the check means the same.
    request.env["ASAN_OPTIONS"] = "handle_segv=0:disable_coredump=0";
    process_.emplace(request);
  }
  ~WaitingOnSecret() { close(writer_); }

  /// Waits until the program has taken all of the secret from the FIFO.
  bool SecretWasRead() {
    for (int i = 0; i < 500; ++i) {
      int left = -1;
      if (ioctl(writer_, FIONREAD, &left) == 0 && left == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  int pid() const { return process_->pid(); }
  RunResult Finish() { return process_->Finish(); }
  const std::string& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  int writer_ = -1;
  std::optional<RunningProcess> process_;
};

struct Mapping {
  std::uintptr_t begin = 0, end = 0;
  std::string name;
  std::string flags;  // the VmFlags line of smaps
};

std::vector<Mapping> Mappings(int pid) {
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  std::vector<Mapping> out;
  for (std::string line; std::getline(smaps, line);) {
    if (line.rfind("VmFlags:", 0) == 0) {
      if (!out.empty()) out.back().flags = line.substr(8) + " ";
      continue;
    }
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, name;
    if (!(fields >> range >> perms >> offset >> device >> inode)) continue;
    const auto dash = range.find('-');
    if (dash == std::string::npos || range.find(':') != std::string::npos) continue;
    std::getline(fields >> std::ws, name);
    out.push_back({std::stoull(range.substr(0, dash), nullptr, 16),
                   std::stoull(range.substr(dash + 1), nullptr, 16), name, ""});
  }
  return out;
}

// Every place in the process's memory that holds one of the patterns, as
// "address mapping-name flags"; nullopt when the memory cannot be read.
std::optional<std::vector<std::string>> PlacesHolding(
    int pid, const std::vector<std::string>& patterns,
    const std::function<bool(const Mapping&)>& ok) {
  const int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) return std::nullopt;
  std::vector<std::string> bad;
  int found = 0;
  for (const Mapping& m : Mappings(pid)) {
    // Mappings of 1 GiB and more are AddressSanitizer's shadow and reserve
    // (reading them would fault in terabytes); no buffer of the program lies
    // there.
    if (m.name == "[vvar]" || m.name == "[vsyscall]" || m.end - m.begin >= (1ull << 30)) continue;
    std::string data(m.end - m.begin, '\0');
    if (pread(mem, data.data(), data.size(), static_cast<off_t>(m.begin)) <= 0) continue;
    for (const std::string& pattern : patterns)
      for (auto at = data.find(pattern); at != std::string::npos; at = data.find(pattern, at + 1)) {
        ++found;
        if (!ok(m)) bad.push_back(m.name + " [" + m.flags + "]");
      }
  }
  close(mem);
  if (found == 0) bad.push_back("the secret is nowhere in memory: the check saw nothing");
  return bad;
}

// Whether the process is inside the write system call.
bool InWrite(int pid) {
  std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  return static_cast<bool>(syscall >> number) && number == SYS_write;
}

bool LockedAndLeftOutOfDumps(const Mapping& m) {
  return m.flags.find(" lo ") != std::string::npos && m.flags.find(" dd ") != std::string::npos;
}

}  // namespace

TEST(CoreDumps, TheSecretLiesOnlyInLockedPagesLeftOutOfDumps) {
  // VmFlags "lo": locked (kept out of swap); "dd": left out of any dump.
  PrivateStore store;
  const std::string secret = "Geheimnis-0815";
  std::string utf16;
  for (char c : secret) utf16 += std::string{c, '\0'};
  WaitingOnSecret run({PWPROTECT_BIN}, secret, store);
  ASSERT_TRUE(run.SecretWasRead());
  const auto bad = PlacesHolding(run.pid(), {secret, utf16}, LockedAndLeftOutOfDumps);
  REQUIRE_OR_SKIP(bad.has_value(), "root, to read the memory of a non-dumpable process");
  EXPECT_EQ(*bad, std::vector<std::string>{});
}

TEST(CoreDumps, ASealedExportLiesOnlyInLockedPagesLeftOutOfDumps) {
  SoftwareTpm tpm;
  REQUIRE_OR_SKIP(tpm.running(), "swtpm (Debian swtpm, swtpm-tools)");
  PrivateStore store;
  auto env = store.Env();
  env["PWPROTECT_TPM2_TCTI"] = tpm.Tcti();
  ASSERT_EQ(RunProgram({.argv = {PWPROTECT_KEYS_BIN, "seal"}, .env = env}).exitStatus, 0);
  ASSERT_EQ(RunProgram({.argv = {PWPROTECT_KEYS_BIN, "rotate"}, .env = env}).exitStatus, 0);
  const RunResult exported = RunProgram({.argv = {PWPROTECT_KEYS_BIN, "export"}, .env = env});
  ASSERT_EQ(exported.exitStatus, 0) << exported.err;
  // Pieces of every key, as export text and as bytes: a copy of part of a
  // key (a saved vector register) counts as much as a whole one.
  std::vector<std::string> patterns;
  std::istringstream lines(exported.out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("key ")) continue;
    const std::string hex = line.substr(41);
    const auto bytes = DecodeHex(hex);
    for (std::size_t at = 0; at + 16 <= hex.size(); at += 4) patterns.push_back(hex.substr(at, 16));
    for (std::size_t at = 0; at + 8 <= bytes->size(); at += 4)
      patterns.emplace_back(bytes->begin() + static_cast<std::ptrdiff_t>(at),
                            bytes->begin() + static_cast<std::ptrdiff_t>(at + 8));
  }
  ASSERT_EQ(patterns.size(), 2u * (29 + 15));

  // stdout is a FIFO that is full already: the export waits in write with
  // the text in its buffers.
  TempDir dir;
  const std::string fifo = dir.path() + "/stdout";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  const std::string filler(4096, 'f');
  while (write(reader, filler.data(), filler.size()) > 0) {
  }
  RunningProcess run(RunRequest{.argv = {PWPROTECT_KEYS_BIN, "export"},
                                .stdoutMode = StdoutMode::kPath,
                                .path = fifo,
                                .env = env});
  bool waiting = false;
  for (int i = 0; i < 500 && !(waiting = InWrite(run.pid())); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto bad = PlacesHolding(run.pid(), patterns, LockedAndLeftOutOfDumps);
  close(reader);
  const RunResult r = run.Finish();
  REQUIRE_OR_SKIP(bad.has_value(), "root, to read the memory of a non-dumpable process");
  ASSERT_TRUE(waiting) << "the export never waited in write: " << r.err;
  EXPECT_EQ(*bad, std::vector<std::string>{});
}

TEST(CoreDumps, ACrashWithTheSecretInMemoryLeavesNoCore) {
  const std::string pattern = CorePattern();
  REQUIRE_OR_SKIP(
      !pattern.empty() && pattern[0] != '|' && pattern.find('/') == std::string::npos,
      "a core_pattern that writes core files into the working directory (now: " + pattern + ")");
  PrivateStore store;
  // The check proves something only where a crash does leave a core: a
  // shell that kills itself with SIGSEGV under the same limits must.
  {
    WaitingOnSecret control({"/bin/sh", "-c", "kill -SEGV $$"}, "", store);
    EXPECT_EQ(control.Finish().signal, SIGSEGV);
    REQUIRE_OR_SKIP(!CoreFiles(control.dir()).empty(), "core dumps on this machine");
  }
  const std::string secret = "Geheimnis-4711-ohne-Zeilenende";
  for (const char* program : {PWPROTECT_BIN, PWUNPROTECT_BIN}) {
    WaitingOnSecret run({program}, secret, store);
    ASSERT_TRUE(run.SecretWasRead()) << program;
    kill(run.pid(), SIGSEGV);
    const RunResult r = run.Finish();
    EXPECT_EQ(r.signal, SIGSEGV) << program << ": " << r.err;
    EXPECT_EQ(CoreFiles(run.dir()), std::vector<std::string>{}) << program;
    EXPECT_EQ(r.out, "") << program;
    EXPECT_EQ(r.err.find(secret), std::string::npos) << program;
  }
}
