#pragma once
// What a test needs from the machine (a locale, root, a mount namespace,
// Wine, a second user). Where it is missing the test is skipped and shown as
// skipped, unless PWPROTECT_REQUIRE_ALL is set, as scripts/test sets it: then
// the missing piece is a failure, so a CI run never passes by skipping.

#include <gtest/gtest.h>

#include <cstdlib>

/// Whether every requirement must be met (PWPROTECT_REQUIRE_ALL is set).
inline bool RequireAll() { return std::getenv("PWPROTECT_REQUIRE_ALL") != nullptr; }

/// Unless `available` holds, returns from the current function after
/// recording that `what` is missing on this machine: as a skip (GTEST_SKIP)
/// in a plain run, as a failure under PWPROTECT_REQUIRE_ALL. `what` is only
/// evaluated when something is missing.
///
/// In a test body or SetUp it ends the test. A table whose rows need
/// different things checks each row in a function or lambda of its own: the
/// other rows still run, and the test shows as skipped unless one of them
/// fails.
#define REQUIRE_OR_SKIP(available, what)               \
  switch (0)                                           \
  case 0:                                              \
  default:                                             \
    if (available) {                                   \
    } else if (RequireAll())                           \
      FAIL() << "missing on this machine: " << (what); \
    else                                               \
      GTEST_SKIP() << "missing on this machine: " << (what)
