// Keys from a credential, end to end: a systemd credential or a container
// secret is the whole key store of the run, read and never written. The
// programs started as a service or a container starts them
// (service_launch.h).

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "blob_layout.h"
#include "process_runner.h"
#include "requirement.h"
#include "service_launch.h"
#include "store_snapshot.h"
#include "temp_dir.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

// The GUID of the key a blob names, as the export and the messages write it.
std::string GuidOf(const std::string& blob) {
  const std::string h = MasterKeyGuidHex(blob);
  // Data1, Data2 and Data3 are stored little-endian.
  const auto swapped = [&](std::size_t at, std::size_t bytes) {
    std::string out;
    for (std::size_t i = bytes; i-- > 0;) out += h.substr(at + 2 * i, 2);
    return out;
  };
  std::string guid = swapped(0, 4) + "-" + swapped(8, 2) + "-" + swapped(12, 2) + "-" +
                     h.substr(16, 4) + "-" + h.substr(20, 12);
  for (char& ch : guid) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return guid;
}

// A store of kUid's with three keys, a blob under each, and its export; then
// a fourth key the export lacks, with a blob under it.
class CredentialKeys : public ServiceSetups {
 protected:
  void SetUp() override {
    ServiceSetups::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    MakeFolder(data, kUid, 0700);
    for (const char* line : {"one", "two", "three"}) {
      if (!blobs.empty()) {
        ASSERT_EQ(Keys(store, "rotate").exitStatus, 0);
      }
      const RunResult r = Protect(store, line);
      ASSERT_EQ(r.exitStatus, 0) << r.err;
      blobs[line] = r.out;
    }
    const RunResult exported = Keys(store, "export");
    ASSERT_EQ(exported.exitStatus, 0) << exported.err;
    exportText = exported.out;
    ASSERT_TRUE(exportText.starts_with("pwprotect-keys 1\npreferred ")) << exportText;
    ASSERT_EQ(Keys(store, "rotate").exitStatus, 0);
    notExported = Protect(store, "after the export").out;
    // A run on this store removes a crash's temporary file: one left there
    // shows that a run with the credential never looked at the store.
    MakeFile(data + "/pwprotect/protect/.tmp-0123456789ABCDEF", "half", kUid, 0600);
  }

  // The credential as systemd lays it out on a file system without ACLs
  // (ramfs): a folder of the service user's, mode 0500 and mounted
  // read-only, the file in it 0400.
  Launch SystemdCredential(const std::string& content) {
    MakeFolder(creds, kUid, 0700);
    MakeFile(creds + "/pwprotect-keys", content, kUid, 0400);
    chmod(creds.c_str(), 0500);
    return Launch{.env = {{"CREDENTIALS_DIRECTORY", creds}, {"XDG_DATA_HOME", data}},
                  .readOnly = {creds}};
  }

  std::string data = t + "/data";
  std::string creds = t + "/creds";
  Launch store{.env = {{"XDG_DATA_HOME", data}, {"HOME", "/"}}};
  std::map<std::string, std::string> blobs;
  std::string exportText;
  std::string notExported;
};

