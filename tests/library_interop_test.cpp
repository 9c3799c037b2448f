// The library beside the programs, end to end: pwprotect and pwunprotect,
// the C example (examples/c) and Python programs on the pwprotect package
// (python/) open each other's blobs under a folder store, a
// sealed store and a credential; and in every store state the programs
// refuse, the library refuses too, with the matching code and the program's
// line. Everything runs as a service user would (service_launch.h): a uid of
// its own and exactly the environment given, so the library reads the same
// settings the programs do.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "blob_layout.h"
#include "process_runner.h"
#include "reachable_programs.h"
#include "requirement.h"
#include "service_launch.h"
#include "software_tpm.h"
#include "store_snapshot.h"
#include "temp_dir.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kPython = "/usr/bin/python3";

// Who makes and opens blobs: the programs, or a program on the library.
enum class Party { kPrograms, kC, kPythonModule, kPythonExample };

const Party kParties[] = {Party::kPrograms, Party::kC, Party::kPythonModule,
                          Party::kPythonExample};

const char* Name(Party p) {
  switch (p) {
    case Party::kPrograms: return "pwprotect/pwunprotect";
    case Party::kC: return "examples/c/pwp_example.c";
    case Party::kPythonModule: return "the pwprotect package";
    case Party::kPythonExample: return "examples/python/pwp_example.py";
  }
  return "";
}

// The library a party loads is the build's, copied (reachable_programs.h)
// with its unseal helper beside it; the C example, copied beside it, finds
// it by its run path ($ORIGIN), Python by the variable the package reads.
Launch OnTheBuildsLibrary(Launch l) {
  Reachable(PWPROTECT_UNSEAL_BIN);
  l.env["PWPROTECT_LIBRARY"] = Reachable(PWPROTECT_LIBRARY);
  return l;
}

// Runs the party's side: "protect" reads a line, "unprotect" hex. The
// programs, the example and the Python files are copies the service's user
// reaches.
RunResult Run(Party p, const Launch& launch, bool protect, const std::string& input) {
  const Launch l = OnTheBuildsLibrary(launch);
  const std::string python = Reachable(PWP_PYTHON_DIR, "python");
  switch (p) {
    case Party::kPrograms:
      return Start(l, Reachable(protect ? PWPROTECT_BIN : PWUNPROTECT_BIN), {}, input);
    case Party::kC:
      return Start(l, Reachable(PWP_EXAMPLE_BIN),
                   protect ? std::vector<std::string>{} : std::vector<std::string>{"-d"}, input);
    case Party::kPythonModule:
      // -I: nothing of the environment steers Python, -B: no bytecode left behind.
      return Start(
          l, kPython,
          {"-B", "-I", Reachable(PWP_INTEROP_DRIVER), python, protect ? "protect" : "unprotect"},
          input);
    case Party::kPythonExample: {
      std::vector<std::string> args = {"-B", python + "/pwp_example.py"};
      if (!protect) args.push_back("-d");
      return Start(l, kPython, args, input);
    }
  }
  return {};
}

RunResult Protect(Party p, const Launch& l, const std::string& line) {
  return Run(p, l, true, line + "\n");
}
RunResult Unprotect(Party p, const Launch& l, const std::string& hex) {
  return Run(p, l, false, hex);
}

// Non-ASCII text, a character outside the BMP (a surrogate pair in the
// blob's UTF-16) included, and plain ASCII with white space inside.
const char* const kTexts[] = {"Grüße €𝄞", "pass word\t1"};

// Every party's blob of each text opens to that text with every party.
void ExpectEachOpensTheOthers(const Launch& l) {
  for (const char* text : kTexts) {
    for (Party maker : kParties) {
      const RunResult made = Protect(maker, l, text);
      ASSERT_EQ(made.exitStatus, 0) << Name(maker) << ": " << made.err;
      EXPECT_EQ(made.err, "") << Name(maker);
      for (Party opener : kParties) {
        const RunResult opened = Unprotect(opener, l, made.out);
        EXPECT_EQ(opened.exitStatus, 0)
            << Name(maker) << " -> " << Name(opener) << ": " << opened.err;
        EXPECT_EQ(opened.out, text) << Name(maker) << " -> " << Name(opener);
      }
    }
  }
}

