#pragma once
// docker-credential-pwprotect's tests' home: a folder of its own for the
// helper and the clients it serves (the store in XDG_DATA_HOME, the
// clients' configuration and auth file, the folder they find the helper
// in), and the helper run through its pipes there.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "process_runner.h"
#include "temp_dir.h"

namespace docker_credential_test {

namespace fs = std::filesystem;

inline const std::string kHelper = DOCKER_CREDENTIAL_PWPROTECT_BIN;
inline const std::string kSecretTool = PWPROTECT_SECRET_BIN;
/// The protocol's answer of get for a server the helper does not hold.
inline constexpr const char* kNotFound = "credentials not found in native keychain\n";

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A home of its own for the helper and the clients it serves: the store
// (XDG_DATA_HOME), the clients' configuration and auth file, and the
// folder the clients find the helper in.
struct HelperHome {
  TempDir dir;
  std::string home = dir.path() + "/home";
  std::string runtime = dir.path() + "/run";
  std::string data = dir.path() + "/data";
  std::string bin = dir.path() + "/bin";

  HelperHome() {
    for (const auto& folder : {home, runtime, data, bin}) fs::create_directories(folder);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    fs::create_symlink(kHelper, bin + "/docker-credential-pwprotect");
  }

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

  RunResult Helper(const std::string& verb, const std::string& input,
                   std::map<std::string, std::string> extra = {}) const {
    auto env = Env();
    for (auto& [name, value] : extra) env[name] = value;
    return RunProgram({.argv = {kHelper, verb}, .stdinChunks = {input}, .env = env});
  }
};

inline std::string StoreJson(const std::string& server, const std::string& user,
                             const std::string& secret) {
  return "{\"ServerURL\":\"" + server + "\",\"Username\":\"" + user + "\",\"Secret\":\"" + secret +
         "\"}\n";
}

}  // namespace docker_credential_test
