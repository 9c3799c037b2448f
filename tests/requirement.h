#pragma once
// What a test needs from the machine (a locale, root, a mount namespace,
// Wine, a second user). Where it is missing the case is skipped with a line
// saying so, unless PWPROTECT_REQUIRE_ALL is set, as scripts/test sets it:
// then the missing piece is a failure, so a CI run never passes by skipping.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

/// Whether every requirement must be met (PWPROTECT_REQUIRE_ALL is set).
inline bool RequireAll() { return std::getenv("PWPROTECT_REQUIRE_ALL") != nullptr; }

/// Returns available. When it is false, fails the test under
/// PWPROTECT_REQUIRE_ALL and otherwise prints that `what` was skipped; the
/// caller then leaves that case out.
inline bool Needs(bool available, const std::string& what) {
  if (available) return true;
  if (RequireAll())
    ADD_FAILURE() << "missing on this machine: " << what;
  else
    std::printf("skipped: %s\n", what.c_str());
  return false;
}
