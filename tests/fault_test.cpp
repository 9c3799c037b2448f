// Faults and load: a full disk, a store that cannot be written or is not
// the user's, and many first uses at once. Each refusal must leave the store
// as it was, and nothing may be left half-written.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <vector>

#include "e2e_support.h"
#include "reachable_programs.h"
#include "requirement.h"
#include "store_snapshot.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

RunResult Protect(const std::string& dataHome, const std::string& line, long sizeLimit = -1) {
  return RunProgram({.argv = {PWPROTECT_BIN},
                     .stdinChunks = {line + "\n"},
                     .env = {{"XDG_DATA_HOME", dataHome}, {"LC_ALL", "C.UTF-8"}, kGerman},
                     .fileSizeLimit = sizeLimit});
}

// This process gets mounts of its own, so tmpfs and read-only binds made by
// a test vanish with it. Needs root (or a user namespace); else unavailable.
bool PrivateMounts() {
  static const bool ok =
      unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  return ok;
}

void FillUp(const std::string& path) {
  std::ofstream filler(path, std::ios::binary);
  const std::string block(4096, 'f');
  while (filler.write(block.data(), block.size())) {
  }
}

// The throwaway user scripts/setup makes: root passes every permission
// check, so what only bites an ordinary user is run as this one.
constexpr const char* kOther = "pwprotect-other";

const passwd* OtherUser() { return getpwnam(kOther); }

bool OtherUserAvailable() { return geteuid() == 0 && OtherUser() != nullptr; }
constexpr const char* kOtherUserNeeded =
    "root and the user pwprotect-other (scripts/setup makes it)";

// How a refusal names a folder of that user.
std::string OwnedByOther() {
  return "gehört einem anderen Benutzer (pwprotect-other, uid " +
         std::to_string(OtherUser()->pw_uid) + ")";
}

constexpr const char* kUnsafeStore =
    "pwprotect: Die Schlüsselablage ist unsicher und bleibt unverändert: ";

void GiveToOther(const std::string& path) {
  ASSERT_EQ(chown(path.c_str(), OtherUser()->pw_uid, OtherUser()->pw_gid), 0) << path;
}

// A shell line that ends by running "$0" as the other user.
std::string ThenAsOther(const std::string& setup) {
  return setup + " && exec setpriv --reuid=" + kOther + " --regid=" + kOther +
         " --clear-groups \"$0\"";
}

// Runs program after the shell line, in a mount namespace of its own, so a
// line may mount over /proc without touching this process; a copy, which
// the other user reaches too.
RunResult RunAfter(const std::string& shellLine, const char* program, const std::string& stdinText,
                   std::map<std::string, std::string> env) {
  env["LC_ALL"] = "C.UTF-8";
  env.insert(kGerman);
  return RunProgram({.argv = {"unshare", "--mount", "--propagation", "private", "sh", "-c",
                              shellLine, Reachable(program)},
                     .stdinChunks = {stdinText},
                     .env = std::move(env)});
}

bool AnyTemporaryFile(const std::string& folder) {
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().starts_with(".tmp-")) return true;
  return false;
}

}  // namespace

TEST(Faults, AFullDiskRefusesAndLeavesNoHalfWrittenKey) {
  struct Case {
    const char* name;
    bool tmpfs;  // else a file-size limit stands in for the full disk
  } const cases[] = {
      {.name = "tmpfs that is full", .tmpfs = true},
      {.name = "file-size limit of 10 bytes", .tmpfs = false},
  };
  const auto row = [&](const auto& c) {
    TempDir dir;
    const std::string home = dir.path() + "/data";
    fs::create_directories(home);
    if (c.tmpfs) {
      REQUIRE_OR_SKIP(
          PrivateMounts() && mount("tmpfs", home.c_str(), "tmpfs", 0, "size=256k,mode=0700") == 0,
          std::string(c.name) + ": a private mount namespace");
    }
    // The folders exist already; only the key and Preferred need space.
    fs::create_directories(home + "/pwprotect/protect");
    fs::permissions(home + "/pwprotect", fs::perms::owner_all);
    fs::permissions(home + "/pwprotect/protect", fs::perms::owner_all);
    if (c.tmpfs) FillUp(home + "/filler");

    const RunResult full = Protect(home, "secret", c.tmpfs ? -1 : 10);
    EXPECT_EQ(full.exitStatus, 2) << c.name << ": " << full.err;
    EXPECT_EQ(full.out, "") << c.name;
    EXPECT_EQ(full.err.rfind("pwprotect: Kein Platz auf dem Datenträger: ", 0), 0u)
        << c.name << ": " << full.err;
    EXPECT_TRUE(fs::is_empty(home + "/pwprotect/protect")) << c.name;

    if (c.tmpfs) fs::remove(home + "/filler");
    const RunResult after = Protect(home, "secret");
    EXPECT_EQ(after.exitStatus, 0) << c.name << ": " << after.err;
    setenv("XDG_DATA_HOME", home.c_str(), 1);
    EXPECT_EQ(OpenedHex(after.out), "730065006300720065007400") << c.name;
    if (c.tmpfs) umount(home.c_str());
  };
  for (const auto& c : cases) row(c);
}

