#include "secret_arena_posix.h"

#include <new>

// First form: the interface only; the arena follows.
void* SecretArenaAllocate(std::size_t bytes) { return ::operator new(bytes == 0 ? 1 : bytes); }

void SecretArenaRelease(void* p, std::size_t) noexcept { ::operator delete(p); }

bool SecretArenaOwns(const void*) noexcept { return false; }

std::size_t SecretArenaMappedBytes() noexcept { return 0; }
