#pragma once
// The password database, asked through the reentrant getpwuid_r only: the
// library runs in threads of a host that may itself be asking it, and
// getpwuid's static answer would be overwritten under the reader.

#include <sys/types.h>

#include <optional>
#include <string>

/// What the database knows of a user.
struct UserEntry {
  std::string name;
  std::string home;
};

/// The entry for uid; empty when the database knows no such user or cannot
/// be read (as getpwuid's null answer was read before).
std::optional<UserEntry> LookUpUser(uid_t uid);