TEST(Faults, StoresThatAreNotSafeToUseAreRefusedUnchanged) {
  struct Case {
    const char* name;
    std::function<bool(const std::string& folder)> make;  // false: not possible here
    const char* reason;
  } const cases[] = {
      {"read-only store folder",
       [](const std::string& folder) {
         fs::remove(folder + "/Preferred");  // the next use must write
         if (geteuid() != 0) return chmod(folder.c_str(), 0500) == 0;
         return PrivateMounts() &&
                mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY,
                      nullptr) == 0;
       },
       "keine neue Datei möglich"},
      {"store owned by another user",
       [](const std::string& folder) {
         return geteuid() == 0 && chown(folder.c_str(), 65534, 65534) == 0;
       },
       "gehört einem anderen Benutzer"},
      {"Preferred is a symlink to a file outside",
       [](const std::string& folder) {
         const std::string outside = folder + "/../../outside";
         WriteWhole(outside, ReadWhole(folder + "/Preferred"));
         chmod(outside.c_str(), 0600);
         fs::remove(folder + "/Preferred");
         fs::create_symlink("../../outside", folder + "/Preferred");
         return true;
       },
       "symbolischer Verweis"},
      {"Preferred names a path outside",
       [](const std::string& folder) {
         WriteWhole(folder + "/Preferred", "../../../../../../../../etc/shadow.x\n");
         return true;
       },
       "nennt keinen gültigen Schlüssel"},
  };
  const auto row = [&](const auto& c) {
    TempDir dir;
    const std::string folder = dir.path() + "/pwprotect/protect";
    ASSERT_EQ(Protect(dir.path(), "first").exitStatus, 0);
    REQUIRE_OR_SKIP(c.make(folder), std::string(c.name) + ": root or a private mount namespace");
    const std::string before = Snapshot(dir.path());
    const RunResult r = Protect(dir.path(), "secret");
    EXPECT_EQ(r.exitStatus, 2) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(Snapshot(dir.path()), before) << c.name;
    umount(folder.c_str());
    chown(folder.c_str(), geteuid(), getegid());
    chmod(folder.c_str(), 0700);
  };
  for (const auto& c : cases) row(c);
}

