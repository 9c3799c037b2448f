// A look-up among many named secrets: ms per pwp_secret_lookup of one
// record among 100, 1,000 and 10,000, with the page cache warm, on a warm
// context (one that has looked up before) and on a fresh one (pwp_open,
// the look-up, pwp_close), and how the time grows with the count. Every
// figure is the median (and the minimum) over rounds.
//
//   secrets_bench [--json FILE] [--counts 100,1000,...]
//
// The records are stored through the library up to 1,000; a larger count
// is made of copies of those 1,000 under names of their own (a look-up
// reads every record whatever it holds), plus the one looked up.
// XDG_DATA_HOME is a fresh folder of its own; nothing outside it is touched.

#include <pwprotect/pwprotect.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "library_calls.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRounds = 9;
constexpr std::size_t kStoredAtMost = 1000;

void Store(pwp_context* context, const std::string& host) {
  const pwp_attribute attributes[] = {
      {"protocol", "https"}, {"host", host.c_str()}, {"username", "ann"},
      {"pwprotect.tool", "git"}};
  pwp_error error{};
  const std::string secret = "password=secret-of-" + host + "\n";
  Check(pwp_secret_store(context, attributes, 4, host.c_str(), secret.data(), secret.size(), 0,
                         &error),
        error, "pwp_secret_store");
}

void Lookup(pwp_context* context) {
  const pwp_attribute attributes[] = {{"host", "target.example.org"}, {"pwprotect.tool", "git"}};
  unsigned char* secret = nullptr;
  std::size_t size = 0;
  pwp_error error{};
  Check(pwp_secret_lookup(context, attributes, 2, 0, nullptr, nullptr, &secret, &size, &error),
        error, "pwp_secret_lookup");
  if (std::string(reinterpret_cast<char*>(secret), size) !=
      "password=secret-of-target.example.org\n")
    throw std::runtime_error("pwp_secret_lookup: another secret");
  pwp_free(secret);
}

struct Figure {
  double median = 0;
  double min = 0;
  double cpu = 0;  // the median of the process's CPU time, user and system
};

double CpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// ms per call of f, over kRounds rounds of calls each: the time that
// passed, and the CPU time the process took, which a busy machine disturbs
// less.
template <class F>
Figure Measure(int calls, F&& f) {
  std::vector<double> rounds, cpu;
  for (int r = 0; r < kRounds; ++r) {
    const double cpuStart = CpuMs();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) f();
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    rounds.push_back(took.count() / calls);
    cpu.push_back((CpuMs() - cpuStart) / calls);
  }
  std::sort(rounds.begin(), rounds.end());
  std::sort(cpu.begin(), cpu.end());
  return {rounds[rounds.size() / 2], rounds.front(), cpu[cpu.size() / 2]};
}

// The store holds count records, the one looked up among them.
void Fill(const std::string& home, std::size_t count) {
  pwp_context* context = Open();
  const std::string folder = home + "/pwprotect/secrets";
  std::size_t have = fs::exists(folder) ? static_cast<std::size_t>(std::distance(
                                              fs::directory_iterator(folder), {}))
                                        : 0;
  if (have == 0) {
    Store(context, "target.example.org");
    have = 1;
  }
  for (; have < std::min(count, kStoredAtMost); ++have)
    Store(context, "host" + std::to_string(have) + ".example.org");
  pwp_close(context);
  // Copies of the stored records beyond that, under random names.
  std::vector<fs::path> stored;
  for (const auto& entry : fs::directory_iterator(folder)) stored.push_back(entry.path());
  std::mt19937_64 random(have);
  for (std::size_t i = 0; have < count; ++have, ++i) {
    char name[33];
    std::snprintf(name, sizeof name, "%016llX%016llX",
                  static_cast<unsigned long long>(random()),
                  static_cast<unsigned long long>(random()));
    fs::copy_file(stored[i % stored.size()], folder + "/" + name);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string json;
  std::vector<std::size_t> counts = {100, 1000, 10000};
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--json") == 0) json = argv[i + 1];
    if (std::strcmp(argv[i], "--counts") == 0) {
      counts.clear();
      for (const char* p = argv[i + 1]; *p != '\0';) {
        char* end = nullptr;
        counts.push_back(std::strtoull(p, &end, 10));
        p = *end == ',' ? end + 1 : end;
      }
    }
  }
  char pattern[] = "/tmp/pwprotect-secrets-bench.XXXXXX";
  const std::string home = mkdtemp(pattern);
  setenv("XDG_DATA_HOME", home.c_str(), 1);
  unsetenv("CREDENTIALS_DIRECTORY");

  std::string rows;
  std::printf(
      "| records | warm context ms | min | CPU ms | fresh context ms | min | CPU ms | µs per "
      "record (warm) |\n");
  std::printf("|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  for (const std::size_t count : counts) {
    Fill(home, count);
    const int calls = count >= 10000 ? 3 : count >= 1000 ? 10 : 100;
    pwp_context* warm = Open();
    Lookup(warm);  // the page cache and the context's keys
    const Figure w = Measure(calls, [&] { Lookup(warm); });
    pwp_close(warm);
    const Figure f = Measure(calls, [&] {
      pwp_context* fresh = Open();
      Lookup(fresh);
      pwp_close(fresh);
    });
    std::printf("| %zu | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f |\n", count, w.median,
                w.min, w.cpu, f.median, f.min, f.cpu, w.median * 1000 / static_cast<double>(count));
    std::fflush(stdout);
    char row[256];
    std::snprintf(row, sizeof row,
                  "%s{\"records\": %zu, \"warm_ms\": %.4f, \"warm_min_ms\": %.4f, "
                  "\"warm_cpu_ms\": %.4f, \"fresh_ms\": %.4f, \"fresh_min_ms\": %.4f, "
                  "\"fresh_cpu_ms\": %.4f}",
                  rows.empty() ? "" : ", ", count, w.median, w.min, w.cpu, f.median, f.min, f.cpu);
    rows += row;
  }
  if (!json.empty()) std::ofstream(json) << "{\"lookups\": [" << rows << "]}\n";
  fs::remove_all(home);
  return 0;
}
