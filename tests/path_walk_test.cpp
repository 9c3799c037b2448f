// The way to the store and to a credential, end to end: every folder from
// "/" down is judged, a symbolic link is followed only where no one else
// could have put it, a credential that is there in any form is the store,
// the store's own files are never waited on, and a refusal for want of a
// resource says so and leaves nothing behind. The layouts are made by root
// and run as the user scripts/setup makes (pwprotect-other), with a UID
// without a passwd entry standing for a stranger.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "keys_machine.h"
#include "process_runner.h"
#include "reachable_programs.h"
#include "requirement.h"
#include "software_tpm.h"
#include "store_snapshot.h"
#include "temp_dir.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kOther = "pwprotect-other";
constexpr uid_t kStranger = 61299;  // no passwd entry

const passwd* Other() { return getpwnam(kOther); }
bool RootAndOther() {
  return geteuid() == 0 && Other() != nullptr && getpwuid(kStranger) == nullptr;
}
constexpr const char* kRootAndOther =
    "root, the user pwprotect-other (scripts/setup makes it) and no passwd entry for uid 61299";

// "$T" in text replaced by the test's folder.
std::string Expand(std::string text, const std::string& t) {
  for (std::size_t at; (at = text.find("$T")) != std::string::npos;) text.replace(at, 2, t);
  return text;
}

// A symbolic link at path to target, owned by owner.
void Link(const std::string& target, const std::string& path, uid_t owner) {
  fs::create_symlink(target, path);
  ASSERT_EQ(lchown(path.c_str(), owner, owner), 0) << path;
}

// Runs a program as pwprotect-other (asOther: a copy that user reaches) or
// as this process's user, with env on top of this process's environment.
RunResult RunAs(bool asOther, std::vector<std::string> argv, std::map<std::string, std::string> env,
                const std::string& input, long openFilesLimit = -1) {
  if (asOther) {
    argv.front() = Reachable(argv.front());
    const std::vector<std::string> as = {"setpriv", std::string("--reuid=") + kOther,
                                         std::string("--regid=") + kOther, "--clear-groups"};
    argv.insert(argv.begin(), as.begin(), as.end());
  }
  env["LC_ALL"] = "C.UTF-8";
  env.insert(kGerman);
  return RunProgram({.argv = std::move(argv),
                     .stdinChunks = {input},
                     .env = std::move(env),
                     .openFilesLimit = openFilesLimit});
}

constexpr const char* kUnsafe =
    "pwprotect: Die Schlüsselablage ist unsicher und bleibt unverändert: ";

}  // namespace

