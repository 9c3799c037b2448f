#include <windows.h>

#include <new>

#include "secure_memory.h"

void SecureWipe(void* p, std::size_t n) noexcept {
  if (p != nullptr && n != 0) SecureZeroMemory(p, n);
}

// VirtualLock keeps pages out of the page file while the process runs; it
// fails once the working-set minimum is used up, and then the pages are
// merely not locked.
void KeepOutOfSwapAndDumps(void* p, std::size_t n) noexcept {
  if (p != nullptr && n != 0) VirtualLock(p, n);
}

void* AllocateBuffer(std::size_t bytes) {
  void* const p = ::operator new(bytes);
  KeepOutOfSwapAndDumps(p, bytes);
  return p;
}

void ReleaseBuffer(void* p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
  SecureWipe(p, bytes);
  ::operator delete(p);
}

// The library exists on POSIX only; the programs here have no arena.
bool IsSecretArenaMemory(const void*) noexcept { return false; }
