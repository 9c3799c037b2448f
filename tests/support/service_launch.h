#pragma once
// The programs started the way a systemd unit or a container engine starts
// them, for the service and credential tests: a user of its own (often
// without a passwd entry or a home), exactly the variables the setup gives
// (env -i), a mount namespace whose root may be read-only with the folders
// the setup keeps writable bound in. Needs root, unshare, setpriv and
// findmnt (the ServiceSetups fixture checks), and PWPROTECT_BIN,
// PWUNPROTECT_BIN and PWPROTECT_KEYS_BIN. The user may be any, and the
// namespace may hide /var, /root or /home: the programs run are the copies
// reachable_programs.h places where every user reaches them.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "process_runner.h"
#include "reachable_programs.h"
#include "requirement.h"
#include "temp_dir.h"

// A UID without a passwd entry, as `docker run --user 61234` runs under (a
// unit with DynamicUser=yes runs under one that systemd's user database
// names: the rows for it add the entry), and another one for files that are
// not its own.
constexpr uid_t kUid = 61234;
constexpr uid_t kStranger = 61299;
// Debian's own system users: www-data (home /var/www) and nobody (home
// /nonexistent).
constexpr uid_t kWwwData = 33;
constexpr uid_t kNobody = 65534;

// The end of every refusal for want of a place.
constexpr const char* kHowToGiveOne =
    "; einen Ort nennt XDG_DATA_HOME, in einer systemd-Unit StateDirectory=NAME (hat sie User= "
    "mit Heimatordner, dazu Environment=XDG_DATA_HOME=%S/NAME).\n";

inline std::string NoPlace(const std::string& program, const std::string& why) {
  return program + ": Kein Ort für die Schlüsselablage: " + why + kHowToGiveOne;
}

inline std::string Quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// "$T" in text replaced by the test's folder.
inline std::string Expand(std::string text, const std::string& t) {
  for (std::size_t at; (at = text.find("$T")) != std::string::npos;) text.replace(at, 2, t);
  return text;
}

// How a service manager or a container engine starts a process.
struct Launch {
  uid_t uid = kUid;
  std::map<std::string, std::string> env{};  // the whole environment
  // ProtectSystem=strict (implied by DynamicUser=yes), docker run --read-only.
  bool readOnlyRoot = false;
  std::vector<std::string> writable{};  // StateDirectory=, a volume: bound writable
  std::vector<std::string> readOnly{};  // the credentials folder: bound read-only
  std::string first{};                  // shell lines run as root in the namespace first
};

// Runs program as l says, in a mount namespace of its own. Remounts there
// are bind remounts: they change this namespace's view, never the file
// system itself.
inline RunResult Start(const Launch& l, const std::string& program,
                       const std::vector<std::string>& args = {}, const std::string& input = "") {
  std::string script = "set -e\n" + l.first + "\n";
  for (const auto& w : l.writable) script += "mount --bind " + Quoted(w) + " " + Quoted(w) + "\n";
  for (const auto& r : l.readOnly) {
    script += "mount --bind " + Quoted(r) + " " + Quoted(r) + "\n";
    script += "mount -o remount,bind,ro " + Quoted(r) + "\n";
  }
  if (l.readOnlyRoot) {
    // The root and the mount the tests' folders live on, if that is another.
    script += "for m in / \"$(findmnt -n -o TARGET -T " + Quoted(testing::TempDir()) +
              ")\"; do mount -o remount,bind,ro \"$m\"; done\n";
  }
  const std::string id = std::to_string(l.uid);
  // The expected lines are German: LANGUAGE alone asks for it.
  script += "exec setpriv --reuid=" + id + " --regid=" + id + " --clear-groups env -i " +
            Quoted(kGerman.first + "=" + kGerman.second);
  for (const auto& [name, value] : l.env) script += " " + Quoted(name + "=" + value);
  script += " \"$@\"\n";
  std::vector<std::string> argv = {"unshare", "--mount", "--propagation", "private", "sh", "-c",
                                   script,    "sh",      program};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram({.argv = std::move(argv), .stdinChunks = {input}});
}

inline RunResult Protect(const Launch& l, const std::string& line) {
  return Start(l, Reachable(PWPROTECT_BIN), {}, line + "\n");
}
inline RunResult Unprotect(const Launch& l, const std::string& blob) {
  return Start(l, Reachable(PWUNPROTECT_BIN), {}, blob);
}
inline RunResult Keys(const Launch& l, const std::string& command, const std::string& input = "") {
  return Start(l, Reachable(PWPROTECT_KEYS_BIN), {command}, input);
}

// The first line of pwprotect-keys status.
inline std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// Root, the tools, and copies of the programs that a UID without a passwd
// entry may run.
inline bool SetupsAvailable() {
  static const bool ok = [] {
    if (geteuid() != 0 || getpwuid(kUid) != nullptr || getpwuid(kStranger) != nullptr ||
        getpwuid(kWwwData) == nullptr || getpwuid(kNobody) == nullptr)
      return false;
    const RunResult r = Start({}, "/usr/bin/test", {"-x", Reachable(PWPROTECT_KEYS_BIN)});
    return r.exitStatus == 0;
  }();
  return ok;
}

class ServiceSetups : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_OR_SKIP(SetupsAvailable(),
                    "root, unshare, setpriv and findmnt, the users www-data and nobody, no "
                    "passwd entry for uid " +
                        std::to_string(kUid) + " and " + std::to_string(kStranger) +
                        ", and the copies of the programs reachable by another uid");
    chmod(dir.path().c_str(), 0755);  // other UIDs pass through
  }
  TempDir dir;
  const std::string& t = dir.path();
};
