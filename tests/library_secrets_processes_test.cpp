// The named secrets across processes, each one call of
// support/secrets_driver: parallel stores, a store killed at each of its
// system calls, setups that keep no changes (a read-only mount, a
// credential), and records of another user.

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "process_runner.h"
#include "reachable_programs.h"
#include "requirement.h"
#include "secrets_test_support.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kOtherUser = "pwprotect-other";

// A data home of the test's own, and the driver run on it.
class SecretsProcesses : public testing::Test {
 protected:
  std::map<std::string, std::string> Env() const { return {{"XDG_DATA_HOME", home_.path()}}; }

  RunRequest Driver(std::vector<std::string> args) const {
    args.insert(args.begin(), SECRETS_DRIVER_BIN);
    return {.argv = std::move(args), .env = Env()};
  }

  RunResult Run(std::vector<std::string> args) const { return RunProgram(Driver(std::move(args))); }

  std::string Folder() const { return home_.path() + "/pwprotect/secrets"; }
  const std::string& home() const { return home_.path(); }

  // The records a search shows and how many did not open, from "search".
  std::pair<std::multiset<std::string>, std::string> Labels() const {
    const RunResult r = Run({"search"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    std::multiset<std::string> labels;
    std::string line, last;
    for (std::size_t at = 0; at < r.out.size();) {
      const std::size_t end = r.out.find('\n', at);
      line = r.out.substr(at, end - at);
      at = end == std::string::npos ? r.out.size() : end + 1;
      if (line.starts_with("unreadable ")) last = line;
      else labels.insert(line);
    }
    return {labels, last};
  }

 private:
  TempDir home_;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(SecretsProcesses, ParallelStoresOfDifferentAttributesAllStay) {
  // The store and its key exist before, as on a machine in use.
  ASSERT_EQ(Run({"store", "first", "s", "host", "first"}).exitStatus, 0);
  TempDir gate;
  std::vector<RunningProcess> running;
  for (int i = 0; i < 20; ++i) {
    RunRequest store = Driver({"store", "label " + std::to_string(i), "secret " + std::to_string(i),
                               "host", "h" + std::to_string(i), "pwprotect.tool", "test"});
    store.env["SECRETS_DRIVER_GATE"] = gate.path() + "/open";
    running.emplace_back(store);
  }
  std::ofstream(gate.path() + "/open").close();
  for (RunningProcess& p : running) {
    const RunResult r = p.Finish();
    EXPECT_EQ(r.exitStatus, 0) << r.err;
  }
  EXPECT_EQ(FolderNames(home()).size(), 21u);
  for (int i = 0; i < 20; ++i) {
    const RunResult r = Run({"lookup", "host", "h" + std::to_string(i)});
    EXPECT_EQ(r.out, "secret " + std::to_string(i)) << r.err;
  }
  EXPECT_EQ(Labels().second, "unreadable 0");
}

TEST_F(SecretsProcesses, ParallelStoresOfTheSameAttributesLeaveOneRecord) {
  ASSERT_EQ(Run({"store", "first", "s", "host", "first"}).exitStatus, 0);
  TempDir gate;
  std::vector<RunningProcess> running;
  for (int i = 0; i < 20; ++i) {
    RunRequest store =
        Driver({"store", "label", "secret " + std::to_string(i), "host", "same", "user", "ann"});
    store.env["SECRETS_DRIVER_GATE"] = gate.path() + "/open";
    store.env["SECRETS_DRIVER_REPEAT"] = "5";
    running.emplace_back(store);
  }
  std::ofstream(gate.path() + "/open").close();
  for (RunningProcess& p : running) {
    const RunResult r = p.Finish();
    EXPECT_EQ(r.exitStatus, 0) << r.err;
  }
  EXPECT_EQ(FolderNames(home()).size(), 2u);
  const RunResult r = Run({"lookup", "user", "ann"});
  EXPECT_TRUE(r.out.starts_with("secret ")) << r.out << r.err;
}

// A store killed at any of its system calls leaves the record it replaces
// (old or new, whole), the other records, and no file a later store does
// not sweep.
TEST_F(SecretsProcesses, AStoreKilledAtAnySystemCallLosesNothing) {
  REQUIRE_OR_SKIP(RunProgram({.argv = {"strace", "-V"}}).exitStatus == 0, "strace");
  ASSERT_EQ(Run({"store", "replaced", "old", "host", "a"}).exitStatus, 0);
  ASSERT_EQ(Run({"store", "other", "kept", "host", "b"}).exitStatus, 0);
  TempDir saved;
  fs::copy(home() + "/pwprotect", saved.path() + "/pwprotect", fs::copy_options::recursive);
  const auto before = FolderNames(home());
  int kills = 0;
  for (const char* call : {"openat", "newfstatat", "fstatfs", "faccessat2", "flock", "getdents64",
                           "read", "write", "fsync", "linkat", "renameat", "unlinkat", "fchmod",
                           "getrandom", "close"}) {
    for (int n = 1;; ++n) {
      const std::string row = std::string(call) + " " + std::to_string(n);
      SCOPED_TRACE(row);
      fs::remove_all(home() + "/pwprotect");
      fs::copy(saved.path() + "/pwprotect", home() + "/pwprotect", fs::copy_options::recursive);
      RunRequest store = Driver({"store", "replacing", "new", "host", "a"});
      store.argv.insert(store.argv.begin(),
                        {"strace", "-o", "/dev/null", "-f", "-e",
                         "inject=" + std::string(call) + ":signal=KILL:when=" + std::to_string(n)});
      // LeakSanitizer cannot work under ptrace: a sanitizer build's driver
      // would fail at its exit for that alone.
      store.env["ASAN_OPTIONS"] = "detect_leaks=0";
      const RunResult killed = RunProgram(store);
      const bool wasKilled = killed.signal == SIGKILL || killed.exitStatus == 128 + SIGKILL;
      if (!wasKilled) {
        EXPECT_EQ(killed.exitStatus, 0) << killed.err;
      }
      kills += wasKilled;

      const RunResult a = Run({"lookup", "host", "a"});
      EXPECT_TRUE(a.out == "old" || a.out == "new") << a.out << a.err;
      if (!wasKilled) {
        EXPECT_EQ(a.out, "new");
      }
      EXPECT_EQ(Run({"lookup", "host", "b"}).out, "kept");
      const auto [labels, unreadable] = Labels();
      EXPECT_EQ(labels.size(), 2u);
      EXPECT_EQ(unreadable, "unreadable 0");
      // What is left beside the records is a temporary file at most, which
      // the next store sweeps.
      for (const std::string& name : FolderNames(home()))
        if (name.size() != 32) {
          EXPECT_TRUE(name.starts_with(".tmp-")) << name;
        }
      ASSERT_EQ(Run({"store", "third", "c", "host", "c"}).exitStatus, 0);
      for (const std::string& name : FolderNames(home())) EXPECT_EQ(name.size(), 32u) << name;
      if (!wasKilled) break;
    }
  }
  EXPECT_GE(kills, 40);
}

// Where the store cannot be written, changes are refused with the line
// that says why, and what is there is still read.
TEST_F(SecretsProcesses, AReadOnlyStoreRefusesChangesAndServesLookups) {
  REQUIRE_OR_SKIP(geteuid() == 0 &&
                      RunProgram({.argv = {"unshare", "--mount", "true"}}).exitStatus == 0,
                  "root and unshare --mount");
  ASSERT_EQ(Run({"store", "kept", "there", "host", "a"}).exitStatus, 0);
  TempDir fresh;
  for (const auto& [what, dataHome] :
       {std::pair{"a store with records", home()}, {"a store never used", fresh.path()}}) {
    SCOPED_TRACE(what);
    const std::string before = ReadAll(Folder() + "/" + FolderNames(home()).at(0));
    // The data home bound read-only over itself, in a mount namespace of
    // the driver's own.
    const auto readOnly = [&](const std::vector<std::string>& args) {
      std::string line = "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" && exec";
      for (std::size_t i = 0; i < args.size() + 1; ++i) line += " \"$" + std::to_string(i + 1) + "\"";
      std::vector<std::string> argv = {"unshare", "--mount", "sh", "-c", line, dataHome,
                                       SECRETS_DRIVER_BIN};
      argv.insert(argv.end(), args.begin(), args.end());
      return RunProgram({.argv = argv, .env = {{"XDG_DATA_HOME", dataHome}}});
    };
    for (const auto& args : {std::vector<std::string>{"store", "l", "s", "host", "a"},
                             {"store", "l", "s", "host", "new"}, {"clear", "host", "a"}}) {
      const RunResult r = readOnly(args);
      EXPECT_EQ(r.exitStatus, 2) << args[0];
      EXPECT_TRUE(r.err.starts_with("PWP_ERR_SECRETS_READ_ONLY: Named secrets cannot be stored or "
                                    "cleared here: the store cannot be written: "))
          << r.err;
      EXPECT_NE(r.err.find("(read-only file system)"), std::string::npos) << r.err;
    }
    const RunResult lookup = readOnly({"lookup", "host", "a"});
    if (dataHome == home()) {
      EXPECT_EQ(lookup.exitStatus, 0) << lookup.err;
      EXPECT_EQ(lookup.out, "there");
      EXPECT_EQ(ReadAll(Folder() + "/" + FolderNames(home()).at(0)), before);
      EXPECT_EQ(FolderNames(home()).size(), 1u);
    } else {
      EXPECT_EQ(lookup.exitStatus, 3) << lookup.err;
      EXPECT_TRUE(fs::is_empty(fresh.path()));
    }
  }
}

// A secrets folder its user may not write (root may write anywhere, so the
// user is another): changes refused, look-ups served, nothing changed.
TEST_F(SecretsProcesses, AFolderWithoutWritePermissionRefusesChanges) {
  REQUIRE_OR_SKIP(geteuid() == 0 && getpwnam(kOtherUser) != nullptr,
                  std::string("root and the user ") + kOtherUser);
  const passwd* other = getpwnam(kOtherUser);
  TempDir otherHome;
  ASSERT_EQ(chown(otherHome.path().c_str(), other->pw_uid, other->pw_gid), 0);
  const std::string driver = Reachable(SECRETS_DRIVER_BIN);
  Reachable(SECRETS_LIBRARY_FILE);
  const auto asOther = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"setpriv", "--reuid", kOtherUser, "--regid", kOtherUser,
                                     "--clear-groups", driver};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram({.argv = argv,
                       .env = {{"XDG_DATA_HOME", otherHome.path()}, {"HOME", otherHome.path()}}});
  };
  ASSERT_EQ(asOther({"store", "kept", "there", "host", "a"}).exitStatus, 0);
  const std::string folder = otherHome.path() + "/pwprotect/secrets";
  ASSERT_EQ(chmod(folder.c_str(), 0500), 0);
  const auto before = FolderNames(otherHome.path());
  for (const auto& args : {std::vector<std::string>{"store", "l", "s", "host", "a"},
                           {"store", "l", "s", "host", "b"}, {"clear", "host", "a"}}) {
    const RunResult r = asOther(args);
    EXPECT_EQ(r.exitStatus, 2) << args[0];
    EXPECT_EQ(r.err, "PWP_ERR_SECRETS_READ_ONLY: Named secrets cannot be stored or cleared here: "
                     "the store cannot be written: " +
                         folder + " cannot be written (no permission), place from XDG_DATA_HOME=" +
                         otherHome.path() + ".\n");
  }
  const RunResult lookup = asOther({"lookup", "host", "a"});
  EXPECT_EQ(lookup.exitStatus, 0) << lookup.err;
  EXPECT_EQ(lookup.out, "there");
  EXPECT_EQ(FolderNames(otherHome.path()), before);
}

// Keys from a credential: the run keeps no named secrets.
TEST_F(SecretsProcesses, ACredentialKeepsNoNamedSecrets) {
  ASSERT_EQ(Run({"store", "kept", "there", "host", "a"}).exitStatus, 0);
  const RunResult exported =
      RunProgram({.argv = {PWPROTECT_KEYS_BIN, "export"}, .env = Env()});
  ASSERT_EQ(exported.exitStatus, 0) << exported.err;
  TempDir credentials;
  const std::string file = credentials.path() + "/pwprotect-keys";
  std::ofstream(file) << exported.out;
  chmod(file.c_str(), 0400);
  const auto inCredential = [&](std::vector<std::string> args) {
    RunRequest r = Driver(std::move(args));
    r.env["CREDENTIALS_DIRECTORY"] = credentials.path();
    return RunProgram(r);
  };
  for (const auto& args : {std::vector<std::string>{"store", "l", "s", "host", "b"},
                           {"clear", "host", "a"}}) {
    const RunResult r = inCredential(args);
    EXPECT_EQ(r.exitStatus, 2) << args[0];
    EXPECT_EQ(r.err, "PWP_ERR_SECRETS_READ_ONLY: Named secrets are not kept here: the keys come "
                     "read-only from the credential " +
                         file + " (CREDENTIALS_DIRECTORY).\n");
  }
  EXPECT_EQ(inCredential({"lookup", "host", "a"}).exitStatus, 3);
  EXPECT_EQ(inCredential({"search"}).out, "unreadable 0\n");
  EXPECT_EQ(Run({"lookup", "host", "a"}).out, "there");
  EXPECT_EQ(FolderNames(home()).size(), 1u);
}

// Another user's records: one copied into this user's folder (its key is
// not this store's), and one left there in the other user's ownership.
// Each is passed over alone.
TEST_F(SecretsProcesses, AnotherUsersRecordsArePassedOverAlone) {
  REQUIRE_OR_SKIP(geteuid() == 0 && getpwnam(kOtherUser) != nullptr,
                  std::string("root and the user ") + kOtherUser);
  ASSERT_EQ(Run({"store", "mine", "m", "host", "a"}).exitStatus, 0);
  TempDir otherHome;
  const passwd* other = getpwnam(kOtherUser);
  ASSERT_EQ(chown(otherHome.path().c_str(), other->pw_uid, other->pw_gid), 0);
  const std::string driver = Reachable(SECRETS_DRIVER_BIN);
  Reachable(SECRETS_LIBRARY_FILE);
  const RunResult theirs = RunProgram(
      {.argv = {"setpriv", "--reuid", kOtherUser, "--regid", kOtherUser, "--clear-groups", driver,
                "store", "theirs", "t", "host", "a"},
       .env = {{"XDG_DATA_HOME", otherHome.path()}, {"HOME", otherHome.path()}}});
  ASSERT_EQ(theirs.exitStatus, 0) << theirs.err;
  const auto names = FolderNames(otherHome.path());
  ASSERT_EQ(names.size(), 1u);
  const std::string record = otherHome.path() + "/pwprotect/secrets/" + names[0];
  // A copy that is this user's file: its blob names a key this store lacks.
  const std::string copied = Folder() + "/" + std::string(32, 'C');
  fs::copy_file(record, copied);
  ASSERT_EQ(chown(copied.c_str(), 0, 0), 0);
  // A file of the other user's in this user's folder.
  const std::string owned = Folder() + "/" + std::string(32, 'D');
  fs::copy_file(record, owned);
  ASSERT_EQ(chown(owned.c_str(), other->pw_uid, other->pw_gid), 0);

  const auto [labels, unreadable] = Labels();
  EXPECT_EQ(labels, std::multiset<std::string>{"mine"});
  EXPECT_EQ(unreadable, "unreadable 2");
  EXPECT_EQ(Run({"lookup", "host", "a"}).out, "m");
  const RunResult none = Run({"lookup", "host", "b"});
  EXPECT_EQ(none.exitStatus, 3);
  EXPECT_EQ(none.err,
            "PWP_ERR_SECRET_NOT_FOUND: No named secret has the attributes asked for; 2 records "
            "did not open and were passed over.\n");
  // A store and a clear beside them leave them.
  ASSERT_EQ(Run({"store", "mine 2", "m2", "host", "a"}).exitStatus, 0);
  EXPECT_EQ(Run({"clear", "host", "a"}).out, "1\n");
  EXPECT_TRUE(fs::exists(copied));
  EXPECT_TRUE(fs::exists(owned));
}

}  // namespace
