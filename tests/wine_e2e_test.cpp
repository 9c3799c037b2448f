// Both Windows builds under Wine: the 32-bit release target and the 64-bit
// build run the same pipes and tables as on Linux where Wine allows, with the
// system's own data-protection service (Wine's crypt32) behind them, and at
// a console (a terminal gives a Wine program one). Wine's own blob layout
// differs from Windows' ("Wine Crypt32 ok" in place of the provider GUID), so
// only round trips and the output's shape are checked, never the layout.
//
// This kernel runs no 32-bit code: the 32-bit Wine runs under qemu-i386, set
// up by scripts/setup-wine32, with its mmap fix preloaded.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "e2e_support.h"
#include "test_files.h"

using namespace std::string_literals;

namespace {

const std::string kPrefix = PWPROTECT_WINE_PREFIX;
const std::string kPreload = PWPROTECT_WINE32_PRELOAD_DIR "/$LIB/libpwmmap.so";
constexpr const char* kWine = "/usr/lib/wine/wine64";
constexpr const char* kWine32 = "/usr/lib/i386-linux-gnu/wine/i386-unix/ntdll.so";
constexpr const char* kWineServer = "/usr/lib/wine/wineserver";
constexpr const char* kWineInf = "/usr/share/wine/wine.inf";

struct Build {
  const char* name;
  std::string dir;
  int addressDigits;  // the report's code address: one hex digit a nibble of a pointer
  bool needsWine32;
};

void PrintTo(const Build& b, std::ostream* os) { *os << b.name; }

const Build kX86{"x86", PWPROTECT_WINDOWS_X86_DIR, 8, true};
const Build kX64{"x64", PWPROTECT_WINDOWS_X64_DIR, 16, false};

// Whether binfmt_misc hands i386 programs to an emulator.
bool I386Registered() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/sys/fs/binfmt_misc", ec)) {
    const std::string entry = ReadWhole(e.path());
    if (entry.rfind("enabled\n", 0) == 0 &&
        entry.find("\nmagic 7f454c4601010100000000000000000002000300\n") != std::string::npos)
      return true;
  }
  return false;
}

bool Wine32Ready() {
  return std::filesystem::exists(kWine32) && I386Registered() &&
         std::filesystem::exists(PWPROTECT_WINE32_PRELOAD_DIR "/lib/i386-linux-gnu/libpwmmap.so");
}

std::map<std::string, std::string> WineEnv(const std::string& locale = "C.UTF-8") {
  return {{"WINEPREFIX", kPrefix},
          {"WINEDEBUG", "-all"},
          {"LC_ALL", locale},
          {"LD_PRELOAD", kPreload}};
}

// Wine takes the display language from the locale: a German user's.
const std::string kGermanUser = "de_DE.UTF-8";

// What is missing to run the build, or "" when nothing is.
std::string MissingFor(const Build& b) {
  if (!std::filesystem::exists(b.dir + "/pwprotect.exe"))
    return "the windows-" + std::string(b.name) + " build (build its preset)";
  if (access(kWine, X_OK) != 0) return "Wine (wine64)";
  if (b.needsWine32 && !Wine32Ready())
    return "the 32-bit Wine under qemu (run scripts/setup-wine32)";
  return "";
}

// Whether Wine takes the prefix as it is. After an upgrade of Wine, the
// first program started in a prefix brings it up to date first, which takes
// most of a minute and says so on that program's stderr. Wine does it when
// the prefix's .update-timestamp differs from the time of its wine.inf.
bool PrefixCurrent() {
  struct stat inf;
  if (stat(kWineInf, &inf) != 0) return true;
  const std::string stamp = ReadWhole(kPrefix + "/.update-timestamp");  // the time, then CR LF
  return stamp.starts_with(std::to_string(inf.st_mtime) + "\r");
}

