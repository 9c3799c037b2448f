// docker-credential-pwprotect with the real clients of Debian 12 (podman
// 4.3, skopeo 1.9) against Debian's docker-registry (distribution 2.8) on
// 127.0.0.1 with htpasswd (bcrypt) accounts: log in, push, inspect, pull and
// log out through the helper, and no file anywhere holds the password.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "docker_credential_home.h"
#include "requirement.h"

namespace {

using namespace docker_credential_test;

// Every file below root whose bytes hold needle.
std::vector<std::string> FilesHolding(const fs::path& root, const std::string& needle) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec) && !it->is_symlink(ec) &&
        ReadFile(it->path()).find(needle) != std::string::npos)
      found.push_back(it->path().string());
  }
  return found;
}

std::string Base64(const std::string& bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kDigits[(v >> shift) & 63]);
  }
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

bool OnPath(const std::string& program) {
  const char* path = getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  return false;
}

constexpr const char* kUser = "alice";
constexpr const char* kPassword = "Reg1stry-Pa55word-7f3q";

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
  Registry() {
    fs::create_directories(dir_.path() + "/storage");
    const RunResult hash = RunProgram({.argv = {"htpasswd", "-Bbn", kUser, kPassword}});
    WriteFile(dir_.path() + "/htpasswd", hash.out);
    port_ = FreePort();
    // Requests are not logged, so the log stays small.
    const std::string& dir = dir_.path();
    WriteFile(dir + "/config.yml", R"(version: 0.1
log:
  level: warn
  accesslog:
    disabled: true
storage:
  filesystem:
    rootdirectory: )" + dir + R"(/storage
http:
  addr: 127.0.0.1:)" + std::to_string(port_) +
                                       R"(
  secret: rig
auth:
  htpasswd:
    realm: rig
    path: )" + dir + "/htpasswd\n");
    process_.emplace(RunRequest{.argv = {"docker-registry", "serve", dir + "/config.yml"},
                                .stdinMode = StdinMode::kClosed,
                                .stdoutMode = StdoutMode::kPath,
                                .path = dir + "/registry.log"});
    for (int i = 0; i < 100 && !Answers(port_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~Registry() {
    kill(process_->pid(), SIGTERM);
    process_->Finish();
  }
  bool answers() const { return Answers(port_); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  int port_ = 0;
  std::optional<RunningProcess> process_;
};

class DockerCredentialClients : public testing::Test, public HelperHome {
 protected:
  static void SetUpTestSuite() {
    if (OnPath("docker-registry") && OnPath("htpasswd")) registry_ = new Registry;
  }
  static void TearDownTestSuite() {
    delete registry_;
    registry_ = nullptr;
  }
  void SetUp() override {
    for (const char* program : {"podman", "skopeo", "docker-registry", "htpasswd"})
      REQUIRE_OR_SKIP(OnPath(program), program);
    REQUIRE_OR_SKIP(registry_ != nullptr && registry_->answers(), "docker-registry serving");
    REQUIRE_OR_SKIP(geteuid() == 0, "root, for podman's own storage in a temporary folder");
    host_ = registry_->host();
  }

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
    const RunResult login =
        Client({"podman", "login", "--tls-verify=false", "-u", kUser, "--password-stdin", host_},
               kPassword);
    ASSERT_EQ(login.exitStatus, 0) << login.err;
    EXPECT_EQ(Helper("list", "").out, "{\"" + host_ + "\":\"" + kUser + "\"}\n");
  }

  // A one-file image made here (no network), pushed through the helper.
  void PushImage(const std::string& name) {
    WriteFile(dir.path() + "/image/hello.txt", "hello\n");
    ASSERT_EQ(RunProgram({.argv = {"tar", "-C", dir.path() + "/image", "-cf",
                                   dir.path() + "/image.tar", "hello.txt"}})
                  .exitStatus,
              0);
    const RunResult imported = Client({"podman", "import", dir.path() + "/image.tar", name});
    ASSERT_EQ(imported.exitStatus, 0) << imported.err;
    const RunResult pushed = Client({"podman", "push", "--tls-verify=false", name});
    ASSERT_EQ(pushed.exitStatus, 0) << pushed.err;
  }

  // No file of the home, the runtime folder, the store or podman's storage
  // holds the password, in the clear or as an auth file's base64.
  void ExpectNoPasswordOnDisk() const {
    EXPECT_EQ(FilesHolding(dir.path(), kPassword), std::vector<std::string>{});
    EXPECT_EQ(FilesHolding(dir.path(), Base64(std::string(kUser) + ":" + kPassword)),
              std::vector<std::string>{});
  }

  static Registry* registry_;
  std::string host_;
};
Registry* DockerCredentialClients::registry_ = nullptr;

TEST_F(DockerCredentialClients, CredHelpersEntryCarriesLoginPushInspectPullAndLogout) {
  const std::string authFile = home + "/auth.json";
  WriteFile(authFile, "{\"auths\":{},\"credHelpers\":{\"" + host_ + "\":\"pwprotect\"}}\n");

  ASSERT_NO_FATAL_FAILURE(Login());
  EXPECT_EQ(ReadFile(authFile).find("\"auth\""), std::string::npos) << ReadFile(authFile);

  const std::string image = host_ + "/helper/tiny:1";
  PushImage(image);
  const RunResult inspected =
      Client({"skopeo", "inspect", "--tls-verify=false", "docker://" + image});
  EXPECT_EQ(inspected.exitStatus, 0) << inspected.err;
  EXPECT_NE(inspected.out.find("\"Name\": \"" + host_ + "/helper/tiny\""), std::string::npos);
  ASSERT_EQ(Client({"podman", "rmi", image}).exitStatus, 0);
  const RunResult pulled = Client({"podman", "pull", "--tls-verify=false", image});
  EXPECT_EQ(pulled.exitStatus, 0) << pulled.err;
  ExpectNoPasswordOnDisk();

  const RunResult logout = Client({"podman", "logout", host_});
  EXPECT_EQ(logout.exitStatus, 0) << logout.err;
  EXPECT_EQ(Helper("get", host_).out, kNotFound);
  EXPECT_EQ(Helper("list", "").out, "{}\n");
  // Nothing else held the password: the registry now turns skopeo away.
  const RunResult refused =
      Client({"skopeo", "inspect", "--tls-verify=false", "docker://" + image});
  EXPECT_NE(refused.exitStatus, 0);
  EXPECT_NE(refused.err.find("authentication required"), std::string::npos) << refused.err;
}

// The containers tools' form of docker's credsStore: a helper for every
// registry, named in a drop-in of the user's registries.conf.d, as the
// README shows it (podman 4.3 and skopeo 1.9 do not read credsStore in
// their auth file).
TEST_F(DockerCredentialClients, CredentialHelpersForEveryRegistry) {
  fs::create_directories(home + "/.config/containers/registries.conf.d");
  WriteFile(home + "/.config/containers/registries.conf.d/pwprotect.conf",
            "credential-helpers = [\"pwprotect\"]\n");
  WriteFile(home + "/auth.json", "{\"auths\":{}}\n");
  ASSERT_NO_FATAL_FAILURE(Login());

  const std::string image = host_ + "/helper/every:1";
  PushImage(image);
  const RunResult inspected =
      Client({"skopeo", "inspect", "--tls-verify=false", "docker://" + image});
  EXPECT_EQ(inspected.exitStatus, 0) << inspected.err;
  ExpectNoPasswordOnDisk();

  EXPECT_EQ(Client({"podman", "logout", "--all"}).exitStatus, 0);
  EXPECT_EQ(Helper("list", "").out, "{}\n");
}

}  // namespace
