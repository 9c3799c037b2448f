// The programs' texts in each language: English ids, German from po/de.po,
// the user's language as gettext reads it (with LANGUAGE honoured where the
// locale is the plain C one only because none is named), written in the
// locale's charset; the fixed I/O report the same German bytes in all of
// them. And the catalogs: complete, and made from the current sources.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "process_runner.h"
#include "requirement.h"
#include "temp_dir.h"

namespace {

// What refusal_lines prints: every refusal kind with fixed facts, then a
// set of details worded from their facts (a file that cannot be made, the
// place's origin, another owner, a mode, a link to nothing, a size, an
// import line, a foreign output, the TPM), the other failure lines, and then
// the two I/O reports of kFixedReports.
const std::string kEnglishLines =
    "p: The input is empty; there is nothing to protect.\n"
    "p: The key store is unsafe and is left unchanged: /s/Preferred.\n"
    "p: No space left on the disk: /s/k.\n"
    "p: The key is missing: /s/k.\n"
    "p: The input is not valid protected text.\n"
    "p: The protected text cannot be opened (altered, or for another user): the signature does not match.\n"
    "p: The data-protection service refuses, system error 5: /s.\n"
    "p: The data-protection service refuses, system error 5.\n"
    "p: The TPM for sealed keys cannot be reached; the key store is left unchanged, please try again later: TCTI t, no connection (0xA000A).\n"
    "p: The TPM libraries for sealed keys are missing; the key store is left unchanged: libtss2-esys.so.0 is missing; Debian packages libtss2-esys-3.0.2-0.\n"
    "p: The TPM of this machine cannot unseal the key (a copied store or a cleared TPM); only an export can bring it back: /s/k.\n"
    "p: The TPM refuses the command, code 0x100 (TPM2_Unseal); the key store is left unchanged, please try again later.\n"
    "p: The keys are not written to a terminal; redirect the output into an encryption program.\n"
    "p: The keys are not read from a terminal, where they would stay visible; pipe the export in, e.g. age -d keys.age | pwprotect-keys import.\n"
    "p: The keys are not written to a file that the group or others can read (mode 0644); redirect the output into an encryption program or create the file with umask 077.\n"
    "p: The keys are not written to /o\\x1B that the group or others can read (mode 0640); redirect the output into an encryption program or create the file with umask 077.\n"
    "p: The keys are written only for their owner, not to /o; redirect the output into a file of your own or an encryption program.\n"
    "p: The input is not a key export; nothing was added: line 2 is not a key line.\n"
    "p: No place for the key store: /h; XDG_DATA_HOME names a place, in a systemd unit StateDirectory=NAME (if it has User= with a home folder, add Environment=XDG_DATA_HOME=%S/NAME).\n"
    "p: The keys come read-only from the credential /c/k (CREDENTIALS_DIRECTORY); rotate, seal and import belong to the store they were exported from.\n"
    "p: The credential is not a key export and is refused as a whole: /c/k.\n"
    "p: The export names a key of this store with other content; nothing was changed: /s/k.\n"
    "p: The process lacks a resource; nothing was changed.\n"
    "p: The process lacks a resource, free file descriptors (system error 24, limit RLIMIT_NOFILE, systemd LimitNOFILE=): x; nothing was changed.\n"
    "p: The process lacks a resource, free file descriptors of the system (system error 23): x; nothing was changed.\n"
    "p: The process lacks a resource, memory (system error 12, limit RLIMIT_AS, systemd LimitAS= or MemoryMax=): x; nothing was changed.\n"
    "p: The process lacks a resource, a thread (system error 11, limit RLIMIT_NPROC, systemd TasksMax=): x; nothing was changed.\n"
    "p: The process lacks a resource (system error 5): x; nothing was changed.\n"
    "p: The TPM's answer fits in no sealed key file; the key store is left unchanged: x.\n"
    "p: The export would be larger than 1 MiB, more than import reads; nothing was written.\n"
    "p: The data-protection service refuses, system error 13: /s/k cannot be created.\n"
    "p: No place for the key store: /var/www/.local/share/pwprotect cannot be created (no permission), place from HOME=/var/www; XDG_DATA_HOME names a place, in a systemd unit StateDirectory=NAME (if it has User= with a home folder, add Environment=XDG_DATA_HOME=%S/NAME).\n"
    "p: The key store is unsafe and is left unchanged: /h/.local belongs to another user (bob, uid 1000); nothing is created in it.\n"
    "p: The key store is unsafe and is left unchanged: /s/Preferred is open to the group or others (mode 0644).\n"
    "p: The key is missing: /c/pwprotect-keys is a symbolic link to nothing (/gone\\x1B).\n"
    "p: The key store is unsafe and is left unchanged: /c/pwprotect-keys is too large (2097152 bytes, at most 1048576).\n"
    "p: The credential is not a key export and is refused as a whole: /c/pwprotect-keys, line 3 is not a key line.\n"
    "p: The keys are written only for their owner, not to a socket to a process of bob (uid 1000); redirect the output into a file of your own or an encryption program.\n"
    "p: The keys are written only for their owner, not to a named pipe of bob (uid 1000), mode 0600; redirect the output into a file of your own or an encryption program.\n"
    "p: The keys are not written to a file with the ACL entry user:1000:r-- that the group or others can read (mode 0600); redirect the output into an encryption program or create the file with umask 077.\n"
    "p: The TPM for sealed keys cannot be reached; the key store is left unchanged, please try again later: TCTI swtpm:port=2321, TPM2_Unseal without an answer after 20 seconds.\n"
    "p: The TPM refuses the command, code 0x98E (TPM2_Unseal, a foreign object at the handle); the key store is left unchanged, please try again later.\n"
    "p: The process lacks a resource, a thread (system error 11, limit RLIMIT_NPROC, systemd TasksMax=): for the TPM's time limit; nothing was changed.\n"
    "p: The process lacks a resource, a process (system error 11, limit RLIMIT_NPROC, systemd TasksMax=): for the unseal helper; nothing was changed.\n"
    "p: The data-protection service refuses, system error 13: the unseal helper /l/pwprotect-unseal is not run: /l/pwprotect-unseal belongs to another user (bob, uid 1000).\n"
    "p: The input is not hex text (odd length or foreign characters).\n"
    "p: Interrupted by signal 15.\n"
    "p: The line is longer than the terminal's line buffer; please pass long texts through a pipe.\n"
    "The process lacks memory, even for the message; nothing was changed.\n";

const std::string kGermanLines =
    "p: Die Eingabe ist leer; es gibt nichts zu schützen.\n"
    "p: Die Schlüsselablage ist unsicher und bleibt unverändert: /s/Preferred.\n"
    "p: Kein Platz auf dem Datenträger: /s/k.\n"
    "p: Der Schlüssel fehlt: /s/k.\n"
    "p: Die Eingabe ist kein gültiger geschützter Text.\n"
    "p: Der geschützte Text lässt sich nicht öffnen (verändert oder für einen anderen Benutzer): die Signatur stimmt nicht.\n"
    "p: Der Datenschutzdienst lehnt ab, Systemfehler 5: /s.\n"
    "p: Der Datenschutzdienst lehnt ab, Systemfehler 5.\n"
    "p: Das TPM für versiegelte Schlüssel ist nicht erreichbar; die Schlüsselablage bleibt unverändert, bitte später erneut versuchen: TCTI t, keine Verbindung (0xA000A).\n"
    "p: Die TPM-Bibliotheken für versiegelte Schlüssel fehlen; die Schlüsselablage bleibt unverändert: libtss2-esys.so.0 fehlt; Debian-Pakete libtss2-esys-3.0.2-0.\n"
    "p: Der Schlüssel lässt sich mit dem TPM dieses Rechners nicht entsiegeln (kopierte Ablage oder gelöschtes TPM); nur ein Export kann ihn zurückbringen: /s/k.\n"
    "p: Das TPM lehnt den Befehl ab, Code 0x100 (TPM2_Unseal); die Schlüsselablage bleibt unverändert, bitte später erneut versuchen.\n"
    "p: Die Schlüssel werden nicht auf ein Terminal geschrieben; leiten Sie die Ausgabe in ein Verschlüsselungsprogramm um.\n"
    "p: Die Schlüssel werden nicht von einem Terminal gelesen, wo sie sichtbar blieben; leiten Sie den Export über eine Pipe ein, z. B. age -d keys.age | pwprotect-keys import.\n"
    "p: Die Schlüssel werden nicht in eine Datei geschrieben, die Gruppe oder andere lesen können (Modus 0644); leiten Sie die Ausgabe in ein Verschlüsselungsprogramm um oder legen Sie die Datei mit umask 077 an.\n"
    "p: Die Schlüssel werden nicht in /o\\x1B geschrieben, die Gruppe oder andere lesen können (Modus 0640); leiten Sie die Ausgabe in ein Verschlüsselungsprogramm um oder legen Sie die Datei mit umask 077 an.\n"
    "p: Die Schlüssel werden nur für ihren Besitzer geschrieben, nicht in /o; leiten Sie die Ausgabe in eine eigene Datei oder ein Verschlüsselungsprogramm um.\n"
    "p: Die Eingabe ist kein Schlüsselexport; nichts wurde hinzugefügt: Zeile 2 ist keine Schlüsselzeile.\n"
    "p: Kein Ort für die Schlüsselablage: /h; einen Ort nennt XDG_DATA_HOME, in einer systemd-Unit StateDirectory=NAME (hat sie User= mit Heimatordner, dazu Environment=XDG_DATA_HOME=%S/NAME).\n"
    "p: Die Schlüssel kommen nur lesbar aus dem Credential /c/k (CREDENTIALS_DIRECTORY); rotate, seal und import gehören an die Ablage, aus der sie exportiert wurden.\n"
    "p: Das Credential ist kein Schlüsselexport und wird ganz abgelehnt: /c/k.\n"
    "p: Der Export nennt einen Schlüssel dieser Ablage mit anderem Inhalt; nichts wurde geändert: /s/k.\n"
    "p: Dem Prozess fehlt ein Betriebsmittel; nichts wurde geändert.\n"
    "p: Dem Prozess fehlt ein Betriebsmittel, freie Dateideskriptoren (Systemfehler 24, Grenze RLIMIT_NOFILE, systemd LimitNOFILE=): x; nichts wurde geändert.\n"
    "p: Dem Prozess fehlt ein Betriebsmittel, freie Dateideskriptoren des Systems (Systemfehler 23): x; nichts wurde geändert.\n"
    "p: Dem Prozess fehlt ein Betriebsmittel, Arbeitsspeicher (Systemfehler 12, Grenze RLIMIT_AS, systemd LimitAS= oder MemoryMax=): x; nichts wurde geändert.\n"
    "p: Dem Prozess fehlt ein Betriebsmittel, ein Thread (Systemfehler 11, Grenze RLIMIT_NPROC, systemd TasksMax=): x; nichts wurde geändert.\n"
    "p: Dem Prozess fehlt ein Betriebsmittel (Systemfehler 5): x; nichts wurde geändert.\n"
    "p: Die Antwort des TPM passt in keine versiegelte Schlüsseldatei; die Schlüsselablage bleibt unverändert: x.\n"
    "p: Der Export wäre größer als 1 MiB, mehr als import liest; nichts wurde geschrieben.\n"
    "p: Der Datenschutzdienst lehnt ab, Systemfehler 13: /s/k lässt sich nicht anlegen.\n"
    "p: Kein Ort für die Schlüsselablage: /var/www/.local/share/pwprotect lässt sich nicht anlegen (keine Berechtigung), Ort aus HOME=/var/www; einen Ort nennt XDG_DATA_HOME, in einer systemd-Unit StateDirectory=NAME (hat sie User= mit Heimatordner, dazu Environment=XDG_DATA_HOME=%S/NAME).\n"
    "p: Die Schlüsselablage ist unsicher und bleibt unverändert: /h/.local gehört einem anderen Benutzer (bob, uid 1000); darin wird nichts angelegt.\n"
    "p: Die Schlüsselablage ist unsicher und bleibt unverändert: /s/Preferred ist für Gruppe oder andere zugänglich (Modus 0644).\n"
    "p: Der Schlüssel fehlt: /c/pwprotect-keys ist ein symbolischer Verweis ins Leere (/gone\\x1B).\n"
    "p: Die Schlüsselablage ist unsicher und bleibt unverändert: /c/pwprotect-keys ist zu groß (2097152 Bytes, höchstens 1048576).\n"
    "p: Das Credential ist kein Schlüsselexport und wird ganz abgelehnt: /c/pwprotect-keys, Zeile 3 ist keine Schlüsselzeile.\n"
    "p: Die Schlüssel werden nur für ihren Besitzer geschrieben, nicht in einen Socket zu einem Prozess von bob (uid 1000); leiten Sie die Ausgabe in eine eigene Datei oder ein Verschlüsselungsprogramm um.\n"
    "p: Die Schlüssel werden nur für ihren Besitzer geschrieben, nicht in eine benannte Pipe von bob (uid 1000), Modus 0600; leiten Sie die Ausgabe in eine eigene Datei oder ein Verschlüsselungsprogramm um.\n"
    "p: Die Schlüssel werden nicht in eine Datei mit dem ACL-Eintrag user:1000:r-- geschrieben, die Gruppe oder andere lesen können (Modus 0600); leiten Sie die Ausgabe in ein Verschlüsselungsprogramm um oder legen Sie die Datei mit umask 077 an.\n"
    "p: Das TPM für versiegelte Schlüssel ist nicht erreichbar; die Schlüsselablage bleibt unverändert, bitte später erneut versuchen: TCTI swtpm:port=2321, TPM2_Unseal ohne Antwort nach 20 Sekunden.\n"
    "p: Das TPM lehnt den Befehl ab, Code 0x98E (TPM2_Unseal, ein fremdes Objekt am Handle); die Schlüsselablage bleibt unverändert, bitte später erneut versuchen.\n"
    "p: Dem Prozess fehlt ein Betriebsmittel, ein Thread (Systemfehler 11, Grenze RLIMIT_NPROC, systemd TasksMax=): für die Zeitgrenze des TPM; nichts wurde geändert.\n"
    "p: Dem Prozess fehlt ein Betriebsmittel, ein Prozess (Systemfehler 11, Grenze RLIMIT_NPROC, systemd TasksMax=): für das Entsiegelungsprogramm; nichts wurde geändert.\n"
    "p: Der Datenschutzdienst lehnt ab, Systemfehler 13: das Entsiegelungsprogramm /l/pwprotect-unseal wird nicht ausgeführt: /l/pwprotect-unseal gehört einem anderen Benutzer (bob, uid 1000).\n"
    "p: Die Eingabe ist kein Hex-Text (ungerade Länge oder fremde Zeichen).\n"
    "p: Abgebrochen durch Signal 15.\n"
    "p: Die Zeile ist länger als der Zeilenpuffer des Terminals; lange Texte bitte über eine Pipe übergeben.\n"
    "Dem Prozess fehlt Arbeitsspeicher, selbst für die Meldung; nichts wurde geändert.\n";

// The fixed reports at the end, the same in every language.
const std::string kFixedReports =
    "Exception EInOutError in Modul p bei 00000000000012AB.\r\nDatei nicht gefunden.\r\n\r\n"
    "Exception EInOutError in Modul p bei 00000000000012AB.\r\nE/A-Fehler 32.\r\n\r\n";

// UTF-8 text of Latin-1 characters as Latin-1 bytes.
std::string Latin1(const std::string& utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c == 0xC2 || c == 0xC3) {
      out += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool LocaleInstalled(const char* name) {
  return std::system((std::string("locale -a | grep -qx ") + name).c_str()) == 0;
}

// A run with exactly the environment given: nothing of the test's own.
RunResult RunWith(const std::vector<std::string>& env, std::vector<std::string> argv,
                  const std::string& input = "") {
  std::vector<std::string> full = {"env", "-i"};
  full.insert(full.end(), env.begin(), env.end());
  full.insert(full.end(), argv.begin(), argv.end());
  return RunProgram({.argv = std::move(full), .stdinChunks = {input}});
}

enum class Speaks { kEnglish, kGerman, kGermanLatin1 };

struct Language {
  const char* name;
  std::vector<std::string> env;
  Speaks speaks;
};

const Language kLanguages[] = {
    {"nothing set", {}, Speaks::kEnglish},
    {"C.UTF-8", {"LANG=C.UTF-8"}, Speaks::kEnglish},
    {"POSIX", {"LC_ALL=POSIX"}, Speaks::kEnglish},
    {"a German locale that is not installed", {"LANG=de_AT.UTF-8"}, Speaks::kEnglish},
    // gettext's rule: a C locale named outright keeps its texts.
    {"LC_ALL=C over LANGUAGE=de", {"LC_ALL=C", "LANGUAGE=de"}, Speaks::kEnglish},
    {"LANGUAGE=en over a German locale", {"LANG=de_DE.UTF-8", "LANGUAGE=en"}, Speaks::kEnglish},
    {"de_DE.UTF-8", {"LANG=de_DE.UTF-8"}, Speaks::kGerman},
    {"LC_MESSAGES=de_DE.UTF-8", {"LANG=C.UTF-8", "LC_MESSAGES=de_DE.UTF-8"}, Speaks::kGerman},
    {"LANGUAGE=de alone", {"LANGUAGE=de"}, Speaks::kGerman},
    {"LANGUAGE=de under C.UTF-8", {"LC_ALL=C.UTF-8", "LANGUAGE=de"}, Speaks::kGerman},
    {"de_DE.ISO-8859-1", {"LANG=de_DE.ISO-8859-1"}, Speaks::kGermanLatin1},
};

std::string Expected(Speaks speaks) {
  switch (speaks) {
    case Speaks::kEnglish: return kEnglishLines + kFixedReports;
    case Speaks::kGerman: return kGermanLines + kFixedReports;
    case Speaks::kGermanLatin1: return Latin1(kGermanLines) + kFixedReports;
  }
  return "";
}

class Languages : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"de_DE.utf8", "de_DE.iso88591"})
      REQUIRE_OR_SKIP(LocaleInstalled(name), std::string("the locale ") + name + " (scripts/setup)");
  }
};