bool PythonAvailable() { return access(kPython, X_OK) == 0; }

class LibraryInterop : public ServiceSetups {
 protected:
  void SetUp() override {
    ServiceSetups::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    REQUIRE_OR_SKIP(PythonAvailable(), "python3 (Debian python3)");
    MakeFolder(data, kUid, 0700);
  }
  std::string data = t + "/data";
  Launch store{.env = {{"XDG_DATA_HOME", data}, {"HOME", "/"}}};
};

class SealedLibraryInterop : public LibraryInterop {
 protected:
  void SetUp() override {
    LibraryInterop::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    REQUIRE_OR_SKIP(tpm.running() && other.running(), "swtpm (Debian swtpm, swtpm-tools)");
    store.env["PWPROTECT_TPM2_TCTI"] = tpm.Tcti();
  }
  // Seals the store, then rotates, so that it holds a key sealed from plain
  // and one made sealed; returns a blob made before sealing.
  std::string Sealed() {
    const RunResult before = ::Protect(store, "made before sealing");
    EXPECT_EQ(before.exitStatus, 0) << before.err;
    for (const char* command : {"seal", "rotate"}) {
      const RunResult r = Keys(store, command);
      EXPECT_EQ(r.exitStatus, 0) << command << ": " << r.err;
    }
    return before.out;
  }
  SoftwareTpm tpm;    // this machine's
  SoftwareTpm other;  // another machine's
};

}  // namespace

TEST_F(LibraryInterop, FolderStore) { ExpectEachOpensTheOthers(store); }

TEST_F(SealedLibraryInterop, SealedStore) {
  const std::string before = Sealed();
  ExpectEachOpensTheOthers(store);
  // A blob from before sealing names a key that is sealed now.
  for (Party p : kParties) {
    const RunResult r = Unprotect(p, store, before);
    EXPECT_EQ(r.exitStatus, 0) << Name(p) << ": " << r.err;
    EXPECT_EQ(r.out, "made before sealing") << Name(p);
  }
}

TEST_F(LibraryInterop, Credential) {
  ASSERT_EQ(::Protect(store, "x").exitStatus, 0);
  const RunResult exported = Keys(store, "export");
  ASSERT_EQ(exported.exitStatus, 0) << exported.err;
  // As systemd lays a credential out: the service user's folder, mode 0500,
  // mounted read-only, the file in it 0400.
  const std::string creds = t + "/creds";
  MakeFolder(creds, kUid, 0700);
  MakeFile(creds + "/pwprotect-keys", exported.out, kUid, 0400);
  chmod(creds.c_str(), 0500);
  const Launch credential{.env = {{"CREDENTIALS_DIRECTORY", creds}, {"HOME", "/"}},
                          .readOnly = {creds}};
  ExpectEachOpensTheOthers(credential);
  // Blobs made with the credential open where its keys came from.
  const RunResult made = Protect(Party::kPythonModule, credential, "from the credential");
  ASSERT_EQ(made.exitStatus, 0) << made.err;
  EXPECT_EQ(Unprotect(Party::kPrograms, store, made.out).out, "from the credential");
}

