// The programs under resource limits: no thread (a pids limit such as
// systemd's TasksMax=), a small address space, few descriptors, descriptors
// at high numbers, with and without /proc, on a plain and on a sealed store.
// Every run ends by itself with exit 0 or 2: never a signal, never a wait
// without end; a refusal is one line and leaves the store as it was.

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "process_runner.h"
#include "reachable_programs.h"
#include "requirement.h"
#include "software_tpm.h"
#include "store_snapshot.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

// RLIMIT_NPROC binds no process of root, so the runs are the other user's.
constexpr const char* kOther = "pwprotect-other";

// The sanitize build cannot run some rows. AddressSanitizer reserves
// terabytes of address space at start, so no address-space limit lets it
// run; UndefinedBehaviorSanitizer's vptr check probes memory by writing it
// into a pipe, and reports a false "invalid vptr" when no two descriptors
// are free.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Without /proc, LeakSanitizer cannot read its options (ASAN_OPTIONS comes
// from /proc/self/environ) nor stop the threads, and ends the sanitize build's
// programs with exit 1 after they finished. Its lines are taken out, and what
// the program said decides: nothing (it succeeded) or one line (it refused).
RunResult WithoutLeakSanitizerEnd(RunResult r) {
  if (r.err.find("LeakSanitizer has encountered a fatal error") == std::string::npos) return r;
  r.err = std::regex_replace(r.err, std::regex("==[^\n]*\n"), "");
  r.exitStatus = r.err.empty() ? 0 : 2;
  return r;
}

std::string Name(const std::string& program) { return fs::path(program).filename(); }

// How one run is limited.
struct Limits {
  std::string name{};
  std::vector<std::string> prlimit{};  // options of prlimit(1)
  int inherited = 0;                   // open descriptors the program starts with, 0 to N-1
  bool noProc = false;                 // /proc covered by an empty tmpfs
  bool sanitizable = true;             // the sanitize build can run under it (see kSanitized)
  int addressMiB = 0;                  // the address space it allows, 0: not limited
};

// The loader needs some address space before the program's first
// instruction; below that the run ends with the loader's own line and exit
// 127, which nothing in the program can change, and the floor moves as the
// image grows. Each program's address-space rows therefore start where the
// loader first starts it, which must be by this size: the rows above it are
// the tight ones the program must handle.
constexpr int kLoaderStartsBy = 6;

bool LoaderFailed(const RunResult& r, const std::string& program) {
  return r.exitStatus == 127 && !r.err.starts_with(Name(program) + ": ");
}

// A store of the other user, the programs run on it as that user, and the
// TPM its sealed keys need.
class Store {
 public:
  explicit Store(std::string tcti) : tcti_(std::move(tcti)) {
    chmod(dir_.path().c_str(), 0755);
    fs::create_directories(home());
    chmod(home().c_str(), 0700);
    chown(home().c_str(), getpwnam(kOther)->pw_uid, getpwnam(kOther)->pw_gid);
  }
  std::string home() const { return dir_.path() + "/data"; }

  RunResult Run(const std::vector<std::string>& program, const std::string& input,
                const Limits& limits = {}) const {
    std::string script;
    if (limits.noProc) script += "mount -t tmpfs none /proc && ";
    if (limits.inherited > 0) {
      script += "ulimit -n 1100 && for ((fd = 3; fd < " + std::to_string(limits.inherited) +
                "; ++fd)); do eval \"exec $fd</dev/null\"; done && ";
    }
    script += std::string("exec setpriv --reuid=") + kOther + " --regid=" + kOther +
              " --clear-groups prlimit";
    for (const auto& option : limits.prlimit) script += " " + option;
    script += " -- \"$@\"";
    // The outer time limit only guards the test: a run that reaches it has
    // failed.
    std::vector<std::string> argv = {"timeout",       "-k",      "5",    "60", "unshare", "--mount",
                                     "--propagation", "private", "bash", "-c", script,    "bash"};
    argv.push_back(Reachable(program.front()));  // a copy the other user reaches
    argv.insert(argv.end(), program.begin() + 1, program.end());
    return WithoutLeakSanitizerEnd(
        RunProgram({.argv = argv,
                    .stdinChunks = {input},
                    .env = {{"XDG_DATA_HOME", home()},
                            {"LC_ALL", "C.UTF-8"},
                            kGerman,
                            {"PWPROTECT_TPM2_TCTI", tcti_},
                            // The swtpm TCTI leaks its configuration when
                            // it fails; LeakSanitizer needs threads.
                            {"ASAN_OPTIONS", "detect_leaks=0"}}}));
  }

