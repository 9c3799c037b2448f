// Privileged hosts: a host of libpwprotect started set-user-ID root,
// set-group-ID to a group not the caller's, or with a file capability, by
// pwprotect-other, with every setting the library reads set by that user: a
// place for the store, a home, a state folder, a credential of another
// store, a TCTI module of the caller's and the TSS2 log. The library takes
// none of them there: the store is the effective user's passwd home, the
// TPM the default device. The same host without the set-ID bits takes them
// all, which shows each row tests what it names. And the unseal helper,
// started set-ID as the library starts it, refuses a module or command TCTI.
//
// Everything runs from copies in a root-owned 0755 folder the test makes,
// in a mount namespace with fresh tmpfs over /root and /home, so the
// machine's own homes are untouched.

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "messages_details.h"
#include "process_runner.h"
#include "requirement.h"
#include "software_tpm.h"
#include "temp_dir.h"
#include "unique_fd.h"
#include "unseal_answer.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kOther = "pwprotect-other";
constexpr const char* kOtherHome = "/home/pwprotect-other";
// A group pwprotect-other is not in: the set-group-ID copies' group.
constexpr const char* kForeignGroup = "nogroup";

// The library's hosts, and pwprotect itself set-user-ID root (the programs
// follow the same rule); the plain ones are the controls.
enum class Host { kSetuidRoot, kSetgid, kFileCapability, kPlain, kSetuidProgram, kPlainProgram };
// kPlaces: every place setting and the TPM's, on a store the host would
// make; kTpm: the TPM's settings only, on a store with a sealed key, so the
// unseal helper is reached.
enum class Settings { kPlaces, kTpm };

