// Services and containers, end to end: the real programs started the way a
// systemd unit or a container engine starts them. A user of its own (often
// without a passwd entry or a home), exactly the variables the setup gives
// (env -i), a mount namespace whose root may be read-only with the folders
// the setup keeps writable bound in. Each setup must find its store, or
// refuse with one line that names the folder and says how to give one.
// Keys may also come as a systemd credential or a container secret: the
// whole key store of the run, read and never written.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "blob_layout.h"
#include "process_runner.h"
#include "requirement.h"
#include "store_snapshot.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

// A UID without a passwd entry, as `docker run --user 61234` runs under (a
// unit with DynamicUser=yes runs under one that systemd's user database
// names: the rows for it add the entry), and another one for files that are
// not its own.
constexpr uid_t kUid = 61234;
constexpr uid_t kStranger = 61299;
// Debian's own system users: www-data (home /var/www) and nobody (home
// /nonexistent).
constexpr uid_t kWwwData = 33;
constexpr uid_t kNobody = 65534;

// The end of every refusal for want of a place.
constexpr const char* kHowToGiveOne =
    "; einen Ort nennt XDG_DATA_HOME, in einer systemd-Unit StateDirectory=NAME (hat sie User= "
    "mit Heimatordner, dazu Environment=XDG_DATA_HOME=%S/NAME).\n";

std::string NoPlace(const std::string& program, const std::string& why) {
  return program + ": Kein Ort für die Schlüsselablage: " + why + kHowToGiveOne;
}

std::string Quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// "$T" in text replaced by the test's folder.
std::string Expand(std::string text, const std::string& t) {
  for (std::size_t at; (at = text.find("$T")) != std::string::npos;) text.replace(at, 2, t);
  return text;
}

// How a service manager or a container engine starts a process.
struct Launch {
  uid_t uid = kUid;
  std::map<std::string, std::string> env{};  // the whole environment
  // ProtectSystem=strict (implied by DynamicUser=yes), docker run --read-only.
  bool readOnlyRoot = false;
  std::vector<std::string> writable{};  // StateDirectory=, a volume: bound writable
  std::vector<std::string> readOnly{};  // the credentials folder: bound read-only
  std::string first{};                  // shell lines run as root in the namespace first
};

// Runs program as l says, in a mount namespace of its own. Remounts there
// are bind remounts: they change this namespace's view, never the file
// system itself.
RunResult Start(const Launch& l, const std::string& program,
                const std::vector<std::string>& args = {}, const std::string& input = "") {
  std::string script = "set -e\n" + l.first + "\n";
  for (const auto& w : l.writable) script += "mount --bind " + Quoted(w) + " " + Quoted(w) + "\n";
  for (const auto& r : l.readOnly) {
    script += "mount --bind " + Quoted(r) + " " + Quoted(r) + "\n";
    script += "mount -o remount,bind,ro " + Quoted(r) + "\n";
  }
  if (l.readOnlyRoot) {
    // The root and the mount the tests' folders live on, if that is another.
    script += "for m in / \"$(findmnt -n -o TARGET -T " + Quoted(testing::TempDir()) +
              ")\"; do mount -o remount,bind,ro \"$m\"; done\n";
  }
  const std::string id = std::to_string(l.uid);
  // The expected lines are German: LANGUAGE alone asks for it.
  script += "exec setpriv --reuid=" + id + " --regid=" + id + " --clear-groups env -i " +
            Quoted(kGerman.first + "=" + kGerman.second);
  for (const auto& [name, value] : l.env) script += " " + Quoted(name + "=" + value);
  script += " \"$@\"\n";
  std::vector<std::string> argv = {"unshare", "--mount", "--propagation", "private", "sh", "-c",
                                   script,    "sh",      program};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram({.argv = std::move(argv), .stdinChunks = {input}});
}

RunResult Protect(const Launch& l, const std::string& line) {
  return Start(l, PWPROTECT_BIN, {}, line + "\n");
}
RunResult Unprotect(const Launch& l, const std::string& blob) {
  return Start(l, PWUNPROTECT_BIN, {}, blob);
}
RunResult Keys(const Launch& l, const std::string& command, const std::string& input = "") {
  return Start(l, PWPROTECT_KEYS_BIN, {command}, input);
}