// A strict umask, and a system without /proc (a container, early boot): the
// first use must still give the key and Preferred their modes, and a later
// run by the same user must open the blob.
TEST(Faults, FirstUseWithAStrictUmaskOrWithoutProcLastsForLaterRuns) {
  REQUIRE_OR_SKIP(OtherUserAvailable(), kOtherUserNeeded);
  struct Case {
    const char* name;
    const char* setup;  // shell commands before the program runs
    bool foldersPresent;
  } const cases[] = {
      {"umask 0477, folders present", "umask 0477", true},
      {"umask 0477, nothing present", "umask 0477", false},
      {"no /proc", "mount -t tmpfs none /proc", false},
      {"no /proc, umask 0277, folders present", "mount -t tmpfs none /proc && umask 0277", true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string home = dir.path() + "/data";
    const std::string folder = home + "/pwprotect/protect";
    fs::create_directories(c.foldersPresent ? folder : home);
    for (const std::string& path : {dir.path(), home, home + "/pwprotect", folder}) {
      if (!fs::exists(path)) continue;
      chmod(path.c_str(), path == dir.path() ? 0755 : 0700);
      if (path != dir.path()) GiveToOther(path);
    }
    const RunResult r =
        RunAfter(ThenAsOther(c.setup), PWPROTECT_BIN, "secret\n", {{"XDG_DATA_HOME", home}});
    // Built with the sanitize preset, the program ends in LeakSanitizer,
    // which needs /proc (and reads its options from there, so they cannot
    // turn it off). Then only the sanitizer may have spoken, after the blob.
    if (r.err.find("LeakSanitizer has encountered a fatal error") != std::string::npos) {
      EXPECT_EQ(r.exitStatus, 1) << c.name;
      EXPECT_EQ(std::regex_replace(r.err, std::regex("==[^\n]*\n"), ""), "") << c.name;
    } else {
      ASSERT_EQ(r.exitStatus, 0) << c.name << ": " << r.err;
    }
    for (const auto& e : fs::recursive_directory_iterator(home)) {
      struct stat st;
      ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode, S_ISDIR(st.st_mode) ? (S_IFDIR | 0700) : (S_IFREG | 0600))
          << c.name << ": " << e.path();
      EXPECT_EQ(st.st_uid, OtherUser()->pw_uid) << c.name << ": " << e.path();
    }
    EXPECT_FALSE(AnyTemporaryFile(folder)) << c.name;
    // A later run with the usual umask and /proc opens it.
    const RunResult opened =
        RunAfter(ThenAsOther("true"), PWUNPROTECT_BIN, r.out, {{"XDG_DATA_HOME", home}});
    EXPECT_EQ(opened.exitStatus, 0) << c.name << ": " << opened.err;
    EXPECT_EQ(opened.out, "secret") << c.name;
  }
}

// sudo -E: root runs with another user's HOME. Nothing may appear in that
// user's home; the refusal names the folder and its owner.
TEST(Faults, RootWithAnotherUsersHomeMakesNothingThere) {
  REQUIRE_OR_SKIP(OtherUserAvailable(), kOtherUserNeeded);
  // Every folder on the way is judged, so the refusal names the home itself:
  // the first folder on the way that is another user's.
  struct Case {
    const char* name;
    const char* present;  // below the home, made by the user
    const char* named;    // below the home, the folder the refusal names
    const char* consequence;
  } const cases[] = {
      {"nothing below the home", "", "", "; darin wird nichts angelegt"},
      {"~/.local present", "/.local", "", ""},
      {"~/.local/share present", "/.local/share", "", ""},
      {"the user's store present", "/.local/share/pwprotect/protect", "", ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string home = dir.path() + "/home";
    chmod(dir.path().c_str(), 0755);
    fs::create_directories(home + c.present);
    for (std::string path = home + c.present; path.size() >= home.size();
         path = fs::path(path).parent_path()) {
      chmod(path.c_str(), path == home ? 0755 : 0700);
      GiveToOther(path);
    }
    const std::string before = Snapshot(home);
    const std::map<std::string, std::string> env = {{"HOME", home}, {"XDG_DATA_HOME", ""}};
    const RunResult r = RunAfter("true && exec \"$0\"", PWPROTECT_BIN, "secret\n", env);
    EXPECT_EQ(r.exitStatus, 2) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, kUnsafeStore + home + c.named + " " + OwnedByOther() + c.consequence + ".\n")
        << c.name;
    EXPECT_EQ(Snapshot(home), before) << c.name;

    // The user's own runs still work, and make what is missing theirs.
    const RunResult own = RunAfter(ThenAsOther("true"), PWPROTECT_BIN, "secret\n", env);
    EXPECT_EQ(own.exitStatus, 0) << c.name << ": " << own.err;
    struct stat st;
    ASSERT_EQ(stat((home + "/.local/share/pwprotect/protect").c_str(), &st), 0) << c.name;
    EXPECT_EQ(st.st_uid, OtherUser()->pw_uid) << c.name;
    ASSERT_EQ(stat((home + "/.local").c_str(), &st), 0) << c.name;
    EXPECT_EQ(st.st_uid, OtherUser()->pw_uid) << c.name;
  }
}