// A 64-bit prefix serves both builds, but only one made once the 32-bit
// Wine can run: one made before has an empty syswow64 and every 32-bit
// program fails with "could not load kernel32.dll". One made by an older
// Wine is brought up to date here, quietly, rather than by a test's program.
void PreparePrefix() {
  const bool wine32 = Wine32Ready();
  const bool made = std::filesystem::exists(kPrefix + "/system.reg");
  const std::string wine = "WINEPREFIX='" + kPrefix +
                           "' WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=' "
                           "LD_PRELOAD='" +
                           kPreload + "' " + kWine;
  if (made &&
      (!wine32 || std::filesystem::exists(kPrefix + "/drive_c/windows/syswow64/kernel32.dll"))) {
    if (!PrefixCurrent()) {
      // Wine notes the update once all its processes are done.
      const std::string update = wine + " wineboot -u >/dev/null 2>&1 && WINEPREFIX='" + kPrefix +
                                 "' " + kWineServer + " -w";
      ASSERT_EQ(std::system(update.c_str()), 0) << "updating the Wine prefix failed";
      ASSERT_TRUE(PrefixCurrent()) << "the Wine prefix is still not up to date";
    }
    return;
  }
  // A wineserver still serving the old prefix (an earlier test's, which
  // lingers after its last program) writes into it while it is removed:
  // it is stopped first, and the new prefix is whole only once its own
  // wineserver is done.
  const std::string server = "WINEPREFIX='" + kPrefix + "' " + kWineServer;
  if (std::filesystem::exists(kPrefix)) {
    // None may be running: its status says nothing.
    if (std::system((server + " -k >/dev/null 2>&1").c_str()) != 0) {
    }
  }
  for (int tries = 0; tries < 50; ++tries) {
    std::error_code failed;
    std::filesystem::remove_all(kPrefix, failed);
    if (!failed) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(std::filesystem::exists(kPrefix)) << "the old Wine prefix cannot be removed";
  const std::string boot = wine + " wineboot -i >/dev/null 2>&1 && " + server + " -w";
  ASSERT_EQ(std::system(boot.c_str()), 0) << "creating the Wine prefix failed";
}

class WineTest : public testing::Test {
 protected:
  // The prefix, made or brought up to date once a process, from a test's
  // SetUp: a failure there fails the test (from SetUpTestSuite, GoogleTest
  // would report the suite's tests as skipped).
  static void EnsurePrefix() {
    static bool ready = false;
    if (ready) return;
    PreparePrefix();
    ready = !HasFatalFailure();
  }

  static RunResult Exe(const Build& b, const char* name, std::vector<std::string> chunks,
                       StdoutMode out = StdoutMode::kCapture,
                       std::map<std::string, std::string> env = WineEnv()) {
    return RunProgram({.argv = {kWine, b.dir + "/" + name},
                       .stdinChunks = std::move(chunks),
                       .stdoutMode = out,
                       .env = std::move(env)});
  }
};

class WineEndToEnd : public WineTest, public testing::WithParamInterface<Build> {
 protected:
  void SetUp() override {
    const std::string missing = MissingFor(GetParam());
    REQUIRE_OR_SKIP(missing.empty(), missing);
    EnsurePrefix();
  }
  static RunResult Exe(const char* name, std::vector<std::string> chunks,
                       StdoutMode out = StdoutMode::kCapture,
                       std::map<std::string, std::string> env = WineEnv()) {
    return WineTest::Exe(GetParam(), name, std::move(chunks), out, std::move(env));
  }
};

std::string BuildName(const testing::TestParamInfo<Build>& info) { return info.param.name; }

}  // namespace

INSTANTIATE_TEST_SUITE_P(Builds, WineEndToEnd, testing::Values(kX86, kX64), BuildName);