// A folder (and any missing above it) given to owner with mode.
void Folder(const std::string& path, uid_t owner, mode_t mode) {
  fs::create_directories(path);
  ASSERT_EQ(chown(path.c_str(), owner, owner), 0) << path;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

void File(const std::string& path, const std::string& content, uid_t owner, mode_t mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ASSERT_EQ(chown(path.c_str(), owner, owner), 0) << path;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// The first line of pwprotect-keys status.
std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// Root, the tools, and programs that a UID without a passwd entry may run.
bool SetupsAvailable() {
  static const bool ok = [] {
    if (geteuid() != 0 || getpwuid(kUid) != nullptr || getpwuid(kStranger) != nullptr ||
        getpwuid(kWwwData) == nullptr || getpwuid(kNobody) == nullptr)
      return false;
    const RunResult r = Start({}, "/usr/bin/test", {"-x", PWPROTECT_KEYS_BIN});
    return r.exitStatus == 0;
  }();
  return ok;
}

class ServiceSetups : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_OR_SKIP(SetupsAvailable(),
                    "root, unshare, setpriv and findmnt, the users www-data and nobody, no "
                    "passwd entry for uid " +
                        std::to_string(kUid) + " and " + std::to_string(kStranger) +
                        ", and the built programs reachable by another uid");
    chmod(dir.path().c_str(), 0755);  // other UIDs pass through
  }
  TempDir dir;
  const std::string& t = dir.path();
};

}  // namespace