struct Row {
  const char* name;
  Host host;
  Settings settings;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Empty(const std::string& folder) { return fs::is_empty(folder); }

bool Runs(std::vector<std::string> argv) {
  return RunProgram({.argv = std::move(argv)}).exitStatus == 0;
}

void Copy(const std::string& from, const std::string& to, mode_t mode) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  ASSERT_EQ(chmod(to.c_str(), mode), 0) << to;
}

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class PrivilegedFixture : public testing::Test {
 protected:
  void SetUp() override {
    const passwd* other = getpwnam(kOther);
    const group* foreign = getgrnam(kForeignGroup);
    REQUIRE_OR_SKIP(geteuid() == 0 && other != nullptr && foreign != nullptr &&
                        Runs({"setpriv", "--version"}) && Runs({"unshare", "--mount", "true"}) &&
                        Runs({"sh", "-c", "command -v setcap"}) && tpm.running(),
                    "root, setpriv, unshare, setcap (libcap2-bin), swtpm, the user "
                    "pwprotect-other (scripts/setup makes it) and the group nogroup");
    otherUid = other->pw_uid;
    otherGid = other->pw_gid;
    foreignGid = foreign->gr_gid;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    bin = dir.path() + "/bin";
    module = dir.path() + "/module";
    steer = dir.path() + "/steer";
    fs::create_directory(bin);
    fs::create_directory(module);
    fs::create_directory(steer);
    chmod(bin.c_str(), 0755);
    chmod(steer.c_str(), 0755);
    // The caller's own folder, where its module lies and leaves its mark.
    chmod(module.c_str(), 0755);
    ASSERT_EQ(chown(module.c_str(), otherUid, otherGid), 0);
    Copy(TCTI_MARKER_MODULE, module + "/tcti_marker.so", 0755);
    ASSERT_EQ(chown((module + "/tcti_marker.so").c_str(), otherUid, otherGid), 0);
    marker = module + "/ran";

    Copy(PWPROTECT_LIBRARY, bin + "/libpwprotect.so.1", 0755);
    Copy(PWPROTECT_UNSEAL_BIN, bin + "/pwprotect-unseal", 0755);
    Copy(PWPROTECT_BIN, bin + "/pwprotect", 0755);
    Copy(PWPROTECT_KEYS_BIN, bin + "/pwprotect-keys", 0755);
    Copy(DLOPEN_HOST_BIN, bin + "/host-plain", 0755);
    Copy(DLOPEN_HOST_BIN, bin + "/host-setuid", 04755);
    Copy(DLOPEN_HOST_BIN, bin + "/host-setgid", 0755);
    ASSERT_EQ(chown((bin + "/host-setgid").c_str(), 0, foreignGid), 0);
    ASSERT_EQ(chmod((bin + "/host-setgid").c_str(), 02755), 0);
    Copy(PWPROTECT_BIN, bin + "/pwprotect-setuid", 04755);
    Copy(DLOPEN_HOST_BIN, bin + "/host-fcap", 0755);
    ASSERT_TRUE(Runs({"setcap", "cap_net_bind_service+ep", bin + "/host-fcap"}));
  }

  // The effective user a host runs as, when pwprotect-other starts it.
  static bool AsRoot(Host host) {
    return host == Host::kSetuidRoot || host == Host::kSetuidProgram;
  }
  static bool Privileged(Host host) { return host != Host::kPlain && host != Host::kPlainProgram; }

  // The command that protects stdin's line.
  std::string Command(Host host) const {
    const std::string library = " " + bin + "/libpwprotect.so.1 protect";
    switch (host) {
      case Host::kSetuidRoot: return bin + "/host-setuid" + library;
      case Host::kSetgid: return bin + "/host-setgid" + library;
      case Host::kFileCapability: return bin + "/host-fcap" + library;
      case Host::kPlain: return bin + "/host-plain" + library;
      case Host::kSetuidProgram: return bin + "/pwprotect-setuid";
      case Host::kPlainProgram: return bin + "/pwprotect";
    }
    return {};
  }

  // A folder in steer/ owned by the host's effective user, so that a store
  // could be made in it were the setting taken.
  std::string OwnedFolder(const std::string& name, bool root) {
    const std::string path = steer + "/" + name;
    fs::create_directory(path);
    chmod(path.c_str(), 0700);
    EXPECT_EQ(chown(path.c_str(), root ? 0 : otherUid, root ? 0 : otherGid), 0);
    return path;
  }

  // A valid credential: the export of a store of its own, readable by the
  // host's effective user.
  std::string Credential(bool root) {
    const std::string store = dir.path() + "/credential-store";
    const RunResult made = RunProgram(
        {.argv = {"env", "-i", "XDG_DATA_HOME=" + store, PWPROTECT_BIN}, .stdinChunks = {"x\n"}});
    EXPECT_EQ(made.exitStatus, 0) << made.err;
    const RunResult exported =
        RunProgram({.argv = {"env", "-i", "XDG_DATA_HOME=" + store, PWPROTECT_KEYS_BIN, "export"}});
    EXPECT_EQ(exported.exitStatus, 0) << exported.err;
    const std::string folder = OwnedFolder("credentials", root);
    const std::string file = folder + "/pwprotect-keys";
    {
      std::ofstream out(file);
      out << exported.out;
    }
    chmod(file.c_str(), 0600);
    EXPECT_EQ(chown(file.c_str(), root ? 0 : otherUid, root ? 0 : otherGid), 0);
    return folder;
  }

  struct Outcome {
    RunResult run;
    std::string made;  // the files below the effective user's passwd home
  };

  // Runs the host as pwprotect-other with env, in a mount namespace with an
  // empty /root and /home (pwprotect-other's home made in it); with sealed,
  // the effective user's passwd-home store first gets a key sealed by the
  // software TPM.
  Outcome Run(Host host, const std::map<std::string, std::string>& env, bool sealed) {
    const bool root = AsRoot(host);
    const std::string home = root ? "/root" : kOtherHome;
    const std::string asOther = "setpriv --reuid=" + std::to_string(otherUid) +
                                " --regid=" + std::to_string(otherGid) + " --clear-groups ";
    const std::string owner = root ? "" : asOther;
    const std::string listing = dir.path() + "/made";
    std::string script =
        "set -e; mount -t tmpfs -o mode=0755 none /home; mount -t tmpfs -o mode=0700 none /root; "
        "mkdir -m 0700 " +
        std::string(kOtherHome) + "; chown " + std::to_string(otherUid) + ":" +
        std::to_string(otherGid) + " " + kOtherHome + "; ";
    if (sealed)
      script += "echo x | " + owner + "env -i HOME=" + home + " " + bin +
                "/pwprotect >/dev/null; " + owner + "env -i HOME=" + home +
                " PWPROTECT_TPM2_TCTI=" + tpm.Tcti() + " " + bin +
                "/pwprotect-keys seal >/dev/null; ";
    std::string variables;
    for (const auto& [name, value] : env) variables += " '" + name + "=" + value + "'";
    script += "set +e; " + asOther + "env -i" + variables + " " + Command(host) +
              "; status=$?; find " + home + " -type f > " + listing + "; exit $status";
    Outcome outcome;
    outcome.run =
        RunProgram({.argv = {"unshare", "--mount", "--propagation", "private", "sh", "-c", script},
                    .stdinChunks = {"secret\n"}});
    outcome.made = Slurp(listing);
    return outcome;
  }

  SoftwareTpm tpm;
  TempDir dir;
  uid_t otherUid = 0;
  gid_t otherGid = 0;
  gid_t foreignGid = 0;
  std::string bin, module, steer, marker;
};

class PrivilegedHost : public PrivilegedFixture, public testing::WithParamInterface<Row> {};