TEST_F(Languages, EveryRefusalInEachLanguage) {
  for (const Language& l : kLanguages) {
    const RunResult r = RunWith(l.env, {REFUSAL_LINES_BIN});
    ASSERT_EQ(r.exitStatus, 0) << l.name << ": " << r.err;
    // Line by line, so that a failure names the line.
    std::istringstream got(r.out), expected(Expected(l.speaks));
    for (std::string want, line; std::getline(expected, want);) {
      std::getline(got, line);
      EXPECT_EQ(line, want) << l.name;
    }
    EXPECT_EQ(r.out.size(), Expected(l.speaks).size()) << l.name;
    // The fixed report: the same bytes whatever the language.
    ASSERT_GE(r.out.size(), kFixedReports.size()) << l.name;
    EXPECT_EQ(r.out.substr(r.out.size() - kFixedReports.size()), kFixedReports) << l.name;
  }
}

// The programs themselves find the build's catalogs and speak the same way.
TEST_F(Languages, TheProgramsSpeakIt) {
  TempDir home;
  const std::string store = "XDG_DATA_HOME=" + home.path();
  struct Run {
    std::vector<std::string> argv;
    std::string input;
    int exitStatus;
    std::string english;  // stderr, or for --help stdout
    std::string german;
  } runs[] = {
      {{PWPROTECT_BIN},
       "\n",
       2,
       "pwprotect: The input is empty; there is nothing to protect.\n",
       "pwprotect: Die Eingabe ist leer; es gibt nichts zu schützen.\n"},
      {{PWUNPROTECT_BIN},
       "0g\n",
       2,
       "pwunprotect: The input is not hex text (odd length or foreign characters).\n",
       "pwunprotect: Die Eingabe ist kein Hex-Text (ungerade Länge oder fremde Zeichen).\n"},
      {{PWUNPROTECT_BIN},
       "00\n",
       2,
       "pwunprotect: The input is not valid protected text.\n",
       "pwunprotect: Die Eingabe ist kein gültiger geschützter Text.\n"},
      {{PWPROTECT_KEYS_BIN, "--help"},
       "",
       0,
       "Usage: pwprotect-keys status|rotate|seal|export|import\n",
       "Aufruf: pwprotect-keys status|rotate|seal|export|import\n"},
      {{PWUNPROTECT_BIN, "--nonsense"},
       "",
       2,
       "Usage: pwunprotect < protected.hex\n",
       "Aufruf: pwunprotect < geschützt.hex\n"},
  };
  for (const Language& l : kLanguages) {
    std::vector<std::string> env = l.env;
    env.push_back(store);
    for (const Run& run : runs) {
      const RunResult r = RunWith(env, run.argv, run.input);
      const std::string shown = run.exitStatus == 0 ? r.out : r.err;
      const std::string german = l.speaks == Speaks::kGermanLatin1 ? Latin1(run.german)
                                                                    : run.german;
      const std::string& expected = l.speaks == Speaks::kEnglish ? run.english : german;
      EXPECT_EQ(r.exitStatus, run.exitStatus) << l.name << ": " << run.argv.back();
      EXPECT_EQ(shown.substr(0, expected.size()), expected) << l.name << ": " << run.argv.back();
    }
  }
}

