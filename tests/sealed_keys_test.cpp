// Sealed keys, end to end: the real programs on a private store, with a
// software TPM per test (a second one stands for another machine).

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>

#include "e2e_support.h"
#include "key_store_posix.h"
#include "messages_details.h"
#include "keys_machine.h"
#include "software_tpm.h"
#include "store_snapshot.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

// Checks that every blob opens to its line on the machine.
void ExpectOpens(const Machine& m, const std::map<std::string, std::string>& blobs) {
  for (const auto& [line, blob] : blobs) {
    const RunResult r = m.Unprotect(blob);
    EXPECT_EQ(r.exitStatus, 0) << line << ": " << r.err;
    EXPECT_EQ(r.out, line);
  }
}

// The environment for a run under strace, or one the TPM leaves waiting, in
// the sanitize build: LeakSanitizer cannot stop the threads of a traced
// process, and libtss2-tcti-swtpm 3.2 leaks its copy of the configuration
// when its set-up fails, in a library the loader has unloaded by then.
std::map<std::string, std::string> WithoutLeakCheck(std::map<std::string, std::string> env) {
  env["ASAN_OPTIONS"] = "detect_leaks=0";
  return env;
}

// Dates in status output, which the tests cannot know.
std::string WithoutDates(const std::string& status) {
  return std::regex_replace(status, std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d UTC"),
                            "DATE");
}

class SealedKeys : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_OR_SKIP(tpm.running() && other.running(), "swtpm (Debian swtpm, swtpm-tools)");
    here.tcti = tpm.Tcti();
    there.tcti = other.Tcti();
  }
  // Two keys sealed here, a blob made with each, and their export.
  struct Exported {
    std::map<std::string, std::string> blobs;
    std::string text;
  };
  Exported SealTwoKeysAndExport() {
    std::map<std::string, std::string> blobs{{"one", here.Protect("one")}};
    EXPECT_EQ(here.Keys("seal").exitStatus, 0);
    EXPECT_EQ(here.Keys("rotate").exitStatus, 0);
    blobs["two"] = here.Protect("two");
    const RunResult exported = here.Keys("export");
    EXPECT_EQ(exported.exitStatus, 0) << exported.err;
    return {blobs, exported.out};
  }

  SoftwareTpm tpm;    // this machine's
  SoftwareTpm other;  // another machine's
  Machine here, there;
};

}  // namespace