 private:
  TempDir dir_;
  std::string tcti_;
};

enum class Kind { kFresh, kPlain, kSealed };

// Checks one run under limits and says what went wrong, or "".
std::string Judge(const RunResult& r, const std::string& program, const std::string& expectedOut,
                  const std::string& before, const std::string& after) {
  if (r.signal != 0 || r.exitStatus < 0) return "ended by signal " + std::to_string(r.signal);
  if (r.exitStatus == 124 || r.exitStatus == 137) return "still running after 60 seconds";
  if (r.exitStatus == 0) {
    if (!expectedOut.empty() && r.out != expectedOut) return "printed " + r.out;
    return "";
  }
  if (r.exitStatus != 2) return "exit " + std::to_string(r.exitStatus) + ": " + r.err;
  if (!r.out.empty()) return "printed on a refusal: " + r.out;
  if (!r.err.starts_with(Name(program) + ": ") || r.err.find('\n') != r.err.size() - 1)
    return "not one line: " + r.err;
  if (after != before) return "changed the store: " + r.err + after;
  return "";
}

class ResourceLimits : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_OR_SKIP(tpm.running(), "swtpm (Debian swtpm, swtpm-tools)");
    REQUIRE_OR_SKIP(geteuid() == 0 && getpwnam(kOther) != nullptr,
                    "root and the user pwprotect-other (scripts/setup makes it)");
    REQUIRE_OR_SKIP(RunProgram({.argv = {"unshare", "--mount", "true"}}).exitStatus == 0,
                    "mount namespaces (unshare)");
  }

  // A store of the kind, and a blob of "secret" that opens on it.
  std::string Prepare(const Store& store, Kind kind) {
    if (kind == Kind::kFresh) return "";
    const RunResult made = store.Run({PWPROTECT_BIN}, "secret\n");
    EXPECT_EQ(made.exitStatus, 0) << made.err;
    if (kind == Kind::kSealed) {
      const RunResult sealed = store.Run({PWPROTECT_KEYS_BIN, "seal"}, "");
      EXPECT_EQ(sealed.exitStatus, 0) << sealed.err;
    }
    return made.out;
  }

  void ExpectEveryRunWithinLimits(const std::vector<Kind>& kinds);

  SoftwareTpm tpm;
};

}  // namespace