RunResult RunTool(std::vector<std::string> argv) {
  return RunProgram({.argv = std::move(argv), .stdinMode = StdinMode::kClosed});
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every message of the template translated, none fuzzy, the formats alike.
TEST(Catalogs, GermanIsComplete) {
  const RunResult r = RunTool({"msgfmt", "--check", "--statistics", "-o", "/dev/null",
                               PWPROTECT_SOURCE_DIR "/po/de.po"});
  REQUIRE_OR_SKIP(r.exitStatus != 127, "msgfmt (Debian gettext)");
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  const std::string pot = ReadFile(PWPROTECT_SOURCE_DIR "/po/pwprotect.pot");
  std::size_t ids = 0;
  for (std::size_t at = 0; (at = pot.find("\nmsgid ", at)) != std::string::npos; ++at) ++ids;
  // The header is an entry of the template, not a message.
  EXPECT_EQ(r.err, std::to_string(ids - 1) + " translated messages.\n");
  const RunResult cmp = RunTool({"msgcmp", PWPROTECT_SOURCE_DIR "/po/de.po",
                                 PWPROTECT_SOURCE_DIR "/po/pwprotect.pot"});
  EXPECT_EQ(cmp.exitStatus, 0) << cmp.err;
}

TEST(Catalogs, TemplateIsCurrent) {
  const RunResult r = RunTool({PWPROTECT_SOURCE_DIR "/scripts/update-pot", "--check"});
  REQUIRE_OR_SKIP(r.err.find("xgettext: command not found") == std::string::npos,
                  "xgettext (Debian gettext)");
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
}

}  // namespace
