// pwprotect-keys as its users meet it without a TPM, root or a terminal:
// what import takes and refuses, export taken while rotate runs, where export
// may write, what status prints, the usage. The real programs through pipes
// on a private store.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "key_export.h"
#include "messages_details.h"
#include "keys_machine.h"
#include "store_snapshot.h"
#include "test_files.h"

namespace fs = std::filesystem;

// Each input breaks the format in one place, and the message must name that line, counted from 1
// with the header. Since the store is compared after each run, good keys ahead of the bad line
// must not have been added either.
TEST(KeyImport, MalformedInputIsRefusedWholeWithNothingAdded) {
  Machine m;
  m.Protect("existing");
  // A key line is the word key, a GUID of 36 characters and 128 lowercase hex digits, which stand
  // for the 64 bytes of the key.
  const std::string k1 = "key 11111111-1111-4111-8111-111111111111 " + std::string(128, 'a') + "\n";
  const std::string k2 = "key 22222222-2222-4222-8222-222222222222 " + std::string(128, 'b') + "\n";
  const std::string header = "pwprotect-keys 1\n";
  // Some rows differ from good input by one character: an uppercase B as last digit, 127 digits
  // instead of 128, or a GUID that is still 36 characters long but has groups of 7 and 13 digits
  // at its ends. GUIDs must rise strictly, so a repeated key fails as out of order. A preferred
  // line must come before the keys and name one of them.
  struct Row {
    std::string input;
    std::string where;
  } rows[] = {
      {"", "Zeile 1 fehlt"},
      {"pwprotect-keys 2\n" + k1, "Zeile 1 ist nicht „pwprotect-keys 1“"},
      {header + k1.substr(0, k1.size() - 1), "Zeile 2 endet nicht mit einem Zeilenende"},
      {"pwprotect-keys 1\r\n" + k1, "Zeile 1 ist nicht „pwprotect-keys 1“"},
      {header + k1 + std::string(k2).replace(k2.size() - 2, 1, "B"),
       "Zeile 3 ist keine Schlüsselzeile"},
      {header + k1.substr(0, k1.size() - 2) + "\n", "Zeile 2 ist keine Schlüsselzeile"},
      {header + k1 + k2 + "\n", "Zeile 4 ist keine Schlüsselzeile"},
      {header + k2 + k1, "Zeile 3 steht nicht in GUID-Reihenfolge"},
      {header + k1 + k1, "Zeile 3 steht nicht in GUID-Reihenfolge"},
      {header + "preferred 33333333-3333-4333-8333-333333333333\n" + k1 + k2,
       "Zeile 2 nennt keinen Schlüssel des Exports"},
      {header + k1 + "preferred 11111111-1111-4111-8111-111111111111\n",
       "Zeile 3 ist keine Schlüsselzeile"},
      {header + "key 1111111-1111-4111-8111-1111111111111 " + std::string(128, 'a') + "\n",
       "Zeile 2 ist keine Schlüsselzeile"},
  };
  // One snapshot serves all rows, because no refused import may change the store.
  const std::string before = Snapshot(m.store.path());
  for (const Row& row : rows) {
    const RunResult r = m.Keys("import", row.input);
    EXPECT_EQ(r.exitStatus, 2) << row.where;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "pwprotect-keys: Die Eingabe ist kein Schlüsselexport; nichts wurde "
              "hinzugefügt: " +
                  row.where + ".\n");
    EXPECT_EQ(Snapshot(m.store.path()), before) << row.where;
  }
  // The same keys, well formed, are taken.
  const RunResult r = m.Keys("import", header + k1 + k2);
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, ImportReport(header + k1 + k2, "hinzugefügt"));
  // The key made by Protect and the two imported ones.
  EXPECT_EQ(m.KeyFiles().size(), 3u);
}

