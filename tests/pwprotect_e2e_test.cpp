// pwprotect run through real pipes, each blob opened again through the
// service and compared with the UTF-16 it must hold.

#include <gtest/gtest.h>
#include <locale.h>
#include <sys/stat.h>

#include <regex>

#include "e2e_support.h"

using namespace std::string_literals;

namespace {

// A plain run under the store's environment. The exit status is not checked here, so a caller must
// look at it before it trusts the output.
RunResult Protect(const PrivateStore& store, std::vector<std::string> chunks,
                  const std::string& locale = "C.UTF-8") {
  return RunProgram(
      {.argv = {PWPROTECT_BIN}, .stdinChunks = std::move(chunks), .env = store.Env(locale)});
}

}  // namespace

// Each row's blob is opened again and compared as the hex of UTF-16 little-endian: "s" is U+0073
// and so reads 7300. The rows pin where the line ends: LF and 0x1A end it, a CR is dropped even in
// the middle, and a NUL is kept as 0000.
TEST(PwprotectEndToEnd, ProtectsTheFirstLineByTheLineRules) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    const char* utf16Hex;
    const char* locale = "C.UTF-8";
  };
  // 127 + 2 + 71 = 200 bytes, with the two b's at offsets 127 and 128. The row that uses it sends
  // them as a chunk of their own, so one write straddles the 128-byte boundary.
  const std::string line200 = std::string(127, 'a') + "bb" + std::string(71, 'c');
  // These strings need names because the rows keep only their c_str() pointers; a temporary would
  // be gone before the loop reads it.
  const std::string utf16Of200 = AsciiUtf16Hex(line200);
  const std::string utf16Of300 = AsciiUtf16Hex(std::string(300, 'x'));
  // Bytes the charset cannot take become U+FFFD, written FDFF, one for each. In the last row FF,
  // A4 A2, FF, FF, x, A4 give FFFD, 3042, FFFD, FFFD, 0078, FFFD: the final A4 is a lead byte
  // whose second byte never comes. The NUL row needs the s suffix, or the string would stop after
  // "p".
  const Case cases[] = {
      {"one line", {"secret\n"}, "730065006300720065007400"},
      {"two lines: only the first", {"secret\nsecond line\n"}, "730065006300720065007400"},
      {"CR LF", {"secret\r\n"}, "730065006300720065007400"},
      {"lone CR in the middle", {"sec\rret\n"}, "730065006300720065007400"},
      {"0x1A in the middle", {"sec\x1aret\n"}, "730065006300"},
      {"NUL inside", {"p\0w\n"s}, "700000007700"},
      {"300 bytes, no line end", {std::string(300, 'x')}, utf16Of300.c_str()},
      {"one byte a write",
       {"h", "u", "n", "t", "e", "r", "2", "\r", "\n"},
       "680075006E007400650072003200"},
      {"split across the 128-byte boundary",
       {line200.substr(0, 127), line200.substr(127, 2), line200.substr(129) + "\n"},
       utf16Of200.c_str()},
      {"invalid UTF-8 in a UTF-8 locale", {"a\xffz\n"}, "6100FDFF7A00"},
      {"UTF-8 text",
       {"Gr\xc3\xbc\xc3\x9f"
        "e \xe2\x82\xac\n"},
       "47007200FC00DF0065002000AC20"},
      {"the C locale counts as UTF-8", {"\xc3\xbc\n"}, "FC00", "C"},
      {"Latin-1 locale", {"\xfc\xdf\x80\n"}, "FC00DF008000", "de_DE.ISO-8859-1"},
      {"EUC-JP locale", {"\xa4\xa2x\n"}, "42307800", "ja_JP.EUC-JP"},
      {"EUC-JP locale, bytes it cannot take",
       {"\xff\xa4\xa2\xff\xffx\xa4\n"},
       "FDFF4230FDFFFDFF7800FDFF",
       "ja_JP.EUC-JP"},
  };
  PrivateStore store;
  // A lambda, so that a return out of the locale check leaves this row only and the loop goes on
  // to the next.
  const auto row = [&](const auto& c) {
    REQUIRE_OR_SKIP(LocaleAvailable(c.locale), std::string(c.name) + ": locale " + c.locale);
    const RunResult r = Protect(store, c.chunks, c.locale);
    EXPECT_EQ(r.exitStatus, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.name;
    // regex_match must cover the whole output, so a line end after the hex, a lower-case digit or
    // an empty output fails.
    EXPECT_TRUE(std::regex_match(r.out, std::regex("([0-9A-F]{2})+"))) << c.name << ": " << r.out;
    EXPECT_EQ(OpenedHex(r.out), c.utf16Hex) << c.name;
  };
  for (const auto& c : cases) row(c);
}