// A data home that others may write to (no sticky bit) lets them rename the
// store away, so that the next run silently makes a new key. It is refused,
// whoever owns it, and nothing is made in it.
TEST(Faults, ADataHomeOthersMayWriteToIsRefused) {
  REQUIRE_OR_SKIP(OtherUserAvailable(), kOtherUserNeeded);
  struct Case {
    const char* name;
    bool ownedByOther;
    mode_t mode;
    bool runAsOther;
    std::string reason;  // "" when it must work
  } const cases[] = {
      {"0777, owned by root, run by root", false, 0777, false, "(Modus 0777)"},
      {"0777, owned by root, run by another user", false, 0777, true, "(Modus 0777)"},
      {"0777, owned by the user", true, 0777, true, "(Modus 0777)"},
      {"0775, owned by the user", true, 0775, true, "(Modus 0775)"},
      {"0700, owned by another user, run by root", true, 0700, false, OwnedByOther()},
      {"1777, owned by root, run by another user (like /tmp)", false, 01777, true, ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string home = dir.path() + "/data";
    chmod(dir.path().c_str(), 0755);
    fs::create_directories(home);
    chmod(home.c_str(), c.mode);
    if (c.ownedByOther) GiveToOther(home);
    const std::string before = Snapshot(home);
    const std::string run = c.runAsOther ? ThenAsOther("true") : "true && exec \"$0\"";
    const RunResult r = RunAfter(run, PWPROTECT_BIN, "secret\n", {{"XDG_DATA_HOME", home}});
    if (c.reason.empty()) {
      EXPECT_EQ(r.exitStatus, 0) << c.name << ": " << r.err;
      const RunResult opened = RunAfter(run, PWUNPROTECT_BIN, r.out, {{"XDG_DATA_HOME", home}});
      EXPECT_EQ(opened.out, "secret") << c.name << ": " << opened.err;
      continue;
    }
    EXPECT_EQ(r.exitStatus, 2) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err.rfind(kUnsafeStore + home + " ", 0), 0u) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(Snapshot(home), before) << c.name;
  }
}

// fsync fails in turn on each descriptor the first use may sync (the key,
// Preferred, the folder). Each run either succeeds with a blob that opens or
// refuses with stdout empty; the next run works with the one key there is
// and leaves no temporary file.
TEST(Faults, AFailedSyncIsARefusalAndTheNextRunRepairs) {
  std::set<std::string> refusals;
  for (const int error : {EIO, ENOSPC}) {
    for (int fd = 3; fd <= 16; ++fd) {
      const std::string name = "errno " + std::to_string(error) + " on fd " + std::to_string(fd);
      PrivateStore store;
      const RunResult r = RunProgram({.argv = {CALL_FAILS_BIN, "fsync", std::to_string(fd),
                                               std::to_string(error), PWPROTECT_BIN},
                                      .stdinChunks = {"secret\n"},
                                      .env = store.Env()});
      if (r.exitStatus == 0) {
        EXPECT_EQ(OpenedHex(r.out), AsciiUtf16Hex("secret")) << name;
      } else {
        EXPECT_EQ(r.exitStatus, 2) << name << ": " << r.err;
        EXPECT_EQ(r.out, "") << name;
        const std::string cause =
            error == EIO ? "pwprotect: Der Datenschutzdienst lehnt ab, Systemfehler 5: "
                         : "pwprotect: Kein Platz auf dem Datenträger: ";
        EXPECT_EQ(r.err.rfind(cause, 0), 0u) << name << ": " << r.err;
        refusals.insert(
            r.err.find(store.folder() + " lässt sich nicht auf den Datenträger schreiben") !=
                    std::string::npos
                ? "folder"
                : "file");
      }
      const RunResult next = Protect(store.path(), "again");
      EXPECT_EQ(next.exitStatus, 0) << name << ": " << next.err;
      EXPECT_EQ(OpenedHex(next.out), AsciiUtf16Hex("again")) << name;
      if (r.exitStatus == 0) {
        EXPECT_EQ(MasterKeyGuidHex(next.out), MasterKeyGuidHex(r.out)) << name;
      }
      EXPECT_FALSE(AnyTemporaryFile(store.folder())) << name;
      EXPECT_EQ(std::distance(fs::directory_iterator(store.folder()), fs::directory_iterator()), 2)
          << name << ": one key and Preferred";
    }
  }
  EXPECT_TRUE(refusals.count("folder")) << "no run reached the folder's fsync";
  EXPECT_TRUE(refusals.count("file")) << "no run reached a file's fsync";
}