// Every row of the setups reported as failing, and the units written the
// way the refusal now advises. A row either finds its store where `store`
// says (and status names it and what chose it), or each program refuses
// with the same line, making nothing anywhere.
TEST_F(ServiceSetups, EachSetupFindsItsStoreOrSaysHowToGiveOne) {
  struct Row {
    const char* name;
    std::function<Launch(const std::string& d)> setup;  // lays out the folders below d
    std::string store{};    // the store folder, when the setup must work
    std::string origin{};   // what status says chose it
    std::string refusal{};  // else the refusal's middle part
  };
  // systemd's user www-data: HOME from passwd, and no /var/www (a tmpfs over
  // /var hides whatever this machine has there).
  const std::string noVarWww = "mount -t tmpfs -o mode=0755 tmpfs /var\n";
  // ProtectHome=yes: the homes are empty, unreachable and read-only.
  const std::string protectHome =
      "for h in /root /home; do mount -t tmpfs -o ro,mode=000 tmpfs \"$h\"; done\n";
  // A state folder as systemd makes it for DynamicUser=yes: the folder in
  // private/, reached through a symbolic link named by the unit.
  const auto stateFolder = [](const std::string& d, uid_t owner) {
    Folder(d + "/lib/private/myapp", owner, 0755);
    chmod((d + "/lib").c_str(), 0755);
    chmod((d + "/lib/private").c_str(), 0755);
    fs::create_symlink("private/myapp", d + "/lib/myapp");
  };
  // DynamicUser=yes: systemd sets no HOME, and its user database
  // (nss-systemd) names the new UID with the home "/". A copy of passwd with
  // that entry is bound over the real one.
  const auto dynamicUser = [](const std::string& d) {
    std::ifstream real("/etc/passwd", std::ios::binary);
    File(d + "/passwd",
         std::string(std::istreambuf_iterator<char>(real), {}) + "myapp:x:" +
             std::to_string(kUid) + ":" + std::to_string(kUid) +
             ":Dynamic User:/:/usr/sbin/nologin\n",
         0, 0644);
    return "mount --bind " + Quoted(d + "/passwd") + " /etc/passwd\n";
  };
  const Row rows[] = {
      {.name = "User=www-data without /var/www",
       .setup =
           [&](const std::string&) {
             return Launch{.uid = kWwwData, .env = {{"HOME", "/var/www"}}, .first = noVarWww};
           },
       .refusal = "/var/www lässt sich nicht anlegen (keine Berechtigung), Ort aus HOME=/var/www"},
      {.name = "www-data without /var/www, no HOME (the home from passwd)",
       .setup = [&](const std::string&) { return Launch{.uid = kWwwData, .first = noVarWww}; },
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
             Folder(d + "/home", 0, 0755);
             return Launch{.env = {{"HOME", d + "/home"}}};
           },
       .refusal =
           "$T/home/.local lässt sich nicht anlegen (keine Berechtigung), Ort aus HOME=$T/home"},
      {.name = "docker run --user 61234: no passwd entry, no HOME",
       .setup = [](const std::string&) { return Launch{}; },
       .refusal = "weder XDG_DATA_HOME noch STATE_DIRECTORY noch HOME nennt einen absoluten "
                  "Ordner, und die Benutzerdatenbank nennt für uid 61234 keinen Heimatordner"},
      {.name = "docker run --user 61234 --read-only: HOME=/",
       .setup = [](const std::string&) { return Launch{.env = {{"HOME", "/"}}, .readOnlyRoot = true}; },
       .refusal = "/.local lässt sich nicht anlegen (schreibgeschütztes Dateisystem), Ort aus HOME=/"},
      {.name = "docker run --user 61234 --read-only -v keys:/data -e XDG_DATA_HOME=/data",
       .setup =
           [](const std::string& d) {
             Folder(d + "/data", kUid, 0700);
             return Launch{.env = {{"HOME", "/"}, {"XDG_DATA_HOME", d + "/data"}},
                           .readOnlyRoot = true,
                           .writable = {d + "/data"}};
           },
       .store = "$T/data/pwprotect/protect",
       .origin = "aus XDG_DATA_HOME"},
      {.name = "DynamicUser=yes, StateDirectory=myapp",
       .setup =
           [&](const std::string& d) {
             stateFolder(d, kUid);
             return Launch{.env = {{"STATE_DIRECTORY", d + "/lib/myapp"}},
                           .readOnlyRoot = true,
                           .writable = {d + "/lib/private/myapp"},
                           .first = dynamicUser(d)};
           },
       .store = "$T/lib/myapp/pwprotect/protect",
       .origin = "aus STATE_DIRECTORY"},
      {.name = "DynamicUser=yes without StateDirectory=: the home / from the user database",
       .setup =
           [&](const std::string& d) {
             return Launch{.readOnlyRoot = true, .first = dynamicUser(d)};
           },
       .refusal = "/.local lässt sich nicht anlegen (schreibgeschütztes Dateisystem), Ort aus der "
                  "Benutzerdatenbank (Heimatordner /)"},
      {.name = "StateDirectory=myapp other, several folders, the first taken",
       .setup =
           [&](const std::string& d) {
             stateFolder(d, kUid);
             Folder(d + "/lib/other", kUid, 0755);
             return Launch{.env = {{"STATE_DIRECTORY", d + "/lib/myapp:" + d + "/lib/other"}},
                           .readOnlyRoot = true,
                           .writable = {d + "/lib/private/myapp", d + "/lib/other"},
                           .first = dynamicUser(d)};
           },
       .store = "$T/lib/myapp/pwprotect/protect",
       .origin = "aus STATE_DIRECTORY"},
      {.name = "root unit without User=, ProtectHome=yes, ProtectSystem=strict",
       .setup =
           [&](const std::string&) {
             return Launch{.uid = 0, .readOnlyRoot = true, .first = protectHome};
           },
       .refusal = "/root/.local lässt sich nicht anlegen (schreibgeschütztes Dateisystem), Ort "
                  "aus der Benutzerdatenbank (Heimatordner /root)"},
      {.name = "root unit without User=, ProtectHome=yes, ProtectSystem=strict, StateDirectory=myapp",
       .setup =
           [&](const std::string& d) {
             Folder(d + "/lib/myapp", 0, 0755);
             return Launch{.uid = 0,
                           .env = {{"STATE_DIRECTORY", d + "/lib/myapp"}},
                           .readOnlyRoot = true,
                           .writable = {d + "/lib/myapp"},
                           .first = protectHome};
           },
       .store = "$T/lib/myapp/pwprotect/protect",
       .origin = "aus STATE_DIRECTORY"},
      {.name = "root unit without User=, its home writable",
       .setup =
           [](const std::string& d) {
             // A /root of the test's own, kept from one run to the next.
             Folder(d + "/root", 0, 0700);
             return Launch{.uid = 0, .first = "mount --bind " + Quoted(d + "/root") + " /root\n"};
           },
       .store = "/root/.local/share/pwprotect/protect",
       .origin = "Heimatordner aus der Benutzerdatenbank"},
      {.name = "User=www-data, StateDirectory=myapp, no XDG_DATA_HOME (HOME comes first)",
       .setup =
           [&](const std::string& d) {
             Folder(d + "/lib/myapp", kWwwData, 0755);
             return Launch{.uid = kWwwData,
                           .env = {{"HOME", "/var/www"}, {"STATE_DIRECTORY", d + "/lib/myapp"}},
                           .first = noVarWww};
           },
       .refusal = "/var/www lässt sich nicht anlegen (keine Berechtigung), Ort aus HOME=/var/www"},
      {.name = "User=www-data, StateDirectory=myapp, Environment=XDG_DATA_HOME=%S/myapp, "
               "ProtectSystem=strict",
       .setup =
           [&](const std::string& d) {
             Folder(d + "/lib/myapp", kWwwData, 0755);
             return Launch{.uid = kWwwData,
                           .env = {{"HOME", "/var/www"},
                                   {"STATE_DIRECTORY", d + "/lib/myapp"},
                                   {"XDG_DATA_HOME", d + "/lib/myapp"}},
                           .readOnlyRoot = true,
                           .writable = {d + "/lib/myapp"},
                           .first = noVarWww};
           },
       .store = "$T/lib/myapp/pwprotect/protect",
       .origin = "aus XDG_DATA_HOME"},
      {.name = "DynamicUser=yes, StateDirectory=myapp, Environment=XDG_DATA_HOME=%S/myapp",
       .setup =
           [&](const std::string& d) {
             stateFolder(d, kUid);
             return Launch{.env = {{"STATE_DIRECTORY", d + "/lib/myapp"},
                                   {"XDG_DATA_HOME", d + "/lib/myapp"}},
                           .readOnlyRoot = true,
                           .writable = {d + "/lib/private/myapp"},
                           .first = dynamicUser(d)};
           },
       .store = "$T/lib/myapp/pwprotect/protect",
       .origin = "aus XDG_DATA_HOME"},
      {.name = "a home of its own and StateDirectory= too: the home, so a store never moves",
       .setup =
           [](const std::string& d) {
             Folder(d + "/home", kUid, 0700);
             Folder(d + "/lib/myapp", kUid, 0755);
             return Launch{.env = {{"HOME", d + "/home"}, {"STATE_DIRECTORY", d + "/lib/myapp"}}};
           },
       .store = "$T/home/.local/share/pwprotect/protect",
       .origin = "aus HOME"},
      {.name = "XDG_DATA_HOME with doubled and trailing slashes",
       .setup =
           [](const std::string& d) {
             Folder(d + "/data", kUid, 0700);
             return Launch{.env = {{"XDG_DATA_HOME", d + "//data/"}}};
           },
       .store = "$T/data/pwprotect/protect",
       .origin = "aus XDG_DATA_HOME"},
  };
  // A blob from elsewhere, for pwunprotect to try.
  Folder(t + "/elsewhere", 0, 0700);
  const std::string blob =
      Protect({.uid = 0, .env = {{"XDG_DATA_HOME", t + "/elsewhere"}}}, "elsewhere").out;
  ASSERT_NE(blob, "");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir rowDir;
    chmod(rowDir.path().c_str(), 0755);
    const std::string& rt = rowDir.path();
    const Launch l = row.setup(rt);
    if (!row.store.empty()) {
      const RunResult made = Protect(l, "secret");
      EXPECT_EQ(made.exitStatus, 0) << made.err;
      if (made.exitStatus != 0) continue;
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
      continue;
    }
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
    Folder(data, kUid, 0700);
    const Launch writable{.env = {{"XDG_DATA_HOME", data}, {"HOME", "/"}}};
    const RunResult made = Protect(writable, "made before");
    ASSERT_EQ(made.exitStatus, 0) << made.err;
    // Keys from another store, for an import that would have to write.
    Folder(caseDir.path() + "/other", kUid, 0700);
    Launch other = writable;
    other.env["XDG_DATA_HOME"] = caseDir.path() + "/other";
    ASSERT_EQ(Protect(other, "elsewhere").exitStatus, 0);
    const std::string otherKeys = Keys(other, "export").out;
    ASSERT_NE(otherKeys, "");

    File(folder + "/.tmp-0123456789ABCDEF", "half", kUid, 0600);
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
    Folder(caseDir.path() + "/fresh", kUid, c.readOnlyRoot ? 0700 : 0500);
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