TEST_P(PrivilegedHost, TakesNothingFromTheCallersEnvironment) {
  const Row& row = GetParam();
  const bool privileged = Privileged(row.host);
  const bool root = AsRoot(row.host);
  const std::string tcti = module + "/tcti_marker.so:x";
  // The TSS2 log, were it taken, would be written to a file of the
  // caller's choosing.
  const std::string log = OwnedFolder("log", root) + "/tss2.log";
  std::map<std::string, std::string> env = {
      {"PWPROTECT_TPM2_TCTI", tcti}, {"TSS2_LOG", "all+trace"}, {"TSS2_LOGFILE", log}};
  std::string xdg, home, state;
  if (row.settings == Settings::kPlaces) {
    xdg = OwnedFolder("xdg", root);
    home = OwnedFolder("home", root);
    state = OwnedFolder("state", root);
    env["XDG_DATA_HOME"] = xdg;
    env["HOME"] = home;
    env["STATE_DIRECTORY"] = state;
    env["CREDENTIALS_DIRECTORY"] = Credential(root);
  }
  const Outcome o = Run(row.host, env, row.settings == Settings::kTpm);
  const std::string passwdHome = root ? "/root/" : std::string(kOtherHome) + "/";

  if (row.settings == Settings::kPlaces) {
    EXPECT_EQ(o.run.exitStatus, 0) << o.run.err;
    EXPECT_FALSE(o.run.out.empty());
    EXPECT_TRUE(Empty(xdg));
    EXPECT_TRUE(Empty(home));
    EXPECT_TRUE(Empty(state));
    if (privileged) {
      // The passwd home's store made its key: the credential's keys were
      // not the ones used.
      EXPECT_NE(o.made.find(passwdHome), std::string::npos) << o.made;
    } else {
      // The credential served; no store was made anywhere.
      EXPECT_EQ(o.made, "");
    }
    EXPECT_FALSE(fs::exists(marker)) << Slurp(marker);
    return;
  }
  EXPECT_NE(o.made.find(passwdHome), std::string::npos) << o.made << o.run.err;
  if (privileged) {
    EXPECT_FALSE(fs::exists(marker)) << Slurp(marker);
    EXPECT_FALSE(fs::exists(log)) << Slurp(log);
    EXPECT_EQ(o.run.err.find("tcti_marker"), std::string::npos) << o.run.err;
    // The default device, which this machine may lack.
    if (access("/dev/tpmrm0", F_OK) != 0) {
      EXPECT_EQ(o.run.exitStatus, 2);
      EXPECT_NE(o.run.err.find("device:/dev/tpmrm0"), std::string::npos) << o.run.err;
    }
  } else {
    // The caller's module was loaded: the setting is taken here.
    EXPECT_TRUE(fs::exists(marker)) << o.run.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, PrivilegedHost,
    testing::Values(Row{"SetuidRootPlaces", Host::kSetuidRoot, Settings::kPlaces},
                    Row{"SetuidRootTpm", Host::kSetuidRoot, Settings::kTpm},
                    Row{"SetgidPlaces", Host::kSetgid, Settings::kPlaces},
                    Row{"SetgidTpm", Host::kSetgid, Settings::kTpm},
                    Row{"FileCapabilityPlaces", Host::kFileCapability, Settings::kPlaces},
                    Row{"FileCapabilityTpm", Host::kFileCapability, Settings::kTpm},
                    Row{"PlainPlaces", Host::kPlain, Settings::kPlaces},
                    Row{"PlainTpm", Host::kPlain, Settings::kTpm},
                    Row{"SetuidProgramPlaces", Host::kSetuidProgram, Settings::kPlaces},
                    Row{"SetuidProgramTpm", Host::kSetuidProgram, Settings::kTpm},
                    Row{"PlainProgramPlaces", Host::kPlainProgram, Settings::kPlaces},
                    Row{"PlainProgramTpm", Host::kPlainProgram, Settings::kTpm}),
    [](const testing::TestParamInfo<Row>& row) { return std::string(row.param.name); });

// The unseal helper, made set-group-ID or given a file capability, started
// by pwprotect-other as the library starts it (the store folder at
// descriptor 3, stdin and stdout a socket) with a TCTI that names a module
// by its path or runs a command: refused before any module is loaded.
struct HelperRow {
  const char* name;
  bool fileCapability;
  bool command;
};

using PrivilegedHelper = PrivilegedFixture;

TEST_F(PrivilegedHelper, RefusesAModuleOrCommandTcti) {
  for (const HelperRow& row :
       {HelperRow{"setgid, module", false, false}, HelperRow{"setgid, cmd", false, true},
        HelperRow{"file capability, module", true, false},
        HelperRow{"file capability, cmd", true, true}}) {
    SCOPED_TRACE(row.name);
    const std::string helper = bin + (row.fileCapability ? "/unseal-fcap" : "/unseal-setgid");
    Copy(PWPROTECT_UNSEAL_BIN, helper, 0755);
    if (row.fileCapability) {
      ASSERT_TRUE(Runs({"setcap", "cap_net_bind_service+ep", helper}));
    } else {
      ASSERT_EQ(chown(helper.c_str(), 0, foreignGid), 0);
      ASSERT_EQ(chmod(helper.c_str(), 02755), 0);
    }
    const std::string tcti = row.command ? "cmd:touch " + marker : module + "/tcti_marker.so:x";

    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    UniqueFd ours(ends[0]), theirs(ends[1]);
    UniqueFd folder(open(module.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder.valid());
    const std::string tctiSetting = "PWPROTECT_TPM2_TCTI=" + tcti;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (dup2(theirs.get(), STDIN_FILENO) < 0 || dup2(theirs.get(), STDOUT_FILENO) < 0 ||
          dup2(folder.get(), 3) < 0 || setgroups(0, nullptr) != 0 || setgid(otherGid) != 0 ||
          setuid(otherUid) != 0)
        _exit(127);
      char* argv[] = {const_cast<char*>("pwprotect-unseal"), const_cast<char*>(module.c_str()),
                      const_cast<char*>("key"), nullptr};
      char* envp[] = {const_cast<char*>(tctiSetting.c_str()),
                      const_cast<char*>("TSS2_LOG=all+trace"), nullptr};
      execve(helper.c_str(), argv, envp);
      _exit(127);
    }
    theirs.Reset();
    shutdown(ours.get(), SHUT_WR);
    std::vector<std::uint8_t> answer;
    std::uint8_t chunk[4096];
    for (ssize_t n; (n = read(ours.get(), chunk, sizeof chunk)) > 0;)
      answer.insert(answer.end(), chunk, chunk + n);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;

    const SecureBytes bytes(answer.begin(), answer.end());
    const auto read = ReadUnsealAnswer(bytes);
    ASSERT_TRUE(read && !read->ok()) << "no refusal answered";
    const ServiceError& refusal = read->error();
    EXPECT_EQ(refusal.detail, Detail(DetailKind::kTctiRefusedSecure, {}, tcti));
    EXPECT_EQ(refusal.kind, ServiceFailure::kSystem);
    EXPECT_NE(
        DetailText(refusal.detail).find("PWPROTECT_TPM2_TCTI=" + tcti + " names a TCTI module"),
        std::string::npos)
        << DetailText(refusal.detail);
    EXPECT_FALSE(fs::exists(marker)) << Slurp(marker);
  }
}

// A program run set-group-ID where /proc cannot be read (a tmpfs over it in
// the test's mount namespace) knows its own path only from argv[0], which
// the caller chooses: it speaks from the installed catalogs, never from a
// catalog beside the path the caller named. The plain program, the control,
// does take that one: it is the caller's own.
using PrivilegedProgram = PrivilegedFixture;

TEST_F(PrivilegedProgram, TakesItsCatalogsOnlyFromWhereTheyAreInstalled) {
  const std::string evil = module + "/evil";
  fs::create_directories(evil + "/locale/de/LC_MESSAGES");
  {
    std::ofstream po(module + "/evil.po");
    po << "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n"
          "msgid \"The input is empty; there is nothing to protect\"\n"
          "msgstr \"CATALOG OF THE CALLER\"\n";
  }
  ASSERT_TRUE(Runs({"msgfmt", "-o", evil + "/locale/de/LC_MESSAGES/pwprotect.mo",
                    module + "/evil.po"}));
  ASSERT_TRUE(Runs({"chmod", "-R", "a+rX", module}));
  Copy(PWPROTECT_BIN, bin + "/pwprotect-setgid", 0755);
  ASSERT_EQ(chown((bin + "/pwprotect-setgid").c_str(), 0, foreignGid), 0);
  ASSERT_EQ(chmod((bin + "/pwprotect-setgid").c_str(), 02755), 0);

  for (const bool privileged : {true, false}) {
    SCOPED_TRACE(privileged ? "set-group-ID" : "plain");
    const std::string program = bin + (privileged ? "/pwprotect-setgid" : "/pwprotect");
    const std::string script =
        "mount -t tmpfs -o mode=0755 none /proc && exec setpriv --reuid=" +
        std::to_string(otherUid) + " --regid=" + std::to_string(otherGid) +
        " --clear-groups env -i HOME=" + module + " LANGUAGE=de LANG=C.UTF-8 bash -c 'exec -a " +
        evil + "/pwprotect " + program + "'";
    const RunResult run = RunProgram(
        {.argv = {"unshare", "--mount", "--propagation", "private", "sh", "-c", script},
         .stdinChunks = {"\n"}});
    EXPECT_EQ(run.exitStatus, 2) << run.err;
    EXPECT_EQ(run.err.find("CATALOG OF THE CALLER") != std::string::npos, !privileged)
        << run.err;
  }
}

}  // namespace
