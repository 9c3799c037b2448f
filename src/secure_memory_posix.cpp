#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <new>

#include "library_role.h"
#include "secret_arena_posix.h"
#include "secure_memory.h"

namespace {
// From here on a buffer gets its own mapping with transparent huge pages.
constexpr std::size_t kLargeBuffer = 2u << 20;
}  // namespace

// Past RLIMIT_MEMLOCK (often 8 MiB) mlock fails and the pages are merely
// not locked. A lock does not count how often it was taken, so unlocking
// would free pages another secret still uses. (mlock2 with MLOCK_ONFAULT
// would spare faulting in capacity never used, but valgrind does not know
// it; the peak memory of a 16 MiB line is the same either way.) The system
// call is made directly: AddressSanitizer turns the mlock function into a
// no-op, and the sanitize build must lock as the release build does.
// The library marks only its arena, and does that when it maps it.
void KeepOutOfSwapAndDumps(void* p, std::size_t n) noexcept {
  if (InLibraryRole()) return;
  static const auto pageSize = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(p) & ~(pageSize - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(p) + n + pageSize - 1) & ~(pageSize - 1);
  void* const first = reinterpret_cast<void*>(begin);
  madvise(first, end - begin, MADV_DONTDUMP);
  syscall(SYS_mlock, first, end - begin);
}

void SecureWipe(void* p, std::size_t n) noexcept {
  if (p != nullptr && n != 0) explicit_bzero(p, n);
}

void* AllocateBuffer(std::size_t bytes) {
  if (InLibraryRole()) return SecretArenaAllocate(bytes);
  void* p;
  if (bytes < kLargeBuffer) {
    p = ::operator new(bytes);
  } else {
    p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    madvise(p, bytes, MADV_HUGEPAGE);  // a hint; without it the pages are small
  }
  KeepOutOfSwapAndDumps(p, bytes);
  return p;
}

// A small buffer's pages stay locked (see KeepOutOfSwapAndDumps); munmap
// ends the lock of a large one. A block goes back where it came from, so
// one made before the library role began is freed as the programs free it.
void ReleaseBuffer(void* p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
  if (IsSecretArenaMemory(p)) return SecretArenaRelease(p, bytes);
  SecureWipe(p, bytes);
  if (bytes < kLargeBuffer)
    ::operator delete(p);
  else
    munmap(p, bytes);
}

bool IsSecretArenaMemory(const void* p) noexcept { return SecretArenaOwns(p); }
