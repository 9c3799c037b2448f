// libpwprotect on one context against the programs, in one run: µs per warm
// pwp_protect_text, per warm pwp_unprotect_text, per warm pair, per first
// call (pwp_open, pwp_protect_text, pwp_close on a store that exists), and
// per spawned `pwprotect | pwunprotect`, with the ratios. Every figure is
// the median (and the minimum) over rounds, so that a noisy machine shows
// as a spread rather than as one odd number.
//
//   library_bench [--json FILE]   the table on stdout, the figures in FILE
//   library_bench --strace-one    one warm pwp_protect_text between two
//                                 close(-100) calls, for strace to frame
//
// XDG_DATA_HOME is a fresh folder of its own; nothing outside it is touched.

#include <fcntl.h>
#include <pwprotect/pwprotect.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "library_calls.h"

extern char** environ;

namespace {

// The line of the measurement: 28 bytes.
constexpr char kLine[] = "correct horse battery staple";
constexpr int kCallsPerRound = 2000;
constexpr int kRounds = 15;
constexpr int kSpawnsPerRound = 20;
constexpr int kFirstCallsPerRound = 50;

std::string ProtectText(pwp_context* context) {
  char* hex = nullptr;
  pwp_error error{};
  Check(pwp_protect_text(context, kLine, sizeof kLine - 1, &hex, &error), error, "protect");
  std::string out(hex);
  pwp_free(hex);
  return out;
}

void UnprotectText(pwp_context* context, const std::string& hex) {
  char* text = nullptr;
  pwp_error error{};
  Check(pwp_unprotect_text(context, hex.c_str(), &text, &error), error, "unprotect");
  if (std::strcmp(text, kLine) != 0) throw std::runtime_error("unprotect: another line");
  pwp_free(text);
}

// A context that has protected and unprotected before, and has seen the
// store settle: what a long-running host has after its first moments.
pwp_context* WarmContext() {
  pwp_context* context = Open();
  UnprotectText(context, ProtectText(context));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  UnprotectText(context, ProtectText(context));
  return context;
}

struct Figure {
  double median = 0;  // µs per call
  double min = 0;
};

// µs per call of body, run `calls` times a round.
Figure Measure(int calls, int rounds, const std::function<void()>& body) {
  std::vector<double> perCall;
  for (int r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) body();
    const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    perCall.push_back(took.count() / calls);
  }
  std::sort(perCall.begin(), perCall.end());
  return {perCall[perCall.size() / 2], perCall.front()};
}

pid_t Spawn(const char* program, int in, int out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  pid_t pid = 0;
  char* argv[] = {const_cast<char*>(program), nullptr};
  const int e = posix_spawn(&pid, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (e != 0) throw std::runtime_error(std::string("spawn ") + program + ": " + std::strerror(e));
  return pid;
}

void Wait(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("a spawned program failed");
}

// `pwprotect | pwunprotect` on the line, as a shell pipeline runs them
// (without the shell): both programs spawned, the line in, the line out.
void SpawnedPair() {
  int input[2], middle[2], output[2];
  if (pipe2(input, O_CLOEXEC) != 0 || pipe2(middle, O_CLOEXEC) != 0 ||
      pipe2(output, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  const pid_t protect = Spawn(PWPROTECT_BIN, input[0], middle[1]);
  const pid_t unprotect = Spawn(PWUNPROTECT_BIN, middle[0], output[1]);
  close(input[0]);
  close(middle[0]);
  close(middle[1]);
  close(output[1]);
  const std::string line = std::string(kLine) + "\n";
  if (write(input[1], line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    throw std::runtime_error("write");
  close(input[1]);
  char got[128];
  std::size_t size = 0;
  for (ssize_t n; (n = read(output[0], got + size, sizeof got - size)) > 0;)
    size += static_cast<std::size_t>(n);
  close(output[0]);
  Wait(protect);
  Wait(unprotect);
  if (std::string(got, size) != std::string(kLine))
    throw std::runtime_error("the pipeline gave another line");
}

std::string Fixed(double value, int digits = 1) {
  char out[32];
  std::snprintf(out, sizeof out, "%.*f", digits, value);
  return out;
}

int StraceOne() {
  pwp_context* context = WarmContext();
  close(-100);
  ProtectText(context);
  close(-100);
  pwp_close(context);
  return 0;
}

int Run(const char* jsonPath) {
  pwp_context* context = WarmContext();
  const std::string hex = ProtectText(context);
  const Figure protect = Measure(kCallsPerRound, kRounds, [&] { ProtectText(context); });
  const Figure unprotect = Measure(kCallsPerRound, kRounds, [&] { UnprotectText(context, hex); });
  const Figure pair =
      Measure(kCallsPerRound, kRounds, [&] { UnprotectText(context, ProtectText(context)); });
  pwp_close(context);
  const Figure first = Measure(kFirstCallsPerRound, kRounds, [] {
    pwp_context* fresh = Open();
    ProtectText(fresh);
    pwp_close(fresh);
  });
  const Figure spawned = Measure(kSpawnsPerRound, kRounds, SpawnedPair);

  struct Row {
    const char* name;
    Figure figure;
    std::string against;
  };
  const Row rows[] = {
      {"warm pwp_protect_text", protect,
       Fixed(protect.median / unprotect.median, 2) + " × warm unprotect"},
      {"warm pwp_unprotect_text", unprotect, ""},
      {"warm pair (protect + unprotect)", pair, ""},
      {"first call (pwp_open + protect + pwp_close)", first,
       Fixed(first.median / protect.median, 1) + " × warm protect"},
      {"spawned `pwprotect \\| pwunprotect`", spawned,
       Fixed(spawned.median / pair.median, 0) + " × warm pair"},
  };
  std::printf("| Call | µs median | µs min | Ratio |\n|---|---:|---:|---|\n");
  for (const Row& row : rows)
    std::printf("| %s | %s | %s | %s |\n", row.name, Fixed(row.figure.median).c_str(),
                Fixed(row.figure.min).c_str(), row.against.c_str());
  if (jsonPath != nullptr) {
    FILE* json = std::fopen(jsonPath, "w");
    if (json == nullptr) throw std::runtime_error("cannot write the JSON file");
    std::fprintf(json, "{\"rounds\": %d, \"calls_per_round\": %d", kRounds, kCallsPerRound);
    const char* keys[] = {"protect", "unprotect", "pair", "first", "spawned"};
    for (std::size_t i = 0; i < std::size(rows); ++i)
      std::fprintf(json, ", \"%s\": {\"median\": %.3f, \"min\": %.3f}", keys[i],
                   rows[i].figure.median, rows[i].figure.min);
    std::fprintf(json, "}\n");
    std::fclose(json);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  char folder[] = "/tmp/pwprotect-library-bench.XXXXXX";
  if (mkdtemp(folder) == nullptr) return 1;
  setenv("XDG_DATA_HOME", folder, 1);
  unsetenv("CREDENTIALS_DIRECTORY");
  int status = 1;
  try {
    if (argc == 2 && std::strcmp(argv[1], "--strace-one") == 0) status = StraceOne();
    else if (argc == 1) status = Run(nullptr);
    else if (argc == 3 && std::strcmp(argv[1], "--json") == 0) status = Run(argv[2]);
    else std::fprintf(stderr, "usage: library_bench [--json FILE | --strace-one]\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "library_bench: %s\n", e.what());
  }
  std::filesystem::remove_all(folder);
  return status;
}