// Every folder on the way to the store or the credential, judged by one
// rule: root's or the user's, and writable by no one else unless sticky; a
// symbolic link followed only when it is root's or the user's (its folder
// has passed the same rule, so it is closed to others or sticky). A row
// either works (pwprotect makes a blob that pwunprotect opens) or every
// program refuses with the line that names the folder and its owner or
// mode, and nothing is made anywhere.
TEST(PathWalk, EveryFolderAndLinkOnTheWayIsJudgedByOneRule) {
  REQUIRE_OR_SKIP(RootAndOther(), kRootAndOther);
  const uid_t user = Other()->pw_uid;
  const gid_t userGroup = Other()->pw_gid;
  TempDir keysDir;
  const FreshKeys keys = FreshStore(keysDir.path() + "/keys");
  const std::string& exportText = keys.exportText;
  const std::string stranger = " gehört einem anderen Benutzer (uid 61299)";
  const std::string strangerLink = " (symbolischer Verweis)" + stranger;
  struct Row {
    const char* name;
    // Lays out the folders below t; returns the variables of the run.
    std::function<std::map<std::string, std::string>(const std::string& t)> layOut;
    std::string refusal;  // after "pwprotect: "; "" when the row must work
  };
  const auto data = [&](const std::string& t, const std::string& below) {
    MakeFolder(t + below, user, 0700);
    return std::map<std::string, std::string>{{"XDG_DATA_HOME", t + below}};
  };
  // A Kubernetes secret volume: a sticky tmpfs root, the files in a dated
  // folder, reached through root's links ..data and pwprotect-keys.
  const auto secretVolume = [&](const std::string& t, uid_t keysLinkOwner) {
    const std::string v = t + "/secret";
    MakeFolder(v, 0, 01777);
    MakeFolder(v + "/..2026_12_15_16_00_00.123456789", 0, 0755);
    MakeFile(v + "/..2026_12_15_16_00_00.123456789/pwprotect-keys", exportText, 0, 0644);
    Link("..2026_12_15_16_00_00.123456789", v + "/..data", 0);
    Link("..data/pwprotect-keys", v + "/pwprotect-keys", keysLinkOwner);
    return std::map<std::string, std::string>{{"CREDENTIALS_DIRECTORY", v},
                                              {"XDG_DATA_HOME", t + "/unused"}};
  };
  const Row rows[] = {
      {"a folder on the way is a stranger's",
       [&](const std::string& t) {
         MakeFolder(t + "/s", kStranger, 0755);
         return data(t, "/s/data");
       },
       std::string(kUnsafe) + "$T/s" + stranger + ".\n"},
      {"a folder on the way is root's, mode 0777",
       [&](const std::string& t) {
         MakeFolder(t + "/w", 0, 0777);
         return data(t, "/w/data");
       },
       std::string(kUnsafe) + "$T/w ist für Gruppe oder andere beschreibbar (Modus 0777).\n"},
      {"a folder on the way is root's, its group may write (0775)",
       [&](const std::string& t) {
         MakeFolder(t + "/g", 0, 0775);
         return data(t, "/g/data");
       },
       std::string(kUnsafe) + "$T/g ist für Gruppe oder andere beschreibbar (Modus 0775).\n"},
      {"a folder on the way is the user's, its own group may write (0770)",
       [&](const std::string& t) {
         MakeFolder(t + "/u", user, 0770, userGroup);
         return data(t, "/u/data");
       },
       std::string(kUnsafe) + "$T/u ist für Gruppe oder andere beschreibbar (Modus 0770).\n"},
      {"a sticky folder others may write (1777, like /tmp)",
       [&](const std::string& t) {
         MakeFolder(t + "/tmp", 0, 01777);
         return data(t, "/tmp/data");
       },
       ""},
      {"root's link in root's folder",
       [&](const std::string& t) {
         MakeFolder(t + "/r", 0, 0755);
         data(t, "/real");
         Link(t + "/real", t + "/r/link", 0);
         return std::map<std::string, std::string>{{"XDG_DATA_HOME", t + "/r/link"}};
       },
       ""},
      {"the user's link in the user's folder, relative, through ..",
       [&](const std::string& t) {
         MakeFolder(t + "/u", user, 0700);
         data(t, "/real");
         Link("../real", t + "/u/link", user);
         return std::map<std::string, std::string>{{"XDG_DATA_HOME", t + "/u/link"}};
       },
       ""},
      {"the user's link in a sticky folder",
       [&](const std::string& t) {
         MakeFolder(t + "/tmp", 0, 01777);
         data(t, "/real");
         Link(t + "/real", t + "/tmp/link", user);
         return std::map<std::string, std::string>{{"XDG_DATA_HOME", t + "/tmp/link"}};
       },
       ""},
      {"a stranger's link planted in a sticky folder",
       [&](const std::string& t) {
         MakeFolder(t + "/tmp", 0, 01777);
         data(t, "/real");
         Link(t + "/real", t + "/tmp/link", kStranger);
         return std::map<std::string, std::string>{{"XDG_DATA_HOME", t + "/tmp/link"}};
       },
       std::string(kUnsafe) + "$T/tmp/link" + strangerLink + ".\n"},
      {"a stranger's link in root's folder",
       [&](const std::string& t) {
         MakeFolder(t + "/r", 0, 0755);
         data(t, "/real");
         Link(t + "/real", t + "/r/link", kStranger);
         return std::map<std::string, std::string>{{"XDG_DATA_HOME", t + "/r/link"}};
       },
       std::string(kUnsafe) + "$T/r/link" + strangerLink + ".\n"},
      {"root's link in a stranger's folder",
       [&](const std::string& t) {
         MakeFolder(t + "/s", kStranger, 0755);
         data(t, "/real");
         Link(t + "/real", t + "/s/link", 0);
         return std::map<std::string, std::string>{{"XDG_DATA_HOME", t + "/s/link"}};
       },
       std::string(kUnsafe) + "$T/s" + stranger + ".\n"},
      {"root's link into a stranger's folder",
       [&](const std::string& t) {
         MakeFolder(t + "/r", 0, 0755);
         MakeFolder(t + "/s", kStranger, 0755);
         data(t, "/s/data");
         Link(t + "/s/data", t + "/r/link", 0);
         return std::map<std::string, std::string>{{"XDG_DATA_HOME", t + "/r/link"}};
       },
       std::string(kUnsafe) + "$T/s" + stranger + ".\n"},
      {"links that point at each other",
       [&](const std::string& t) {
         MakeFolder(t + "/r", 0, 0755);
         Link("b", t + "/r/a", 0);
         Link("a", t + "/r/b", 0);
         return std::map<std::string, std::string>{{"XDG_DATA_HOME", t + "/r/a"}};
       },
       "pwprotect: Kein Ort für die Schlüsselablage: $T/r/a führt über mehr als 40 symbolische "
       "Verweise (Systemfehler 40), Ort aus XDG_DATA_HOME=$T/r/a; einen Ort nennt "
       "XDG_DATA_HOME, in einer systemd-Unit StateDirectory=NAME (hat sie User= mit "
       "Heimatordner, dazu Environment=XDG_DATA_HOME=%S/NAME).\n"},
      {"DynamicUser=: /var/lib/NAME, root's link to private/NAME",
       [&](const std::string& t) {
         MakeFolder(t + "/lib/private", 0, 0755);
         MakeFolder(t + "/lib/private/myapp", user, 0755);
         Link("private/myapp", t + "/lib/myapp", 0);
         return std::map<std::string, std::string>{{"XDG_DATA_HOME", t + "/lib/myapp"}};
       },
       ""},
      {"a Kubernetes secret volume: root's links into ..data",
       [&](const std::string& t) { return secretVolume(t, 0); }, ""},
      {"a secret volume whose pwprotect-keys link a stranger planted",
       [&](const std::string& t) { return secretVolume(t, kStranger); },
       std::string(kUnsafe) + "$T/secret/pwprotect-keys" + strangerLink + ".\n"},
      {"a credentials folder in a stranger's folder",
       [&](const std::string& t) {
         MakeFolder(t + "/s", kStranger, 0755);
         MakeFolder(t + "/s/creds", 0, 0755);
         MakeFile(t + "/s/creds/pwprotect-keys", exportText, 0, 0644);
         return std::map<std::string, std::string>{{"CREDENTIALS_DIRECTORY", t + "/s/creds"},
                                                   {"XDG_DATA_HOME", t + "/unused"}};
       },
       std::string(kUnsafe) + "$T/s" + stranger + ".\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    chmod(dir.path().c_str(), 0755);  // the user passes through
    const std::map<std::string, std::string> env = row.layOut(dir.path());
    if (HasFatalFailure()) return;
    if (row.refusal.empty()) {
      const RunResult made = RunAs(true, {PWPROTECT_BIN}, env, "secret\n");
      ASSERT_EQ(made.exitStatus, 0) << made.err;
      const RunResult opened = RunAs(true, {PWUNPROTECT_BIN}, env, made.out);
      EXPECT_EQ(opened.exitStatus, 0) << opened.err;
      EXPECT_EQ(opened.out, "secret");
      continue;
    }
    const std::string before = Snapshot(dir.path());
    const std::string refusal = Expand(row.refusal, dir.path());
    const std::string rest = refusal.substr(refusal.find(':'));
    for (const auto& [program, args] :
         std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"pwprotect", {PWPROTECT_BIN}},
             {"pwunprotect", {PWUNPROTECT_BIN}},
             {"pwprotect-keys", {PWPROTECT_KEYS_BIN, "status"}}}) {
      const RunResult r = RunAs(true, args, env, program == "pwunprotect" ? keys.blob : "secret\n");
      EXPECT_EQ(r.exitStatus, 2) << program;
      EXPECT_EQ(r.out, "") << program;
      EXPECT_EQ(r.err, program + rest) << program;
    }
    EXPECT_EQ(Snapshot(dir.path()), before) << "nothing made";
  }
}

