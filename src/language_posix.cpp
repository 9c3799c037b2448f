/*
 * Takes the first of LC_ALL, LC_MESSAGES and LANG that is not empty, as an empty one counts as
 * unset.
 */
#include "language_posix.h"

#include <cstdlib>

const char* MessagesLocaleName() noexcept {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(var);
    if (value != nullptr && value[0] != '\0') return value;
  }
  return "";
}

bool IsPlainC(std::string_view name) noexcept { return name == "C" || name == "POSIX"; }