TEST_F(SealedKeys, SealingAPlainStoreKeepsEveryBlobAndLeavesNoPlainKeyBytes) {
  const std::string before = here.Protect("made before");
  const auto plain = here.KeyFiles();
  ASSERT_EQ(plain.size(), 1u);
  ASSERT_EQ(plain.begin()->second.size(), 64u);

  const RunResult sealed = here.Keys("seal");
  ASSERT_EQ(sealed.exitStatus, 0) << sealed.err;
  EXPECT_EQ(sealed.out, "1 Schlüssel versiegelt; neue Schlüssel werden versiegelt.\n");
  const std::string after = here.Protect("made after");
  const std::string rotated = here.Keys("rotate").out;
  const std::string afterRotate = here.Protect("made after rotate");
  ExpectOpens(here,
              {{"made before", before}, {"made after", after}, {"made after rotate", afterRotate}});

  const auto files = here.KeyFiles();
  ASSERT_EQ(files.size(), 2u);
  const std::string& plainKey = plain.begin()->second;
  for (const auto& [name, bytes] : files) {
    EXPECT_NE(bytes.size(), 64u) << name << " is sealed";
    EXPECT_LE(bytes.size(), 1024u);
    EXPECT_EQ(bytes.substr(0, 8), std::string("PWPSEAL\0", 8));
    EXPECT_EQ(bytes.find(plainKey.substr(0, 16)), std::string::npos) << name;
    struct stat st;
    ASSERT_EQ(stat((here.store.folder() + "/" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  // Sealing again finds nothing plain.
  EXPECT_EQ(here.Keys("seal").out, "0 Schlüssel versiegelt; neue Schlüssel werden versiegelt.\n");
}

TEST_F(SealedKeys, ACopiedStoreDoesNotOpenOnAnotherMachine) {
  const std::string blob = here.Protect("secret");
  ASSERT_EQ(here.Keys("seal").exitStatus, 0);
  fs::copy(here.store.path(), there.store.path(),
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  const std::string before = Snapshot(there.store.path());

  const RunResult r = there.Unprotect(blob);
  EXPECT_EQ(r.exitStatus, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "pwunprotect: Der Schlüssel lässt sich mit dem TPM dieses Rechners nicht entsiegeln "
            "(kopierte Ablage oder gelöschtes TPM); nur ein Export kann ihn zurückbringen: " +
                there.store.folder() + "/" + here.KeyFiles().begin()->first + ".\n");
  EXPECT_EQ(there.Run(PWPROTECT_BIN, {}, "x\n").exitStatus, 2);
  EXPECT_EQ(there.Keys("export").exitStatus, 2);
  EXPECT_EQ(Snapshot(there.store.path()), before);
}

TEST_F(SealedKeys, AMissingTpmRefusesAndChangesNothing) {
  const std::string blob = here.Protect("secret");
  ASSERT_EQ(here.Keys("seal").exitStatus, 0);
  const std::string exported = here.Keys("export").out;
  tpm.Stop();
  const std::string before = Snapshot(here.store.path());
  const std::string refusal =
      ": Das TPM für versiegelte Schlüssel ist nicht erreichbar; die Schlüsselablage bleibt "
      "unverändert, bitte später erneut versuchen: TCTI " +
      here.tcti + ", keine Verbindung (0xA000A).\n";
  struct Row {
    const char* program;
    std::vector<std::string> args;
    std::string input;
    std::string name;
  } rows[] = {
      {PWPROTECT_BIN, {}, "new\n", "pwprotect"},
      {PWUNPROTECT_BIN, {}, blob, "pwunprotect"},
      {PWPROTECT_KEYS_BIN, {"rotate"}, "", "pwprotect-keys"},
      {PWPROTECT_KEYS_BIN, {"export"}, "", "pwprotect-keys"},
      // A key that does not open now for a passing reason is never replaced.
      {PWPROTECT_KEYS_BIN, {"import"}, exported, "pwprotect-keys"},
  };
  for (const Row& row : rows) {
    const RunResult r = here.Run(row.program, row.args, row.input);
    EXPECT_EQ(r.exitStatus, 2) << row.name;
    EXPECT_EQ(r.out, "") << row.name;
    EXPECT_EQ(r.err, row.name + refusal);
    EXPECT_EQ(Snapshot(here.store.path()), before) << row.name;
  }
  // Sealing a plain store, or where there is none yet, changes nothing either.
  for (bool withKey : {true, false}) {
    Machine plain;
    plain.tcti = here.tcti;
    if (withKey) plain.Protect("plain");
    const std::string plainBefore = Snapshot(plain.store.path());
    const RunResult r = plain.Keys("seal");
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_EQ(r.err, "pwprotect-keys" + refusal);
    EXPECT_EQ(Snapshot(plain.store.path()), plainBefore) << withKey;
  }
}

// The TSS2 libraries are only suggested by the package. Where one is missing
// or lacks a function, the status and every refusal say so and name the
// packages to install, and nothing changes. A folder on LD_LIBRARY_PATH
// stands in: the loader takes the file found there, so an empty one fails to
// load and another library in its place lacks the functions.
TEST_F(SealedKeys, MissingTpmLibrariesAreNamedWithTheirPackages) {
  const std::string blob = here.Protect("secret");
  ASSERT_EQ(here.Keys("seal").exitStatus, 0);
  const std::string before = Snapshot(here.store.path());
  void* marshalling = dlopen("libtss2-mu.so.0", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(marshalling, nullptr) << dlerror();
  char folder[PATH_MAX] = {};
  ASSERT_EQ(dlinfo(marshalling, RTLD_DI_ORIGIN, folder), 0) << dlerror();
  const std::string realMarshalling = std::string(folder) + "/libtss2-mu.so.0";

  struct Row {
    const char* standIn;
    std::string target;  // empty: an empty file
    std::string missing;
  } const rows[] = {
      {"libtss2-tctildr.so.0", "", "libtss2-tctildr.so.0"},
      {"libtss2-mu.so.0", "", "libtss2-mu.so.0"},
      {"libtss2-esys.so.0", "", "libtss2-esys.so.0"},
      {"libtss2-sys.so.1", realMarshalling, "Tss2_Sys_GetContextSize in libtss2-sys.so.1"},
  };
  for (const Row& row : rows) {
    TempDir libraries;
    const std::string standIn = libraries.path() + "/" + row.standIn;
    if (row.target.empty())
      WriteWhole(standIn, "");
    else
      fs::create_symlink(row.target, standIn);
    auto env = here.Env();
    env["LD_LIBRARY_PATH"] = libraries.path();
    auto run = [&env](const char* program, const char* arg, const std::string& input) {
      std::vector<std::string> argv{program};
      if (arg != nullptr) argv.push_back(arg);
      return RunProgram({.argv = argv, .stdinChunks = {input}, .env = env});
    };
    const std::string detail =
        row.missing +
        " fehlt; Debian-Pakete libtss2-tctildr0, libtss2-esys-3.0.2-0, libtss2-sys1, libtss2-mu0";

    const RunResult status = run(PWPROTECT_KEYS_BIN, "status", "");
    EXPECT_EQ(status.exitStatus, 0) << status.err;
    EXPECT_NE(status.out.find("\nTPM: Bibliotheken fehlen (" + detail + ")\n"),
              std::string::npos)
        << row.standIn << ": " << status.out;

    struct Refused {
      const char* program;
      const char* arg;
      std::string input;
      std::string name;
    } const refused[] = {
        {PWPROTECT_BIN, nullptr, "new\n", "pwprotect"},
        {PWUNPROTECT_BIN, nullptr, blob, "pwunprotect"},
        {PWPROTECT_KEYS_BIN, "rotate", "", "pwprotect-keys"},
    };
    for (const Refused& r : refused) {
      const RunResult got = run(r.program, r.arg, r.input);
      EXPECT_EQ(got.exitStatus, 2) << r.name << ", " << row.standIn;
      EXPECT_EQ(got.out, "") << r.name << ", " << row.standIn;
      EXPECT_EQ(got.err, r.name +
                             ": Die TPM-Bibliotheken für versiegelte Schlüssel fehlen; die "
                             "Schlüsselablage bleibt unverändert: " +
                             detail + ".\n");
    }
    EXPECT_EQ(Snapshot(here.store.path()), before) << row.standIn;
  }
}

TEST_F(SealedKeys, EveryCutAndEveryFlippedByteOfASealedFileIsRefused) {
  here.Protect("secret");
  ASSERT_EQ(here.Keys("seal").exitStatus, 0);
  const auto [name, sealed] = *here.KeyFiles().begin();
  const Guid guid = *ParseGuid(name);
  const std::string path = here.store.folder() + "/" + name;
  TpmSettings settings;
  settings.tcti = here.tcti;
  const KeyStore store(here.store.path(), settings);
  auto original = store.KeyByGuid(guid);
  ASSERT_TRUE(original) << DetailText(original.error().detail);
  const SecureBytes key = original.value().key;

  const auto expectRefused = [&](const std::string& bytes, const std::string& what) {
    WriteWhole(path, bytes, 0600);
    auto opened = store.KeyByGuid(guid);
    // A cut to 64 bytes reads as a plain key; it is another key, never this one.
    if (bytes.size() == 64) {
      EXPECT_TRUE(opened && opened.value().key != key) << what;
      return;
    }
    EXPECT_FALSE(opened) << what;
  };
  for (std::size_t n = 0; n < sealed.size(); ++n)
    expectRefused(sealed.substr(0, n), "cut at " + std::to_string(n));
  expectRefused(sealed + '\0', "one byte more");
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    std::string flipped = sealed;
    flipped[i] = static_cast<char>(flipped[i] ^ 0x01);
    expectRefused(flipped, "bit 0 of byte " + std::to_string(i) + " flipped");
  }
  WriteWhole(path, sealed, 0600);
  EXPECT_TRUE(store.KeyByGuid(guid));
}

TEST_F(SealedKeys, RotateKeepsEveryEarlierBlobOpening) {
  for (bool sealed : {false, true}) {
    Machine m;
    m.tcti = tpm.Tcti();
    std::map<std::string, std::string> blobs{{"first", m.Protect("first")}};
    if (sealed) {
      ASSERT_EQ(m.Keys("seal").exitStatus, 0);
    }
    for (const char* line : {"second", "third"}) {
      const RunResult r = m.Keys("rotate");
      ASSERT_EQ(r.exitStatus, 0) << r.err;
      const std::string guid = std::regex_replace(
          r.out, std::regex("^Neuer Schlüssel ([0-9a-f-]{36}), in Preferred genannt\\.\n$"), "$1");
      ASSERT_EQ(guid.size(), 36u) << r.out;
      EXPECT_EQ(ReadWhole(m.store.folder() + "/Preferred"), guid + "\n");
      blobs[line] = m.Protect(line);
    }
    const auto files = m.KeyFiles();
    EXPECT_EQ(files.size(), 3u);
    for (const auto& [name, bytes] : files) EXPECT_EQ(bytes.size() != 64, sealed) << name;
    ExpectOpens(m, blobs);
  }
}

TEST_F(SealedKeys, ExportAndImportMoveEveryKeyToAnotherMachine) {
  auto [blobs, exported] = SealTwoKeysAndExport();
  const std::string preferred = ReadWhole(here.store.folder() + "/Preferred");
  EXPECT_TRUE(std::regex_match(exported,
                               std::regex("pwprotect-keys 1\npreferred " + preferred.substr(0, 36) +
                                          "\n(key [0-9a-f-]{36} [0-9a-f]{128}\n){2}")))
      << exported;

  // Into an empty store: the keys come plain, as the store is not sealed.
  const RunResult imported = there.Keys("import", exported);
  ASSERT_EQ(imported.exitStatus, 0) << imported.err;
  EXPECT_EQ(imported.out, ImportReport(exported, "hinzugefügt"));
  EXPECT_EQ(ReadWhole(there.store.folder() + "/Preferred"), preferred);
  ExpectOpens(there, blobs);
  EXPECT_EQ(there.Keys("export").out, exported);
  EXPECT_EQ(there.Keys("import", exported).out, ImportReport(exported, "schon vorhanden"));

  // Into a sealed store: sealed, and the store's Preferred stays.
  Machine third;
  third.tcti = other.Tcti();
  ASSERT_EQ(third.Keys("seal").exitStatus, 0);
  const std::string ownPreferred = ReadWhole(third.store.folder() + "/Preferred");
  ASSERT_EQ(third.Keys("import", exported).exitStatus, 0);
  EXPECT_EQ(ReadWhole(third.store.folder() + "/Preferred"), ownPreferred);
  const auto files = third.KeyFiles();
  EXPECT_EQ(files.size(), 3u);
  for (const auto& [name, bytes] : files) EXPECT_NE(bytes.size(), 64u) << name;
  ExpectOpens(third, blobs);
}

// The worst day: the TPM is cleared, or the board replaced. The store is as
// it was, its sealed keys dead; an export taken before brings them back,
// sealed to the new TPM.
TEST_F(SealedKeys, ImportAfterTheTpmWasLostRestoresEveryKeySealedToTheNewOne) {
  auto [blobs, exported] = SealTwoKeysAndExport();
  const std::string preferred = ReadWhole(here.store.folder() + "/Preferred");
  const auto sealedToA = here.KeyFiles();

  here.tcti = other.Tcti();  // TPM B, the same store
  EXPECT_EQ(here.Unprotect(blobs["one"]).exitStatus, 2);
  const RunResult imported = here.Keys("import", exported);
  EXPECT_EQ(imported.exitStatus, 0) << imported.err;
  EXPECT_EQ(imported.out, ImportReport(exported, "wiederhergestellt"));
  ExpectOpens(here, blobs);
  EXPECT_EQ(ReadWhole(here.store.folder() + "/Preferred"), preferred);
  const auto files = here.KeyFiles();
  ASSERT_EQ(files.size(), sealedToA.size());
  for (const auto& [name, bytes] : files) {
    EXPECT_EQ(bytes.substr(0, 8), std::string("PWPSEAL\0", 8)) << name << " is sealed";
    EXPECT_NE(bytes, sealedToA.at(name)) << name << " is sealed to B";
  }
  EXPECT_EQ(here.Keys("export").out, exported);
  // Done once; a second import finds every key there.
  EXPECT_EQ(here.Keys("import", exported).out, ImportReport(exported, "schon vorhanden"));
  // A new key is sealed to B too, and A opens none of them any more.
  ASSERT_EQ(here.Keys("rotate").exitStatus, 0);
  blobs["three"] = here.Protect("three");
  ExpectOpens(here, blobs);
  here.tcti = tpm.Tcti();
  EXPECT_EQ(here.Unprotect(blobs["three"]).exitStatus, 2);
  EXPECT_EQ(here.Unprotect(blobs["one"]).exitStatus, 2);
}

// A recovery import killed at any step that changes the store leaves each
// key file whole (the dead one, or the restored one) and a store every
// command reads; run again, it finishes the work.
TEST_F(SealedKeys, ARecoveryImportKilledAtAnyStepLeavesEveryKeyWhole) {
  const auto [blobs, exported] = SealTwoKeysAndExport();
  REQUIRE_OR_SKIP(RunProgram({.argv = {"strace", "-V"}}).exitStatus == 0, "strace");
  here.tcti = other.Tcti();
  TempDir saved;
  fs::copy(here.store.path(), saved.path(), fs::copy_options::recursive);
  const auto dead = here.KeyFiles();
  int kills = 0;
  for (const char* call : {"write", "fsync", "linkat", "renameat", "fchmod", "utimensat"}) {
    for (int n = 1;; ++n) {
      fs::remove_all(here.store.path() + "/pwprotect");
      fs::copy(saved.path(), here.store.path(), fs::copy_options::recursive);
      const std::string row = std::string(call) + " " + std::to_string(n);
      const std::string inject =
          "inject=" + std::string(call) + ":signal=KILL:when=" + std::to_string(n);
      const RunResult killed = RunProgram(
          {.argv = {"strace", "-o", "/dev/null", "-f", "-e", inject, PWPROTECT_KEYS_BIN, "import"},
           .stdinChunks = {exported},
           .env = WithoutLeakCheck(here.Env())});
      if (killed.exitStatus != 128 + SIGKILL && killed.signal != SIGKILL) {
        EXPECT_EQ(killed.exitStatus, 0) << row << ": " << killed.err;
        break;
      }
      ++kills;
      // Each key file is the dead one or a whole new one that opens.
      const RunResult status = here.Keys("status");
      EXPECT_EQ(status.exitStatus, 0) << row << ": " << status.err;
      for (const auto& [name, bytes] : here.KeyFiles()) {
        if (bytes == dead.at(name)) continue;
        const auto line = status.out.find(name);
        ASSERT_NE(line, std::string::npos) << row;
        EXPECT_TRUE(std::regex_search(status.out.substr(line, status.out.find('\n', line) - line),
                                      std::regex("  versiegelt +öffnet( |$)")))
            << row << ": " << status.out;
      }
      const RunResult again = here.Keys("import", exported);
      EXPECT_EQ(again.exitStatus, 0) << row << ": " << again.err;
      ExpectOpens(here, blobs);
    }
  }
  EXPECT_GE(kills, 10);
}

// A store that cannot be written (a read-only bind mount, ProtectHome=
// read-only) still serves its keys: the lock is taken on the Lock file
// opened for reading, and only commands that write make it.
TEST_F(SealedKeys, ASealedStoreOnAReadOnlyMountOpensItsBlobs) {
  const std::string plainBlob = here.Protect("made plain");
  ASSERT_EQ(here.Keys("seal").exitStatus, 0);
  const std::string sealedBlob = here.Protect("made sealed");
  const std::string lock = here.store.folder() + "/Lock";
  ASSERT_TRUE(fs::exists(lock));
  REQUIRE_OR_SKIP(
      geteuid() == 0 && RunProgram({.argv = {"unshare", "--mount", "true"}}).exitStatus == 0,
      "root and unshare(1), for a read-only bind mount");
  // The program runs in a mount namespace of its own, where the data home
  // is bound read-only onto itself.
  const auto readOnly = [&](std::vector<std::string> argv, const std::string& input) {
    std::vector<std::string> args = {
        "unshare",
        "--mount",
        "--propagation",
        "private",
        "sh",
        "-c",
        "mount --bind \"$1\" \"$1\" && mount -o remount,ro,bind \"$1\" \"$1\" && shift && "
        "exec \"$@\"",
        "sh",
        here.store.path()};
    args.insert(args.end(), argv.begin(), argv.end());
    return RunProgram({.argv = args, .stdinChunks = {input}, .env = here.Env()});
  };
  for (bool withLock : {true, false}) {
    if (!withLock) fs::remove(lock);
    const std::string before = Snapshot(here.store.path());
    const std::string name = withLock ? "with Lock" : "without Lock";
    for (const auto& [blob, line] :
         {std::pair{plainBlob, "made plain"}, {sealedBlob, "made sealed"}}) {
      const RunResult r = readOnly({PWUNPROTECT_BIN}, blob);
      EXPECT_EQ(r.exitStatus, 0) << name << ": " << r.err;
      EXPECT_EQ(r.out, line) << name;
    }
    const RunResult made = readOnly({PWPROTECT_BIN}, "made read-only\n");
    EXPECT_EQ(made.exitStatus, 0) << name << ": " << made.err;
    ExpectOpens(here, {{"made read-only", made.out}});
    const RunResult exported = readOnly({PWPROTECT_KEYS_BIN, "export"}, "");
    EXPECT_EQ(exported.exitStatus, 0) << name << ": " << exported.err;
    EXPECT_EQ(exported.out, here.Keys("export").out) << name;
    EXPECT_EQ(readOnly({PWPROTECT_KEYS_BIN, "status"}, "").exitStatus, 0) << name;
    // Reading runs on the writable store make no Lock either.
    ExpectOpens(here, {{"made sealed", sealedBlob}});
    EXPECT_EQ(Snapshot(here.store.path()), before) << name;
  }
}

TEST_F(SealedKeys, TwentyRunsAtOnceOnASealedStoreAllSucceed) {
  here.Protect("first");
  ASSERT_EQ(here.Keys("seal").exitStatus, 0);
  constexpr int kRuns = 20;
  const auto runAll = [&](const char* program, const std::vector<std::string>& inputs) {
    std::vector<RunningProcess> running;
    running.reserve(inputs.size());
    for (const auto& input : inputs) {
      running.emplace_back(
          RunRequest{.argv = {program}, .stdinChunks = {input}, .env = here.Env()});
    }
    std::vector<RunResult> results;
    for (auto& r : running) results.push_back(r.Finish());
    return results;
  };
  std::vector<std::string> lines;
  for (int i = 0; i < kRuns; ++i) lines.push_back("run " + std::to_string(i) + "\n");
  const auto made = runAll(PWPROTECT_BIN, lines);
  std::vector<std::string> blobs;
  for (const auto& r : made) {
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    blobs.push_back(r.out);
  }
  const auto opened = runAll(PWUNPROTECT_BIN, blobs);
  int ok = 0;
  for (int i = 0; i < kRuns; ++i) {
    const auto& r = opened[static_cast<std::size_t>(i)];
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    ok += r.exitStatus == 0 && r.out == "run " + std::to_string(i);
  }
  EXPECT_EQ(ok, kRuns);
}

TEST_F(SealedKeys, StatusNamesFolderTpmAndEveryKey) {
  const std::string head = "Ablage: " + here.store.folder() +
                           " (aus XDG_DATA_HOME)\nTPM: erreichbar über " + here.tcti + "\n";
  EXPECT_EQ(here.Keys("status").out, head + "Keine Schlüssel.\n");
  here.Protect("plain");
  const std::string a = here.KeyFiles().begin()->first;
  EXPECT_EQ(WithoutDates(here.Keys("status").out),
            head + a + "  DATE  unversiegelt  öffnet        Preferred\n");

  ASSERT_EQ(here.Keys("seal").exitStatus, 0);
  EXPECT_EQ(WithoutDates(here.Keys("status").out),
            head + a + "  DATE  versiegelt    öffnet        Preferred\n");

  // Mixed: a plain key from elsewhere beside the sealed one.
  Machine elsewhere;
  elsewhere.Protect("elsewhere");
  const auto [b, bytes] = *elsewhere.KeyFiles().begin();
  WriteWhole(here.store.folder() + "/" + b, bytes, 0600);
  const std::string lineA = a + "  DATE  versiegelt    öffnet        Preferred\n";
  const std::string lineB = b + "  DATE  unversiegelt  öffnet\n";
  EXPECT_EQ(WithoutDates(here.Keys("status").out), head + (a < b ? lineA + lineB : lineB + lineA));

  // Without the TPM the sealed key does not open now.
  tpm.Stop();
  const RunResult r = here.Keys("status");
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  const std::string lineA2 = a + "  DATE  versiegelt    öffnet nicht  Preferred\n";
  EXPECT_EQ(WithoutDates(r.out), "Ablage: " + here.store.folder() +
                                     " (aus XDG_DATA_HOME)\nTPM: nicht erreichbar über " +
                                     here.tcti + "\n" + (a < b ? lineA2 + lineB : lineB + lineA2));
}

// The seal report counts in the user's language ("1 key", "2 keys"; German
// says "Schlüssel" for both), and status's columns line up in English too.
TEST_F(SealedKeys, SealReportAndStatusInEnglish) {
  const auto english = [](const Machine& m, const std::string& command) {
    auto env = m.Env();
    env["LANGUAGE"] = "";  // LC_ALL=C.UTF-8 alone: English
    return RunProgram({.argv = {PWPROTECT_KEYS_BIN, command}, .stdinChunks = {""}, .env = env});
  };
  here.Protect("one");
  const std::string a = here.KeyFiles().begin()->first;
  EXPECT_EQ(english(here, "seal").out, "1 key sealed; new keys will be sealed.\n");
  EXPECT_EQ(english(here, "seal").out, "0 keys sealed; new keys will be sealed.\n");
  there.Protect("one");
  ASSERT_EQ(there.Keys("rotate").exitStatus, 0);
  EXPECT_EQ(english(there, "seal").out, "2 keys sealed; new keys will be sealed.\n");
  Machine german;
  german.tcti = there.tcti;
  german.Protect("one");
  ASSERT_EQ(german.Keys("rotate").exitStatus, 0);
  EXPECT_EQ(german.Keys("seal").out, "2 Schlüssel versiegelt; neue Schlüssel werden versiegelt.\n");

  const std::string head = "Store: " + here.store.folder() + " (from XDG_DATA_HOME)\nTPM: ";
  EXPECT_EQ(WithoutDates(english(here, "status").out),
            head + "reachable through " + here.tcti + "\n" + a +
                "  DATE  sealed    opens          Preferred\n");
  tpm.Stop();
  EXPECT_EQ(WithoutDates(english(here, "status").out),
            head + "not reachable through " + here.tcti + "\n" + a +
                "  DATE  sealed    does not open  Preferred\n");
}

TEST_F(SealedKeys, RunsKilledWhileTheyHoldTpmObjectsDoNotFailTheNextRun) {
  // This TPM has no resource manager: what a killed run loaded stays loaded,
  // and its few object slots fill up. Each TPM command is a connection of
  // its own on this TCTI, so a kill at the n-th connect stops the run at
  // each step in turn (the 6th: with the storage parent and the sealed
  // object loaded).
  const std::string blob = here.Protect("secret");
  ASSERT_EQ(here.Keys("seal").exitStatus, 0);
  REQUIRE_OR_SKIP(RunProgram({.argv = {"strace", "-V"}}).exitStatus == 0, "strace");
  // Opening a key, and sealing a new one (rotate), which loads the most.
  const std::vector<std::vector<std::string>> programs = {{PWUNPROTECT_BIN},
                                                          {PWPROTECT_KEYS_BIN, "rotate"}};
  int killed = 0;
  for (const auto& program : programs) {
    for (int n = 1; n <= 12; ++n) {
      std::vector<std::string> argv = {
          "strace", "-o", "/dev/null",
          "-f",     "-e", "inject=connect:signal=KILL:when=" + std::to_string(n)};
      argv.insert(argv.end(), program.begin(), program.end());
      const RunResult k =
          RunProgram({.argv = argv, .stdinChunks = {blob}, .env = WithoutLeakCheck(here.Env())});
      killed += k.exitStatus == 128 + SIGKILL || k.signal == SIGKILL;
      const std::string row = fs::path(program.front()).filename().string() +
                              (program.size() > 1 ? " " + program[1] : "") +
                              ", killed at connect " + std::to_string(n);
      // Sealing first: TPM2_Create needs a slot beside the parent's.
      const RunResult rotated = here.Keys("rotate");
      EXPECT_EQ(rotated.exitStatus, 0) << row << ": " << rotated.err;
      const RunResult r = here.Unprotect(blob);
      EXPECT_EQ(r.exitStatus, 0) << row << ": " << r.err;
      EXPECT_EQ(r.out, "secret") << row;
    }
  }
  EXPECT_GE(killed, 12) << "the kills stopped runs on their way";
}

TEST_F(SealedKeys, ATpmThatStopsAnsweringIsARefusalInBoundedTimeAndReleasesTheLock) {
  const std::string blob = here.Protect("secret");
  ASSERT_EQ(here.Keys("seal").exitStatus, 0);
  tpm.Pause();
  // Two runs at once: the second waits for the first's lock, then for the
  // TPM itself; both end with a refusal.
  const auto start = std::chrono::steady_clock::now();
  std::vector<RunningProcess> running;
  for (int i = 0; i < 2; ++i)
    running.emplace_back(RunRequest{
        .argv = {PWUNPROTECT_BIN}, .stdinChunks = {blob}, .env = WithoutLeakCheck(here.Env())});
  for (auto& p : running) {
    const RunResult r = p.Finish();
    EXPECT_EQ(r.exitStatus, 2) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(std::regex_match(
        r.err,
        std::regex("pwunprotect: Das TPM für versiegelte Schlüssel ist nicht erreichbar; "
                   "die Schlüsselablage bleibt unverändert, bitte später erneut "
                   "versuchen: TCTI " +
                   std::regex_replace(here.tcti, std::regex("[.]"), "\\.") +
                   ", (Verbindungsaufbau|TPM2_[A-Za-z]+) ohne Antwort nach 5 Sekunden\\.\n")))
        << r.err;
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  EXPECT_LT(seconds, 2 * 5 + 5) << "each run waits 5 seconds for an answer, not longer";
  tpm.Resume();
  const RunResult r = here.Unprotect(blob);
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, "secret");
}

// A change refused because the TPM stopped answering part-way leaves the
// store as it found it: no Lock file, no folder and no temporary file that
// the run made. Each TPM command is a connection of its own on this TCTI,
// so refusing every connect from the n-th on stops the TPM after the n-th
// step. Each row starts without Lock (a plain store has none; a sealed
// store's may have been removed).
TEST_F(SealedKeys, AChangeTheStoppedTpmRefusesLeavesNothingItMade) {
  REQUIRE_OR_SKIP(RunProgram({.argv = {"strace", "-V"}}).exitStatus == 0, "strace");
  here.Protect("secret");
  const std::string exported = here.Keys("export").out;  // a key the rows' stores lack
  struct Row {
    const char* name;
    bool store;   // a plain store of its own first, else none at all
    bool sealed;  // then sealed, and its Lock removed
    std::string command;
    std::string input;
  } const rows[] = {
      {"seal, a plain store", true, false, "seal", ""},
      {"seal, no store yet", false, false, "seal", ""},
      {"rotate, a sealed store", true, true, "rotate", ""},
      {"import, a sealed store", true, true, "import", exported},
  };
  for (const Row& row : rows) {
    int refusedAfterTheCheck = 0;
    for (int n = 1; n <= 8; ++n) {
      const std::string name = std::string(row.name) + ", stopped at connect " + std::to_string(n);
      Machine m;
      m.tcti = here.tcti;
      if (row.store) m.Protect("own");
      if (row.sealed) {
        ASSERT_EQ(m.Keys("seal").exitStatus, 0) << name;
        fs::remove(m.store.folder() + "/Lock");
      }
      const std::string before = Snapshot(m.store.path());
      const RunResult r =
          RunProgram({.argv = {"strace", "-o", "/dev/null", "-f", "-e",
                               "inject=connect:error=ECONNREFUSED:when=" + std::to_string(n) + "+",
                               PWPROTECT_KEYS_BIN, row.command},
                      .stdinChunks = {row.input},
                      .env = WithoutLeakCheck(m.Env())});
      if (r.exitStatus == 0) continue;
      EXPECT_EQ(r.exitStatus, 2) << name << ": " << r.err;
      EXPECT_EQ(r.out, "") << name;
      EXPECT_EQ(Snapshot(m.store.path()), before) << name << ": " << r.err;
      refusedAfterTheCheck += r.err.find("TPM2_GetRandom") == std::string::npos &&
                              r.err.find("keine Verbindung") == std::string::npos;
    }
    EXPECT_GT(refusedAfterTheCheck, 0) << row.name << ": no run stopped after the TPM answered";
  }
}

TEST_F(SealedKeys, ATpmThatRefusesACommandIsNamedAsPassingAndTheKeyIsLeftAlone) {
  const std::string blob = here.Protect("secret");
  ASSERT_EQ(here.Keys("seal").exitStatus, 0);
  SoftwareTpm notStarted(/*started=*/false);
  REQUIRE_OR_SKIP(notStarted.running(), "swtpm");
  Machine m;
  m.tcti = notStarted.Tcti();
  fs::copy(here.store.path(), m.store.path(),
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  const std::string before = Snapshot(m.store.path());
  // TPM_RC_INITIALIZE: the TPM has not been started.
  const RunResult r = m.Unprotect(blob);
  EXPECT_EQ(r.exitStatus, 2);
  EXPECT_EQ(r.err,
            "pwunprotect: Das TPM lehnt den Befehl ab, Code 0x100 (TPM2_GetRandom); die "
            "Schlüsselablage bleibt unverändert, bitte später erneut versuchen.\n");
  EXPECT_EQ(Snapshot(m.store.path()), before);
}

TEST_F(SealedKeys, TssTracingPrintsNoKeyByte) {
  here.Protect("secret");
  ASSERT_EQ(here.Keys("seal").exitStatus, 0);
  const std::string blob = here.Protect("secret");
  const RunResult exported = here.Keys("export");
  ASSERT_EQ(exported.exitStatus, 0) << exported.err;
  const std::string hex = exported.out.substr(exported.out.rfind(' ') + 1, 128);
  ASSERT_EQ(hex.size(), 128u);
  std::map<std::string, std::string> env = here.Env();
  env["TSS2_LOG"] = "all+trace,tcti+trace,sys+debug";
  struct Row {
    std::vector<std::string> argv;
    std::string input;
  } rows[] = {{{PWUNPROTECT_BIN}, blob},
              {{PWPROTECT_BIN}, "more\n"},
              {{PWPROTECT_KEYS_BIN, "rotate"}, ""},
              {{PWPROTECT_KEYS_BIN, "export"}, ""}};
  for (const Row& row : rows) {
    const RunResult r = RunProgram({.argv = row.argv, .stdinChunks = {row.input}, .env = env});
    EXPECT_EQ(r.exitStatus, 0) << row.argv[0] << ": " << r.err.substr(0, 2000);
    // The libraries print buffers as hex, 16 bytes a line: any 8 bytes of
    // the key in a row would show.
    for (std::size_t at = 0; at + 16 <= hex.size(); at += 2)
      ASSERT_EQ(r.err.find(hex.substr(at, 16)), std::string::npos) << row.argv[0] << " at " << at;
    EXPECT_EQ(r.err, "") << row.argv[0] << ": " << r.err.substr(0, 2000);
  }
}
