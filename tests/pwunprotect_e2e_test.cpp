// pwunprotect run through real pipes against blobs pwprotect made.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "e2e_support.h"
#include "key_store_posix.h"
#include "service_core_posix.h"

using namespace std::string_literals;

namespace {

// The input goes in as one chunk and program becomes argv[0] ahead of args. The exit status is
// left to the caller.
RunResult RunWith(const char* program, const PrivateStore& store, const std::string& input,
                  std::vector<std::string> args = {}, const std::string& locale = "C.UTF-8") {
  args.insert(args.begin(), program);
  return RunProgram({.argv = std::move(args), .stdinChunks = {input}, .env = store.Env(locale)});
}

// Protects in the default C.UTF-8 locale, whatever locale the test opens the blob in. ASSERT
// macros cannot be used in a function that returns a value, so a failed run is recorded and its
// output still returned.
std::string ProtectHex(const PrivateStore& store, const std::string& line) {
  const RunResult r = RunWith(PWPROTECT_BIN, store, line + "\n");
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  return r.out;
}

// The unsigned char parameter matters: tolower is undefined for a negative char other than EOF.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

TEST(PwunprotectEndToEnd, RoundTrips) {
  // The literals are split before the "e" because a \x escape takes every hex digit that follows:
  // \x9f and "e" together would be read as one number.
  struct Case {
    const char* name;
    std::string text;
    std::string locale = "C.UTF-8";
  } const cases[] = {
      {"ascii", "hunter2"},
      {"UTF-8",
       "Gr\xc3\xbc\xc3\x9f"
       "e \xe2\x82\xac \xf0\x9f\x94\x91"},
      {"NUL inside", "p\0w"s},
      {"a long line", std::string(5000, 'z')},
      {"Latin-1 locale",
       "Gr\xfc\xdf"
       "e",
       "de_DE.ISO-8859-1"},
  };
  PrivateStore store;
  const auto row = [&](const auto& c) {
    REQUIRE_OR_SKIP(LocaleAvailable(c.locale), std::string(c.name) + ": locale " + c.locale);
    // The status is not checked here. A failed run would leave hex empty, and pwunprotect then
    // refuses the empty input, so the row fails below.
    const std::string hex = RunWith(PWPROTECT_BIN, store, c.text + "\r\n", {}, c.locale).out;
    // The same blob in four spellings: as made, in lower case, with blanks and a CR LF around it,
    // and with a second line, which must be ignored.
    for (const std::string& input : {hex, Lower(hex), "  \t" + hex + " \r\n", hex + "\nnext"}) {
      const RunResult r = RunWith(PWUNPROTECT_BIN, store, input, {}, c.locale);
      EXPECT_EQ(r.exitStatus, 0) << c.name << ": " << r.err;
      EXPECT_EQ(r.out, c.text) << c.name;
      EXPECT_EQ(r.err, "") << c.name;
    }
  };
  for (const auto& c : cases) row(c);
}

TEST(PwunprotectEndToEnd, CharactersTheLocaleLacksBecomeQuestionMarks) {
  // Protected as UTF-8, opened in a locale whose charset lacks the euro sign
  // and the key emoji; a long line of them as well.
  const std::string euro = "\xe2\x82\xac", key = "\xf0\x9f\x94\x91";
  std::string manyEuros, manyMarks;
  // 20000 rounds of a three-byte euro sign and an "a" make 80000 bytes of UTF-8, which must come
  // back as 40000 bytes of "?a".
  for (int i = 0; i < 20000; ++i) {
    manyEuros += euro + "a";
    manyMarks += "?a";
  }
  struct Case {
    const char* name;
    std::string text;  // UTF-8
    std::string locale;
    std::string out;
  } const cases[] = {
      {"Latin-1",
       "Gr\xc3\xbc\xc3\x9f"
       "e " +
           euro + key,
       "de_DE.ISO-8859-1",
       "Gr\xfc\xdf"
       "e ??"},
      {"EUC-JP", "\xe3\x81\x82" + euro + key, "ja_JP.EUC-JP", "\xa4\xa2??"},
      {"Latin-1, a long line", manyEuros, "de_DE.ISO-8859-1", manyMarks},
      {"EUC-JP, a long line", manyEuros, "ja_JP.EUC-JP", manyMarks},
  };
  PrivateStore store;
  const auto row = [&](const auto& c) {
    REQUIRE_OR_SKIP(LocaleAvailable(c.locale), std::string(c.name) + ": locale " + c.locale);
    const std::string hex = ProtectHex(store, c.text);
    const RunResult r = RunWith(PWUNPROTECT_BIN, store, hex, {}, c.locale);
    EXPECT_EQ(r.exitStatus, 0) << c.name << ": " << r.err;
    // EXPECT_EQ would print both strings in full on a failure; this shows only the first 80 bytes
    // of the output.
    EXPECT_TRUE(r.out == c.out) << c.name << ": " << r.out.substr(0, 80);
    EXPECT_EQ(r.err, "") << c.name;
  };
  for (const auto& c : cases) row(c);
}

TEST(PwunprotectEndToEnd, WhatDoesNotOpenGivesNothing) {
  PrivateStore store;
  const std::string hex = ProtectHex(store, "hunter2");
  PrivateStore other;
  const std::string foreign = ProtectHex(other, "hunter2");
  // Points this process's own XDG_DATA_HOME at the first store; the programs it runs get theirs
  // from store.Env().
  setenv("XDG_DATA_HOME", store.path().c_str(), 1);

  std::string tampered = hex;
  // Changes one digit in the 20th byte from the end, to 1 if it was 0 and otherwise to 0, so it
  // always differs. Length and alphabet stay valid, so the refusal is for the signature, not the
  // form.
  tampered[tampered.size() - 40] = tampered[tampered.size() - 40] == '0' ? '1' : '0';
  const std::string kNotOpened =
      "pwunprotect: Der geschützte Text lässt sich nicht öffnen (verändert oder für einen anderen "
      "Benutzer): die Signatur stimmt nicht.\n";
  const std::string kMalformed = "pwunprotect: Die Eingabe ist kein gültiger geschützter Text.\n";
  const std::string kNotHex =
      "pwunprotect: Die Eingabe ist kein Hex-Text (ungerade Länge oder fremde Zeichen).\n";
  // Made with the store's own key and entropy, which pwunprotect never gives.
  auto key = KeyStore(store.path(), TpmSettings{}).PreferredKey();
  ASSERT_TRUE(key);
  const SecureBytes entropy{'p', 'e', 'p', 'p', 'e', 'r'};
  // Same key and same text as the blob that opens; only the entropy differs, and that alone must
  // make the signature check fail.
  auto withEntropy =
      ProtectWithKey(key.value(), *DecodeHex(AsciiUtf16Hex("hunter2")), u"psw", entropy);
  ASSERT_TRUE(withEntropy);
  // Cutting two digits removes a whole byte: still good hex, but a malformed blob. Cutting one
  // leaves an odd length, which is refused earlier as not hex. An empty input counts as malformed,
  // not as bad hex.
  struct Case {
    const char* name;
    std::string input;
    std::string err;  // empty: any one line
  } const cases[] = {
      {"tampered", tampered, kNotOpened},
      {"made with entropy", EncodeHexUpper(withEntropy.value()), kNotOpened},
      {"truncated", hex.substr(0, hex.size() - 2), kMalformed},
      {"odd length", hex.substr(0, hex.size() - 1), kNotHex},
      {"not hex", "zz" + hex.substr(2), kNotHex},
      {"hex with a space inside", hex.substr(0, 10) + " " + hex.substr(10), kNotHex},
      {"empty", "", kMalformed},
      {"made under another store", foreign, ""},
  };
  for (const auto& c : cases) {
    const RunResult r = RunWith(PWUNPROTECT_BIN, store, c.input);
    EXPECT_EQ(r.exitStatus, 2) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err) << c.name;
    }
    // Exactly one line on stderr for every row, including the foreign blob, whose wording is not
    // pinned.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err;
  }
}