// --- Keys from a credential ----------------------------------------------------

namespace {

// The GUID of the key a blob names, as the export and the messages write it.
std::string GuidOf(const std::string& blob) {
  const std::string h = MasterKeyGuidHex(blob);
  // Data1, Data2 and Data3 are stored little-endian.
  const auto swapped = [&](std::size_t at, std::size_t bytes) {
    std::string out;
    for (std::size_t i = bytes; i-- > 0;) out += h.substr(at + 2 * i, 2);
    return out;
  };
  std::string guid = swapped(0, 4) + "-" + swapped(8, 2) + "-" + swapped(12, 2) + "-" +
                     h.substr(16, 4) + "-" + h.substr(20, 12);
  for (char& ch : guid) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return guid;
}

// A store of kUid's with three keys, a blob under each, and its export; then
// a fourth key the export lacks, with a blob under it.
class CredentialKeys : public ServiceSetups {
 protected:
  void SetUp() override {
    ServiceSetups::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Folder(data, kUid, 0700);
    for (const char* line : {"one", "two", "three"}) {
      if (!blobs.empty()) {
        ASSERT_EQ(Keys(store, "rotate").exitStatus, 0);
      }
      const RunResult r = Protect(store, line);
      ASSERT_EQ(r.exitStatus, 0) << r.err;
      blobs[line] = r.out;
    }
    const RunResult exported = Keys(store, "export");
    ASSERT_EQ(exported.exitStatus, 0) << exported.err;
    exportText = exported.out;
    ASSERT_TRUE(exportText.starts_with("pwprotect-keys 1\npreferred ")) << exportText;
    ASSERT_EQ(Keys(store, "rotate").exitStatus, 0);
    notExported = Protect(store, "after the export").out;
    // A run on this store removes a crash's temporary file: one left there
    // shows that a run with the credential never looked at the store.
    File(data + "/pwprotect/protect/.tmp-0123456789ABCDEF", "half", kUid, 0600);
  }