// flock fails on the store folder (some network file systems give no locks):
// a run that must change the store refuses, naming the folder, instead of
// changing it unlocked beside another run.
TEST(Faults, AStoreFolderThatCannotBeLockedIsRefusedUnchanged) {
  const std::string exportedKey =
      "pwprotect-keys 1\nkey 11111111-1111-4111-8111-111111111111 " + std::string(128, 'a') + "\n";
  enum class Start { kEmptyFolders, kKeyWithoutPreferred, kKeyAndPreferred };
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string input;
    Start start;
  } const cases[] = {
      {"pwprotect, first use", {PWPROTECT_BIN}, "secret\n", Start::kEmptyFolders},
      {"pwprotect, Preferred missing", {PWPROTECT_BIN}, "secret\n", Start::kKeyWithoutPreferred},
      {"pwprotect-keys rotate", {PWPROTECT_KEYS_BIN, "rotate"}, "", Start::kKeyAndPreferred},
      {"pwprotect-keys import",
       {PWPROTECT_KEYS_BIN, "import"},
       exportedKey,
       Start::kKeyAndPreferred},
  };
  for (const auto& c : cases) {
    PrivateStore store;
    if (c.start == Start::kEmptyFolders) {
      fs::create_directories(store.folder());
      fs::permissions(store.path() + "/pwprotect", fs::perms::owner_all);
      fs::permissions(store.folder(), fs::perms::owner_all);
    } else {
      ASSERT_EQ(Protect(store.path(), "first").exitStatus, 0) << c.name;
      if (c.start == Start::kKeyWithoutPreferred) fs::remove(store.folder() + "/Preferred");
    }
    const std::string before = Snapshot(store.path());
    std::vector<std::string> argv = {CALL_FAILS_BIN, "flock", "any", std::to_string(ENOLCK)};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    const RunResult r = RunProgram({.argv = argv, .stdinChunks = {c.input}, .env = store.Env()});
    EXPECT_EQ(r.exitStatus, 2) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, fs::path(c.argv[0]).filename().string() +
                         ": Der Datenschutzdienst lehnt ab, Systemfehler " +
                         std::to_string(ENOLCK) + ": " + store.folder() +
                         " lässt sich nicht sperren.\n")
        << c.name;
    EXPECT_EQ(Snapshot(store.path()), before) << c.name;
  }
}

TEST(Faults, AFailedWriteCutsTheOutputFileBackToItsSizeAtStart) {
  // A file-size limit of 1024 bytes stops the write part-way through: the
  // file must hold what it held before the run, whether it was written from
  // its start or appended to.
  PrivateStore store;
  const std::string text(3000, 'x');
  const std::string blobHex =
      RunProgram({.argv = {PWPROTECT_BIN}, .stdinChunks = {text + "\n"}, .env = store.Env()}).out;
  ASSERT_GT(blobHex.size(), 2048u);

  struct Case {
    const char* name;
    const char* program;
    std::string input;
    StdoutMode mode;
    std::string before;  // the file's content at start
  } const cases[] = {
      {"pwprotect into an empty file", PWPROTECT_BIN, text + "\n", StdoutMode::kPath, ""},
      {"pwprotect appending", PWPROTECT_BIN, text + "\n", StdoutMode::kAppendPath,
       "earlier line\n"},
      {"pwunprotect into an empty file", PWUNPROTECT_BIN, blobHex + "\n", StdoutMode::kPath, ""},
      {"pwunprotect appending", PWUNPROTECT_BIN, blobHex + "\n", StdoutMode::kAppendPath,
       "earlier line\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir.path() + "/out";
    WriteWhole(path, c.before);
    const RunResult r = RunProgram({.argv = {c.program},
                                    .stdinChunks = {c.input},
                                    .stdoutMode = c.mode,
                                    .path = path,
                                    .env = store.Env(),
                                    .fileSizeLimit = 1024});
    EXPECT_EQ(r.exitStatus, 1) << c.name << ": " << r.err;
    const std::string program = fs::path(c.program).filename();
    EXPECT_TRUE(std::regex_match(r.err, IoReport(program, "E/A-Fehler 27")))
        << c.name << ": " << r.err;
    const std::string after = ReadWhole(path);
    EXPECT_TRUE(after == c.before) << c.name << ": " << after.size() << " bytes";
  }
}

TEST(Load, TwoHundredFirstUsesAtOnce) { ExpectFirstUsesAtOnceAllOpen(PWPROTECT_BIN, 200); }
