#pragma once
// The real programs on a store of their own, for the tests that run
// pwprotect-keys: a machine (a private store and one TCTI), a fresh store's
// blob and export, and what import prints. Needs PWPROTECT_BIN,
// PWUNPROTECT_BIN and PWPROTECT_KEYS_BIN (pwprotect_runs_programs in
// tests/CMakeLists.txt).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "e2e_support.h"
#include "process_runner.h"
#include "test_files.h"

/// A private store and the programs run on it through one TCTI.
struct Machine {
  PrivateStore store;
  std::string tcti = "swtpm:host=127.0.0.1,port=1";  // nothing answers there

  std::map<std::string, std::string> Env() const {
    auto env = store.Env();
    env["PWPROTECT_TPM2_TCTI"] = tcti;
    return env;
  }
  RunResult Run(const char* program, std::vector<std::string> args, std::string input) const {
    args.insert(args.begin(), program);
    return RunProgram({.argv = std::move(args), .stdinChunks = {std::move(input)}, .env = Env()});
  }
  RunResult Keys(const std::string& command, std::string input = "") const {
    return Run(PWPROTECT_KEYS_BIN, {command}, std::move(input));
  }
  /// The blob of line; fails the test when pwprotect refuses.
  std::string Protect(const std::string& line) const {
    const RunResult r = Run(PWPROTECT_BIN, {}, line + "\n");
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    return r.out;
  }
  RunResult Unprotect(const std::string& hex) const { return Run(PWUNPROTECT_BIN, {}, hex); }

  /// The key files by name, with their bytes.
  std::map<std::string, std::string> KeyFiles() const { return ::KeyFiles(store.folder()); }
};

/// What import prints when every key of the export text met the same fate:
/// one line per key, then the counts.
inline std::string ImportReport(const std::string& exportText, const std::string& what) {
  std::string report;
  int count = 0;
  std::istringstream lines(exportText);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("key ")) continue;
    report += line.substr(4, 36) + "  " + what + "\n";
    ++count;
  }
  const auto n = [&](const char* kind) { return std::to_string(what == kind ? count : 0); };
  return report + n("hinzugefügt") + " hinzugefügt, " + n("wiederhergestellt") +
         " wiederhergestellt, " + n("schon vorhanden") + " schon vorhanden.\n";
}

/// A fresh store of this process's user in folder (made, mode 0700): a blob
/// made with its key, and its export, as for a credential.
struct FreshKeys {
  std::string blob;
  std::string exportText;
};
inline FreshKeys FreshStore(const std::string& folder) {
  std::filesystem::create_directories(folder);
  chmod(folder.c_str(), 0700);
  const std::map<std::string, std::string> env = {
      {"XDG_DATA_HOME", folder}, {"LC_ALL", "C.UTF-8"}, kGerman};
  const RunResult made = RunProgram({.argv = {PWPROTECT_BIN}, .stdinChunks = {"x\n"}, .env = env});
  EXPECT_EQ(made.exitStatus, 0) << made.err;
  const RunResult exported =
      RunProgram({.argv = {PWPROTECT_KEYS_BIN, "export"}, .stdinChunks = {""}, .env = env});
  EXPECT_EQ(exported.exitStatus, 0) << exported.err;
  return {made.out, exported.out};
}