  // The credential as systemd lays it out on a file system without ACLs
  // (ramfs): a folder of the service user's, mode 0500 and mounted
  // read-only, the file in it 0400.
  Launch SystemdCredential(const std::string& content) {
    Folder(creds, kUid, 0700);
    File(creds + "/pwprotect-keys", content, kUid, 0400);
    chmod(creds.c_str(), 0500);
    return Launch{.env = {{"CREDENTIALS_DIRECTORY", creds}, {"XDG_DATA_HOME", data}},
                  .readOnly = {creds}};
  }

  std::string data = t + "/data";
  std::string creds = t + "/creds";
  Launch store{.env = {{"XDG_DATA_HOME", data}, {"HOME", "/"}}};
  std::map<std::string, std::string> blobs;
  std::string exportText;
  std::string notExported;
};

// What a credential must serve, whoever laid it out.
void ExpectServesAsTheWholeKeyStore(const Launch& l, const std::string& credential,
                                    const std::map<std::string, std::string>& blobs,
                                    const std::string& exportText, const Launch& original,
                                    const std::string& notExported) {
  for (const auto& [line, blob] : blobs) {
    const RunResult r = Unprotect(l, blob);
    EXPECT_EQ(r.exitStatus, 0) << line << ": " << r.err;
    EXPECT_EQ(r.out, line);
  }
  // New blobs take the preferred key of the credential, not the store's
  // newer one, and open where the keys came from.
  const RunResult made = Protect(l, "through the credential");
  ASSERT_EQ(made.exitStatus, 0) << made.err;
  EXPECT_EQ(MasterKeyGuidHex(made.out), MasterKeyGuidHex(blobs.at("three")));
  const RunResult back = Unprotect(original, made.out);
  EXPECT_EQ(back.out, "through the credential") << back.err;

  const RunResult missing = Unprotect(l, notExported);
  EXPECT_EQ(missing.exitStatus, 2);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "pwunprotect: Der Schlüssel fehlt: " + credential +
                             " enthält den Schlüssel " + GuidOf(notExported) + " nicht.\n");

