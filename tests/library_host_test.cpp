// libpwprotect inside a host process: the host is left as it was (its
// environment, signal dispositions, dumpable flag, locale, threads, and no
// page of its own locked or left out of core dumps), also when it may lock
// nothing; a fork while another thread is inside a call leaves the child a
// library it can use at once; a memory shortage is a code; a context refuses
// another effective user.

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "library_test_support.h"
#include "requirement.h"

extern char** environ;

namespace {

// --- What a host would notice --------------------------------------------------

std::vector<std::string> Environment() {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::vector<std::string> SignalDispositions() {
  std::vector<std::string> out;
  for (int s = 1; s <= SIGRTMAX; ++s) {
    struct sigaction sa {};
    if (::sigaction(s, nullptr, &sa) != 0) continue;
    std::ostringstream line;
    line << s << ' ' << reinterpret_cast<std::uintptr_t>(sa.sa_handler) << ' ' << sa.sa_flags;
    for (int m = 1; m <= SIGRTMAX; ++m) line << (sigismember(&sa.sa_mask, m) == 1 ? '1' : '0');
    out.push_back(line.str());
  }
  sigset_t blocked;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
  std::string mask = "blocked ";
  for (int m = 1; m <= SIGRTMAX; ++m) mask += sigismember(&blocked, m) == 1 ? '1' : '0';
  out.push_back(mask);
  return out;
}

int TaskCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

struct HostState {
  std::vector<std::string> environment = Environment();
  std::vector<std::string> signals = SignalDispositions();
  int dumpable = ::prctl(PR_GET_DUMPABLE);
  std::string locale = std::setlocale(LC_ALL, nullptr);
  int tasks = TaskCount();
};

// What differs between two states, one line each.
std::string Changes(const HostState& before, const HostState& after) {
  std::string out;
  if (before.environment != after.environment) out += "the environment changed\n";
  for (std::size_t i = 0; i < before.signals.size() && i < after.signals.size(); ++i)
    if (before.signals[i] != after.signals[i])
      out += "signal disposition: " + before.signals[i] + " -> " + after.signals[i] + "\n";
  if (before.dumpable != after.dumpable)
    out += "dumpable " + std::to_string(before.dumpable) + " -> " + std::to_string(after.dumpable) +
           "\n";
  if (before.locale != after.locale) out += "locale " + before.locale + " -> " + after.locale + "\n";
  if (before.tasks != after.tasks)
    out += "threads " + std::to_string(before.tasks) + " -> " + std::to_string(after.tasks) + "\n";
  return out;
}

// The host's own mappings (its heap, its stack, and those holding the blocks
// named) that are locked or left out of core dumps, one line each.
std::string MarkedHostPages(const std::vector<const void*>& hostBlocks) {
  std::ifstream smaps("/proc/self/smaps");
  std::string out, line, current;
  std::uintptr_t start = 0, end = 0;
  bool host = false;
  auto isHeader = [](const std::string& l) {
    const auto dash = l.find('-');
    return dash != std::string::npos && dash > 0 &&
           l.find_first_not_of("0123456789abcdef") == dash;
  };
  while (std::getline(smaps, line)) {
    if (isHeader(line)) {
      current = line;
      start = std::stoull(line.substr(0, line.find('-')), nullptr, 16);
      end = std::stoull(line.substr(line.find('-') + 1), nullptr, 16);
      host = line.find("[heap]") != std::string::npos || line.find("[stack]") != std::string::npos;
      for (const void* p : hostBlocks) {
        const auto a = reinterpret_cast<std::uintptr_t>(p);
        if (a >= start && a < end) host = true;
      }
    } else if (host && line.rfind("Locked:", 0) == 0) {
      if (std::stoul(line.substr(7)) != 0) out += "locked: " + current + "\n";
    } else if (host && line.rfind("VmFlags:", 0) == 0) {
      if ((line + " ").find(" dd ") != std::string::npos) out += "left out of dumps: " + current + "\n";
    }
  }
  return out;
}

// --- Children --------------------------------------------------------------------

// Runs body in a child process and returns what it reported (empty: all
// held), or why the child did not report within the time limit.
std::string InChild(const std::function<std::string()>& body, int seconds = 60) {
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == -1) return "no fork";
  if (child == 0) {
    ::close(fds[0]);
    std::string report;
    try {
      report = body();
    } catch (...) {
      report = "an exception left the body";
    }
    std::size_t done = 0;
    while (done < report.size()) {
      const ssize_t n = ::write(fds[1], report.data() + done, report.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  pid_t reaped = 0;
  while ((reaped = ::waitpid(child, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (reaped == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    ::close(fds[0]);
    return "the child did not finish within " + std::to_string(seconds) + " s";
  }
  std::string report;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) report.append(buffer, n);
  ::close(fds[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    report += "the child ended with status " + std::to_string(status) + "\n";
  return report;
}

// 1,000 calls of every kind, refusals among them, on a fresh context; what
// went wrong, one line each.
std::string ThousandCalls(std::vector<const void*>& hostBlocks) {
  std::string out;
  pwp_context* context = nullptr;
  pwp_error error{};
  if (pwp_open(&context, 0, &error) != PWP_OK) return std::string("open: ") + error.message + "\n";
  static char input[4096];
  hostBlocks.push_back(input);
  std::memset(input, 'x', sizeof input);
  for (int i = 0; i < 200; ++i) {
    unsigned char* blob = nullptr;
    std::size_t blobSize = 0;
    if (pwp_protect(context, input, 1 + static_cast<std::size_t>(i) * 16, nullptr, 0, "d", 0, &blob,
                    &blobSize, &error) != PWP_OK)
      return std::string("protect: ") + error.message + "\n";
    unsigned char* data = nullptr;
    std::size_t size = 0;
    if (pwp_unprotect(context, blob, blobSize, nullptr, 0, 0, &data, &size, nullptr, &error) != PWP_OK)
      out += std::string("unprotect: ") + error.message + "\n";
    pwp_free(data);
    pwp_free(blob);
    char* hex = nullptr;
    if (pwp_protect_text(context, input, 8, &hex, &error) != PWP_OK)
      return std::string("protect_text: ") + error.message + "\n";
    char* text = nullptr;
    if (pwp_unprotect_text(context, hex, &text, &error) != PWP_OK)
      out += std::string("unprotect_text: ") + error.message + "\n";
    pwp_free(text);
    pwp_free(hex);
    // A refusal, so that its line is made in the language asked for.
    if (pwp_unprotect_text(context, "not hex", &text, &error) != PWP_ERR_MALFORMED_BLOB)
      out += "bad hex was not refused\n";
  }
  pwp_close(context);
  return out;
}

// The host's state, and its own blocks, around 1,000 calls.
std::string HostAfterThousandCalls() {
  // Settings that a library changing the locale or the language would act
  // on: a host running in the C locale with a German environment.
  ::setenv("LC_ALL", "C.UTF-8", 1);
  ::setenv("LANGUAGE", "de", 1);
  std::vector<const void*> hostBlocks;
  std::unique_ptr<char[]> small(new char[64]), large(new char[1 << 20]);
  hostBlocks.push_back(small.get());
  hostBlocks.push_back(large.get());
  const HostState before;
  std::string out = ThousandCalls(hostBlocks);
  std::unique_ptr<char[]> smallAfter(new char[64]), largeAfter(new char[1 << 20]);
  hostBlocks.push_back(smallAfter.get());
  hostBlocks.push_back(largeAfter.get());
  out += Changes(before, HostState());
  out += MarkedHostPages(hostBlocks);
  return out;
}

class LibraryHostTest : public LibraryTest {};

TEST_F(LibraryHostTest, IsLeftAsItWasAfterAThousandCalls) {
  EXPECT_EQ(InChild(HostAfterThousandCalls), "");
}

TEST_F(LibraryHostTest, IsLeftAsItWasWhenItMayLockNothing) {
  EXPECT_EQ(InChild([] {
              const rlimit none{0, 0};
              if (::setrlimit(RLIMIT_MEMLOCK, &none) != 0) return std::string("setrlimit\n");
              return HostAfterThousandCalls();
            }),
            "");
}

// A fork while another thread is inside a call, again and again: each child
// opens a blob and makes one at once, within 5 s.
TEST_F(LibraryHostTest, ForkWhileAnotherThreadIsInsideACall) {
  const Bytes blob = Protect(BytesOf("geheim"));
  std::atomic<bool> stop{false};
  std::atomic<long> calls{0};
  std::thread busy([&] {
    while (!stop) {
      Bytes made = Protect(BytesOf("busy"));
      Unprotect(made);
      calls += 2;
    }
  });
  while (calls < 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(InChild(
                  [&]() -> std::string {
                    unsigned char* data = nullptr;
                    std::size_t size = 0;
                    pwp_error error{};
                    if (pwp_unprotect(context(), blob.data(), blob.size(), nullptr, 0, 0, &data,
                                      &size, nullptr, &error) != PWP_OK)
                      return std::string("unprotect: ") + error.message;
                    const bool same = Bytes(data, data + size) == BytesOf("geheim");
                    pwp_free(data);
                    if (!same) return "other data";
                    char* hex = nullptr;
                    if (pwp_protect_text(context(), "x", 1, &hex, &error) != PWP_OK)
                      return std::string("protect: ") + error.message;
                    pwp_free(hex);
                    return "";
                  },
                  5),
              "");
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  stop = true;
  busy.join();
}

// More memory than the process may have, or than the library's secret
// memory holds (its bound is 64 MiB): a code and the programs' line for
// memory, and the context still serves afterwards.
TEST_F(LibraryHostTest, MemoryShortageIsACode) {
  struct Row {
    const char* name;
    std::size_t size;
    bool limitAddressSpace;  // RLIMIT_AS a little above what the process has
  };
  const Row rows[] = {
      {"past the address space limit", std::size_t{256} << 20, true},
      {"past the secret memory's bound", std::size_t{160} << 20, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(InChild([&]() -> std::string {
                // Pages never written: they cost the host nothing but addresses.
                void* input = ::mmap(nullptr, row.size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                if (input == MAP_FAILED) return "mmap\n";
                if (row.limitAddressSpace) {
                  std::ifstream status("/proc/self/status");
                  std::string line;
                  unsigned long vmKb = 0;
                  while (std::getline(status, line))
                    if (line.rfind("VmSize:", 0) == 0) vmKb = std::stoul(line.substr(7));
                  rlimit limit{};
                  ::getrlimit(RLIMIT_AS, &limit);
                  limit.rlim_cur = (vmKb << 10) + (std::size_t{64} << 20);
                  if (::setrlimit(RLIMIT_AS, &limit) != 0) return "setrlimit\n";
                }
                unsigned char* blob = nullptr;
                std::size_t size = 0;
                pwp_error error{};
                const pwp_code code = pwp_protect(context(), input, row.size, nullptr, 0, nullptr,
                                                  0, &blob, &size, &error);
                std::string out;
                if (code != PWP_ERR_NO_RESOURCE)
                  out += std::string("code ") + pwp_code_name(code) + ": " + error.message + "\n";
                if (blob != nullptr) out += "a blob was returned\n";
                if (std::string(error.message).rfind("The process lacks a resource, memory", 0) != 0)
                  out += std::string("line: ") + error.message + "\n";
                if (error.system_error != ENOMEM) out += "system_error is not ENOMEM\n";
                char* hex = nullptr;
                if (pwp_protect_text(context(), "x", 1, &hex, &error) != PWP_OK)
                  out += std::string("afterwards: ") + error.message + "\n";
                pwp_free(hex);
                return out;
              }),
              "");
  }
}

// A context belongs to the effective user that opened it: after seteuid it
// refuses, and serves again once the user is back.
TEST_F(LibraryHostTest, AnotherEffectiveUserIsRefused) {
  REQUIRE_OR_SKIP(::geteuid() == 0, "root, to change the effective user");
  const Bytes blob = Protect(BytesOf("geheim"));
  EXPECT_EQ(InChild([&]() -> std::string {
              if (::seteuid(65534) != 0) return "seteuid\n";
              unsigned char* data = nullptr;
              std::size_t size = 0;
              pwp_error error{};
              std::string out;
              if (pwp_unprotect(context(), blob.data(), blob.size(), nullptr, 0, 0, &data, &size,
                                nullptr, &error) != PWP_ERR_USER_CHANGED)
                out += "not refused as another user\n";
              if (data != nullptr) out += "data returned\n";
              if (std::strcmp(error.message,
                              "The effective user is no longer the one that opened the context; "
                              "open a new one as this user.") != 0)
                out += std::string("line: ") + error.message + "\n";
              if (::seteuid(0) != 0) return out + "seteuid back\n";
              if (pwp_unprotect(context(), blob.data(), blob.size(), nullptr, 0, 0, &data, &size,
                                nullptr, &error) != PWP_OK)
                out += std::string("back as the user: ") + error.message + "\n";
              pwp_free(data);
              return out;
            }),
            "");
}

}  // namespace
