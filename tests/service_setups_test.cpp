// Services and containers, end to end: the real programs started the way a
// systemd unit or a container engine starts them (service_launch.h). Each
// setup must find its store, or refuse with one line that names the folder
// and says how to give one. Keys given as a credential are in
// credential_keys_test.cpp.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "blob_layout.h"
#include "process_runner.h"
#include "requirement.h"
#include "service_launch.h"
#include "store_snapshot.h"
#include "temp_dir.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

// --- The setups: a table of rows, and the two checks a row gets -------------

// systemd's user www-data: HOME from passwd, and no /var/www (a tmpfs over
// /var hides whatever this machine has there).
constexpr const char* kNoVarWww = "mount -t tmpfs -o mode=0755 tmpfs /var\n";
// ProtectHome=yes: the homes are empty, unreachable and read-only.
constexpr const char* kProtectHome =
    "for h in /root /home; do mount -t tmpfs -o ro,mode=000 tmpfs \"$h\"; done\n";

// A state folder as systemd makes it for DynamicUser=yes: the folder in
// private/, reached through a symbolic link named by the unit.
void StateFolder(const std::string& d, uid_t owner) {
  MakeFolder(d + "/lib/private/myapp", owner, 0755);
  chmod((d + "/lib").c_str(), 0755);
  chmod((d + "/lib/private").c_str(), 0755);
  fs::create_symlink("private/myapp", d + "/lib/myapp");
}

// DynamicUser=yes: systemd sets no HOME, and its user database
// (nss-systemd) names the new UID with the home "/". A copy of passwd with
// that entry is bound over the real one; returns the line that binds it.
std::string DynamicUser(const std::string& d) {
  MakeFile(d + "/passwd",
           ReadWhole("/etc/passwd") + "myapp:x:" + std::to_string(kUid) + ":" +
               std::to_string(kUid) + ":Dynamic User:/:/usr/sbin/nologin\n",
           0, 0644);
  return "mount --bind " + Quoted(d + "/passwd") + " /etc/passwd\n";
}

struct SetupRow {
  const char* name;
  std::function<Launch(const std::string& d)> setup;  // lays out the folders below d
  std::string store{};                                // the store folder, when the setup must work
  std::string origin{};                               // what status says chose it
  std::string refusal{};                              // else the refusal's middle part
};