// The data home lies in a folder another user may write (that user's own,
// or root's with mode 0777). That user trades it for a link to a folder
// anyone may write (like /var/tmp): the next run must not make a new key
// there, which would leave every earlier blob without its key.
TEST(PathWalk, AFolderAnotherUserMayWriteCannotTradeTheDataHomeForAnother) {
  REQUIRE_OR_SKIP(RootAndOther(), kRootAndOther);
  const uid_t other = Other()->pw_uid;
  struct Case {
    const char* name;
    uid_t owner;
    mode_t mode;
    std::string why;
  } const cases[] = {
      {"the other user's folder", other, 0755,
       "gehört einem anderen Benutzer (pwprotect-other, uid " + std::to_string(other) + ")"},
      {"root's folder, mode 0777", 0, 0777, "ist für Gruppe oder andere beschreibbar (Modus 0777)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    chmod(dir.path().c_str(), 0755);
    const std::string t = dir.path();
    MakeFolder(t + "/vartmp", 0, 01777);
    MakeFolder(t + "/shared", c.owner, c.mode);
    MakeFolder(t + "/shared/data", 0, 0700);
    // What the other user can do there.
    fs::rename(t + "/shared/data", t + "/shared/away");
    Link(t + "/vartmp", t + "/shared/data", other);
    const std::string before = Snapshot(t);
    const RunResult r =
        RunAs(false, {PWPROTECT_BIN}, {{"XDG_DATA_HOME", t + "/shared/data"}}, "secret\n");
    EXPECT_EQ(r.exitStatus, 2) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string(kUnsafe) + t + "/shared " + c.why + ".\n");
    EXPECT_EQ(Snapshot(t), before) << "no key in the folder the link names";
  }
}

