// docker-credential-pwprotect through its pipes, as the clients run it: the
// protocol's answers, refused input that stores nothing, one record per
// server; and the real clients of Debian 12 (podman 4.3, skopeo 1.9)
// against Debian's docker-registry (distribution 2.8) on 127.0.0.1 with
// htpasswd (bcrypt) accounts: log in, push, inspect, pull and log out
// through the helper, and no file anywhere holds the password.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process_runner.h"
#include "requirement.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Both paths are macros that the build defines, so the tests run the programs of this build and
// not installed ones.
const std::string kHelper = DOCKER_CREDENTIAL_PWPROTECT_BIN;
const std::string kSecretTool = PWPROTECT_SECRET_BIN;
// Compared with standard output, where the clients read the helper's errors; standard error stays
// empty in this case. The newline is part of the text.
constexpr const char* kNotFound = "credentials not found in native keychain\n";

// A file that cannot be opened reads as empty text; no error is raised.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Makes the folders above the file first and replaces an existing file. The stream is a temporary,
// so the file is flushed and closed when the statement ends, before a program started next can
// read it.
void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Every file below root whose bytes hold needle.
std::vector<std::string> FilesHolding(const fs::path& root, const std::string& needle) {
  std::vector<std::string> found;
  std::error_code ec;
  // The overloads with an error code keep the walk from throwing, so a file system error does not
  // end the test with an exception.
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // is_regular_file follows links, so the second condition is what leaves out links to files,
    // such as the one to the helper in the bin folder.
    if (it->is_regular_file(ec) && !it->is_symlink(ec) &&
        ReadFile(it->path()).find(needle) != std::string::npos)
      found.push_back(it->path().string());
  }
  return found;
}

