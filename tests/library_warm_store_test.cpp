// A context keeps the store its last protect found (the folder, Preferred
// and the preferred key's file held open) and asks only what their
// descriptors tell. What a run of the programs would notice, its next call
// notices: a rotation, a store made unsafe or replaced, a store removed.
// The temporary files a crash left are swept by a context's first call, not
// by every call.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "library_test_support.h"
#include "process_runner.h"

namespace {

// Longer than a change to the store takes to settle (100 ms): a file whose
// ctime is younger is read again at every call, whatever its descriptor says.
constexpr auto kSettled = std::chrono::milliseconds(250);

const Bytes kLine = BytesOf("geheim");

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string HexOf(const Bytes& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string hex;
  for (std::uint8_t b : bytes) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

class LibraryWarmStore : public LibraryTest {
 protected:
  std::string folder() const { return home() + "/pwprotect/protect"; }

  /// Leaves the context holding a settled store: its next protect asks the
  /// held descriptors only.
  void Warm() {
    Protect(kLine);
    std::this_thread::sleep_for(kSettled);
    Protect(kLine);
  }

  /// pwprotect run on this store.
  RunResult ProgramProtect() const {
    return RunProgram({.argv = {PWPROTECT_BIN},
                       .stdinChunks = {"x\n"},
                       .env = {{"XDG_DATA_HOME", home()}, {"LC_ALL", "C.UTF-8"}, {"LANGUAGE", ""}}});
  }

  /// The hex of the key GUID pwprotect's blob names (as KeyGuidOf reads it).
  std::string ProgramKeyGuid() const {
    const RunResult made = ProgramProtect();
    EXPECT_EQ(made.exitStatus, 0) << made.err;
    return made.out.size() < 80 ? std::string() : made.out.substr(48, 32);
  }
};

TEST_F(LibraryWarmStore, NextBlobNamesTheKeyARotationMade) {
  Warm();
  const Bytes before = Protect(kLine);
  const RunResult rotated =
      RunProgram({.argv = {PWPROTECT_KEYS_BIN, "rotate"}, .env = {{"XDG_DATA_HOME", home()}}});
  ASSERT_EQ(rotated.exitStatus, 0) << rotated.err;
  const Bytes after = Protect(kLine);
  EXPECT_NE(KeyGuidOf(after), KeyGuidOf(before));
  EXPECT_EQ(HexOf(KeyGuidOf(after)), ProgramKeyGuid()) << "the key the programs use now";
  EXPECT_EQ(Unprotect(before), kLine);
  EXPECT_EQ(Unprotect(after), kLine);
}

// Between two calls on a warm context, a change after which pwprotect
// refuses: the second call refuses with pwprotect's code and line.
TEST_F(LibraryWarmStore, AStoreMadeUnsafeIsRefusedAtTheNextCall) {
  struct Row {
    const char* name;
    std::function<void(const std::string& folder, const std::string& keyFile)> change;
  };
  const Row rows[] = {
      {"store folder made group-writable",
       [](const std::string& f, const std::string&) { ::chmod(f.c_str(), 0770); }},
      {"store folder replaced by a symbolic link to it",
       [](const std::string& f, const std::string&) {
         std::filesystem::rename(f, f + ".old");
         std::filesystem::create_directory_symlink("protect.old", f);
       }},
      {"store folder replaced by one others may enter",
       [](const std::string& f, const std::string&) {
         std::filesystem::rename(f, f + ".old");
         ::mkdir(f.c_str(), 0700);
         ::chmod(f.c_str(), 0755);
       }},
      {"store folder replaced by a safe one whose Preferred names a key it lacks",
       [](const std::string& f, const std::string&) {
         std::filesystem::rename(f, f + ".old");
         ::mkdir(f.c_str(), 0700);
         std::filesystem::copy_file(f + ".old/Preferred", f + "/Preferred");
       }},
      {"Preferred made readable by others",
       [](const std::string& f, const std::string&) { ::chmod((f + "/Preferred").c_str(), 0644); }},
      {"key file made readable by others",
       [](const std::string&, const std::string& k) { ::chmod(k.c_str(), 0644); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A store of its own for each row, on a context of its own.
    TempDir home;
    ::setenv("XDG_DATA_HOME", home.path().c_str(), 1);
    pwp_context* context = nullptr;
    ASSERT_EQ(pwp_open(&context, 0, nullptr), PWP_OK);
    const std::string folder = home.path() + "/pwprotect/protect";
    char* hex = nullptr;
    ASSERT_EQ(pwp_protect_text(context, "x", 1, &hex, nullptr), PWP_OK);
    pwp_free(hex);
    std::this_thread::sleep_for(kSettled);
    ASSERT_EQ(pwp_protect_text(context, "x", 1, &hex, nullptr), PWP_OK);
    pwp_free(hex);

    row.change(folder, folder + "/" + ReadFile(folder + "/Preferred").substr(0, 36));
    hex = nullptr;
    pwp_error error{};
    EXPECT_EQ(pwp_protect_text(context, "x", 1, &hex, &error), PWP_ERR_UNSAFE_STORE);
    EXPECT_EQ(hex, nullptr);
    pwp_close(context);
    const RunResult program = RunProgram(
        {.argv = {PWPROTECT_BIN},
         .stdinChunks = {"x\n"},
         .env = {{"XDG_DATA_HOME", home.path()}, {"LC_ALL", "C.UTF-8"}, {"LANGUAGE", ""}}});
    EXPECT_NE(program.exitStatus, 0);
    EXPECT_EQ("pwprotect: " + std::string(error.message) + "\n", program.err);
  }
  ::setenv("XDG_DATA_HOME", home().c_str(), 1);
}

// A store removed, or replaced by an empty folder, while the context holds
// it: the next call makes a key there, as pwprotect would, and names it.
TEST_F(LibraryWarmStore, AStoreRemovedOrEmptiedIsMadeAgainAtTheNextCall) {
  struct Row {
    const char* name;
    std::function<void(const std::string& folder)> change;
  };
  const Row rows[] = {
      {"store folder removed", [](const std::string& f) { std::filesystem::remove_all(f); }},
      {"store folder replaced by an empty one",
       [](const std::string& f) {
         std::filesystem::rename(f, f + ".old");
         ::mkdir(f.c_str(), 0700);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(folder() + ".old");
    Warm();
    const Bytes before = Protect(kLine);
    row.change(folder());
    const Bytes after = Protect(kLine);
    EXPECT_NE(KeyGuidOf(after), KeyGuidOf(before));
    EXPECT_EQ(HexOf(KeyGuidOf(after)), ProgramKeyGuid()) << "the key of the store there is now";
  }
}

TEST_F(LibraryWarmStore, LeftoverTemporaryFileIsSweptByAContextsFirstCall) {
  Warm();
  const std::string leftover = folder() + "/.tmp-0123456789ABCDEF";
  std::ofstream(leftover) << "left by a crash";
  ::chmod(leftover.c_str(), 0600);
  Protect(kLine);
  EXPECT_TRUE(std::filesystem::exists(leftover)) << "a warm call does not list the folder";

  pwp_context* fresh = nullptr;
  ASSERT_EQ(pwp_open(&fresh, 0, nullptr), PWP_OK);
  char* hex = nullptr;
  EXPECT_EQ(pwp_protect_text(fresh, "x", 1, &hex, nullptr), PWP_OK);
  pwp_free(hex);
  pwp_close(fresh);
  EXPECT_FALSE(std::filesystem::exists(leftover)) << "a context's first call sweeps";
}

}  // namespace
