// Which unseal helper the library runs: the one beside it only when the
// store's rules hold for it (every folder from "/" passes the walk, the file
// a regular file of root or the user that no one else may write, by mode or
// ACL), else the installed one. A copy of the library is loaded by a copy
// of dlopen_host from folders this test makes, beside helpers it plants:
// scripts that leave a marker and answer a key of all zero bytes, so a
// host that ran one would protect under a key their planter chose. The
// store is sealed on a software TPM, so every protect needs the helper.
// Each host runs in a mount namespace of its own whose libexec folder is a
// fresh tmpfs, holding a copy of the real helper or nothing.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "keys_machine.h"
#include "requirement.h"
#include "software_tpm.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kOther = "pwprotect-other";
constexpr const char* kHelperName = "pwprotect-unseal";

bool Runs(std::vector<std::string> argv) {
  return RunProgram({.argv = std::move(argv)}).exitStatus == 0;
}

class HelperTrust : public testing::Test {
 protected:
  void SetUp() override {
    const passwd* other = getpwnam(kOther);
    REQUIRE_OR_SKIP(geteuid() == 0 && other != nullptr && Runs({"unshare", "--mount", "true"}) &&
                        Runs({"setfacl", "--version"}),
                    "root, unshare(1), setfacl (Debian acl) and the user pwprotect-other "
                    "(scripts/setup-machine makes it)");
    REQUIRE_OR_SKIP(tpm.running(), "swtpm (Debian swtpm, swtpm-tools)");
    otherUid = other->pw_uid;
    here.tcti = tpm.Tcti();
    here.Protect("made plain");
    ASSERT_EQ(here.Keys("seal").exitStatus, 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    fs::create_directory(dir.path() + "/host");
    fs::copy_file(DLOPEN_HOST_BIN, host);
    marker = dir.path() + "/marker";
  }

  // A folder of root's below the test's, of mode, with a copy of the library
  // in it; the copy's path.
  std::string LibraryIn(const std::string& name, mode_t mode) const {
    const std::string folder = dir.path() + "/" + name;
    fs::create_directory(folder);
    EXPECT_EQ(chmod(folder.c_str(), mode), 0);
    const std::string library = folder + "/libpwprotect.so.1";
    fs::copy_file(PWPROTECT_LIBRARY, library);
    return library;
  }

  // A helper that leaves the marker and answers a key of zero bytes, at
  // path, with its owner and mode.
  void Plant(const std::string& path, uid_t owner, mode_t mode) const {
    std::ofstream(path) << "#!/bin/sh\necho ran > '" << marker
                        << "'\ncat >/dev/null\nprintf 'PWPUNSEAL1K'\nhead -c 64 /dev/zero\n";
    ASSERT_EQ(chown(path.c_str(), owner, owner), 0);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }

  // The host's protect of line with the library at library, in a mount
  // namespace whose libexec folder holds a copy of the real helper
  // (withInstalled) or nothing. English, the library's own texts.
  RunResult Protect(const std::string& library, bool withInstalled, const std::string& line) const {
    const char* inNamespace =
        "umask 022; d=\"$1\"; [ -d \"$d\" ] || d=\"${d%/*}\"; "
        "mount -t tmpfs -o mode=0755 none \"$d\" && mkdir -p \"$1/pwprotect\" && "
        "{ [ -z \"$2\" ] || cp \"$2\" \"$1/pwprotect/pwprotect-unseal\"; } && shift 2 && "
        "exec \"$@\"";
    return RunProgram(
        {.argv = {"unshare", "--mount", "--propagation", "private", "sh", "-c", inNamespace, "sh",
                  PWPROTECT_LIBEXECDIR, withInstalled ? PWPROTECT_UNSEAL_BIN : "", host, library,
                  "protect"},
         .stdinChunks = {line + "\n"},
         .env = {{"XDG_DATA_HOME", here.store.path()},
                 {"PWPROTECT_TPM2_TCTI", here.tcti},
                 {"LC_ALL", "C.UTF-8"},
                 {"LANGUAGE", ""}}});
  }

  SoftwareTpm tpm;
  Machine here;
  TempDir dir;
  std::string host = dir.path() + "/host/dlopen_host";
  std::string marker;
  uid_t otherUid = 0;
};

}  // namespace

