// What pwprotect-keys reports, in each language: status (an empty store, a
// store with keys, a credential), rotate and import, in English where the
// environment names no German (nothing set, C.UTF-8) and in German where it
// does (LANGUAGE=de, de_DE.UTF-8, and de_DE.ISO-8859-1 in Latin-1 bytes).
// The columns of status line up by the letters shown in either language.
// Sealing needs a TPM: its report is pinned in sealed_keys_test.cpp.

#include <gtest/gtest.h>
#include <iconv.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "process_runner.h"
#include "requirement.h"
#include "temp_dir.h"
#include "test_files.h"

namespace {

// The texts of one language, as the programs write them in UTF-8.
struct Words {
  std::string store, tpm, noKeys, fromXdg, fromCredential, credentialKey, unsealedOpens,
      newKey, namedInPreferred, added, present, counts;
  std::size_t opensPad;  // spaces after "opens" where Preferred follows
};

const Words kEnglish = {
    "Store: ",
    "TPM: not reachable through ",
    "No keys.",
    " (from XDG_DATA_HOME)",
    " (credential from CREDENTIALS_DIRECTORY, read-only)",
    "from the credential    ",  // as wide as a date
    "unsealed  opens",
    "New key ",
    ", named in Preferred.",
    "added",
    "already present",
    "%a added, 0 restored, %p already present.",
    8,  // "does not open"
};

const Words kGermanWords = {
    "Ablage: ",
    "TPM: nicht erreichbar über ",
    "Keine Schlüssel.",
    " (aus XDG_DATA_HOME)",
    " (Credential aus CREDENTIALS_DIRECTORY, nur lesbar)",
    "aus dem Credential     ",
    "unversiegelt  öffnet",
    "Neuer Schlüssel ",
    ", in Preferred genannt.",
    "hinzugefügt",
    "schon vorhanden",
    "%a hinzugefügt, 0 wiederhergestellt, %p schon vorhanden.",
    6,  // "öffnet nicht": twelve letters, thirteen bytes
};

struct Language {
  const char* name;
  std::vector<std::string> env;
  const Words* words;
  bool latin1;
};

const Language kLanguages[] = {
    {"nothing set", {}, &kEnglish, false},
    {"C.UTF-8", {"LANG=C.UTF-8"}, &kEnglish, false},
    {"LANGUAGE=de", {"LANGUAGE=de"}, &kGermanWords, false},
    {"de_DE.UTF-8", {"LANG=de_DE.UTF-8"}, &kGermanWords, false},
    {"de_DE.ISO-8859-1", {"LANG=de_DE.ISO-8859-1"}, &kGermanWords, true},
};

// UTF-8 text in Latin-1 bytes, as a Latin-1 locale shows it.
std::string InLatin1(const std::string& utf8) {
  iconv_t cd = iconv_open("ISO-8859-1", "UTF-8");
  std::string out(utf8.size(), '\0');
  char* in = const_cast<char*>(utf8.data());
  char* to = out.data();
  std::size_t inLeft = utf8.size(), outLeft = out.size();
  const std::size_t done = iconv(cd, &in, &inLeft, &to, &outLeft);
  iconv_close(cd);
  EXPECT_NE(done, static_cast<std::size_t>(-1)) << utf8;
  out.resize(out.size() - outLeft);
  return out;
}

bool LocaleOnMachine(const char* name) {
  return std::system((std::string("locale -a | grep -qx ") + name).c_str()) == 0;
}

std::string WithoutDates(const std::string& status) {
  return std::regex_replace(status, std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d UTC"),
                            "DATE");
}

std::string Replaced(std::string text, const std::string& mark, const std::string& value) {
  return text.replace(text.find(mark), mark.size(), value);
}

// A program run with exactly the language's environment and the settings
// given, nothing of the test's own.
RunResult RunIn(const Language& l, std::vector<std::string> settings, std::vector<std::string> argv,
              const std::string& input = "") {
  std::vector<std::string> full = {"env", "-i", "PWPROTECT_TPM2_TCTI=swtpm:host=127.0.0.1,port=1"};
  full.insert(full.end(), l.env.begin(), l.env.end());
  full.insert(full.end(), settings.begin(), settings.end());
  full.insert(full.end(), argv.begin(), argv.end());
  return RunProgram({.argv = std::move(full), .stdinChunks = {input}});
}

}  // namespace

