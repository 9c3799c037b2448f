/*
 * Keeps one process-wide flag that starts false; the release store pairs with the acquire load.
 */
#include "library_role.h"

#include <atomic>

namespace {
std::atomic<bool> g_library{false};
}  // namespace

void EnterLibraryRole() noexcept { g_library.store(true, std::memory_order_release); }

bool InLibraryRole() noexcept { return g_library.load(std::memory_order_acquire); }