  const RunResult status = Keys(l, "status");
  EXPECT_EQ(status.exitStatus, 0) << status.err;
  EXPECT_EQ(FirstLine(status.out),
            "Ablage: " + credential + " (Credential aus CREDENTIALS_DIRECTORY, nur lesbar)");
  for (const auto& [line, blob] : blobs) {
    const std::string guid = GuidOf(blob);
    const std::regex keyLine("\n" + guid + "  [^\n]*  unversiegelt  öffnet" +
                             (line == "three" ? "        Preferred\n" : "\n"));
    EXPECT_TRUE(std::regex_search(status.out, keyLine)) << line << ": " << status.out;
  }

  const RunResult exported = Keys(l, "export");
  EXPECT_EQ(exported.exitStatus, 0) << exported.err;
  EXPECT_EQ(exported.out, exportText);

  for (const auto& [command, input] :
       {std::pair{"rotate", std::string()}, {"seal", std::string()}, {"import", exportText}}) {
    const RunResult r = Keys(l, command, input);
    EXPECT_EQ(r.exitStatus, 2) << command;
    EXPECT_EQ(r.out, "") << command;
    EXPECT_EQ(r.err, "pwprotect-keys: Die Schlüssel kommen nur lesbar aus dem Credential " +
                         credential +
                         " (CREDENTIALS_DIRECTORY); rotate, seal und import gehören an die "
                         "Ablage, aus der sie exportiert wurden.\n")
        << command;
  }
}

}  // namespace