// Every setup reported as failing, and the units written the way the
// refusal now advises.
const std::vector<SetupRow>& Setups() {
  static const std::vector<SetupRow> rows = {
      {.name = "User=www-data without /var/www",
       .setup =
           [](const std::string&) {
             return Launch{.uid = kWwwData, .env = {{"HOME", "/var/www"}}, .first = kNoVarWww};
           },
       .refusal = "/var/www lässt sich nicht anlegen (keine Berechtigung), Ort aus HOME=/var/www"},
      {.name = "www-data without /var/www, no HOME (the home from passwd)",
       .setup = [](const std::string&) { return Launch{.uid = kWwwData, .first = kNoVarWww}; },
       .refusal = "/var/www lässt sich nicht anlegen (keine Berechtigung), Ort aus der "
                  "Benutzerdatenbank (Heimatordner /var/www)"},
      {.name = "User=nobody, home /nonexistent",
       .setup =
           [](const std::string&) {
             return Launch{.uid = kNobody, .env = {{"HOME", "/nonexistent"}}};
           },
       .refusal = "/nonexistent lässt sich nicht anlegen (keine Berechtigung), Ort aus "
                  "HOME=/nonexistent"},
      {.name = "a home that is root's, mode 0755",
       .setup =
           [](const std::string& d) {
             MakeFolder(d + "/home", 0, 0755);
             return Launch{.env = {{"HOME", d + "/home"}}};
           },
       .refusal =
           "$T/home/.local lässt sich nicht anlegen (keine Berechtigung), Ort aus HOME=$T/home"},
      {.name = "docker run --user 61234: no passwd entry, no HOME",
       .setup = [](const std::string&) { return Launch{}; },
       .refusal = "weder XDG_DATA_HOME noch STATE_DIRECTORY noch HOME nennt einen absoluten "
                  "Ordner, und die Benutzerdatenbank nennt für uid 61234 keinen Heimatordner"},
      {.name = "docker run --user 61234 --read-only: HOME=/",
       .setup =
           [](const std::string&) {
             return Launch{.env = {{"HOME", "/"}}, .readOnlyRoot = true};
           },
       .refusal =
           "/.local lässt sich nicht anlegen (schreibgeschütztes Dateisystem), Ort aus HOME=/"},
      {.name = "docker run --user 61234 --read-only -v keys:/data -e XDG_DATA_HOME=/data",
       .setup =
           [](const std::string& d) {
             MakeFolder(d + "/data", kUid, 0700);
             return Launch{.env = {{"HOME", "/"}, {"XDG_DATA_HOME", d + "/data"}},
                           .readOnlyRoot = true,
                           .writable = {d + "/data"}};
           },
       .store = "$T/data/pwprotect/protect",
       .origin = "aus XDG_DATA_HOME"},
      {.name = "DynamicUser=yes, StateDirectory=myapp",
       .setup =
           [](const std::string& d) {
             StateFolder(d, kUid);
             return Launch{.env = {{"STATE_DIRECTORY", d + "/lib/myapp"}},
                           .readOnlyRoot = true,
                           .writable = {d + "/lib/private/myapp"},
                           .first = DynamicUser(d)};
           },
       .store = "$T/lib/myapp/pwprotect/protect",
       .origin = "aus STATE_DIRECTORY"},
      {.name = "DynamicUser=yes without StateDirectory=: the home / from the user database",
       .setup =
           [](const std::string& d) {
             return Launch{.readOnlyRoot = true, .first = DynamicUser(d)};
           },
       .refusal = "/.local lässt sich nicht anlegen (schreibgeschütztes Dateisystem), Ort aus der "
                  "Benutzerdatenbank (Heimatordner /)"},
      {.name = "StateDirectory=myapp other, several folders, the first taken",
       .setup =
           [](const std::string& d) {
             StateFolder(d, kUid);
             MakeFolder(d + "/lib/other", kUid, 0755);
             return Launch{.env = {{"STATE_DIRECTORY", d + "/lib/myapp:" + d + "/lib/other"}},
                           .readOnlyRoot = true,
                           .writable = {d + "/lib/private/myapp", d + "/lib/other"},
                           .first = DynamicUser(d)};
           },
       .store = "$T/lib/myapp/pwprotect/protect",
       .origin = "aus STATE_DIRECTORY"},
      {.name = "root unit without User=, ProtectHome=yes, ProtectSystem=strict",
       .setup =
           [](const std::string&) {
             return Launch{.uid = 0, .readOnlyRoot = true, .first = kProtectHome};
           },
       .refusal = "/root/.local lässt sich nicht anlegen (schreibgeschütztes Dateisystem), Ort "
                  "aus der Benutzerdatenbank (Heimatordner /root)"},
      {.name =
           "root unit without User=, ProtectHome=yes, ProtectSystem=strict, StateDirectory=myapp",
       .setup =
           [](const std::string& d) {
             MakeFolder(d + "/lib/myapp", 0, 0755);
             return Launch{.uid = 0,
                           .env = {{"STATE_DIRECTORY", d + "/lib/myapp"}},
                           .readOnlyRoot = true,
                           .writable = {d + "/lib/myapp"},
                           .first = kProtectHome};
           },
       .store = "$T/lib/myapp/pwprotect/protect",
       .origin = "aus STATE_DIRECTORY"},
      {.name = "root unit without User=, its home writable",
       .setup =
           [](const std::string& d) {
             // A /root of the test's own, kept from one run to the next.
             MakeFolder(d + "/root", 0, 0700);
             return Launch{.uid = 0, .first = "mount --bind " + Quoted(d + "/root") + " /root\n"};
           },
       .store = "/root/.local/share/pwprotect/protect",
       .origin = "Heimatordner aus der Benutzerdatenbank"},
      {.name = "User=www-data, StateDirectory=myapp, no XDG_DATA_HOME (HOME comes first)",
       .setup =
           [](const std::string& d) {
             MakeFolder(d + "/lib/myapp", kWwwData, 0755);
             return Launch{.uid = kWwwData,
                           .env = {{"HOME", "/var/www"}, {"STATE_DIRECTORY", d + "/lib/myapp"}},
                           .first = kNoVarWww};
           },
       .refusal = "/var/www lässt sich nicht anlegen (keine Berechtigung), Ort aus HOME=/var/www"},
      {.name = "User=www-data, StateDirectory=myapp, Environment=XDG_DATA_HOME=%S/myapp, "
               "ProtectSystem=strict",
       .setup =
           [](const std::string& d) {
             MakeFolder(d + "/lib/myapp", kWwwData, 0755);
             return Launch{.uid = kWwwData,
                           .env = {{"HOME", "/var/www"},
                                   {"STATE_DIRECTORY", d + "/lib/myapp"},
                                   {"XDG_DATA_HOME", d + "/lib/myapp"}},
                           .readOnlyRoot = true,
                           .writable = {d + "/lib/myapp"},
                           .first = kNoVarWww};
           },
       .store = "$T/lib/myapp/pwprotect/protect",
       .origin = "aus XDG_DATA_HOME"},
      {.name = "DynamicUser=yes, StateDirectory=myapp, Environment=XDG_DATA_HOME=%S/myapp",
       .setup =
           [](const std::string& d) {
             StateFolder(d, kUid);
             return Launch{.env = {{"STATE_DIRECTORY", d + "/lib/myapp"},
                                   {"XDG_DATA_HOME", d + "/lib/myapp"}},
                           .readOnlyRoot = true,
                           .writable = {d + "/lib/private/myapp"},
                           .first = DynamicUser(d)};
           },
       .store = "$T/lib/myapp/pwprotect/protect",
       .origin = "aus XDG_DATA_HOME"},
      {.name = "a home of its own and StateDirectory= too: the home, so a store never moves",
       .setup =
           [](const std::string& d) {
             MakeFolder(d + "/home", kUid, 0700);
             MakeFolder(d + "/lib/myapp", kUid, 0755);
             return Launch{.env = {{"HOME", d + "/home"}, {"STATE_DIRECTORY", d + "/lib/myapp"}}};
           },
       .store = "$T/home/.local/share/pwprotect/protect",
       .origin = "aus HOME"},
      {.name = "XDG_DATA_HOME with doubled and trailing slashes",
       .setup =
           [](const std::string& d) {
             MakeFolder(d + "/data", kUid, 0700);
             return Launch{.env = {{"XDG_DATA_HOME", d + "//data/"}}};
           },
       .store = "$T/data/pwprotect/protect",
       .origin = "aus XDG_DATA_HOME"},
  };
  return rows;
}