TEST(KeysReports, StatusRotateAndImportInEachLanguage) {
  for (const char* name : {"de_DE.utf8", "de_DE.iso88591"})
    REQUIRE_OR_SKIP(LocaleOnMachine(name), std::string("the locale ") + name + " (scripts/setup)");
  for (const Language& l : kLanguages) {
    SCOPED_TRACE(l.name);
    const Words& w = *l.words;
    const auto shown = [&](const std::string& utf8) { return l.latin1 ? InLatin1(utf8) : utf8; };
    const std::string tpm = w.tpm + "swtpm:host=127.0.0.1,port=1\n";
    TempDir home, other, creds;
    const std::vector<std::string> here = {"XDG_DATA_HOME=" + home.path()};
    const std::string folder = home.path() + "/pwprotect/protect";

    RunResult r = RunIn(l, here, {PWPROTECT_KEYS_BIN, "status"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, shown(w.store + folder + w.fromXdg + "\n" + tpm + w.noKeys + "\n"));

    ASSERT_EQ(RunIn(l, here, {PWPROTECT_BIN}, "x\n").exitStatus, 0);
    r = RunIn(l, here, {PWPROTECT_KEYS_BIN, "rotate"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    const std::string start = shown(w.newKey), end = shown(w.namedInPreferred + "\n");
    ASSERT_TRUE(r.out.starts_with(start) && r.out.ends_with(end)) << r.out;
    const std::string rotated = r.out.substr(start.size(), r.out.size() - start.size() - end.size());
    ASSERT_EQ(rotated.size(), 36u) << r.out;

    r = RunIn(l, here, {PWPROTECT_KEYS_BIN, "export"});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    const std::string exported = r.out;
    const std::string first = exported.substr(exported.find("\nkey ") + 5, 36);
    const std::string second = exported.substr(exported.rfind("\nkey ") + 5, 36);
    ASSERT_TRUE(first == rotated || second == rotated) << exported;
    const auto preferred = [&](const std::string& guid) {
      return guid == rotated ? "  Preferred\n" : "\n";
    };
    // The key lines: "opens" padded to the width of "does not open" where
    // Preferred follows, nothing after it where not.
    const auto padded = [&](const std::string& guid) {
      return guid == rotated ? std::string(w.opensPad, ' ') : std::string();
    };
    r = RunIn(l, here, {PWPROTECT_KEYS_BIN, "status"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(WithoutDates(r.out),
              shown(w.store + folder + w.fromXdg + "\n" + tpm + first + "  DATE  " +
                    w.unsealedOpens + padded(first) + preferred(first) + second + "  DATE  " +
                    w.unsealedOpens + padded(second) + preferred(second)));

    // The same keys from a credential: where they come from in the date's place.
    const std::string credential = creds.path() + "/pwprotect-keys";
    WriteWhole(credential, exported, 0400);
    r = RunIn(l, {"CREDENTIALS_DIRECTORY=" + creds.path()}, {PWPROTECT_KEYS_BIN, "status"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, shown(w.store + credential + w.fromCredential + "\n" + tpm + first + "  " +
                           w.credentialKey + "  " + w.unsealedOpens + padded(first) +
                           preferred(first) + second + "  " + w.credentialKey + "  " +
                           w.unsealedOpens + padded(second) + preferred(second)));

    // Import into another store: both added, then both there already.
    const std::vector<std::string> there = {"XDG_DATA_HOME=" + other.path()};
    r = RunIn(l, there, {PWPROTECT_KEYS_BIN, "import"}, exported);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, shown(first + "  " + w.added + "\n" + second + "  " + w.added + "\n" +
                           Replaced(Replaced(w.counts, "%a", "2"), "%p", "0") + "\n"));
    r = RunIn(l, there, {PWPROTECT_KEYS_BIN, "import"}, exported);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, shown(first + "  " + w.present + "\n" + second + "  " + w.present + "\n" +
                           Replaced(Replaced(w.counts, "%a", "0"), "%p", "2") + "\n"));
  }
}