TEST(PwunprotectEndToEnd, HelpAndUnknownArguments) {
  PrivateStore store;
  for (const char* flag : {"-h", "--help"}) {
    const RunResult r = RunWith(PWUNPROTECT_BIN, store, "", {flag});
    EXPECT_EQ(r.exitStatus, 0);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r.out.rfind("Aufruf: pwunprotect", 0), 0u) << r.out;
    EXPECT_TRUE(r.out.ends_with("\npwunprotect " PWPROTECT_VERSION ", MIT-Lizenz\n")) << r.out;
  }
  // An unknown argument also brings the usage text, but on stderr and with status 2, so stdout
  // stays empty for whatever reads it.
  const RunResult r = RunWith(PWUNPROTECT_BIN, store, "", {"--bogus"});
  EXPECT_EQ(r.exitStatus, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Aufruf: pwunprotect"), std::string::npos);
}

TEST(PwunprotectEndToEnd, IoErrorsGiveTheReport) {
  PrivateStore store;
  const std::string hex = ProtectHex(store, "hunter2");
  // Called directly because RunWith cannot redirect stdout. The blob is a good one, so the write
  // to /dev/full is what fails, and the status is 1 rather than the 2 of a refused input.
  const RunResult r = RunProgram({.argv = {PWUNPROTECT_BIN},
                                  .stdinChunks = {hex},
                                  .stdoutMode = StdoutMode::kPath,
                                  .path = "/dev/full",
                                  .env = store.Env()});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_TRUE(std::regex_match(r.err, IoReport("pwunprotect", "E/A-Fehler 28"))) << r.err;
}