// Seen: with the library in a root 1777 folder, another user's script of
// that name beside it ran as the host's user, and its answer made the host
// protect under the key it chose.
TEST_F(HelperTrust, AHelperTheStoresRulesRefuseIsNeverRun) {
  struct Row {
    const char* what;
    // Plants the helper; returns the library's path and the helper the
    // refusal names.
    std::function<std::pair<std::string, std::string>()> plant;
    std::string why;  // what the refusal says of it
  };
  const auto besideIn = [&](const std::string& name, mode_t folderMode, uid_t owner, mode_t mode) {
    const std::string library = LibraryIn(name, folderMode);
    const std::string helper = dir.path() + "/" + name + "/" + kHelperName;
    Plant(helper, owner, mode);
    return std::pair{library, helper};
  };
  const Row rows[] = {
      {"another user's, beside the library in a root 1777 folder",
       [&] { return besideIn("sticky", 01777, otherUid, 0755); },
       "belongs to another user (pwprotect-other, uid " + std::to_string(otherUid) + ")"},
      {"root's but group-writable", [&] { return besideIn("group", 0755, 0, 0775); },
       "is writable by the group or others (mode 0775)"},
      {"root's, in a folder others may write (0777, not sticky)",
       [&] { return besideIn("open", 0777, 0, 0755); },
       dir.path() + "/open is writable by the group or others (mode 0777)"},
      {"a symbolic link another user put there, to a sound helper",
       [&] {
         const std::string library = LibraryIn("link", 01777);
         fs::create_directory(dir.path() + "/sound");
         Plant(dir.path() + "/sound/script", 0, 0755);
         const std::string helper = dir.path() + "/link/" + kHelperName;
         fs::create_symlink(dir.path() + "/sound/script", helper);
         EXPECT_EQ(lchown(helper.c_str(), otherUid, otherUid), 0);
         return std::pair{library, helper};
       },
       "is a symbolic link"},
      {"root's 0755, with an ACL entry granting another user write (masked)",
       [&] {
         auto placed = besideIn("acl", 0755, 0, 0755);
         EXPECT_TRUE(
             Runs({"setfacl", "-m", "u:" + std::string(kOther) + ":rwx,m::r-x", placed.second}));
         return placed;
       },
       "with the ACL entry user:" + std::to_string(otherUid) + ":rwx"},
  };
  for (const Row& row : rows) {
    const auto [library, helper] = row.plant();
    const RunResult r = Protect(library, false, "a new secret");
    EXPECT_FALSE(fs::exists(marker)) << row.what << ": the planted helper ran";
    fs::remove(marker);
    EXPECT_EQ(r.exitStatus, 2) << row.what << ": " << r.out;
    EXPECT_EQ(r.out, "") << row.what;
    EXPECT_NE(r.err.find("the unseal helper " + helper + " is not run: "), std::string::npos)
        << row.what << ": " << r.err;
    EXPECT_NE(r.err.find(row.why), std::string::npos) << row.what << ": " << r.err;
  }
}

// The helper beside the library refused, the installed one is used: the
// blob opens with the real store's key.
TEST_F(HelperTrust, TheInstalledHelperIsUsedWhenTheOneBesideIsRefused) {
  const std::string library = LibraryIn("sticky", 01777);
  Plant(dir.path() + "/sticky/" + kHelperName, otherUid, 0755);
  const RunResult r = Protect(library, true, "a new secret");
  EXPECT_FALSE(fs::exists(marker)) << "the planted helper ran";
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  const RunResult opened = here.Unprotect(r.out);
  EXPECT_EQ(opened.exitStatus, 0) << opened.err;
  EXPECT_EQ(opened.out, "a new secret");
}

// The control: a sound helper beside the library (root's 0755 in a root
// 0755 folder) is the one run, so the rows above would see a planted one.
TEST_F(HelperTrust, ASoundHelperBesideTheLibraryIsRun) {
  const std::string library = LibraryIn("sound", 0755);
  Plant(dir.path() + "/sound/" + kHelperName, 0, 0755);
  const RunResult r = Protect(library, true, "a new secret");
  EXPECT_TRUE(fs::exists(marker));
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_NE(here.Unprotect(r.out).exitStatus, 0) << "made under the planted key";
}

// A library installed below a prefix finds the helper installed with it,
// below the libexec folder as that lies from the library's folder
// (<prefix>/lib and <prefix>/libexec/pwprotect), with no helper beside it
// and none in the configured libexec folder; judged by the same rules: one
// another user planted there is refused and named.
TEST_F(HelperTrust, TheHelperInstalledWithTheLibraryIsFoundFromItsFolder) {
  struct Row {
    const char* what;
    mode_t folderMode;  // of <prefix>/libexec/pwprotect
    uid_t owner;        // of the helper
    bool run;
  };
  const Row rows[] = {
      {"root's, 0755, in a root 0755 folder", 0755, 0, true},
      {"another user's, in a root 1777 folder", 01777, otherUid, false},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string prefix = dir.path() + "/prefix" + std::to_string(n++);
    fs::create_directory(prefix);
    ASSERT_EQ(chmod(prefix.c_str(), 0755), 0);
    const std::string libdir = LibraryIn(prefix.substr(dir.path().size() + 1) + "/lib", 0755);
    const std::string folder =
        fs::path(fs::path(libdir).parent_path().string() + "/" PWPROTECT_LIBEXEC_FROM_LIBDIR "/pwprotect")
            .lexically_normal()
            .string();
    fs::create_directories(folder);
    for (fs::path p = folder; p != prefix && p.string().size() > prefix.size(); p = p.parent_path())
      ASSERT_EQ(chmod(p.c_str(), p == folder ? row.folderMode : 0755), 0);
    const std::string helper = folder + "/" + kHelperName;
    Plant(helper, row.owner, 0755);
    const RunResult r = Protect(libdir, false, "a new secret");
    EXPECT_EQ(fs::exists(marker), row.run);
    fs::remove(marker);
    if (row.run) {
      EXPECT_EQ(r.exitStatus, 0) << r.err;
    } else {
      EXPECT_EQ(r.exitStatus, 2) << r.out;
      EXPECT_NE(r.err.find("the unseal helper " + helper + " is not run: "), std::string::npos)
          << r.err;
    }
  }
}