namespace {

// --- Refusals: one table of store states ---------------------------------

// What a row sets up: how the parties run, the line they protect and the
// hex they open.
struct State {
  Launch launch;
  std::string line = "secret";
  std::string hex{};
};

struct RefusalRow {
  const char* name;
  // Lays the state out below d; foreign is a blob of a key no row's store has.
  std::function<State(const std::string& d, const std::string& foreign)> setup;
  // The library's code for each side, as pwp_code_name writes it; empty
  // where the programs succeed.
  std::string protect{};
  std::string unprotect{};
};

// XDG_DATA_HOME at d/data, a folder made for owner with mode; hex to open.
State DataHome(const std::string& d, uid_t owner, mode_t mode, const std::string& hex) {
  MakeFolder(d + "/data", owner, mode);
  return {.launch = {.env = {{"XDG_DATA_HOME", d + "/data"}, {"HOME", "/"}}}, .hex = hex};
}

// A store of kUid's below d with one key, and a blob made with it.
State OwnStore(const std::string& d) {
  State s = DataHome(d, kUid, 0700, "");
  const RunResult made = ::Protect(s.launch, "secret");
  EXPECT_EQ(made.exitStatus, 0) << made.err;
  s.hex = made.out;
  return s;
}

std::string StoreFolder(const std::string& d) { return d + "/data/pwprotect/protect"; }

std::string OnlyKeyFile(const std::string& d) {
  const auto keys = KeyFiles(StoreFolder(d));
  EXPECT_EQ(keys.size(), 1u);
  return keys.empty() ? "" : StoreFolder(d) + "/" + keys.begin()->first;
}

// A credential folder below d as systemd lays it out, holding content as
// pwprotect-keys with mode.
State Credential(const std::string& d, const std::string& content, mode_t mode,
                 const std::string& hex) {
  const std::string creds = d + "/creds";
  MakeFolder(creds, kUid, 0700);
  MakeFile(creds + "/pwprotect-keys", content, kUid, mode);
  chmod(creds.c_str(), 0500);
  return {.launch = {.env = {{"CREDENTIALS_DIRECTORY", creds}, {"HOME", "/"}},
                     .readOnly = {creds}},
          .hex = hex};
}

std::string ExportOf(const State& s) {
  const RunResult r = Keys(s.launch, "export");
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  return r.out;
}

// A blob whose sign no longer matches: one hex digit of its last byte changed.
std::string Altered(std::string hex) {
  if (!hex.empty()) hex.back() = hex.back() == '0' ? '1' : '0';
  return hex;
}

const std::vector<RefusalRow>& Refusals() {
  static const std::vector<RefusalRow> rows = {
      {.name = "no passwd entry and no HOME (docker run --user)",
       .setup = [](const std::string&, const std::string& foreign) {
         return State{.launch = {}, .hex = foreign};
       },
       .protect = "PWP_ERR_NO_STORE_PLACE",
       .unprotect = "PWP_ERR_NO_STORE_PLACE"},
      {.name = "HOME=/ on a read-only root",
       .setup = [](const std::string&, const std::string& foreign) {
         return State{.launch = {.env = {{"HOME", "/"}}, .readOnlyRoot = true}, .hex = foreign};
       },
       .protect = "PWP_ERR_NO_STORE_PLACE",
       .unprotect = "PWP_ERR_NO_STORE_PLACE"},
      {.name = "a data home the user may not write, no store yet",
       .setup = [](const std::string& d, const std::string& foreign) {
         return DataHome(d, kUid, 0500, foreign);
       },
       .protect = "PWP_ERR_NO_STORE_PLACE",
       .unprotect = "PWP_ERR_NO_STORE_PLACE"},
      {.name = "a data home of another user",
       .setup = [](const std::string& d, const std::string& foreign) {
         return DataHome(d, kStranger, 0755, foreign);
       },
       .protect = "PWP_ERR_UNSAFE_STORE",
       .unprotect = "PWP_ERR_UNSAFE_STORE"},
      {.name = "Preferred open to the group and others",
       .setup = [](const std::string& d, const std::string&) {
         State s = OwnStore(d);
         chmod((StoreFolder(d) + "/Preferred").c_str(), 0644);
         return s;
       },
       // Opening reads the key the blob names, never Preferred.
       .protect = "PWP_ERR_UNSAFE_STORE"},
      {.name = "the store folder open to the group",
       .setup = [](const std::string& d, const std::string&) {
         State s = OwnStore(d);
         chmod(StoreFolder(d).c_str(), 0770);
         return s;
       },
       .protect = "PWP_ERR_UNSAFE_STORE",
       .unprotect = "PWP_ERR_UNSAFE_STORE"},
      {.name = "a key file cut short",
       .setup = [](const std::string& d, const std::string&) {
         State s = OwnStore(d);
         const std::string key = OnlyKeyFile(d);
         EXPECT_EQ(truncate(key.c_str(), 63), 0) << key;
         return s;
       },
       .protect = "PWP_ERR_UNSAFE_STORE",
       .unprotect = "PWP_ERR_UNSAFE_STORE"},
      {.name = "the key a blob names is not in the store",
       .setup = [](const std::string& d, const std::string& foreign) {
         State s = OwnStore(d);
         s.hex = foreign;
         return s;
       },
       .unprotect = "PWP_ERR_KEY_MISSING"},
      {.name = "an empty line; hex that is not hex",
       .setup = [](const std::string& d, const std::string&) {
         State s = OwnStore(d);
         s.line = "";
         s.hex = "0g";
         return s;
       },
       .protect = "PWP_ERR_EMPTY_DATA",
       .unprotect = "PWP_ERR_MALFORMED_BLOB"},
      {.name = "hex that is no blob",
       .setup = [](const std::string& d, const std::string&) {
         State s = OwnStore(d);
         s.hex = "00";
         return s;
       },
       .unprotect = "PWP_ERR_MALFORMED_BLOB"},
      {.name = "an altered blob",
       .setup = [](const std::string& d, const std::string&) {
         State s = OwnStore(d);
         s.hex = Altered(s.hex);
         return s;
       },
       .unprotect = "PWP_ERR_NOT_OPENED"},
      {.name = "a credential that is no key export",
       .setup = [](const std::string& d, const std::string& foreign) {
         return Credential(d, "pwprotect-keys 1\nnot a key line\n", 0400, foreign);
       },
       .protect = "PWP_ERR_MALFORMED_CREDENTIAL",
       .unprotect = "PWP_ERR_MALFORMED_CREDENTIAL"},
      {.name = "a credential the group may write",
       .setup = [](const std::string& d, const std::string&) {
         const State s = OwnStore(d);
         return Credential(d, ExportOf(s), 0460, s.hex);
       },
       .protect = "PWP_ERR_UNSAFE_STORE",
       .unprotect = "PWP_ERR_UNSAFE_STORE"},
      {.name = "a credential that is a link to nothing",
       .setup = [](const std::string& d, const std::string& foreign) {
         const std::string creds = d + "/creds";
         MakeFolder(creds, kUid, 0700);
         fs::create_symlink(d + "/gone", creds + "/pwprotect-keys");
         return State{.launch = {.env = {{"CREDENTIALS_DIRECTORY", creds}, {"HOME", "/"}}},
                      .hex = foreign};
       },
       .protect = "PWP_ERR_KEY_MISSING",
       .unprotect = "PWP_ERR_KEY_MISSING"},
      {.name = "a credential without the key a blob names",
       .setup = [](const std::string& d, const std::string& foreign) {
         const State s = OwnStore(d);
         return Credential(d, ExportOf(s), 0400, foreign);
       },
       .unprotect = "PWP_ERR_KEY_MISSING"},
  };
  return rows;
}

// The programs' refusal is the reference: the line after "<program>: ". The
// C example and the Python program must refuse with the same line (the
// Python program naming the code), make nothing and print nothing on
// stdout; where the programs succeed, so must they.
void ExpectSameOutcome(const char* side, const std::string& code, const RunResult& program,
                       const char* programName, const RunResult& c, const RunResult& python) {
  SCOPED_TRACE(side);
  if (code.empty()) {
    EXPECT_EQ(program.exitStatus, 0) << program.err;
    EXPECT_EQ(c.exitStatus, 0) << c.err;
    EXPECT_EQ(python.exitStatus, 0) << python.err;
    return;
  }
  EXPECT_EQ(program.exitStatus, 2) << program.err;
  const std::string prefix = std::string(programName) + ": ";
  ASSERT_TRUE(program.err.starts_with(prefix) && program.err.ends_with("\n")) << program.err;
  const std::string line = program.err.substr(prefix.size(), program.err.size() - prefix.size() - 1);
  ASSERT_EQ(line.find('\n'), std::string::npos) << "one line: " << program.err;
  EXPECT_EQ(python.exitStatus, 2);
  EXPECT_EQ(python.err, code + ": " + line + "\n");
  EXPECT_EQ(python.out, "");
  EXPECT_EQ(c.exitStatus, 2);
  EXPECT_EQ(c.err, "pwp_example: " + line + "\n");
  EXPECT_EQ(c.out, "");
}

// Each row in each language: the programs first, then the library's
// parties, and the folder the row laid out is as the programs left it.
void ExpectEachRefusalMatches(const std::string& t, const std::vector<RefusalRow>& rows) {
  MakeFolder(t + "/elsewhere", kUid, 0700);
  const RunResult foreign =
      ::Protect(Launch{.env = {{"XDG_DATA_HOME", t + "/elsewhere"}, {"HOME", "/"}}}, "elsewhere");
  ASSERT_EQ(foreign.exitStatus, 0) << foreign.err;
  for (const char* language : {"de", "en"}) {
    for (const RefusalRow& row : rows) {
      SCOPED_TRACE(std::string(row.name) + ", LANGUAGE=" + language);
      TempDir rowDir;
      chmod(rowDir.path().c_str(), 0755);
      State s = row.setup(rowDir.path(), foreign.out);
      s.launch.env["LANGUAGE"] = language;
      const RunResult programProtect = Protect(Party::kPrograms, s.launch, s.line);
      const RunResult programUnprotect = Unprotect(Party::kPrograms, s.launch, s.hex);
      const std::string before = Snapshot(rowDir.path());
      const RunResult cProtect = Protect(Party::kC, s.launch, s.line);
      const RunResult pythonProtect = Protect(Party::kPythonModule, s.launch, s.line);
      ExpectSameOutcome("protect", row.protect, programProtect, "pwprotect", cProtect,
                        pythonProtect);
      const RunResult cUnprotect = Unprotect(Party::kC, s.launch, s.hex);
      const RunResult pythonUnprotect = Unprotect(Party::kPythonModule, s.launch, s.hex);
      ExpectSameOutcome("unprotect", row.unprotect, programUnprotect, "pwunprotect", cUnprotect,
                        pythonUnprotect);
      EXPECT_EQ(Snapshot(rowDir.path()), before) << "the library changed what the programs left";
    }
  }
}

}  // namespace

