#include "key_location_posix.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "store_files_posix.h"

namespace {

// The first absolute folder in a colon-separated list (systemd gives one
// for each StateDirectory= entry); none when there is none.
std::optional<std::string> FirstAbsolute(const char* list) {
  if (list == nullptr) return std::nullopt;
  const std::string_view folders(list);
  for (std::size_t start = 0; start <= folders.size();) {
    const std::size_t end = std::min(folders.find(':', start), folders.size());
    if (end > start && folders[start] == '/') return std::string(folders.substr(start, end - start));
    start = end + 1;
  }
  return std::nullopt;
}

LocatedKeys Folder(std::string dataHome, StoreOrigin origin, std::string named = "") {
  return LocatedKeys(KeyStore(std::move(dataHome), origin, std::move(named)));
}

}  // namespace

Result<LocatedKeys, ServiceError> LocateKeys() {
  // A run without a credential pays this one getenv for it.
  if (const char* credentials = std::getenv("CREDENTIALS_DIRECTORY");
      credentials != nullptr && credentials[0] != '\0') {
    // systemd always gives an absolute one; a relative one would depend on
    // the working folder.
    if (credentials[0] != '/')
      return Unsafe({DetailKind::kSettingNotAbsolute, "CREDENTIALS_DIRECTORY", credentials});
    auto credential = KeyCredential::Find(credentials);
    if (!credential) return std::move(credential).error();
    if (credential.value()) return LocatedKeys(std::move(*credential.value()));
  }
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/')
    return Folder(CleanPath(xdg), StoreOrigin::kXdgDataHome);
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0' || CleanPath(home) == "/") {
    if (auto state = FirstAbsolute(std::getenv("STATE_DIRECTORY")))
      return Folder(CleanPath(*state), StoreOrigin::kStateDirectory);
  }
  if (home != nullptr && home[0] == '/')
    return Folder(CleanPath(std::string(home) + "/.local/share"), StoreOrigin::kHome,
                  CleanPath(home));
  if (const passwd* pw = getpwuid(geteuid()); pw != nullptr && pw->pw_dir && pw->pw_dir[0] == '/')
    return Folder(CleanPath(std::string(pw->pw_dir) + "/.local/share"), StoreOrigin::kPasswdHome,
                  CleanPath(pw->pw_dir));
  return ServiceError{ServiceFailure::kNoStorePlace, ENOENT,
                      {DetailKind::kNoHome, {}, {}, geteuid()}};
}