TEST(KeyImport, AGuidThatHoldsAnotherKeyHereIsAConflictAndNothingChanges) {
  Machine m;
  m.Protect("existing");
  // The store has one key so far, so the first entry is the one to clash with.
  const std::string own = m.KeyFiles().begin()->first;
  const std::string header = "pwprotect-keys 1\n";
  // The zeros sort this new key ahead of the store's own in practice, which keeps the GUID order
  // import asks for. An import that wrote keys as it read them would have added this one before it
  // met the clash.
  const std::string added =
      "key 00000000-1111-4111-8111-111111111111 " + std::string(128, 'a') + "\n";
  // The store's own GUID with other key bytes; with the same bytes it would not be a conflict.
  const std::string clash = "key " + own + " " + std::string(128, 'c') + "\n";
  const std::string before = Snapshot(m.store.path());
  const RunResult r = m.Keys("import", header + added + clash);
  EXPECT_EQ(r.exitStatus, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "pwprotect-keys: Der Export nennt einen Schlüssel dieser Ablage mit anderem Inhalt; "
            "nichts wurde geändert: " +
                m.store.folder() + "/" + own + ".\n");
  EXPECT_EQ(Snapshot(m.store.path()), before);
}

TEST(KeyImport, MoreKeysThanTheProcessMayOpenFilesAreImported) {
  Machine m;
  m.Protect("existing");
  std::string text = "pwprotect-keys 1\n";
  constexpr int kKeys = 300;
  for (int i = 0; i < kKeys; ++i) {
    char guid[40];
    // Counting in hex with leading zeros keeps the GUIDs in rising order: 299 gives 0000012b.
    std::snprintf(guid, sizeof guid, "%08x-1111-4111-8111-111111111111", i);
    // Picks a lowercase hex digit, so neighbouring keys differ: i = 0 gives a, i = 7 gives b.
    text += "key " + std::string(guid) + " " + std::string(128, "abcdef"[i % 6]) + "\n";
  }
  RunRequest request{.argv = {PWPROTECT_KEYS_BIN, "import"}, .stdinChunks = {text}, .env = m.Env()};
  // Far below the 300 keys, so import fails if it holds a file open for each key until the end.
  request.openFilesLimit = 64;
  const RunResult r = RunProgram(request);
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, ImportReport(text, "hinzugefügt"));
  EXPECT_EQ(m.KeyFiles().size(), kKeys + 1u);
}

// An export taken while rotate runs is one view of the store: its
// preferred key is among its keys. Pairs run ten at a time.
TEST(KeysRace, EveryExportTakenDuringRotateImports) {
  // In memory where there is a tmpfs: rotate syncs every file it writes.
  std::string folder =
      (fs::is_directory("/dev/shm") ? "/dev/shm/" : testing::TempDir()) + "pwprotect-race-XXXXXX";
  // mkdtemp replaces the XXXXXX in the string itself, so folder holds the real path from here on.
  ASSERT_NE(mkdtemp(folder.data()), nullptr);
  // Removes the folder however the test ends, also when an assertion returns early.
  struct Removed {
    std::string path;
    ~Removed() { fs::remove_all(path); }
  } removed{folder};
  const std::map<std::string, std::string> env = {
      {"XDG_DATA_HOME", folder}, {"LC_ALL", "C.UTF-8"}, kGerman};
  // The first run of pwprotect makes the first key, so even an export that overtakes every rotate
  // has one to write.
  ASSERT_EQ(
      RunProgram({.argv = {PWPROTECT_BIN}, .stdinChunks = {"first\n"}, .env = env}).exitStatus, 0);
  constexpr int kPairs = 300, kAtOnce = 10;
  std::string last;
  int broken = 0;
  // 30 rounds of 10 pairs; the 20 programs of a round are all started before the first is waited
  // for, so exports and rotates overlap.
  for (int done = 0; done < kPairs; done += kAtOnce) {
    std::vector<RunningProcess> exports, rotates;
    for (int i = 0; i < kAtOnce; ++i) {
      exports.emplace_back(RunRequest{.argv = {PWPROTECT_KEYS_BIN, "export"}, .env = env});
      rotates.emplace_back(RunRequest{.argv = {PWPROTECT_KEYS_BIN, "rotate"}, .env = env});
    }
    for (auto& r : rotates) EXPECT_EQ(r.Finish().exitStatus, 0);
    for (auto& e : exports) {
      const RunResult r = e.Finish();
      EXPECT_EQ(r.exitStatus, 0) << r.err;
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(r.out.data());
      auto parsed = ParseKeyExport({bytes, r.out.size()});
      // Import refuses a preferred key that is not among the keys, so an export that mixed two
      // states of the store shows up here as a parse error. The failure does not end the test, so
      // the other programs of the round are still waited for.
      broken += !parsed;
      if (!parsed) ADD_FAILURE() << DetailText(parsed.error().detail) << "\n" << r.out.substr(0, 200);
      last = r.out;
    }
  }
  EXPECT_EQ(broken, 0);
  // The exports were parsed in this process; the last one also goes through the real import, into
  // a store of its own.
  Machine fresh;
  const RunResult imported = fresh.Keys("import", last);
  EXPECT_EQ(imported.exitStatus, 0) << imported.err;
}