// What a credential must serve, whoever laid it out.
void ExpectServesAsTheWholeKeyStore(const Launch& l, const std::string& credential,
                                    const std::map<std::string, std::string>& blobs,
                                    const std::string& exportText, const Launch& original,
                                    const std::string& notExported) {
  for (const auto& [line, blob] : blobs) {
    const RunResult r = Unprotect(l, blob);
    EXPECT_EQ(r.exitStatus, 0) << line << ": " << r.err;
    EXPECT_EQ(r.out, line);
  }
  // New blobs take the preferred key of the credential, not the store's
  // newer one, and open where the keys came from.
  const RunResult made = Protect(l, "through the credential");
  ASSERT_EQ(made.exitStatus, 0) << made.err;
  EXPECT_EQ(MasterKeyGuidHex(made.out), MasterKeyGuidHex(blobs.at("three")));
  const RunResult back = Unprotect(original, made.out);
  EXPECT_EQ(back.out, "through the credential") << back.err;

  const RunResult missing = Unprotect(l, notExported);
  EXPECT_EQ(missing.exitStatus, 2);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "pwunprotect: Der Schlüssel fehlt: " + credential +
                             " enthält den Schlüssel " + GuidOf(notExported) + " nicht.\n");

  const RunResult status = Keys(l, "status");
  EXPECT_EQ(status.exitStatus, 0) << status.err;
  EXPECT_EQ(FirstLine(status.out),
            "Ablage: " + credential + " (Credential aus CREDENTIALS_DIRECTORY, nur lesbar)");
  for (const auto& [line, blob] : blobs) {
    const std::string guid = GuidOf(blob);
    const std::regex keyLine("\n" + guid + "  [^\n]*  unversiegelt  öffnet" +
                             (line == "three" ? "        Preferred\n" : "\n"));
    EXPECT_TRUE(std::regex_search(status.out, keyLine)) << line << ": " << status.out;
  }

  const RunResult exported = Keys(l, "export");
  EXPECT_EQ(exported.exitStatus, 0) << exported.err;
  EXPECT_EQ(exported.out, exportText);

  for (const auto& [command, input] :
       {std::pair{"rotate", std::string()}, {"seal", std::string()}, {"import", exportText}}) {
    const RunResult r = Keys(l, command, input);
    EXPECT_EQ(r.exitStatus, 2) << command;
    EXPECT_EQ(r.out, "") << command;
    EXPECT_EQ(r.err, "pwprotect-keys: Die Schlüssel kommen nur lesbar aus dem Credential " +
                         credential +
                         " (CREDENTIALS_DIRECTORY); rotate, seal und import gehören an die "
                         "Ablage, aus der sie exportiert wurden.\n")
        << command;
  }
}

}  // namespace