TEST_P(WineEndToEnd, RoundTripsThroughTheSystemService) {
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

TEST_P(WineEndToEnd, TwoRunsDiffer) {
  EXPECT_NE(Exe("pwprotect.exe", {"same\n"}).out, Exe("pwprotect.exe", {"same\n"}).out);
}

TEST_P(WineEndToEnd, FailuresAsOnLinux) {
  const RunResult empty =
      Exe("pwprotect.exe", {"\n"}, StdoutMode::kCapture, WineEnv(kGermanUser));
  EXPECT_EQ(empty.exitStatus, 2);
  EXPECT_EQ(empty.out, "");
  // The line is in the OEM code page (850 or 437: both write ü as 0x81).
  EXPECT_EQ(empty.err, "pwprotect.exe: Die Eingabe ist leer; es gibt nichts zu sch\x81tzen.\n");

  // Windows reports a missing stdout as 105. Wine hands a closed Unix stdout
  // over as a handle that GetFileType still types, so the write itself fails
  // with ERROR_INVALID_HANDLE (6). The address has as many digits as a
  // pointer of the build.
  const RunResult closed = Exe("pwprotect.exe", {"secret\n"}, StdoutMode::kClosed);
  EXPECT_EQ(closed.exitStatus, 1);
  EXPECT_TRUE(std::regex_match(
      closed.err, std::regex("Exception EInOutError in Modul pwprotect\\.exe bei [0-9A-F]{" +
                             std::to_string(GetParam().addressDigits) +
                             "}\\.\r\n"
                             "E/A-Fehler (105|6)\\.\r\n\r\n")))
      << closed.err;

  const RunResult tampered = Exe("pwunprotect.exe", {"00" + Exe("pwprotect.exe", {"x\n"}).out});
  EXPECT_EQ(tampered.exitStatus, 2);
  EXPECT_EQ(tampered.out, "");
}

// The catalog inside the program: German for a German display language,
// English for any other; the fixed report the same in both.
TEST_P(WineEndToEnd, SpeaksTheDisplayLanguage) {
  const struct {
    const char* lang;
    std::string refusal;
  } rows[] = {
      {"de_DE.UTF-8", "pwprotect.exe: Die Eingabe ist leer; es gibt nichts zu sch\x81tzen.\n"},
      {"C", "pwprotect.exe: The input is empty; there is nothing to protect.\n"},
      {"en_US.UTF-8", "pwprotect.exe: The input is empty; there is nothing to protect.\n"},
  };
  for (const auto& row : rows) {
    auto env = WineEnv("");
    env["LANG"] = row.lang;
    const RunResult empty = Exe("pwprotect.exe", {"\n"}, StdoutMode::kCapture, env);
    EXPECT_EQ(empty.exitStatus, 2) << row.lang;
    EXPECT_EQ(empty.err, row.refusal) << row.lang;
    const RunResult closed = Exe("pwprotect.exe", {"secret\n"}, StdoutMode::kClosed, env);
    EXPECT_TRUE(std::regex_match(
        closed.err, std::regex("Exception EInOutError in Modul pwprotect\\.exe bei [0-9A-F]+\\.\r\n"
                               "E/A-Fehler (105|6)\\.\r\n\r\n")))
        << row.lang << ": " << closed.err;
  }
}

class WineBuilds : public WineTest {
 protected:
  void SetUp() override {
    for (const Build* b : {&kX86, &kX64}) {
      const std::string missing = MissingFor(*b);
      REQUIRE_OR_SKIP(missing.empty(), missing);
    }
    EnsurePrefix();
  }
};

TEST_F(WineBuilds, BlobsOpenWithTheOtherBuild) {
  const std::string text =
      "Gr\xfc\xdf"
      "e";
  for (const auto& [maker, opener] : {std::pair{kX86, kX64}, std::pair{kX64, kX86}}) {
    const RunResult p = Exe(maker, "pwprotect.exe", {text + "\r\n"});
    ASSERT_EQ(p.exitStatus, 0) << maker.name << ": " << p.err;
    const RunResult u = Exe(opener, "pwunprotect.exe", {p.out});
    EXPECT_EQ(u.exitStatus, 0) << maker.name << " to " << opener.name << ": " << u.err;
    EXPECT_EQ(u.out, text) << maker.name << " to " << opener.name;
  }
}

namespace {

// A program run with stdin, stdout and stderr on a terminal, as a user runs
// it at a console: Wine's console host puts the terminal in raw mode and
// turns what is typed there into console input, in the locale's charset.
struct ConsoleRun {
  int exitStatus = -1;
  std::string screen;  // everything shown, escape sequences removed
};

ConsoleRun AtConsole(const Build& b, const char* name, const std::string& typed) {
  ConsoleRun run;
  winsize size{};
  size.ws_row = 25;
  size.ws_col = 4000;  // the hex fits on one line
  int master = -1;
  const std::string exe = b.dir + "/" + name;
  const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) {
    ADD_FAILURE() << "forkpty failed";
    return run;
  }
  if (pid == 0) {
    for (const auto& [k, v] : WineEnv()) setenv(k.c_str(), v.c_str(), 1);
    execl(kWine, kWine, exe.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Typing before the console host has taken the terminal would let the
  // terminal itself echo.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string raw;
  const auto take = [&](int timeoutMs) {
    pollfd p{master, POLLIN, 0};
    char buf[4096];
    while (poll(&p, 1, timeoutMs) > 0) {
      const ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) return false;
      raw.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  };
  for (termios t{}; tcgetattr(master, &t) == 0 && (t.c_lflag & ECHO) != 0;) {
    if (std::chrono::steady_clock::now() > deadline) break;
    take(10);
  }
  EXPECT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << name << " did not finish at the console";
      break;
    }
    take(20);
  }
  take(200);
  close(master);
  run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  static const std::regex escapes("\x1b\\[[0-9;?]*[A-Za-z]|\x1b\\][^\x07]*\x07");
  run.screen = std::regex_replace(raw, escapes, "");
  return run;
}

// The blob hex on a console's screen.
std::string HexOnScreen(const std::string& screen) {
  std::smatch m;
  return std::regex_search(screen, m, std::regex("[0-9A-F]{64,}")) ? m.str() : "";
}

}  // namespace