// Export must judge its output before it writes: for 0644 and 0640 the refusal names the mode and
// the file stays empty, while 0600 gets the keys.
TEST(KeysOutput, AFileOthersCanReadGetsNoKey) {
  Machine m;
  m.Protect("secret");
  TempDir dir;
  struct Row {
    fs::perms mode;
    bool written;
  } rows[] = {{fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                   fs::perms::others_read,
               false},
              {fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read, false},
              {fs::perms::owner_read | fs::perms::owner_write, true}};
  for (const Row& row : rows) {
    const std::string path = dir.path() + "/keys.txt";
    WriteWhole(path, "", 0600);
    // Sets the mode outright, since the umask could have taken bits from one given at creation.
    // Each row uses the same path and starts from an emptied file.
    fs::permissions(path, row.mode);
    const RunResult r = RunProgram({.argv = {PWPROTECT_KEYS_BIN, "export"},
                                    .stdoutMode = StdoutMode::kPath,
                                    .path = path,
                                    .env = m.store.Env()});
    const auto mode = static_cast<unsigned>(row.mode);
    if (row.written) {
      EXPECT_EQ(r.exitStatus, 0) << r.err;
      EXPECT_TRUE(ReadWhole(path).starts_with("pwprotect-keys 1\n"));
      continue;
    }
    char octal[8];
    // Four octal digits with the leading zero, as the message prints them: 0640, not 640.
    std::snprintf(octal, sizeof octal, "%04o", mode);
    EXPECT_EQ(r.exitStatus, 2) << octal;
    EXPECT_EQ(r.err,
              std::string("pwprotect-keys: Die Schlüssel werden nicht in eine Datei geschrieben, "
                          "die Gruppe oder andere lesen können (Modus ") +
                  octal +
                  "); leiten Sie die Ausgabe in ein Verschlüsselungsprogramm um oder legen Sie "
                  "die Datei mit umask 077 an.\n");
    EXPECT_EQ(ReadWhole(path), "") << octal;
  }
}

// Export must know its whole size before the first byte goes out, so that a refused export leaves
// nothing behind that looks like the start of one.
TEST(KeysOutput, AnExportLongerThanImportReadsIsNotWritten) {
  Machine m;
  m.Protect("secret");
  // Plain keys enough for an export over the 1 MiB import reads.
  const std::string key(64, 'k');
  // A key line is 170 bytes: 4 for the word and its space, 36 for the GUID, a space, 128 digits
  // and the line end. 6200 of them make 1,054,000 bytes, just over the 1,048,576 of 1 MiB.
  for (int i = 0; i < 6200; ++i) {
    char guid[40];
    std::snprintf(guid, sizeof guid, "%08x-2222-4222-8222-222222222222", i);
    WriteWhole(m.store.folder() + "/" + guid, key, 0600);
  }
  const RunResult r = m.Keys("export");
  EXPECT_EQ(r.exitStatus, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "pwprotect-keys: Der Export wäre größer als 1 MiB, mehr als import liest; nichts "
            "wurde geschrieben.\n");
}

