// The library's secret memory: a host process owns its heap and its stacks,
// so the library locks and marks none of their pages; every secret buffer
// comes from the secret arena (secret_arena_posix.h), which is mapped,
// marked and locked by the arena itself, and bounded. The programs' twin is
// secure_memory_programs_posix.cpp.

#include <cstring>

#include "secret_arena_posix.h"
#include "secure_memory.h"

void SecureWipe(void* p, std::size_t n) noexcept {
  if (p != nullptr && n != 0) explicit_bzero(p, n);
}

// A secret on a host thread's stack stays as the host keeps it; the arena's
// pages are kept so already.
void KeepOutOfSwapAndDumps(void*, std::size_t) noexcept {}

void* AllocateBuffer(std::size_t bytes) { return SecretArenaAllocate(bytes); }

void ReleaseBuffer(void* p, std::size_t bytes) noexcept { SecretArenaRelease(p, bytes); }

bool IsSecretArenaMemory(const void* p) noexcept { return SecretArenaOwns(p); }