// The store's own files where a named pipe or a device took their place:
// opened without waiting, and refused at once. Lock is opened only where a
// sealed key is met, so the store is sealed first.
TEST(SealedStoreFiles, APipeOrDeviceInPlaceOfLockIsRefusedAtOnce) {
  SoftwareTpm tpm;
  REQUIRE_OR_SKIP(tpm.running(), "swtpm (Debian swtpm, swtpm-tools)");
  REQUIRE_OR_SKIP(geteuid() == 0, "root, to make a device node");
  TempDir dir;
  const std::string folder = dir.path() + "/pwprotect/protect";
  const std::map<std::string, std::string> env = {{"XDG_DATA_HOME", dir.path()},
                                                  {"PWPROTECT_TPM2_TCTI", tpm.Tcti()}};
  const RunResult made = RunAs(false, {PWPROTECT_BIN}, env, "secret\n");
  ASSERT_EQ(made.exitStatus, 0) << made.err;
  ASSERT_EQ(RunAs(false, {PWPROTECT_KEYS_BIN, "seal"}, env, "").exitStatus, 0);
  ASSERT_TRUE(fs::is_regular_file(folder + "/Lock"));
  struct Row {
    const char* name;
    std::function<void(const std::string& path)> make;
  } const rows[] = {
      {"a named pipe", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
      {"a character device",
       [](const std::string& p) { ASSERT_EQ(mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(folder + "/Lock");
    row.make(folder + "/Lock");
    const std::string before = Snapshot(dir.path());
    for (const auto& [program, args, input] :
         std::vector<std::tuple<std::string, std::vector<std::string>, std::string>>{
             {"pwunprotect", {PWUNPROTECT_BIN}, made.out},
             {"pwprotect-keys", {PWPROTECT_KEYS_BIN, "rotate"}, ""}}) {
      // timeout ends a run that waits on the pipe (exit 124).
      std::vector<std::string> argv = {"timeout", "20"};
      argv.insert(argv.end(), args.begin(), args.end());
      const RunResult r = RunAs(false, argv, env, input);
      EXPECT_EQ(r.exitStatus, 2) << program << ": " << r.err;
      EXPECT_EQ(r.out, "") << program;
      EXPECT_EQ(r.err, program + ": Die Schlüsselablage ist unsicher und bleibt unverändert: " +
                           folder + "/Lock ist keine gewöhnliche Datei.\n");
    }
    EXPECT_EQ(Snapshot(dir.path()), before);
  }
}

// Out of descriptors at first use, at every count the store may meet it,
// with /proc and without (then the temporary files have names): each run
// makes a blob that opens, or refuses with the line that names the resource,
// and then leaves the data home as it was. The place is not the problem, so
// the refusal says nothing of it.
TEST(StoreLimits, OutOfDescriptorsAtFirstUseIsNamedAndLeavesNothing) {
  REQUIRE_OR_SKIP(RunProgram({.argv = {"prlimit", "--version"}}).exitStatus == 0,
                  "prlimit (Debian util-linux)");
  REQUIRE_OR_SKIP(geteuid() == 0, "root, for a mount namespace without /proc");
  const std::regex resource(
      "pwprotect: Dem Prozess fehlt ein Betriebsmittel, freie Dateideskriptoren \\(Systemfehler "
      "24, Grenze RLIMIT_NOFILE, systemd LimitNOFILE=\\): [^\n]*; nichts wurde geändert\\.\n");
  for (const bool withProc : {true, false}) {
    int refused = 0, worked = 0;
    // From 5: with 4, the three standard streams and the one the loader
    // needs leave the sanitize build's own checks none.
    for (int limit = 5; limit <= 16; ++limit) {
      const std::string row =
          std::string(withProc ? "with" : "without") + " /proc, limit " + std::to_string(limit);
      TempDir dir;
      const std::string before = Snapshot(dir.path());
      const std::string unmount = withProc ? "true" : "mount -t tmpfs none /proc";
      const RunResult r = RunProgram(
          {.argv = {"unshare", "--mount", "--propagation", "private", "sh", "-c",
                    unmount + " && exec prlimit --nofile=" + std::to_string(limit) + " \"$0\"",
                    PWPROTECT_BIN},
           .stdinChunks = {"secret\n"},
           .env = {{"XDG_DATA_HOME", dir.path()},
                   {"LC_ALL", "C.UTF-8"},
                   kGerman,
                   {"ASAN_OPTIONS", "detect_leaks=0"}}});
      // Too few for the loader to start the program at all.
      if (r.exitStatus == 127 && r.err.find("shared librar") != std::string::npos) continue;
      // Built with the sanitize preset, the program's lines come with the
      // sanitizers' ("==pid==…"); without /proc its leak check ends in a
      // fatal error (exit 1), which it cannot be told to skip there.
      const std::string err = std::regex_replace(r.err, std::regex("==[0-9]+==[^\n]*\n"), "");
      int status = r.exitStatus;
      if (r.err.find("LeakSanitizer has encountered a fatal error") != std::string::npos)
        status = r.out.empty() ? 2 : 0;
      if (status == 0) {
        ++worked;
        const RunResult opened =
            RunProgram({.argv = {PWUNPROTECT_BIN},
                        .stdinChunks = {r.out},
                        .env = {{"XDG_DATA_HOME", dir.path()}, {"LC_ALL", "C.UTF-8"}, kGerman}});
        EXPECT_EQ(opened.out, "secret") << row << ": " << opened.err;
        continue;
      }
      ++refused;
      EXPECT_EQ(status, 2) << row << ": " << r.err;
      EXPECT_EQ(r.out, "") << row;
      EXPECT_TRUE(std::regex_match(err, resource)) << row << ": " << r.err;
      EXPECT_EQ(Snapshot(dir.path()), before) << row << ": nothing left";
    }
    EXPECT_GT(refused, 0) << "no limit was low enough";
    EXPECT_GT(worked, 0) << "no limit was high enough";
  }
}

// One meaning for a path, the kernel's, for the programs that read the store
// and for those that make it. A /proc link (/proc/self/fd/9, as a shell's
// "exec 9<folder" gives it) is followed to the folder it opens, never by the
// text readlink shows ("/…/gone (deleted)"), and nothing is made below it:
// it names something else in every process. A folder that is missing and
// that a later ".." leaves again makes the path missing, so it is not made
// for the ".." to climb out of. Every program gives the same answer, and
// nothing is made anywhere.
TEST(PathWalk, APathMeansForEveryProgramWhatTheKernelMakesOfIt) {
  REQUIRE_OR_SKIP(RootAndOther(), kRootAndOther);
  const uid_t user = Other()->pw_uid;
  TempDir keysDir;
  const FreshKeys keys = FreshStore(keysDir.path() + "/keys");
  const std::string uid = std::to_string(user);
  const std::string noPlace = "pwprotect: Kein Ort für die Schlüsselablage: ";
  const std::string howToName =
      "; einen Ort nennt XDG_DATA_HOME, in einer systemd-Unit StateDirectory=NAME (hat sie User= "
      "mit Heimatordner, dazu Environment=XDG_DATA_HOME=%S/NAME).\n";
  struct Row {
    const char* name;
    std::function<void(const std::string& t)> layOut;  // the folders below t
    std::string dataHome;                              // XDG_DATA_HOME; "$T" is t
    // Run by root's shell before each program, to open descriptor 9.
    std::string opens;
    std::string refusal;  // after "pwprotect: "; "" when the row must work
  };
  const std::string fd9 = "/proc/self/fd/9";
  const Row rows[] = {
      {"/proc/self/fd/9 of the user's folder that holds a store",
       [&](const std::string& t) {
         MakeFolder(t + "/live", user, 0700);
         const RunResult made =
             RunAs(true, {PWPROTECT_BIN}, {{"XDG_DATA_HOME", t + "/live"}}, "x\n");
         ASSERT_EQ(made.exitStatus, 0) << made.err;
       },
       fd9, "exec 9<\"$T/live\"", ""},
      {"/proc/self/fd/9 of the user's folder without a store",
       [&](const std::string& t) { MakeFolder(t + "/live", user, 0700); }, fd9,
       "exec 9<\"$T/live\"",
       noPlace + fd9 + "/pwprotect fehlt, und unter dem /proc-Verweis " + fd9 +
           ", der in jedem Prozess anderes nennt, wird nichts angelegt, Ort aus XDG_DATA_HOME=" +
           fd9 + howToName},
      {"/proc/self/fd/9 of a folder deleted since", [](const std::string&) {}, fd9,
       "mkdir -m 0700 \"$T/gone\" && chown " + uid +
           " \"$T/gone\" && exec 9<\"$T/gone\" && rmdir \"$T/gone\"",
       noPlace + fd9 + "/pwprotect fehlt: " + fd9 +
           " führt zu einem gelöschten Ordner, in dem nichts angelegt wird, Ort aus "
           "XDG_DATA_HOME=" +
           fd9 + howToName},
      {"/proc/self/fd/9 of a stranger's folder",
       [&](const std::string& t) { MakeFolder(t + "/s", kStranger, 0755); }, fd9, "exec 9<\"$T/s\"",
       std::string(kUnsafe) + fd9 + " gehört einem anderen Benutzer (uid 61299).\n"},
      {"a missing folder, then .., then a folder that is there",
       [&](const std::string& t) {
         MakeFolder(t + "/a", user, 0700);
         MakeFolder(t + "/a/b", user, 0700);
       },
       "$T/a/missing/../b", "",
       noPlace +
           "$T/a/missing fehlt, und „..“ führt wieder aus ihm heraus; dort wird nichts "
           "angelegt, Ort aus XDG_DATA_HOME=$T/a/missing/../b" +
           howToName},
      {"a missing folder, then .., then one that is not there",
       [&](const std::string& t) { MakeFolder(t + "/a", user, 0700); }, "$T/a/missing/../b", "",
       noPlace +
           "$T/a/missing fehlt, und „..“ führt wieder aus ihm heraus; dort wird nichts "
           "angelegt, Ort aus XDG_DATA_HOME=$T/a/missing/../b" +
           howToName},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    chmod(dir.path().c_str(), 0755);  // the user passes through
    const std::string& t = dir.path();
    row.layOut(t);
    if (HasFatalFailure()) return;
    const std::map<std::string, std::string> env = {{"XDG_DATA_HOME", Expand(row.dataHome, t)}};
    // As the user, after root's shell opened descriptor 9 where the row says.
    const auto run = [&](std::vector<std::string> argv, const std::string& input) {
      if (row.opens.empty()) return RunAs(true, std::move(argv), env, input);
      argv.front() = Reachable(argv.front());
      std::vector<std::string> shell = {"sh",
                                        "-c",
                                        Expand(row.opens, t) + " && exec \"$@\"",
                                        "sh",
                                        "setpriv",
                                        std::string("--reuid=") + kOther,
                                        std::string("--regid=") + kOther,
                                        "--clear-groups"};
      shell.insert(shell.end(), argv.begin(), argv.end());
      return RunAs(false, std::move(shell), env, input);
    };
    const std::string before = Snapshot(t);
    if (row.refusal.empty()) {
      const RunResult made = run({PWPROTECT_BIN}, "secret\n");
      ASSERT_EQ(made.exitStatus, 0) << made.err;
      const RunResult opened = run({PWUNPROTECT_BIN}, made.out);
      EXPECT_EQ(opened.exitStatus, 0) << opened.err;
      EXPECT_EQ(opened.out, "secret");
      const RunResult status = run({PWPROTECT_KEYS_BIN, "status"}, "");
      EXPECT_EQ(status.exitStatus, 0) << status.err;
      EXPECT_EQ(Snapshot(t), before) << "nothing made";
      continue;
    }
    const std::string refusal = Expand(row.refusal, t);
    const std::string rest = refusal.substr(refusal.find(':'));
    for (const auto& [program, args, input] :
         std::vector<std::tuple<std::string, std::vector<std::string>, std::string>>{
             {"pwprotect", {PWPROTECT_BIN}, "secret\n"},
             {"pwunprotect", {PWUNPROTECT_BIN}, keys.blob},
             {"pwprotect-keys", {PWPROTECT_KEYS_BIN, "status"}, ""},
             {"pwprotect-keys", {PWPROTECT_KEYS_BIN, "rotate"}, ""}}) {
      const RunResult r = run(args, input);
      EXPECT_EQ(r.exitStatus, 2) << args.back();
      EXPECT_EQ(r.out, "") << args.back();
      EXPECT_EQ(r.err, program + rest) << args.back();
    }
    EXPECT_EQ(Snapshot(t), before) << "nothing made";
  }
}
