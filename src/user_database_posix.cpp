#include "user_database_posix.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace {

// Far more than any entry needs; a database that asks for more is not
// answered rather than grown without end.
constexpr std::size_t kMaxEntryBuffer = 1 << 20;

}  // namespace

std::optional<UserEntry> LookUpUser(uid_t uid) {
  const long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::size_t size = suggested > 0 ? static_cast<std::size_t>(suggested) : 1024;
  std::vector<char> buffer;
  for (;;) {
    buffer.resize(size);
    passwd entry{};
    passwd* found = nullptr;
    const int e = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    if (e == ERANGE && size < kMaxEntryBuffer) {
      size *= 2;
      continue;
    }
    if (e == EINTR) continue;
    if (e != 0 || found == nullptr) return std::nullopt;
    UserEntry user;
    if (found->pw_name != nullptr) user.name = found->pw_name;
    if (found->pw_dir != nullptr) user.home = found->pw_dir;
    return user;
  }
}