// Runs pwprotect, pwunprotect, pwprotect-keys rotate and status on a store of each
// kind under each limit: exit 0 or 2, one line, a refusal changes nothing,
// and the store works afterwards.
void ResourceLimits::ExpectEveryRunWithinLimits(const std::vector<Kind>& kinds) {
  const auto mib = [](int n) { return "--as=" + std::to_string(n << 20); };
  std::vector<Limits> limits = {
      {.name = "no thread", .prlimit = {"--nproc=0"}},
      {.name = "no thread, no /proc", .prlimit = {"--nproc=0"}, .noProc = true},
      {.name = "4 descriptors", .prlimit = {"--nofile=4"}, .sanitizable = false},
      {.name = "6 descriptors", .prlimit = {"--nofile=6"}},
      {.name = "8 descriptors", .prlimit = {"--nofile=8"}},
      {.name = "8 descriptors, no /proc", .prlimit = {"--nofile=8"}, .noProc = true},
      {.name = "12 descriptors", .prlimit = {"--nofile=12"}},
      {.name = "1099 of 1100 descriptors taken", .inherited = 1099, .sanitizable = false},
  };
  // The smallest limits under which the loader still starts the program,
  // up to more than a sealed run needs.
  for (const int size : {3, 4, 5, 6, 7, 8, 9, 10, 12, 16}) {
    limits.push_back({.name = std::to_string(size) + " MiB address space",
                      .prlimit = {mib(size)},
                      .sanitizable = false,
                      .addressMiB = size});
  }
  limits.push_back({.name = "6 MiB address space, no /proc",
                    .prlimit = {mib(6)},
                    .noProc = true,
                    .sanitizable = false,
                    .addressMiB = 6});
  const struct {
    std::vector<std::string> program;
    bool opens;  // its input is the blob
  } programs[] = {
      {{PWPROTECT_BIN}, false},
      {{PWUNPROTECT_BIN}, true},
      {{PWPROTECT_KEYS_BIN, "rotate"}, false},
      {{PWPROTECT_KEYS_BIN, "status"}, false},
  };
  int refusedForResources = 0;
  std::set<std::string> loaderStarted;  // kind and program
  for (const Kind kind : kinds) {
    const std::string kindName = kind == Kind::kFresh   ? "fresh store"
                                 : kind == Kind::kPlain ? "plain store"
                                                        : "sealed store";
    for (const auto& limit : limits) {
      if (kSanitized && !limit.sanitizable) continue;
      for (const auto& p : programs) {
        if (kind == Kind::kFresh && p.opens) continue;
        const std::string row = kindName + ", " + limit.name + ", " + Name(p.program[0]) +
                                (p.program.size() > 1 ? " " + p.program[1] : "");
        Store store(tpm.Tcti());
        const std::string blob = Prepare(store, kind);
        const std::string before = Snapshot(store.home());
        const RunResult r = store.Run(p.program, p.opens ? blob : "secret\n", limit);
        if (limit.addressMiB > 0) {
          const std::string started = kindName + " " + p.program.back();
          if (!loaderStarted.contains(started) && LoaderFailed(r, p.program[0])) {
            EXPECT_LT(limit.addressMiB, kLoaderStartsBy) << row << ": " << r.err;
            EXPECT_EQ(Snapshot(store.home()), before) << row;
            continue;
          }
          loaderStarted.insert(started);
        }
        // A first key, or rotate's new key.
        const bool changes = r.exitStatus == 0 && (kind == Kind::kFresh || p.program.size() > 1);
        const std::string fault = Judge(r, p.program[0], p.opens ? "secret" : "", before,
                                        changes ? before : Snapshot(store.home()));
        EXPECT_EQ(fault, "") << row;
        refusedForResources += r.err.find("Betriebsmittel") != std::string::npos;
        // The TPM answers and its libraries are there: a refusal that says
        // otherwise sends the reader to the wrong fix.
        EXPECT_EQ(r.err.find("TPM für versiegelte Schlüssel ist nicht erreichbar"),
                  std::string::npos)
            << row << ": " << r.err;
        EXPECT_EQ(r.err.find("TPM-Bibliotheken für versiegelte Schlüssel fehlen"),
                  std::string::npos)
            << row << ": " << r.err;
        EXPECT_EQ(r.out.find("TPM: nicht erreichbar"), std::string::npos) << row << ": " << r.out;
        // Nor that the TPM refused, when the libraries lacked memory; nor
        // that a healthy key does not open.
        EXPECT_EQ(r.err.find("Das TPM lehnt den Befehl ab"), std::string::npos)
            << row << ": " << r.err;
        EXPECT_EQ(r.out.find("öffnet nicht"), std::string::npos) << row << ": " << r.out;
        EXPECT_EQ(r.out.find("TPM: Bibliotheken fehlen"), std::string::npos) << row << ": " << r.out;
        // A sealed store refuses for the thread; nothing else is said then.
        if (kind == Kind::kSealed && limit.prlimit == std::vector<std::string>{"--nproc=0"}) {
          EXPECT_EQ(r.exitStatus, 2) << row;
          EXPECT_EQ(r.err, Name(p.program[0]) +
                               ": Dem Prozess fehlt ein Betriebsmittel, ein Thread "
                               "(Systemfehler 11, Grenze RLIMIT_NPROC, systemd TasksMax=): für "
                               "die Zeitgrenze des TPM; nichts wurde geändert.\n")
              << row;
        }
        // Whatever the run did, the store works afterwards.
        if (kind != Kind::kFresh) {
          const RunResult opened = store.Run({PWUNPROTECT_BIN}, blob);
          EXPECT_EQ(opened.out, "secret") << row << ": " << opened.err;
        }
        if (changes && kind == Kind::kFresh && p.program.size() == 1) {
          const RunResult opened = store.Run({PWUNPROTECT_BIN}, r.out);
          EXPECT_EQ(opened.out, "secret") << row << ": " << opened.err;
        }
      }
    }
  }
  if (std::find(kinds.begin(), kinds.end(), Kind::kSealed) != kinds.end()) {
    EXPECT_GT(refusedForResources, 0);
  }
}