// What is typed at a console is protected as typed, whatever the console's
// code page: the console is read as UTF-16. Through a pipe pwunprotect.exe
// gives the ANSI code page (1252 here); at a console it shows every
// character. Nothing typed is echoed.
TEST_P(WineEndToEnd, TypedAtAConsoleAsTyped) {
  struct Case {
    std::string typed;                 // UTF-8, as the terminal sends it
    std::optional<std::string> piped;  // pwunprotect.exe's output into a pipe
    std::string shown;                 // on the console, when not as typed
  } const cases[] = {
      {"Gr\u00fc\u00dfe \u20ac",
       "Gr\xfc\xdf"
       "e \x80",
       ""},
      {"\u03a9\u03bc\u03ad\u03b3\u03b1 \u00e6\u00f8\u00e5", std::nullopt, ""},  // not all in 1252
      // Read as one surrogate pair (the same units a Windows console gives),
      // but Wine's console draws each UTF-16 unit on its own, so the key
      // shows as two U+FFFD where Windows shows the key.
      {"p\u00e4ss \U0001F511", std::nullopt, "p\u00e4ss \ufffd\ufffd"},
  };
  for (const auto& c : cases) {
    const ConsoleRun p = AtConsole(GetParam(), "pwprotect.exe", c.typed + "\r");
    EXPECT_EQ(p.exitStatus, 0) << c.typed;
    // The screen holds the hex and nothing typed.
    EXPECT_TRUE(std::regex_match(p.screen, std::regex("\\s*[0-9A-F]+\\s*"))) << p.screen;
    const std::string hex = HexOnScreen(p.screen);
    ASSERT_FALSE(hex.empty()) << p.screen;

    const ConsoleRun shown = AtConsole(GetParam(), "pwunprotect.exe", hex + "\r");
    EXPECT_EQ(shown.exitStatus, 0) << c.typed;
    const std::string expected = c.shown.empty() ? c.typed : c.shown;
    EXPECT_TRUE(shown.screen.ends_with(expected))
        << "typed " << c.typed << ", shown " << shown.screen;
    if (c.piped) {
      const RunResult u = Exe("pwunprotect.exe", {hex});
      EXPECT_EQ(u.exitStatus, 0) << u.err;
      EXPECT_EQ(u.out, *c.piped);
    }
  }
}

TEST_P(WineEndToEnd, AFailedWriteCutsTheOutputFileBack) {
  // cmd.exe opens the files, as it would on Windows: Wine cannot cut a stdout
  // handed over from Unix (SetEndOfFile fails there with ERROR_INVALID_HANDLE).
  // The hex of a 100,000-character line is far past a file-size limit of
  // 64 KiB; the file must keep only what it held. Wine's server is started by
  // the run before, so the limit binds only the programs.
  ASSERT_EQ(Exe("pwprotect.exe", {"warm-up\n"}).exitStatus, 0);
  std::string exe = "Z:" + GetParam().dir + "/pwprotect.exe";
  std::replace(exe.begin(), exe.end(), '/', '\\');
  struct Case {
    const char* name;
    const char* redirect;
    std::string before;
  } const cases[] = {{"a new file", ">", ""}, {"appending", ">>", "earlier line\r\n"}};
  for (const auto& c : cases) {
    TempDir dir;
    WriteWhole(dir.path() + "/in.txt", std::string(100000, 'x') + "\r\n");
    WriteWhole(dir.path() + "/out.hex", c.before);
    const RunResult r =
        RunProgram({.argv = {kWine, "cmd", "/c", exe + " < in.txt " + c.redirect + " out.hex"},
                    .env = WineEnv(),
                    .fileSizeLimit = 64 << 10,
                    .ignoreFileSizeSignal = true,
                    .workingDirectory = dir.path()});
    EXPECT_EQ(r.exitStatus, 1) << c.name << ": " << r.err;
    const std::string after = ReadWhole(dir.path() + "/out.hex");
    EXPECT_TRUE(after == c.before) << c.name << ": " << after.size() << " bytes";
  }
}