// The export put where systemd puts a credential (LoadCredential=,
// LoadCredentialEncrypted=), and where Docker and Compose put a secret: the
// run takes its keys from there alone, opens every blob made before, and
// writes nothing there or anywhere else.
TEST_F(CredentialKeys, AnExportedStoreAsACredentialServesAndIsNeverWritten) {
  REQUIRE_OR_SKIP(RunProgram({.argv = {"setfacl", "--version"}}).exitStatus == 0,
                  "setfacl (Debian acl)");
  struct Case {
    const char* name;
    std::function<Launch()> layOut;
    std::string credential;
  } const cases[] = {
      {.name = "systemd: folder 0500 of the user, read-only, file 0400",
       .layOut = [&] { return SystemdCredential(exportText); },
       .credential = creds + "/pwprotect-keys"},
      {.name = "systemd on a file system with ACLs: root's folder and file, read through ACLs",
       .layOut =
           [&] {
             Folder(creds, 0, 0500);
             File(creds + "/pwprotect-keys", exportText, 0, 0400);
             const std::string user = "u:" + std::to_string(kUid);
             for (const auto& [entry, path] :
                  {std::pair{user + ":rx", creds}, {user + ":r", creds + "/pwprotect-keys"}}) {
               const RunResult r = RunProgram({.argv = {"setfacl", "-m", entry, path}});
               EXPECT_EQ(r.exitStatus, 0) << r.err;
             }
             return Launch{.env = {{"CREDENTIALS_DIRECTORY", creds}},
                           .readOnlyRoot = true,
                           .readOnly = {creds}};
           },
       .credential = creds + "/pwprotect-keys"},
      {.name = "Compose secret, the file the user's 0400, root read-only",
       .layOut =
           [&] {
             Folder(t + "/secrets", 0, 0755);
             File(t + "/secrets/pwprotect-keys", exportText, kUid, 0400);
             return Launch{.env = {{"CREDENTIALS_DIRECTORY", t + "/secrets"}, {"HOME", "/"}},
                           .readOnlyRoot = true};
           },
       .credential = t + "/secrets/pwprotect-keys"},
      {.name = "Docker secret, the file root's 0444, root read-only",
       .layOut =
           [&] {
             Folder(t + "/secrets", 0, 0755);
             File(t + "/secrets/pwprotect-keys", exportText, 0, 0444);
             return Launch{.env = {{"CREDENTIALS_DIRECTORY", t + "/secrets"}, {"HOME", "/"}},
                           .readOnlyRoot = true};
           },
       .credential = t + "/secrets/pwprotect-keys"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Launch l = c.layOut();
    const std::string before = Snapshot(t);
    ExpectServesAsTheWholeKeyStore(l, c.credential, blobs, exportText, store, notExported);
    EXPECT_EQ(Snapshot(t), before) << "nothing written, here or in the store";
    EXPECT_TRUE(fs::exists(data + "/pwprotect/protect/.tmp-0123456789ABCDEF"))
        << "the store was not looked at";
    fs::remove_all(creds);
    fs::remove_all(t + "/secrets");
  }
}

// A credential that others could have written, that is no plain file, too
// large, or not an export is refused whole: no key of it is used, no other
// store takes its place, nothing is written.
TEST_F(CredentialKeys, AnUnsafeOrMalformedCredentialIsRefusedWhole) {
  const std::string cred = creds + "/pwprotect-keys";
  const auto replaceWith = [&](const std::function<void(const std::string&)>& make) {
    return [&, make] {
      const Launch l = SystemdCredential(exportText);
      chmod(creds.c_str(), 0700);
      fs::remove(cred);
      make(cred);
      chmod(creds.c_str(), 0500);
      return l;
    };
  };
  const auto content = [&](std::string text, mode_t mode = 0400, uid_t owner = kUid) {
    return replaceWith([text, mode, owner](const std::string& path) {
      File(path, text, owner, mode);
    });
  };
  const std::string unsafe = ": Die Schlüsselablage ist unsicher und bleibt unverändert: " + cred;
  const std::string malformed =
      ": Das Credential ist kein Schlüsselexport und wird ganz abgelehnt: " + cred + ", Zeile ";
  const std::string lines = exportText;  // header, preferred, three keys
  const auto line = [&](int n) {
    std::size_t at = 0;
    for (int i = 1; i < n; ++i) at = lines.find('\n', at) + 1;
    return lines.substr(at, lines.find('\n', at) + 1 - at);
  };
  struct Case {
    const char* name;
    std::function<Launch()> layOut;
    std::string refusal;  // after "<program>"; a malformed row's up to the line number
  } const cases[] = {
      {"writable by its group", content(exportText, 0460),
       unsafe + " ist für Gruppe oder andere beschreibbar (Modus 0460).\n"},
      {"writable by others", content(exportText, 0402),
       unsafe + " ist für Gruppe oder andere beschreibbar (Modus 0402).\n"},
      {"another user's", content(exportText, 0444, kStranger),
       unsafe + " gehört einem anderen Benutzer (uid 61299).\n"},
      {"a symbolic link to another user's file",
       replaceWith([&](const std::string& path) {
         File(t + "/foreign", exportText, kStranger, 0444);
         fs::create_symlink(t + "/foreign", path);
       }),
       unsafe + " gehört einem anderen Benutzer (uid 61299).\n"},
      {"a folder", replaceWith([](const std::string& path) { Folder(path, kUid, 0500); }),
       unsafe + " ist keine gewöhnliche Datei.\n"},
      {"a named pipe",
       replaceWith([](const std::string& path) {
         ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
         ASSERT_EQ(chown(path.c_str(), kUid, kUid), 0);
       }),
       unsafe + " ist keine gewöhnliche Datei.\n"},
      {"larger than 1 MiB", content(exportText + std::string((1 << 20) + 1 - exportText.size(), '\n')),
       unsafe + " ist zu groß (1048577 Bytes, höchstens 1048576).\n"},
      {"unreadable (root's, 0400)", content(exportText, 0400, 0),
       ": Der Datenschutzdienst lehnt ab, Systemfehler 13: " + cred + " lässt sich nicht öffnen.\n"},
      {"empty", content(""), malformed + "1 "},
      {"not an export", content("hunter2\n"), malformed + "1 "},
      {"CR LF line ends", content(std::regex_replace(exportText, std::regex("\n"), "\r\n")),
       malformed + "1 "},
      {"no line end at the end", content(exportText.substr(0, exportText.size() - 1)),
       malformed + "5 "},
      {"a key in uppercase hex",
       content(line(1) + line(2) + line(3) +
               std::regex_replace(line(4), std::regex("[a-f](?=[0-9a-f]*\n)"), "A") + line(5)),
       malformed + "4 "},
      {"keys out of order", content(line(1) + line(2) + line(4) + line(3) + line(5)),
       malformed + "4 "},
      {"preferred names a key it lacks",
       content(std::regex_replace(exportText,
                                  std::regex("key " + GuidOf(blobs.at("three")) + "[^\n]*\n"), "")),
       malformed + "2 "},
      {"a line after the keys", content(exportText + "hunter2\n"), malformed + "6 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Launch l = c.layOut();
    const std::string before = Snapshot(t);
    const std::map<std::string, RunResult> runs = {
        {"pwprotect", Protect(l, "secret")},
        {"pwunprotect", Unprotect(l, blobs.at("one"))},
        {"pwprotect-keys", Keys(l, "status")},
    };
    for (const auto& [program, r] : runs) {
      EXPECT_EQ(r.exitStatus, 2) << program << ": " << r.err;
      EXPECT_EQ(r.out, "") << program;
      EXPECT_TRUE(r.err.starts_with(program + c.refusal)) << program << ": " << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << program << ": " << r.err;
    }
    EXPECT_EQ(Snapshot(t), before) << "nothing written";
    chmod(creds.c_str(), 0700);
    fs::remove_all(creds);
    fs::remove(t + "/foreign");
  }
}

// An export of a store that names no preferred key opens every blob, but
// gives pwprotect no key; a credentials folder without pwprotect-keys leaves
// the store where it is.
TEST_F(CredentialKeys, WithoutPreferredItOpensButDoesNotProtect) {
  const std::string withoutPreferred =
      std::regex_replace(exportText, std::regex("preferred [^\n]*\n"), "");
  const Launch l = SystemdCredential(withoutPreferred);
  for (const auto& [line, blob] : blobs) EXPECT_EQ(Unprotect(l, blob).out, line) << line;
  const RunResult r = Protect(l, "secret");
  EXPECT_EQ(r.exitStatus, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "pwprotect: Der Schlüssel fehlt: " + creds +
                       "/pwprotect-keys nennt keinen bevorzugten Schlüssel (keine Zeile "
                       "„preferred“).\n");

  chmod(creds.c_str(), 0700);
  fs::remove(creds + "/pwprotect-keys");
  chmod(creds.c_str(), 0500);
  const RunResult plain = Protect(l, "secret");
  ASSERT_EQ(plain.exitStatus, 0) << plain.err;
  EXPECT_EQ(MasterKeyGuidHex(plain.out), MasterKeyGuidHex(notExported)) << "the store's key";
}

// The provisioning the README gives: the export encrypted with the host's
// credential key, and decrypted into the credentials folder the way systemd
// does it at the service's start.
TEST_F(CredentialKeys, AHostEncryptedCredentialDecryptedAsSystemdDoesServes) {
  const RunResult probe = RunProgram({.argv = {"systemd-creds", "--version"}});
  REQUIRE_OR_SKIP(probe.exitStatus == 0, "systemd-creds (Debian systemd)");
  Folder(t + "/credstore.encrypted", 0, 0700);
  const std::string sealed = t + "/credstore.encrypted/pwprotect-keys";
  // pwprotect-keys export | systemd-creds encrypt --name=pwprotect-keys - <file>
  const RunResult encrypted = RunProgram(
      {.argv = {"systemd-creds", "encrypt", "--with-key=host", "--name=pwprotect-keys", "-", sealed},
       .stdinChunks = {exportText}});
  ASSERT_EQ(encrypted.exitStatus, 0) << encrypted.err;
  std::ifstream file(sealed, std::ios::binary);
  const std::string onDisk{std::istreambuf_iterator<char>(file), {}};
  EXPECT_EQ(onDisk.find(exportText.substr(exportText.rfind("key ") + 41, 32)), std::string::npos)
      << "no key in the clear";

  // What systemd does for LoadCredentialEncrypted=pwprotect-keys.
  Folder(creds, kUid, 0700);
  const RunResult decrypted = RunProgram({.argv = {"systemd-creds", "decrypt",
                                                   "--name=pwprotect-keys", sealed,
                                                   creds + "/pwprotect-keys"}});
  ASSERT_EQ(decrypted.exitStatus, 0) << decrypted.err;
  ASSERT_EQ(chown((creds + "/pwprotect-keys").c_str(), kUid, kUid), 0);
  ASSERT_EQ(chmod((creds + "/pwprotect-keys").c_str(), 0400), 0);
  ASSERT_EQ(chmod(creds.c_str(), 0500), 0);
  const Launch l{.env = {{"CREDENTIALS_DIRECTORY", creds}},
                 .readOnlyRoot = true,
                 .readOnly = {creds}};
  const std::string before = Snapshot(creds);
  ExpectServesAsTheWholeKeyStore(l, creds + "/pwprotect-keys", blobs, exportText, store,
                                 notExported);
  EXPECT_EQ(Snapshot(creds), before);
}
