// Faults and load: a full disk, a store that cannot be written or is not
// the user's, and many first uses at once. Each refusal must leave the store
// as it was, and nothing may be left half-written.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>

#include "e2e_support.h"
#include "requirement.h"

namespace fs = std::filesystem;

namespace {

RunResult Protect(const std::string& dataHome, const std::string& line, long sizeLimit = -1) {
  RunRequest request;
  request.argv = {PWPROTECT_BIN};
  request.stdinChunks = {line + "\n"};
  request.env = {{"XDG_DATA_HOME", dataHome}, {"LC_ALL", "C.UTF-8"}};
  request.fileSizeLimit = sizeLimit;
  return RunProgram(request);
}

// Names and sizes below a folder, to show a refusal changed nothing.
std::string Listing(const std::string& root) {
  std::set<std::string> entries;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st;
    lstat(it->path().c_str(), &st);
    entries.insert(it->path().string() + " " + std::to_string(st.st_mode) + " " +
                   std::to_string(st.st_size) + " " + std::to_string(st.st_uid));
  }
  std::string out;
  for (const auto& e : entries) out += e + "\n";
  return out;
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

}  // namespace

TEST(Faults, AFullDiskRefusesAndLeavesNoHalfWrittenKey) {
  struct Case {
    const char* name;
    bool tmpfs;  // else a file-size limit stands in for the full disk
  } const cases[] = {{"tmpfs that is full", true}, {"file-size limit of 10 bytes", false}};
  for (const auto& c : cases) {
    TempDir dir;
    const std::string home = dir.path() + "/data";
    fs::create_directories(home);
    if (c.tmpfs) {
      if (!Needs(PrivateMounts() &&
                     mount("tmpfs", home.c_str(), "tmpfs", 0, "size=256k,mode=0700") == 0,
                 std::string(c.name) + ": a private mount namespace"))
        continue;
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
  }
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
         std::ofstream(outside) << std::ifstream(folder + "/Preferred").rdbuf();
         chmod(outside.c_str(), 0600);
         fs::remove(folder + "/Preferred");
         fs::create_symlink("../../outside", folder + "/Preferred");
         return true;
       },
       "symbolischer Verweis"},
      {"Preferred names a path outside",
       [](const std::string& folder) {
         std::ofstream(folder + "/Preferred") << "../../../../../../../../etc/shadow.x\n";
         return true;
       },
       "nennt keinen gültigen Schlüssel"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string folder = dir.path() + "/pwprotect/protect";
    ASSERT_EQ(Protect(dir.path(), "first").exitStatus, 0);
    if (!Needs(c.make(folder), std::string(c.name) + ": root or a private mount namespace"))
      continue;
    const std::string before = Listing(dir.path());
    const RunResult r = Protect(dir.path(), "secret");
    EXPECT_EQ(r.exitStatus, 2) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(Listing(dir.path()), before) << c.name;
    umount(folder.c_str());
    chown(folder.c_str(), geteuid(), getegid());
    chmod(folder.c_str(), 0700);
  }
}

TEST(Faults, AFailedWriteCutsTheOutputFileBackToItsSizeAtStart) {
  // A file-size limit of 1024 bytes stops the write part-way through: the
  // file must hold what it held before the run, whether it was written from
  // its start or appended to.
  PrivateStore store;
  const std::string text(3000, 'x');
  RunRequest first;
  first.argv = {PWPROTECT_BIN};
  first.stdinChunks = {text + "\n"};
  first.env = store.Env();
  const std::string blobHex = RunProgram(first).out;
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
    std::ofstream(path, std::ios::binary) << c.before;
    RunRequest request;
    request.argv = {c.program};
    request.stdinChunks = {c.input};
    request.stdoutMode = c.mode;
    request.path = path;
    request.env = store.Env();
    request.fileSizeLimit = 1024;
    const RunResult r = RunProgram(request);
    EXPECT_EQ(r.exitStatus, 1) << c.name << ": " << r.err;
    const std::string program = fs::path(c.program).filename();
    EXPECT_TRUE(std::regex_match(r.err, IoReport(program, "E/A-Fehler 27")))
        << c.name << ": " << r.err;
    std::ifstream file(path, std::ios::binary);
    const std::string after{std::istreambuf_iterator<char>(file), {}};
    EXPECT_TRUE(after == c.before) << c.name << ": " << after.size() << " bytes";
  }
}

TEST(Load, TwoHundredFirstUsesAtOnce) { ExpectFirstUsesAtOnceAllOpen(PWPROTECT_BIN, 200); }