TEST_F(LibraryInterop, EachStoreRefusalIsTheProgramsCodeAndLine) {
  ExpectEachRefusalMatches(t, Refusals());
}

// The TPM's refusals on a sealed store: the TPM gone, and the store copied
// to another machine's TPM.
TEST_F(SealedLibraryInterop, EachTpmRefusalIsTheProgramsCodeAndLine) {
  const std::string otherTcti = other.Tcti();
  const std::string blob = Sealed();
  // The sealed store, copied to the rows' folders.
  const auto copy = [this](const std::string& d) {
    fs::create_directories(d + "/data");
    fs::copy(data, d + "/data", fs::copy_options::recursive);
    for (const auto& e : fs::recursive_directory_iterator(d + "/data"))
      lchown(e.path().c_str(), kUid, kUid);
    chown((d + "/data").c_str(), kUid, kUid);
    chmod((d + "/data").c_str(), 0700);
  };
  const std::vector<RefusalRow> rows = {
      {.name = "a sealed store whose TPM does not answer",
       .setup = [&](const std::string& d, const std::string&) {
         copy(d);
         return State{.launch = {.env = {{"XDG_DATA_HOME", d + "/data"},
                                         {"HOME", "/"},
                                         {"PWPROTECT_TPM2_TCTI", "swtpm:host=127.0.0.1,port=1"}}},
                      .hex = blob};
       },
       .protect = "PWP_ERR_TPM_UNREACHABLE",
       .unprotect = "PWP_ERR_TPM_UNREACHABLE"},
      {.name = "a sealed store copied to another machine's TPM",
       .setup = [&](const std::string& d, const std::string&) {
         copy(d);
         return State{.launch = {.env = {{"XDG_DATA_HOME", d + "/data"},
                                         {"HOME", "/"},
                                         {"PWPROTECT_TPM2_TCTI", otherTcti}}},
                      .hex = blob};
       },
       .protect = "PWP_ERR_NOT_UNSEALED",
       .unprotect = "PWP_ERR_NOT_UNSEALED"},
  };
  ExpectEachRefusalMatches(t, rows);
}