// Written here so that the search for an auth file's form of the password does not rest on the
// code under test. Three bytes make 24 bits, which are read from the top as four digits of 6 bits.
std::string Base64(const std::string& bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Adding 2 to the index, and not taking 2 from the size, keeps the unsigned arithmetic from
  // wrapping for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts to unsigned char matter for bytes from 0x80 up: a signed char would be extended
    // with one bits and spoil the bits of its neighbours.
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kDigits[(v >> shift) & 63]);
  }
  // One or two bytes are left over. They are placed at the top of the 24 bits and the missing
  // digits become =. For "al" v is 0x616C00, which gives the digits 24, 22 and 48, so "YWw="; for
  // "a" alone the result is "YQ==".
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(kDigits[(v >> 18) & 63]);
    out.push_back(kDigits[(v >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? kDigits[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Looks through the folders of PATH in order and stops at the first one with an executable of that
// name. An unset PATH counts as empty and finds nothing.
bool OnPath(const std::string& program) {
  const char* path = getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  return false;
}

// A home of its own for the helper and the clients it serves: the store
// (XDG_DATA_HOME), the clients' configuration and auth file, and the
// folder the clients find the helper in.
struct HelperHome {
  // Has to stay the first member: the initialisers of the four paths below call dir.path(), and
  // members are initialised in the order they are declared.
  TempDir dir;
  std::string home = dir.path() + "/home";
  std::string runtime = dir.path() + "/run";
  std::string data = dir.path() + "/data";
  std::string bin = dir.path() + "/bin";

  HelperHome() {
    for (const auto& folder : {home, runtime, data, bin}) fs::create_directories(folder);
    // The runtime folder is to be open to its owner alone, as the XDG base directory rules ask.
    // The replace option sets exactly these permissions, whatever the umask left.
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    // The clients build the program name from the word in their configuration: "pwprotect" becomes
    // docker-credential-pwprotect, which they look up on PATH. The link must therefore have this
    // very name.
    fs::create_symlink(kHelper, bin + "/docker-credential-pwprotect");
  }

  // Every path points below the temporary folder, so store, configuration and auth file are new
  // for each test. The bin folder comes first in PATH, so the clients find this helper before an
  // installed one. LANGUAGE sets the language of the reports, and a test can override it through
  // Helper.
  std::map<std::string, std::string> Env() const {
    const char* path = getenv("PATH");
    return {{"HOME", home},
            {"XDG_RUNTIME_DIR", runtime},
            {"XDG_CONFIG_HOME", home + "/.config"},
            {"XDG_DATA_HOME", data},
            {"REGISTRY_AUTH_FILE", home + "/auth.json"},
            {"PATH", bin + ":" + (path != nullptr ? path : "/usr/bin:/bin")},
            {"LC_ALL", "C.UTF-8"},
            {"LANGUAGE", "en"}};
  }

  // One call is one run of the program, with the verb as its only argument and the input on
  // standard input. Entries in extra replace those of Env() with the same name. Since nothing but
  // the store outlives a run, a get after a store proves that the record was really saved.
  RunResult Helper(const std::string& verb, const std::string& input,
                   std::map<std::string, std::string> extra = {}) const {
    auto env = Env();
    for (auto& [name, value] : extra) env[name] = value;
    return RunProgram({.argv = {kHelper, verb}, .stdinChunks = {input}, .env = env});
  }
};

// Nothing is escaped here: the arguments must already be in the form they have inside a JSON
// string. To store the secret pa"ss the caller passes pa\"ss, with the backslash.
std::string StoreJson(const std::string& server, const std::string& user,
                      const std::string& secret) {
  return "{\"ServerURL\":\"" + server + "\",\"Username\":\"" + user + "\",\"Secret\":\"" + secret +
         "\"}\n";
}

// --- the protocol, through the pipes -------------------------------------------

class DockerCredentialHelper : public testing::Test, public HelperHome {};

TEST_F(DockerCredentialHelper, StoresGetsListsAndErases) {
  // The quote in the secret has to be decoded on the way in and escaped again on the way out,
  // which the answer to get below shows.
  ASSERT_EQ(Helper("store", StoreJson("127.0.0.1:5000", "alice", "pa\\\"ss")).exitStatus, 0);
  ASSERT_EQ(Helper("store", StoreJson("https://index.docker.io/v1/", "<token>", "tok")).exitStatus,
            0);

  // As the clients send it: no newline after the server URL.
  const RunResult got = Helper("get", "127.0.0.1:5000");
  EXPECT_EQ(got.exitStatus, 0) << got.err;
  EXPECT_EQ(got.out, "{\"ServerURL\":\"127.0.0.1:5000\",\"Username\":\"alice\",\"Secret\":\"pa\\\"ss\"}\n");
  EXPECT_EQ(got.err, "");

  // Servers and users only, in one object.
  const RunResult listed = Helper("list", "unused");
  EXPECT_EQ(listed.exitStatus, 0);
  EXPECT_EQ(listed.out,
            "{\"127.0.0.1:5000\":\"alice\",\"https://index.docker.io/v1/\":\"<token>\"}\n");
  // The closing quote is needed in the search: the user name <token> contains "tok" as well and
  // rightly appears in the list.
  EXPECT_EQ(listed.out.find("tok\""), std::string::npos);
  EXPECT_EQ(listed.out.find("pa"), std::string::npos);

  // This time the server URL ends in a newline, which must be trimmed for the stored record to
  // match.
  EXPECT_EQ(Helper("erase", "127.0.0.1:5000\n").exitStatus, 0);
  const RunResult gone = Helper("get", "127.0.0.1:5000");
  EXPECT_EQ(gone.exitStatus, 1);
  EXPECT_EQ(gone.out, kNotFound);
  // Erasing one server leaves the record of the other in place.
  EXPECT_EQ(Helper("list", "").out, "{\"https://index.docker.io/v1/\":\"<token>\"}\n");
}

// The record belongs to the server and not to the pair of server and user, because get is given
// nothing but the server. A second user's login must therefore remove the first user's record.
TEST_F(DockerCredentialHelper, AServerHasOneRecordWhateverTheUser) {
  ASSERT_EQ(Helper("store", StoreJson("r.example", "alice", "one")).exitStatus, 0);
  ASSERT_EQ(Helper("store", StoreJson("r.example", "bob", "two")).exitStatus, 0);
  EXPECT_EQ(Helper("get", "r.example").out,
            "{\"ServerURL\":\"r.example\",\"Username\":\"bob\",\"Secret\":\"two\"}\n");
  EXPECT_EQ(Helper("list", "").out, "{\"r.example\":\"bob\"}\n");
  // alice's record is gone, not just hidden behind the newer one.
  const RunResult records = RunProgram(
      {.argv = {kSecretTool, "search", "--all", "pwprotect.tool", "docker"}, .env = Env()});
  // The helper would answer with bob even if alice's record were still there. The search goes to
  // the same store with another program and shows each record with its attributes, so a leftover
  // would be seen.
  EXPECT_EQ(records.out.find("attribute.username = alice"), std::string::npos) << records.out;
  EXPECT_NE(records.out.find("attribute.username = bob"), std::string::npos) << records.out;
  // The same user again replaces the secret.
  ASSERT_EQ(Helper("store", StoreJson("r.example", "bob", "three")).exitStatus, 0);
  EXPECT_EQ(Helper("get", "r.example").out,
            "{\"ServerURL\":\"r.example\",\"Username\":\"bob\",\"Secret\":\"three\"}\n");
}

TEST_F(DockerCredentialHelper, KnowsOnlyItsOwnRecords) {
  // Another tool's record with the same attributes but no marker: the
  // helper does not see it, and erasing the server leaves it alone.
  const auto env = Env();
  // The attributes server and username are the ones the helper's records carry too. What is
  // missing is pwprotect.tool with the value docker, by which the test above finds the helper's
  // records.
  ASSERT_EQ(RunProgram({.argv = {kSecretTool, "store", "--label=x", "server", "r.example",
                                 "username", "alice"},
                        .stdinChunks = {"foreign"},
                        .env = env})
                .exitStatus,
            0);
  const RunResult got = Helper("get", "r.example");
  EXPECT_EQ(got.exitStatus, 1);
  EXPECT_EQ(got.out, kNotFound);
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(Helper("list", "").out, "{}\n");
  // Erase reports success since the helper has no record of its own for this server, so the exit
  // status alone does not show that the foreign record survived. The lookup below does.
  EXPECT_EQ(Helper("erase", "r.example").exitStatus, 0);
  EXPECT_EQ(RunProgram({.argv = {kSecretTool, "lookup", "server", "r.example"}, .env = env}).out,
            "foreign");
}

TEST_F(DockerCredentialHelper, UnknownServers) {
  // The two verbs differ when there is no record: get fails with the protocol's sentence on
  // standard output, while erase has nothing to do and succeeds silently.
  struct Row {
    const char* verb;
    const char* input;
    int status;
    const char* out;
  };
  const Row rows[] = {
      {"get", "nowhere.example", 1, kNotFound},
      {"get", "nowhere.example\n", 1, kNotFound},
      // As pass's and the Secret Service's helpers: nothing to erase is done.
      {"erase", "nowhere.example", 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.verb) + " " + row.input);
    const RunResult run = Helper(row.verb, row.input);
    EXPECT_EQ(run.exitStatus, row.status);
    EXPECT_EQ(run.out, row.out);
    EXPECT_EQ(run.err, "");
  }
}

TEST_F(DockerCredentialHelper, RefusedInputStoresNothing) {
  // One mebibyte of opening braces is not valid JSON either. The report expected for it is the one
  // about the size, so the length has to be checked before the text is parsed.
  const std::string big(1024 * 1024, '{');
  // Reports on standard error begin with the program's name; the text for the client on standard
  // output does not.
  const std::string program = "docker-credential-pwprotect: ";
  // A refusal has two readers. The client gets out on standard output, and the person gets a
  // report on standard error in their own language. The two differ in English only where the
  // protocol fixes the client's sentence; otherwise english stays empty and out is expected in
  // both places.
  struct Row {
    const char* name;
    const char* verb;
    std::string input;
    std::string out;      // what the client reads
    std::string german;   // the report in German; none: not checked
    std::string english{};  // the report, where it is not what the client reads
  };
  // The reports count bytes from 1, while the parser's offsets start at 0. The input that is cut
  // short is 39 bytes long, so its end is reported as byte 40; the newline after the nine
  // characters of r.example is byte 10.
  const Row rows[] = {
      {"not_json", "store", "ServerURL=r.example\n",
       "The credentials are not a JSON object; nothing was stored.\n",
       "Die Anmeldedaten sind kein JSON-Objekt; nichts wurde gespeichert.\n"},
      {"cut_short", "store", R"({"ServerURL":"r.example","Username":"u")",
       "The credentials are not valid JSON at byte 40; nothing was stored.\n",
       "Die Anmeldedaten sind an Byte 40 kein gültiges JSON; nichts wurde gespeichert.\n"},
      {"one_mebibyte", "store", big,
       "The input is longer than 65536 bytes, the most this program takes; nothing was changed.\n",
       ""},
      {"missing_secret", "store", R"({"ServerURL":"r.example","Username":"u"})",
       "The credentials lack Secret; nothing was stored.\n",
       "In den Anmeldedaten fehlt Secret; nichts wurde gespeichert.\n"},
      {"unknown_member", "store", R"({"ServerURL":"r","Username":"u","Secret":"s","Email":"e"})",
       "The credentials hold Email, which the protocol does not have; nothing was stored.\n",
       "Die Anmeldedaten enthalten Email, das das Protokoll nicht kennt; nichts wurde "
       "gespeichert.\n"},
      {"twice", "store", R"({"ServerURL":"r","Username":"u","Secret":"s","Secret":"t"})",
       "Secret is given twice; nothing was stored.\n",
       "Secret ist zweimal angegeben; nichts wurde gespeichert.\n"},
      // The protocol's own answers, which the clients match.
      {"empty_server", "store", StoreJson("", "u", "s"), "no credentials server URL\n",
       "Die Server-URL ist leer; nichts wurde gespeichert.\n",
       "The server URL is empty; nothing was stored.\n"},
      {"empty_user", "store", StoreJson("r", "", "s"), "no credentials username\n",
       "Der Benutzername ist leer; nichts wurde gespeichert.\n",
       "The user name is empty; nothing was stored.\n"},
      {"get_nothing", "get", "\n", "no credentials server URL\n", "Die Server-URL ist leer.\n",
       "The server URL is empty.\n"},
      {"erase_two_lines", "erase", "r.example\nq.example",
       "The server URL holds a control character at byte 10.\n",
       "Die Server-URL enthält an Byte 10 ein Steuerzeichen.\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const RunResult english = Helper(row.verb, row.input);
    EXPECT_EQ(english.exitStatus, 1);
    EXPECT_EQ(english.out, row.out);
    EXPECT_EQ(english.err, program + (row.english.empty() ? row.out : row.english));
    if (!row.german.empty()) {
      // Only the report is compared in German. The exit status and the text for the client are
      // checked in the English run above.
      const RunResult german = Helper(row.verb, row.input, {{"LANGUAGE", "de"}});
      EXPECT_EQ(german.err, program + row.german);
    }
  }
  // Nothing of a refused input reached the store: it has no record, no key.
  EXPECT_TRUE(fs::is_empty(data));
  // Comes after the look at the data folder, so that check sees only what the refused calls left
  // behind.
  EXPECT_EQ(Helper("list", "").out, "{}\n");
}

TEST_F(DockerCredentialHelper, VerbsAndVersion) {
  const RunResult version = Helper("version", "");
  EXPECT_EQ(version.exitStatus, 0);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the version number open.
  EXPECT_EQ(version.out.rfind("docker-credential-pwprotect (pwprotect) ", 0), 0u) << version.out;
  // Wrong usage exits with 2, which keeps it apart from the 1 of a refused input or a missing
  // record.
  const RunResult unknown = Helper("fetch", "");
  EXPECT_EQ(unknown.exitStatus, 2);
  EXPECT_NE(unknown.err.find("usage: docker-credential-pwprotect"), std::string::npos);
  // Helper always passes a verb, so the call without one has to be put together here.
  const RunResult none = RunProgram({.argv = {kHelper}, .env = Env()});
  EXPECT_EQ(none.exitStatus, 2);
}

// --- the real clients ------------------------------------------------------------

constexpr const char* kUser = "alice";
// Also the text that the file search looks for, so no file that a test writes below its own folder
// may contain it for another reason. The registry's htpasswd file is in a different temporary
// folder and holds only a hash.
constexpr const char* kPassword = "Reg1stry-Pa55word-7f3q";

// The zeroed address asks for port 0, which makes the kernel choose a free one; getsockname then
// writes the choice into the same struct. The socket is closed before returning so that the
// registry can bind that port.
int FreePort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  bind(s, reinterpret_cast<sockaddr*>(&address), size);
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &size);
  close(s);
  return ntohs(address.sin_port);
}

// Only the TCP connection is tried and no HTTP request is sent, so true means that something
// listens on the port.
bool Answers(int port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(s);
  return ok;
}

// docker-registry with filesystem storage and htpasswd (bcrypt) accounts,
// on 127.0.0.1 and a free port, plain HTTP; stopped when this goes.
class Registry {
 public:
  // The order matters: the accounts file and the port must exist before the configuration that
  // names them, and the configuration before the server that reads it.
  Registry() {
    fs::create_directories(dir_.path() + "/storage");
    // With -n htpasswd prints the entry to standard output, from where it is saved below. -B
    // selects bcrypt, the one hash the registry accepts, and -b takes the password from the
    // command line.
    const RunResult hash =
        RunProgram({.argv = {"htpasswd", "-Bbn", kUser, kPassword}});
    WriteFile(dir_.path() + "/htpasswd", hash.out);
    port_ = FreePort();
    WriteFile(dir_.path() + "/config.yml",
              "version: 0.1\nlog:\n  level: warn\nstorage:\n  filesystem:\n    rootdirectory: " +
                  dir_.path() + "/storage\nhttp:\n  addr: 127.0.0.1:" + std::to_string(port_) +
                  "\n  secret: rig\nauth:\n  htpasswd:\n    realm: rig\n    path: " + dir_.path() +
                  "/htpasswd\n");
    process_.emplace(RunRequest{.argv = {"docker-registry", "serve", dir_.path() + "/config.yml"},
                                .stdinMode = StdinMode::kClosed});
    // Waits up to 100 times 50 ms, about five seconds, and goes on as soon as the port answers.
    // Running out of time raises no error here; SetUp asks answers() again before each test.
    for (int i = 0; i < 100 && !Answers(port_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~Registry() {
    // The server runs until it is told to stop, so the signal has to come before Finish().
    kill(process_->pid(), SIGTERM);
    process_->Finish();
  }
  bool answers() const { return Answers(port_); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  int port_ = 0;
  // Optional because the process can start only after the constructor's body has written the
  // configuration. The destructor uses it unchecked, relying on the constructor having filled it.
  std::optional<RunningProcess> process_;
};

class DockerCredentialClients : public testing::Test, public HelperHome {
 protected:
  static void SetUpTestSuite() {
    // One registry serves all tests of the suite, which saves starting it for each. Without the
    // two programs the pointer stays null and SetUp deals with it.
    if (OnPath("docker-registry") && OnPath("htpasswd")) registry_ = new Registry;
  }
  static void TearDownTestSuite() {
    delete registry_;
    registry_ = nullptr;
  }
  void SetUp() override {
    for (const char* program : {"podman", "skopeo", "docker-registry", "htpasswd"})
      REQUIRE_OR_SKIP(OnPath(program), program);
    // The null check must come first, since answers() may be called only on a registry that
    // exists.
    REQUIRE_OR_SKIP(registry_ != nullptr && registry_->answers(), "docker-registry serving");
    REQUIRE_OR_SKIP(geteuid() == 0, "root, for podman's own storage in a temporary folder");
    // Set for each test because every test gets a fixture object of its own, while the registry is
    // shared.
    host_ = registry_->host();
  }

  // Takes argv by value because the podman options are inserted into it. They are global options
  // and must stand between the program and its subcommand, hence begin() + 1. For skopeo the
  // arguments stay as they are. argv must not be empty.
  RunResult Client(std::vector<std::string> argv, const std::string& input = "") const {
    if (argv[0] == "podman") {
      // podman as root on storage of its own; vfs needs no kernel overlay.
      argv.insert(argv.begin() + 1, {"--root", dir.path() + "/storage", "--runroot",
                                     dir.path() + "/runroot", "--storage-driver", "vfs"});
    }
    return RunProgram({.argv = argv, .stdinChunks = {input}, .env = Env()});
  }

  // podman login with the password on stdin; the helper then holds the
  // registry under host and port, as podman gave it.
  void Login() const {
    // An ASSERT that fails here ends only this function, so the tests wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    const RunResult login = Client(
        {"podman", "login", "--tls-verify=false", "-u", kUser, "--password-stdin", host_}, kPassword);
    ASSERT_EQ(login.exitStatus, 0) << login.err;
    EXPECT_EQ(Helper("list", "").out, "{\"" + host_ + "\":\"" + kUser + "\"}\n");
  }

  // A one-file image made here (no network), pushed through the helper.
  void PushImage(const std::string& name) {
    WriteFile(dir.path() + "/image/hello.txt", "hello\n");
    // With -C the archive holds hello.txt under its bare name and not under the path of the
    // temporary folder.
    ASSERT_EQ(RunProgram({.argv = {"tar", "-C", dir.path() + "/image", "-cf",
                                   dir.path() + "/image.tar", "hello.txt"}})
                  .exitStatus,
              0);
    // The name begins with the registry's host and port, and it is this part that tells the push
    // below where to go and which credentials to ask the helper for.
    const RunResult imported = Client({"podman", "import", dir.path() + "/image.tar", name});
    ASSERT_EQ(imported.exitStatus, 0) << imported.err;
    const RunResult pushed = Client({"podman", "push", "--tls-verify=false", name});
    ASSERT_EQ(pushed.exitStatus, 0) << pushed.err;
  }

  // No file of the home, the runtime folder, the store or podman's storage
  // holds the password, in the clear or as an auth file's base64.
  void ExpectNoPasswordOnDisk() const {
    // Comparing with an empty list, and not just asking whether there are hits, makes a failure
    // print the paths of the files found.
    EXPECT_EQ(FilesHolding(dir.path(), kPassword), std::vector<std::string>{});
    // An auth file keeps user and password joined by a colon and encoded as one piece, so the same
    // joined text has to be encoded here. The encoded password alone would not be found inside it.
    EXPECT_EQ(FilesHolding(dir.path(), Base64(std::string(kUser) + ":" + kPassword)),
              std::vector<std::string>{});
  }

  static Registry* registry_;
  std::string host_;
};
Registry* DockerCredentialClients::registry_ = nullptr;

TEST_F(DockerCredentialClients, CredHelpersEntryCarriesLoginPushInspectPullAndLogout) {
  const std::string authFile = home + "/auth.json";
  // The key is the registry's host with its port, as the clients name it, and the value is only
  // the ending of the helper's program name.
  WriteFile(authFile, "{\"auths\":{},\"credHelpers\":{\"" + host_ + "\":\"pwprotect\"}}\n");

  ASSERT_NO_FATAL_FAILURE(Login());
  // The quote after auth keeps the search from matching the "auths" member, which the file has
  // from the start. An "auth" member would mean that podman had saved the credentials itself.
  EXPECT_EQ(ReadFile(authFile).find("\"auth\""), std::string::npos) << ReadFile(authFile);

  const std::string image = host_ + "/helper/tiny:1";
  PushImage(image);
  // skopeo was never given the password. It can read the image only by asking the helper for what
  // podman stored.
  const RunResult inspected =
      Client({"skopeo", "inspect", "--tls-verify=false", "docker://" + image});
  EXPECT_EQ(inspected.exitStatus, 0) << inspected.err;
  EXPECT_NE(inspected.out.find("\"Name\": \"" + host_ + "/helper/tiny\""), std::string::npos);
  // The local copy is removed so that the pull has to fetch the image from the registry again.
  ASSERT_EQ(Client({"podman", "rmi", image}).exitStatus, 0);
  const RunResult pulled = Client({"podman", "pull", "--tls-verify=false", image});
  EXPECT_EQ(pulled.exitStatus, 0) << pulled.err;
  // Checked before the logout, while the store still holds the record, so the store's own files
  // are searched at the time when they contain the secret.
  ExpectNoPasswordOnDisk();

  const RunResult logout = Client({"podman", "logout", host_});
  EXPECT_EQ(logout.exitStatus, 0) << logout.err;
  // The logout has to reach the helper's erase; the record must be gone from the store and not
  // just from podman's view.
  EXPECT_EQ(Helper("get", host_).out, kNotFound);
  EXPECT_EQ(Helper("list", "").out, "{}\n");
  // Nothing else held the password: the registry now turns skopeo away.
  const RunResult refused =
      Client({"skopeo", "inspect", "--tls-verify=false", "docker://" + image});
  EXPECT_NE(refused.exitStatus, 0);
  EXPECT_NE(refused.err.find("authentication required"), std::string::npos) << refused.err;
}

// The containers tools' form of docker's credsStore: a helper for every
// registry, named in registries.conf (podman 4.3 and skopeo 1.9 do not read
// credsStore in their auth file).
TEST_F(DockerCredentialClients, CredentialHelpersForEveryRegistry) {
  WriteFile(home + "/.config/containers/registries.conf", "credential-helpers = [\"pwprotect\"]\n");
  // This auth file names no helper, so the login can reach it only through registries.conf.
  WriteFile(home + "/auth.json", "{\"auths\":{}}\n");
  ASSERT_NO_FATAL_FAILURE(Login());

  const std::string image = host_ + "/helper/every:1";
  PushImage(image);
  const RunResult inspected =
      Client({"skopeo", "inspect", "--tls-verify=false", "docker://" + image});
  EXPECT_EQ(inspected.exitStatus, 0) << inspected.err;
  ExpectNoPasswordOnDisk();

  // No registry is named here, so podman must find the logins to remove through the helper. The
  // empty list below shows that it did.
  EXPECT_EQ(Client({"podman", "logout", "--all"}).exitStatus, 0);
  EXPECT_EQ(Helper("list", "").out, "{}\n");
}

}  // namespace