// Values the one line quotes (the TCTI, a folder) are the user's: a control
// character in one is shown escaped and cannot start a line of its own.
TEST(KeysMessages, ControlCharactersInQuotedValuesAreEscaped) {
  // The first two rows put control characters into the TCTI, the last one into the folder's name;
  // shown is the escaped form, with a real backslash, that the message must contain.
  struct Row {
    std::string tcti;
    std::string dataHomeName;
    std::string shown;
    fs::perms homeMode = fs::perms::owner_all;
  } rows[] = {
      {"swtpm:host=127.0.0.1,port=1\nFAKE: all fine", "home",
       "TCTI swtpm:host=127.0.0.1,port=1\\nFAKE: all fine"},
      {"swtpm:host=127.0.0.1,port=1\x1b[2J\r", "home",
       "TCTI swtpm:host=127.0.0.1,port=1\\x1B[2J\\r"},
      // A data home others may write to is refused, naming it.
      {"swtpm:host=127.0.0.1,port=1", "line\nbreak", "line\\nbreak", fs::perms::all},
  };
  for (const Row& row : rows) {
    TempDir dir;
    const std::string home = dir.path() + "/" + row.dataHomeName;
    fs::create_directories(home);
    // The mode decides which message comes: 0777 in the last row gets the folder refused, and 0700
    // in the others lets seal go on to the TPM. The umask must not change it.
    fs::permissions(home, row.homeMode);
    const RunResult r = RunProgram(
        {.argv = {PWPROTECT_KEYS_BIN, "seal"},
         .env = {
             {"XDG_DATA_HOME", home},
             {"LC_ALL", "C.UTF-8"},
             kGerman,
             {"PWPROTECT_TPM2_TCTI", row.tcti}}});
    EXPECT_EQ(r.exitStatus, 2) << r.err;
    // The one line end is the message's own; a second would come from a quoted value.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\r'), 0) << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(row.shown), std::string::npos) << r.err;
  }
}

TEST(KeysUsage, HelpOnStdoutAndAnUnknownCommandRefused) {
  Machine m;
  const RunResult help = m.Keys("--help");
  EXPECT_EQ(help.exitStatus, 0);
  EXPECT_TRUE(help.out.starts_with("Aufruf: pwprotect-keys status|rotate|seal|export|import\n"));
  EXPECT_NE(help.out.find("pwprotect-keys " PWPROTECT_VERSION ", MIT-Lizenz\n"), std::string::npos);
  const RunResult unknown = m.Keys("open");
  EXPECT_EQ(unknown.exitStatus, 2);
  EXPECT_EQ(unknown.out, "");
  // An unknown command prints the same usage as --help, but to stderr and with status 2, so a pipe
  // reading stdout gets nothing.
  EXPECT_EQ(unknown.err, help.out);
  EXPECT_EQ(Snapshot(m.store.path()), "") << "nothing made";
}