// Equal input must not show as equal blobs, yet both must open to the same text.
TEST(PwprotectEndToEnd, TwoRunsOfTheSameLineDiffer) {
  PrivateStore store;
  const RunResult a = Protect(store, {"same\n"});
  const RunResult b = Protect(store, {"same\n"});
  ASSERT_EQ(a.exitStatus, 0);
  ASSERT_EQ(b.exitStatus, 0);
  EXPECT_NE(a.out, b.out);
  EXPECT_EQ(OpenedHex(a.out), OpenedHex(b.out));
}

// I/O failures exit with 1 and a report, an empty input with 2 and one sentence. The codes 28, 32
// and 21 are Linux's ENOSPC, EPIPE and EISDIR, as a full device, a pipe without a reader and a
// read from a directory give them.
TEST(PwprotectEndToEnd, FailuresAreReportedAndLeaveStdoutEmpty) {
  // The defaults describe an ordinary piped run that ends in status 1, so a row names only what
  // differs. Designated initializers must follow the order of these members.
  struct Case {
    const char* name;
    StdinMode in = StdinMode::kPipe;
    StdoutMode out = StdoutMode::kCapture;
    std::string path{};
    std::vector<std::string> chunks{};
    int status = 1;
    std::regex err{};
  };
  const std::string dir = testing::TempDir();
  const Case cases[] = {
      {.name = "stdout closed",
       .out = StdoutMode::kClosed,
       .chunks = {"secret\n"},
       .err = IoReport("pwprotect", "E/A-Fehler 105")},
      {.name = "stdout is /dev/full",
       .out = StdoutMode::kPath,
       .path = "/dev/full",
       .chunks = {"secret\n"},
       .err = IoReport("pwprotect", "E/A-Fehler 28")},
      {.name = "stdout reader has gone",
       .out = StdoutMode::kPipeWithoutReader,
       .chunks = {"secret\n"},
       .err = IoReport("pwprotect", "E/A-Fehler 32")},
      {.name = "stdin closed",
       .in = StdinMode::kClosed,
       .err = IoReport("pwprotect", "E/A-Fehler 104")},
      {.name = "stdin is a directory",
       .in = StdinMode::kPath,
       .path = dir,
       .err = IoReport("pwprotect", "E/A-Fehler 21")},
      {.name = "empty stdin",
       .status = 2,
       .err = std::regex("pwprotect: Die Eingabe ist leer; es gibt nichts zu schützen\\.\n")},
      {.name = "empty first line",
       .chunks = {"\nsecond\n"},
       .status = 2,
       .err = std::regex("pwprotect: Die Eingabe ist leer; es gibt nichts zu schützen\\.\n")},
  };
  PrivateStore store;
  for (const auto& c : cases) {
    // Called directly, since Protect has no way to set the stream modes. The one path serves stdin
    // and stdout alike, so a row can put only one of them on a path.
    const RunResult r = RunProgram({.argv = {PWPROTECT_BIN},
                                    .stdinChunks = c.chunks,
                                    .stdinMode = c.in,
                                    .stdoutMode = c.out,
                                    .path = c.path,
                                    .env = store.Env()});
    EXPECT_EQ(r.exitStatus, c.status) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_TRUE(std::regex_match(r.err, c.err)) << c.name << ": " << r.err;
  }
}

TEST(PwprotectEndToEnd, AnUnsafeStoreIsRefusedWithItsReason) {
  PrivateStore store;
  // The first run makes the store, so that there is a folder whose mode can be loosened.
  ASSERT_EQ(Protect(store, {"first\n"}).exitStatus, 0);
  ASSERT_EQ(chmod(store.folder().c_str(), 0755), 0);
  const RunResult r = Protect(store, {"secret\n"});
  EXPECT_EQ(r.exitStatus, 2);
  EXPECT_EQ(r.out, "");
  // The message is compared whole: it must name the folder and the mode exactly as the chmod above
  // set it.
  EXPECT_EQ(r.err, "pwprotect: Die Schlüsselablage ist unsicher und bleibt unverändert: " +
                       store.folder() + " ist für Gruppe oder andere zugänglich (Modus 0755).\n");
}

TEST(PwprotectEndToEnd, TwentyFirstUsesAtOnceAllOpen) {
  ExpectFirstUsesAtOnceAllOpen(PWPROTECT_BIN, 20);
}