// A setup that works: pwprotect makes a blob that pwunprotect opens, and
// status names the store and what chose it; a store below rt is the
// user's, mode 0700.
void ExpectStoreFound(const SetupRow& row, const Launch& l, const std::string& rt) {
  const RunResult made = Protect(l, "secret");
  EXPECT_EQ(made.exitStatus, 0) << made.err;
  if (made.exitStatus != 0) return;
  EXPECT_EQ(made.err, "");
  const RunResult opened = Unprotect(l, made.out);
  EXPECT_EQ(opened.exitStatus, 0) << opened.err;
  EXPECT_EQ(opened.out, "secret");
  const RunResult status = Keys(l, "status");
  EXPECT_EQ(status.exitStatus, 0) << status.err;
  const std::string store = Expand(row.store, rt);
  EXPECT_EQ(FirstLine(status.out), "Ablage: " + store + " (" + row.origin + ")");
  if (store.starts_with(rt)) {
    struct stat st;
    ASSERT_EQ(stat(store.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, l.uid);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
}

// A setup that refuses: each program (pwunprotect with blob) says the same
// line, and nothing is made below rt.
void ExpectEachProgramRefuses(const SetupRow& row, const Launch& l, const std::string& rt,
                              const std::string& blob) {
  const std::string before = Snapshot(rt);
  const std::map<std::string, RunResult> runs = {
      {"pwprotect", Protect(l, "secret")},
      {"pwunprotect", Unprotect(l, blob)},
      {"pwprotect-keys", Keys(l, "status")},
  };
  for (const auto& [program, r] : runs) {
    EXPECT_EQ(r.exitStatus, 2) << program << ": " << r.err;
    EXPECT_EQ(r.out, "") << program;
    EXPECT_EQ(r.err, NoPlace(program, Expand(row.refusal, rt))) << program;
  }
  EXPECT_EQ(Snapshot(rt), before) << "nothing made";
}

}  // namespace

// Every row of the setups (Setups above), each in a fresh folder. A row
// either finds its store where `store` says (and status names it and what
// chose it), or each program refuses with the same line, making nothing
// anywhere.
TEST_F(ServiceSetups, EachSetupFindsItsStoreOrSaysHowToGiveOne) {
  // A blob from elsewhere, for pwunprotect to try.
  MakeFolder(t + "/elsewhere", 0, 0700);
  const std::string blob =
      Protect({.uid = 0, .env = {{"XDG_DATA_HOME", t + "/elsewhere"}}}, "elsewhere").out;
  ASSERT_NE(blob, "");
  for (const SetupRow& row : Setups()) {
    SCOPED_TRACE(row.name);
    TempDir rowDir;
    chmod(rowDir.path().c_str(), 0755);
    const std::string& rt = rowDir.path();
    const Launch l = row.setup(rt);
    if (!row.store.empty())
      ExpectStoreFound(row, l, rt);
    else
      ExpectEachProgramRefuses(row, l, rt, blob);
  }
}

// A read-only store (the root read-only, or a folder the user may not write
// to) made beforehand, with a temporary file a crash left in it: both
// programs work with the key it has; only what must write refuses, and
// nothing in it changes.
TEST_F(ServiceSetups, AReadOnlyStoreServesBothProgramsAndOnlyWritingRefuses) {
  struct Case {
    const char* name;
    bool readOnlyRoot;
    mode_t storeMode;
  } const cases[] = {
      {.name = "read-only root (ProtectSystem=strict)", .readOnlyRoot = true, .storeMode = 0700},
      {.name = "store folder without write permission", .readOnlyRoot = false, .storeMode = 0500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir caseDir;
    chmod(caseDir.path().c_str(), 0755);
    const std::string data = caseDir.path() + "/data";
    const std::string folder = data + "/pwprotect/protect";
    MakeFolder(data, kUid, 0700);
    const Launch writable{.env = {{"XDG_DATA_HOME", data}, {"HOME", "/"}}};
    const RunResult made = Protect(writable, "made before");
    ASSERT_EQ(made.exitStatus, 0) << made.err;
    // Keys from another store, for an import that would have to write.
    MakeFolder(caseDir.path() + "/other", kUid, 0700);
    Launch other = writable;
    other.env["XDG_DATA_HOME"] = caseDir.path() + "/other";
    ASSERT_EQ(Protect(other, "elsewhere").exitStatus, 0);
    const std::string otherKeys = Keys(other, "export").out;
    ASSERT_NE(otherKeys, "");

    MakeFile(folder + "/.tmp-0123456789ABCDEF", "half", kUid, 0600);
    chmod(folder.c_str(), c.storeMode);
    Launch l = writable;
    l.readOnlyRoot = c.readOnlyRoot;
    const std::string before = Snapshot(data);

    const RunResult now = Protect(l, "made now");
    EXPECT_EQ(now.exitStatus, 0) << now.err;
    EXPECT_EQ(now.err, "");
    if (now.exitStatus == 0) {
      EXPECT_EQ(MasterKeyGuidHex(now.out), MasterKeyGuidHex(made.out)) << "the one key";
    }
    for (const auto& [line, blob] : {std::pair{"made before", made.out}, {"made now", now.out}}) {
      const RunResult r = Unprotect(l, blob);
      EXPECT_EQ(r.exitStatus, 0) << line << ": " << r.err;
      EXPECT_EQ(r.out, line);
    }
    const RunResult status = Keys(l, "status");
    EXPECT_EQ(status.exitStatus, 0) << status.err;
    EXPECT_EQ(Keys(l, "export").exitStatus, 0);

    for (const auto& [command, input] : {std::pair{"rotate", ""}, {"seal", ""},
                                         {"import", otherKeys.c_str()}}) {
      const RunResult r = Keys(l, command, input);
      EXPECT_EQ(r.exitStatus, 2) << command << ": " << r.out << r.err;
      EXPECT_EQ(r.out, "") << command;
    }
    EXPECT_EQ(Snapshot(data), before) << "nothing in the store changed";

    // A first use there must write, and cannot.
    MakeFolder(caseDir.path() + "/fresh", kUid, c.readOnlyRoot ? 0700 : 0500);
    Launch fresh = l;
    fresh.env["XDG_DATA_HOME"] = caseDir.path() + "/fresh";
    const RunResult first = Protect(fresh, "secret");
    EXPECT_EQ(first.exitStatus, 2);
    EXPECT_EQ(first.err,
              NoPlace("pwprotect", caseDir.path() + "/fresh/pwprotect lässt sich nicht anlegen (" +
                                       (c.readOnlyRoot ? "schreibgeschütztes Dateisystem"
                                                       : "keine Berechtigung") +
                                       "), Ort aus XDG_DATA_HOME=" + caseDir.path() + "/fresh"));
    EXPECT_TRUE(fs::is_empty(caseDir.path() + "/fresh"));
  }
}
