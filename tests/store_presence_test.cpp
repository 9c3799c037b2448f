// A credential is the run's whole key store when it is given in any form,
// end to end: the real programs, with CREDENTIALS_DIRECTORY naming one that
// cannot be used.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "keys_machine.h"
#include "process_runner.h"
#include "store_snapshot.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

// A credential is the run's whole key store when it is there in any form:
// one that cannot be used is refused, never passed over for the regular
// store, which would make a new key without a word. systemd always gives an
// absolute CREDENTIALS_DIRECTORY; a relative one is refused.
TEST(StorePresence, AGivenCredentialThatCannotBeUsedIsRefusedNotPassedOver) {
  TempDir keysDir;
  const FreshKeys keys = FreshStore(keysDir.path() + "/keys");
  TempDir dir;
  const std::string t = dir.path();
  struct Row {
    const char* name;
    std::function<void()> layOut;
    std::string credentials;  // CREDENTIALS_DIRECTORY
    std::string refusal;      // after "<program>: "
  } const rows[] = {
      {"a link to a file that is not there",
       [&] {
         fs::create_directories(t + "/creds");
         fs::create_symlink(t + "/gone/pwprotect-keys", t + "/creds/pwprotect-keys");
       },
       t + "/creds",
       "Der Schlüssel fehlt: " + t +
           "/creds/pwprotect-keys ist ein symbolischer Verweis ins "
           "Leere (" +
           t + "/gone/pwprotect-keys).\n"},
      {"a relative link to a name that is not there",
       [&] {
         fs::create_directories(t + "/creds");
         fs::create_symlink("missing", t + "/creds/pwprotect-keys");
       },
       t + "/creds",
       "Der Schlüssel fehlt: " + t +
           "/creds/pwprotect-keys ist ein symbolischer Verweis ins "
           "Leere (missing).\n"},
      {"a relative CREDENTIALS_DIRECTORY", [] {}, "creds",
       "Die Schlüsselablage ist unsicher und bleibt unverändert: CREDENTIALS_DIRECTORY=creds ist "
       "kein absoluter Pfad.\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(t + "/creds");
    row.layOut();
    const std::string before = Snapshot(t);
    const std::map<std::string, std::string> env = {{"CREDENTIALS_DIRECTORY", row.credentials},
                                                    {"XDG_DATA_HOME", t + "/data"},
                                                    {"LC_ALL", "C.UTF-8"},
                                                    kGerman};
    for (const auto& [program, args] :
         std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"pwprotect", {PWPROTECT_BIN}},
             {"pwunprotect", {PWUNPROTECT_BIN}},
             {"pwprotect-keys", {PWPROTECT_KEYS_BIN, "status"}},
             {"pwprotect-keys", {PWPROTECT_KEYS_BIN, "rotate"}}}) {
      const RunResult r = RunProgram({.argv = args,
                                      .stdinChunks = {program == "pwunprotect" ? keys.blob : "x\n"},
                                      .env = env,
                                      .workingDirectory = t});
      EXPECT_EQ(r.exitStatus, 2) << program;
      EXPECT_EQ(r.out, "") << program;
      EXPECT_EQ(r.err, program + ": " + row.refusal) << program;
    }
    EXPECT_EQ(Snapshot(t), before) << "no store made in its place";
  }
}