// The export put where systemd puts a credential (LoadCredential=,
// LoadCredentialEncrypted=), and where Docker and Compose put a secret: the
// run takes its keys from there alone, opens every blob made before, and
// writes nothing there or anywhere else.
TEST_F(CredentialKeys, AnExportedStoreAsACredentialServesAndIsNeverWritten) {
  REQUIRE_OR_SKIP(RunProgram({.argv = {"setfacl", "--version"}}).exitStatus == 0,
                  "setfacl (Debian acl)");
  struct Case {
    const char* name;
    std::function<Launch()> layOut;
    std::string credential;
  } const cases[] = {
      {.name = "systemd: folder 0500 of the user, read-only, file 0400",
       .layOut = [&] { return SystemdCredential(exportText); },
       .credential = creds + "/pwprotect-keys"},
      {.name = "systemd on a file system with ACLs: root's folder and file, read through ACLs",
       .layOut =
           [&] {
             MakeFolder(creds, 0, 0500);
             MakeFile(creds + "/pwprotect-keys", exportText, 0, 0400);
             const std::string user = "u:" + std::to_string(kUid);
             for (const auto& [entry, path] :
                  {std::pair{user + ":rx", creds}, {user + ":r", creds + "/pwprotect-keys"}}) {
               const RunResult r = RunProgram({.argv = {"setfacl", "-m", entry, path}});
               EXPECT_EQ(r.exitStatus, 0) << r.err;
             }
             return Launch{.env = {{"CREDENTIALS_DIRECTORY", creds}},
                           .readOnlyRoot = true,
                           .readOnly = {creds}};
           },
       .credential = creds + "/pwprotect-keys"},
      {.name = "Compose secret, the file the user's 0400, root read-only",
       .layOut =
           [&] {
             MakeFolder(t + "/secrets", 0, 0755);
             MakeFile(t + "/secrets/pwprotect-keys", exportText, kUid, 0400);
             return Launch{.env = {{"CREDENTIALS_DIRECTORY", t + "/secrets"}, {"HOME", "/"}},
                           .readOnlyRoot = true};
           },
       .credential = t + "/secrets/pwprotect-keys"},
      {.name = "Docker secret, the file root's 0444, root read-only",
       .layOut =
           [&] {
             MakeFolder(t + "/secrets", 0, 0755);
             MakeFile(t + "/secrets/pwprotect-keys", exportText, 0, 0444);
             return Launch{.env = {{"CREDENTIALS_DIRECTORY", t + "/secrets"}, {"HOME", "/"}},
                           .readOnlyRoot = true};
           },
       .credential = t + "/secrets/pwprotect-keys"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Launch l = c.layOut();
    const std::string before = Snapshot(t);
    ExpectServesAsTheWholeKeyStore(l, c.credential, blobs, exportText, store, notExported);
    EXPECT_EQ(Snapshot(t), before) << "nothing written, here or in the store";
    EXPECT_TRUE(fs::exists(data + "/pwprotect/protect/.tmp-0123456789ABCDEF"))
        << "the store was not looked at";
    fs::remove_all(creds);
    fs::remove_all(t + "/secrets");
  }
}

// A credential that others could have written, that is no plain file, too
// large, or not an export is refused whole: no key of it is used, no other
// store takes its place, nothing is written.
TEST_F(CredentialKeys, AnUnsafeOrMalformedCredentialIsRefusedWhole) {
  const std::string cred = creds + "/pwprotect-keys";
  const auto replaceWith = [&](const std::function<void(const std::string&)>& make) {
    return [&, make] {
      const Launch l = SystemdCredential(exportText);
      chmod(creds.c_str(), 0700);
      fs::remove(cred);
      make(cred);
      chmod(creds.c_str(), 0500);
      return l;
    };
  };
  const auto content = [&](std::string text, mode_t mode = 0400, uid_t owner = kUid) {
    return replaceWith([text, mode, owner](const std::string& path) {
      MakeFile(path, text, owner, mode);
    });
  };
  const std::string unsafe = ": Die Schlüsselablage ist unsicher und bleibt unverändert: " + cred;
  const std::string malformed =
      ": Das Credential ist kein Schlüsselexport und wird ganz abgelehnt: " + cred + ", Zeile ";
  const std::string lines = exportText;  // header, preferred, three keys
  const auto line = [&](int n) {
    std::size_t at = 0;
    for (int i = 1; i < n; ++i) at = lines.find('\n', at) + 1;
    return lines.substr(at, lines.find('\n', at) + 1 - at);
  };
  struct Case {
    const char* name;
    std::function<Launch()> layOut;
    std::string refusal;  // after "<program>"; a malformed row's up to the line number
  } const cases[] = {
      {"writable by its group", content(exportText, 0460),
       unsafe + " ist für Gruppe oder andere beschreibbar (Modus 0460).\n"},
      {"writable by others", content(exportText, 0402),
       unsafe + " ist für Gruppe oder andere beschreibbar (Modus 0402).\n"},
      {"another user's", content(exportText, 0444, kStranger),
       unsafe + " gehört einem anderen Benutzer (uid 61299).\n"},
      {"a symbolic link to another user's file",
       replaceWith([&](const std::string& path) {
         MakeFile(t + "/foreign", exportText, kStranger, 0444);
         fs::create_symlink(t + "/foreign", path);
       }),
       unsafe + " gehört einem anderen Benutzer (uid 61299).\n"},
      {"a folder", replaceWith([](const std::string& path) { MakeFolder(path, kUid, 0500); }),
       unsafe + " ist keine gewöhnliche Datei.\n"},
      {"a named pipe",
       replaceWith([](const std::string& path) {
         ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
         ASSERT_EQ(chown(path.c_str(), kUid, kUid), 0);
       }),
       unsafe + " ist keine gewöhnliche Datei.\n"},
      {"larger than 1 MiB", content(exportText + std::string((1 << 20) + 1 - exportText.size(), '\n')),
       unsafe + " ist zu groß (1048577 Bytes, höchstens 1048576).\n"},
      {"unreadable (root's, 0400)", content(exportText, 0400, 0),
       ": Der Datenschutzdienst lehnt ab, Systemfehler 13: " + cred + " lässt sich nicht öffnen.\n"},
      {"empty", content(""), malformed + "1 "},
      {"not an export", content("hunter2\n"), malformed + "1 "},
      {"CR LF line ends", content(std::regex_replace(exportText, std::regex("\n"), "\r\n")),
       malformed + "1 "},
      {"no line end at the end", content(exportText.substr(0, exportText.size() - 1)),
       malformed + "5 "},
      {"a key in uppercase hex",
       content(line(1) + line(2) + line(3) +
               std::regex_replace(line(4), std::regex("[a-f](?=[0-9a-f]*\n)"), "A") + line(5)),
       malformed + "4 "},
      {"keys out of order", content(line(1) + line(2) + line(4) + line(3) + line(5)),
       malformed + "4 "},
      {"preferred names a key it lacks",
       content(std::regex_replace(exportText,
                                  std::regex("key " + GuidOf(blobs.at("three")) + "[^\n]*\n"), "")),
       malformed + "2 "},
      {"a line after the keys", content(exportText + "hunter2\n"), malformed + "6 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Launch l = c.layOut();
    const std::string before = Snapshot(t);
    const std::map<std::string, RunResult> runs = {
        {"pwprotect", Protect(l, "secret")},
        {"pwunprotect", Unprotect(l, blobs.at("one"))},
        {"pwprotect-keys", Keys(l, "status")},
    };
    for (const auto& [program, r] : runs) {
      EXPECT_EQ(r.exitStatus, 2) << program << ": " << r.err;
      EXPECT_EQ(r.out, "") << program;
      EXPECT_TRUE(r.err.starts_with(program + c.refusal)) << program << ": " << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << program << ": " << r.err;
    }
    EXPECT_EQ(Snapshot(t), before) << "nothing written";
    chmod(creds.c_str(), 0700);
    fs::remove_all(creds);
    fs::remove(t + "/foreign");
  }
}

// An export of a store that names no preferred key opens every blob, but
// gives pwprotect no key; a credentials folder without pwprotect-keys leaves
// the store where it is.
TEST_F(CredentialKeys, WithoutPreferredItOpensButDoesNotProtect) {
  const std::string withoutPreferred =
      std::regex_replace(exportText, std::regex("preferred [^\n]*\n"), "");
  const Launch l = SystemdCredential(withoutPreferred);
  for (const auto& [line, blob] : blobs) EXPECT_EQ(Unprotect(l, blob).out, line) << line;
  const RunResult r = Protect(l, "secret");
  EXPECT_EQ(r.exitStatus, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "pwprotect: Der Schlüssel fehlt: " + creds +
                       "/pwprotect-keys nennt keinen bevorzugten Schlüssel (keine Zeile "
                       "„preferred“).\n");

  chmod(creds.c_str(), 0700);
  fs::remove(creds + "/pwprotect-keys");
  chmod(creds.c_str(), 0500);
  const RunResult plain = Protect(l, "secret");
  ASSERT_EQ(plain.exitStatus, 0) << plain.err;
  EXPECT_EQ(MasterKeyGuidHex(plain.out), MasterKeyGuidHex(notExported)) << "the store's key";
}

// The provisioning the README gives: the export encrypted with the host's
// credential key, and decrypted into the credentials folder the way systemd
// does it at the service's start.
TEST_F(CredentialKeys, AHostEncryptedCredentialDecryptedAsSystemdDoesServes) {
  const RunResult probe = RunProgram({.argv = {"systemd-creds", "--version"}});
  REQUIRE_OR_SKIP(probe.exitStatus == 0, "systemd-creds (Debian systemd)");
  MakeFolder(t + "/credstore.encrypted", 0, 0700);
  const std::string sealed = t + "/credstore.encrypted/pwprotect-keys";
  // pwprotect-keys export | systemd-creds encrypt --name=pwprotect-keys - <file>
  const RunResult encrypted = RunProgram(
      {.argv = {"systemd-creds", "encrypt", "--with-key=host", "--name=pwprotect-keys", "-", sealed},
       .stdinChunks = {exportText}});
  ASSERT_EQ(encrypted.exitStatus, 0) << encrypted.err;
  const std::string onDisk = ReadWhole(sealed);
  EXPECT_EQ(onDisk.find(exportText.substr(exportText.rfind("key ") + 41, 32)), std::string::npos)
      << "no key in the clear";

  // What systemd does for LoadCredentialEncrypted=pwprotect-keys.
  MakeFolder(creds, kUid, 0700);
  const RunResult decrypted = RunProgram({.argv = {"systemd-creds", "decrypt",
                                                   "--name=pwprotect-keys", sealed,
                                                   creds + "/pwprotect-keys"}});
  ASSERT_EQ(decrypted.exitStatus, 0) << decrypted.err;
  ASSERT_EQ(chown((creds + "/pwprotect-keys").c_str(), kUid, kUid), 0);
  ASSERT_EQ(chmod((creds + "/pwprotect-keys").c_str(), 0400), 0);
  ASSERT_EQ(chmod(creds.c_str(), 0500), 0);
  const Launch l{.env = {{"CREDENTIALS_DIRECTORY", creds}},
                 .readOnlyRoot = true,
                 .readOnly = {creds}};
  const std::string before = Snapshot(creds);
  ExpectServesAsTheWholeKeyStore(l, creds + "/pwprotect-keys", blobs, exportText, store,
                                 notExported);
  EXPECT_EQ(Snapshot(creds), before);
}
