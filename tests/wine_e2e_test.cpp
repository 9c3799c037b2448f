// The 64-bit Windows build under Wine: the same pipes and tables as on Linux
// where Wine allows, with the system's own data-protection service (Wine's
// crypt32) behind it. Wine's own blob layout differs from Windows' ("Wine
// Crypt32 ok" in place of the provider GUID), so only round trips and the
// output's shape are checked, never the layout.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "e2e_support.h"

using namespace std::string_literals;

namespace {

const std::string kExeDir = PWPROTECT_WINDOWS_X64_DIR;
const std::string kPrefix = PWPROTECT_WINE_PREFIX;
constexpr const char* kWine = "/usr/lib/wine/wine64";

class WineEndToEnd : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::filesystem::exists(kExeDir + "/pwprotect.exe") || access(kWine, X_OK) != 0) {
      missing_ = true;
      return;
    }
    if (!std::filesystem::exists(kPrefix + "/system.reg")) {
      const std::string boot =
          "WINEPREFIX='" + kPrefix + "' WINEDEBUG=-all " + kWine + " wineboot -i >/dev/null 2>&1";
      ASSERT_EQ(std::system(boot.c_str()), 0) << "creating the Wine prefix failed";
    }
  }

  void SetUp() override {
    if (!missing_) return;
    if (RequireAll()) FAIL() << "the windows-x64 build or Wine is missing";
    GTEST_SKIP() << "no windows-x64 build or no Wine: build the windows-x64 preset first";
  }

  static RunRequest ExeRequest(const char* name, std::vector<std::string> chunks,
                               StdoutMode out = StdoutMode::kCapture) {
    RunRequest request;
    request.argv = {kWine, kExeDir + "/" + name};
    request.stdinChunks = std::move(chunks);
    request.stdoutMode = out;
    request.env = {{"WINEPREFIX", kPrefix}, {"WINEDEBUG", "-all"}, {"LC_ALL", "C.UTF-8"}};
    return request;
  }
  static RunResult Exe(const char* name, std::vector<std::string> chunks,
                       StdoutMode out = StdoutMode::kCapture) {
    return RunProgram(ExeRequest(name, std::move(chunks), out));
  }

  static inline bool missing_ = false;
};

}  // namespace

TEST_F(WineEndToEnd, RoundTripsThroughTheSystemService) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string text;  // what pwunprotect.exe gives back, in the ANSI code page
  } const cases[] = {
      {"CR LF", {"hunter2\r\n"}, "hunter2"},
      {"lone CR", {"sec\rret\n"}, "secret"},
      {"0x1A", {"sec\x1aret\n"}, "sec"},
      {"NUL inside", {"p\0w\n"s}, "p\0w"s},
      {"300 bytes, no line end", {std::string(300, 'x')}, std::string(300, 'x')},
      {"cp1252 bytes",
       {"Gr\xfc\xdf"
        "e \x80\n"},
       "Gr\xfc\xdf"
       "e \x80"},
      {"one byte a write, across lines", {"a", "b", "\r", "\n", "c"}, "ab"},
  };
  for (const auto& c : cases) {
    const RunResult p = Exe("pwprotect.exe", c.chunks);
    ASSERT_EQ(p.exitStatus, 0) << c.name << ": " << p.err;
    EXPECT_TRUE(std::regex_match(p.out, std::regex("([0-9A-F]{2})+"))) << c.name;
    const RunResult u = Exe("pwunprotect.exe", {p.out});
    EXPECT_EQ(u.exitStatus, 0) << c.name << ": " << u.err;
    EXPECT_EQ(u.out, c.text) << c.name;
  }
}

TEST_F(WineEndToEnd, TwoRunsDiffer) {
  EXPECT_NE(Exe("pwprotect.exe", {"same\n"}).out, Exe("pwprotect.exe", {"same\n"}).out);
}

TEST_F(WineEndToEnd, FailuresAsOnLinux) {
  const RunResult empty = Exe("pwprotect.exe", {"\n"});
  EXPECT_EQ(empty.exitStatus, 2);
  EXPECT_EQ(empty.out, "");
  // The line is in the OEM code page (850 or 437: both write ü as 0x81).
  EXPECT_EQ(empty.err, "pwprotect.exe: Die Eingabe ist leer; es gibt nichts zu sch\x81tzen.\n");

  // Windows reports a missing stdout as 105. Wine hands a closed Unix stdout
  // over as a handle that GetFileType still types, so the write itself fails
  // with ERROR_INVALID_HANDLE (6).
  const RunResult closed = Exe("pwprotect.exe", {"secret\n"}, StdoutMode::kClosed);
  EXPECT_EQ(closed.exitStatus, 1);
  EXPECT_TRUE(std::regex_match(
      closed.err,
      std::regex("Exception EInOutError in Modul pwprotect\\.exe bei [0-9A-F]{16}\\.\r\n"
                 "E/A-Fehler (105|6)\\.\r\n\r\n")))
      << closed.err;

  const RunResult tampered = Exe("pwunprotect.exe", {"00" + Exe("pwprotect.exe", {"x\n"}).out});
  EXPECT_EQ(tampered.exitStatus, 2);
  EXPECT_EQ(tampered.out, "");
}

TEST_F(WineEndToEnd, AFailedWriteCutsTheOutputFileBack) {
  // cmd.exe opens the files, as it would on Windows: Wine cannot cut a stdout
  // handed over from Unix (SetEndOfFile fails there with ERROR_INVALID_HANDLE).
  // The hex of a 100,000-character line is far past a file-size limit of
  // 64 KiB; the file must keep only what it held. Wine's server is started by
  // the run before, so the limit binds only the programs.
  ASSERT_EQ(Exe("pwprotect.exe", {"warm-up\n"}).exitStatus, 0);
  std::string exe = "Z:" + kExeDir + "/pwprotect.exe";
  std::replace(exe.begin(), exe.end(), '/', '\\');
  struct Case {
    const char* name;
    const char* redirect;
    std::string before;
  } const cases[] = {{"a new file", ">", ""}, {"appending", ">>", "earlier line\r\n"}};
  for (const auto& c : cases) {
    TempDir dir;
    std::ofstream(dir.path() + "/in.txt", std::ios::binary) << std::string(100000, 'x') << "\r\n";
    std::ofstream(dir.path() + "/out.hex", std::ios::binary) << c.before;
    RunRequest request = ExeRequest("cmd", {});
    request.argv = {kWine, "cmd", "/c", exe + " < in.txt " + c.redirect + " out.hex"};
    request.workingDirectory = dir.path();
    request.fileSizeLimit = 64 << 10;
    request.ignoreFileSizeSignal = true;
    const RunResult r = RunProgram(request);
    EXPECT_EQ(r.exitStatus, 1) << c.name << ": " << r.err;
    std::ifstream file(dir.path() + "/out.hex", std::ios::binary);
    const std::string after{std::istreambuf_iterator<char>(file), {}};
    EXPECT_TRUE(after == c.before) << c.name << ": " << after.size() << " bytes";
  }
}
