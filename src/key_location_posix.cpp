/*
 * Decides which one place a run's keys come from by trying the settings of its environment in a
 * fixed order and returning at the first that applies. A credential comes before any folder; a
 * folder goes to KeyStore together with what chose it, so a later refusal can name the setting. No
 * store folder is opened or made here, only its path worked out.
 */
#include "key_location_posix.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "store_files_posix.h"
#include "user_database_posix.h"

namespace {

// The first absolute folder in a colon-separated list (systemd gives one
// for each StateDirectory= entry); none when there is none.
std::optional<std::string> FirstAbsolute(const std::optional<std::string>& list) {
  if (!list) return std::nullopt;
  const std::string_view folders(*list);
  for (std::size_t start = 0; start <= folders.size();) {
    // Without a further colon find gives npos, which min turns into the list's length. For
    // "rel:/a", start 0 and end 3 pass over "rel", then start 4 and end 6 give "/a".
    const std::size_t end = std::min(folders.find(':', start), folders.size());
    if (end > start && folders[start] == '/') return std::string(folders.substr(start, end - start));
    start = end + 1;
  }
  return std::nullopt;
}

LocatedKeys Folder(std::string dataHome, const TpmSettings& tpm, StoreOrigin origin,
                   std::string named = "") {
  return LocatedKeys(KeyStore(std::move(dataHome), tpm, origin, std::move(named)));
}

// Whether a setting is there and not empty.
bool Given(const std::optional<std::string>& setting) { return setting && !setting->empty(); }

}  // namespace

Result<LocatedKeys, ServiceError> LocateKeys(const ServiceEnvironment& env) {
  if (const auto& credentials = env.credentialsDirectory; Given(credentials)) {
    // systemd always gives an absolute one; a relative one would depend on
    // the working folder.
    if ((*credentials)[0] != '/')
      return Unsafe({DetailKind::kSettingNotAbsolute, "CREDENTIALS_DIRECTORY", *credentials});
    auto credential = KeyCredential::Find(*credentials);
    if (!credential) return std::move(credential).error();
    // Success without a credential goes on to the folders; an error has already ended the search.
    if (credential.value()) return LocatedKeys(std::move(*credential.value()));
  }
  if (const auto& xdg = env.xdgDataHome; Given(xdg) && (*xdg)[0] == '/')
    return Folder(CleanPath(*xdg), env.tpm, StoreOrigin::kXdgDataHome);
  const auto& home = env.home;
  // A HOME of "/" gives way only to a state folder; without one, the next step still uses it.
  if (!Given(home) || CleanPath(*home) == "/") {
    if (auto state = FirstAbsolute(env.stateDirectory))
      return Folder(CleanPath(*state), env.tpm, StoreOrigin::kStateDirectory);
  }
  if (Given(home) && (*home)[0] == '/')
    return Folder(CleanPath(*home + "/.local/share"), env.tpm, StoreOrigin::kHome,
                  CleanPath(*home));
  if (auto user = LookUpUser(geteuid()); user && !user->home.empty() && user->home[0] == '/')
    return Folder(CleanPath(user->home + "/.local/share"), env.tpm, StoreOrigin::kPasswdHome,
                  CleanPath(user->home));
  return ServiceError{ServiceFailure::kNoStorePlace, ENOENT,
                      {DetailKind::kNoHome, {}, {}, geteuid()}};
}