TEST_F(ResourceLimits, EveryRunOnAStoreUnderALimitEndsWithExit0Or2AndARefusalChangesNothing) {
  ExpectEveryRunWithinLimits({Kind::kPlain, Kind::kSealed});
}

// A first use that runs out of descriptors or memory half-way leaves no
// folder behind.
TEST_F(ResourceLimits, AFirstUseUnderALimitMakesAWorkingStoreOrNothing) {
  ExpectEveryRunWithinLimits({Kind::kFresh});
}

// The watchdog finds the TCTI's socket at any number: a TPM that stops
// answering is a refusal within the time limit, and the store's lock is
// free again for the next run.
TEST_F(ResourceLimits, ASilentTpmIsARefusalInBoundedTimeWhateverTheSocketsNumber) {
  const struct {
    Limits limits;
    std::string reason;  // what the refusal says
  } rows[] = {
      {{.name = "socket above 1023", .inherited = 1090}, "ohne Antwort nach 5 Sekunden"},
      {{.name = "socket above 1023, no /proc", .inherited = 1030, .noProc = true},
       "ohne Antwort nach 5 Sekunden"},
      {{.name = "table full but for 3", .inherited = 1097},
       "Dem Prozess fehlt ein Betriebsmittel, freie Dateideskriptoren (Systemfehler 24, Grenze "
       "RLIMIT_NOFILE, systemd LimitNOFILE=): für die Verbindung zum TPM; nichts wurde "
       "geändert"},
      {{.name = "table full but for 3, no /proc", .inherited = 1097, .noProc = true},
       "Dem Prozess fehlt ein Betriebsmittel, freie Dateideskriptoren (Systemfehler 24, Grenze "
       "RLIMIT_NOFILE, systemd LimitNOFILE=): für die Verbindung zum TPM; nichts wurde "
       "geändert"},
  };
  Store store(tpm.Tcti());
  const std::string blob = Prepare(store, Kind::kSealed);
  for (const auto& row : rows) {
    for (const std::vector<std::string>& program :
         {std::vector<std::string>{PWUNPROTECT_BIN},
          std::vector<std::string>{PWPROTECT_KEYS_BIN, "rotate"}}) {
      const std::string name = row.limits.name + ", " + Name(program.back());
      const std::string before = Snapshot(store.home());
      tpm.Pause();
      const auto start = std::chrono::steady_clock::now();
      const RunResult r = store.Run(program, blob, row.limits);
      const auto seconds =
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
              .count();
      tpm.Resume();
      EXPECT_EQ(Judge(r, program[0], "", before, Snapshot(store.home())), "") << name;
      EXPECT_EQ(r.exitStatus, 2) << name;
      EXPECT_NE(r.err.find(row.reason), std::string::npos) << name << ": " << r.err;
      EXPECT_LT(seconds, 5 + 10) << name;
      const RunResult next = store.Run({PWUNPROTECT_BIN}, blob);
      EXPECT_EQ(next.out, "secret") << name << ": " << next.err;
    }
  }
}