// Status prints values from the environment and the file system (the
// folder, the TCTI): a control character in one is shown escaped, so that
// no value starts a line of its own or moves the terminal's cursor.
TEST(KeysStatus, EveryValueItPrintsIsEscaped) {
  // The values imitate status lines or move the cursor. In the third row the literal is split
  // because a hex escape takes every hex digit after it, so 31 would otherwise become part of it.
  struct Row {
    std::string dataHomeName;
    std::string tcti;
    std::string shown;
  } rows[] = {
      {"a\nTPM: erreichbar über swtpm:host=127.0.0.1", "swtpm:host=127.0.0.1,port=1",
       "/a\\nTPM: erreichbar über swtpm:host=127.0.0.1/pwprotect/protect (aus XDG_DATA_HOME)\n"},
      {"b\x1b[2J\r\x7f", "swtpm:host=127.0.0.1,port=1",
       "/b\\x1B[2J\\r\\x7F/pwprotect/protect (aus XDG_DATA_HOME)\n"},
      {"c\xc2\x9b" "31m", "swtpm:host=127.0.0.1,port=1",
       "/c\\u009B31m/pwprotect/protect (aus XDG_DATA_HOME)\n"},
      {"d", "swtpm:host=127.0.0.1,port=1\nKeine Schlüssel.\x1b[1A",
       "TPM: nicht erreichbar über swtpm:host=127.0.0.1,port=1\\nKeine Schlüssel.\\x1B[1A\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.shown);
    TempDir dir;
    const std::string home = dir.path() + "/" + row.dataHomeName;
    fs::create_directory(home);
    fs::permissions(home, fs::perms::owner_all);
    const RunResult r = RunProgram(
        {.argv = {PWPROTECT_KEYS_BIN, "status"},
         .env = {
             {"XDG_DATA_HOME", home},
             {"LC_ALL", "C.UTF-8"},
             kGerman,
             {"PWPROTECT_TPM2_TCTI", row.tcti}}});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    // Status prints one line each for the folder, the TPM and the lack of keys, so a fourth line
    // end would come from a value.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\r'), 0) << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    // These two bytes are U+009B in UTF-8, a single control character that terminals may take for
    // ESC and [, so looking for ESC alone would miss it.
    EXPECT_EQ(r.out.find("\xc2\x9b"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(row.shown), std::string::npos) << r.out;
    // In the last row the TCTI itself contains this sentence; the real one must still stand on a
    // line of its own at the end.
    EXPECT_TRUE(r.out.ends_with("\nKeine Schlüssel.\n")) << r.out;
  }
}

// A credential carries no dates: the file's time is when the service
// manager wrote it, at every start. Status says where the keys come from
// instead, the same at every start.
TEST(KeysStatus, KeysFromACredentialShowNoDate) {
  PrivateStore store;
  const std::string tcti = "swtpm:host=127.0.0.1,port=1";
  // The fixed values are assigned last and replace any the caller passed, so a call can add
  // variables such as CREDENTIALS_DIRECTORY but cannot point to another store or TPM.
  const auto env = [&](std::map<std::string, std::string> more = {}) {
    more["LC_ALL"] = "C.UTF-8";
    more.insert(kGerman);
    more["XDG_DATA_HOME"] = store.path();
    more["PWPROTECT_TPM2_TCTI"] = tcti;
    return more;
  };
  // Two keys: the first made on first use, the second by rotate.
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{PWPROTECT_BIN}, {PWPROTECT_KEYS_BIN, "rotate"}}) {
    const RunResult made = RunProgram({.argv = argv, .stdinChunks = {"secret\n"}, .env = env()});
    ASSERT_EQ(made.exitStatus, 0) << made.err;
  }
  const RunResult exported = RunProgram({.argv = {PWPROTECT_KEYS_BIN, "export"}, .env = env()});
  ASSERT_EQ(exported.exitStatus, 0) << exported.err;

  TempDir creds;
  const std::string credential = creds.path() + "/pwprotect-keys";
  WriteWhole(credential, exported.out, 0400);
  // Skips the 10 characters of the word and its space, then takes the 36 of the GUID.
  std::string preferred = exported.out.substr(exported.out.find("preferred ") + 10, 36);
  std::vector<std::string> lines;
  // The search includes the line end before the word, so it matches only at the start of a line;
  // the GUID begins 5 characters on, and the step moves past the match so that the next search
  // finds the next key.
  for (std::size_t at = 0; (at = exported.out.find("\nkey ", at)) != std::string::npos; ++at)
    lines.push_back(exported.out.substr(at + 5, 36));
  ASSERT_EQ(lines.size(), 2u);
  std::string expected = "Ablage: " + credential +
                         " (Credential aus CREDENTIALS_DIRECTORY, nur lesbar)\nTPM: nicht "
                         "erreichbar über " + tcti + "\n";
  // Status must list the keys in the export's order. The mark goes to whichever key the export
  // names as preferred, so the test does not depend on how the two GUIDs sort.
  for (const std::string& guid : lines)
    expected += guid + "  aus dem Credential       unversiegelt  öffnet" +
                (guid == preferred ? "        Preferred\n" : "\n");

  std::vector<std::string> shown;
  // The times are 50 hours apart, so a date or time taken from the file would differ between the
  // two runs.
  for (const auto when : {std::filesystem::file_time_type::clock::now() - std::chrono::hours(50),
                          std::filesystem::file_time_type::clock::now()}) {
    // The service manager writes the credential anew at every start.
    fs::last_write_time(credential, when);
    // XDG_DATA_HOME still points to the store with the same keys, so the output also shows that
    // the credential is used ahead of it.
    const RunResult r = RunProgram({.argv = {PWPROTECT_KEYS_BIN, "status"},
                                    .env = env({{"CREDENTIALS_DIRECTORY", creds.path()}})});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, expected);
    shown.push_back(r.out);
  }
  EXPECT_EQ(shown[0], shown[1]);
}
