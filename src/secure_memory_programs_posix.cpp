// The programs' secret memory: they own their process, so their secrets
// live in one region locked and left out of dumps at the first secret, and
// the top of the main stack likewise; the library's twin is
// secure_memory_library_posix.cpp.

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>

#include "secure_memory.h"

// Where the process's first stack frame lies (glibc); the programs' secrets
// on the stack sit in the frames just below it.
extern "C" void* __libc_stack_end;

namespace {
// From here on a buffer gets its own mapping with transparent huge pages.
constexpr std::size_t kLargeBuffer = 2u << 20;

// The programs' secrets: one mapping made at the first secret, and the top
// of the main thread's stack, each locked and left out of dumps once. The
// short run's secrets (the line, its UTF-16 image, the key, the derived
// keys, the blob) fit many times over; what does not fit gets memory of its
// own, marked as before. Both together stay within 64 KiB, the lock limit
// of older systems, and cost a short run a few page faults.
constexpr std::size_t kRegionSize = std::size_t{32} << 10;
constexpr std::size_t kStackWindow = std::size_t{32} << 10;
constexpr std::size_t kGranule = 16;
constexpr std::size_t kGranules = kRegionSize / kGranule;

std::uintptr_t PageSize() {
  static const auto pageSize = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  return pageSize;
}

// Past RLIMIT_MEMLOCK (often 8 MiB) mlock fails and the pages are merely
// not locked. A lock does not count how often it was taken, so unlocking
// would free pages another secret still uses. (mlock2 with MLOCK_ONFAULT
// would spare faulting in capacity never used, but valgrind does not know
// it.) The system call is made directly: AddressSanitizer turns the mlock
// function into a no-op, and the sanitize build must lock as the release
// build does. Returns whether the pages are left out of dumps, which is
// also whether they were all mapped.
bool MarkPages(std::uintptr_t begin, std::uintptr_t end) noexcept {
  void* const first = reinterpret_cast<void*>(begin);
  const bool marked = madvise(first, end - begin, MADV_DONTDUMP) == 0;
  syscall(SYS_mlock, first, end - begin);
  return marked;
}

class ProgramSecrets {
 public:
  // Made at the first secret.
  static ProgramSecrets& Instance() {
    // Never destroyed: static destructors may still release secrets.
    alignas(ProgramSecrets) static unsigned char storage[sizeof(ProgramSecrets)];
    static ProgramSecrets* const secrets = new (storage) ProgramSecrets;
    made_.store(secrets, std::memory_order_release);
    return *secrets;
  }
  // The one made, or null: releasing a block must not make it.
  static ProgramSecrets* Made() noexcept { return made_.load(std::memory_order_acquire); }

  // A zeroed block of the region, or null when none is free that large.
  void* Allocate(std::size_t bytes) noexcept {
    if (region_ == 0) return nullptr;
    const std::size_t need = bytes == 0 ? 1 : (bytes + kGranule - 1) / kGranule;
    if (need > kGranules) return nullptr;
    std::lock_guard lock(mutex_);
    std::size_t run = 0;
    for (std::size_t g = 0; g < kGranules; ++g) {
      if (Taken(g)) {
        run = 0;
        continue;
      }
      if (++run < need) continue;
      const std::size_t first = g + 1 - need;
      for (std::size_t i = first; i <= g; ++i) taken_[i / 64] |= std::uint64_t{1} << (i % 64);
      return reinterpret_cast<void*>(region_ + first * kGranule);
    }
    return nullptr;
  }

  bool InRegion(const void* p) const noexcept {
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    return region_ != 0 && at - region_ < kRegionSize;
  }

  // Wipes what the block held and gives it back; the rest of the region is
  // zeros already.
  void Release(void* p, std::size_t bytes) noexcept {
    explicit_bzero(p, bytes);
    const std::size_t first = (reinterpret_cast<std::uintptr_t>(p) - region_) / kGranule;
    const std::size_t count = bytes == 0 ? 1 : (bytes + kGranule - 1) / kGranule;
    std::lock_guard lock(mutex_);
    for (std::size_t i = first; i < first + count; ++i)
      taken_[i / 64] &= ~(std::uint64_t{1} << (i % 64));
  }

  // Marks the pages under [p, p + n) unless the region or the stack's top
  // holds them, or they were the last ones marked.
  void Keep(const void* p, std::size_t n) noexcept {
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    if (Covered(at, n, region_, region_ + kRegionSize) || Covered(at, n, stackLow_, stackHigh_))
      return;
    const std::uintptr_t page = PageSize();
    const std::uintptr_t begin = at & ~(page - 1);
    const std::uintptr_t end = (at + n + page - 1) & ~(page - 1);
    std::lock_guard lock(mutex_);
    if (Covered(begin, end - begin, lastLow_, lastHigh_)) return;
    MarkPages(begin, end);
    lastLow_ = begin;
    lastHigh_ = end;
  }

 private:
  ProgramSecrets() {
    void* const p =
        mmap(nullptr, kRegionSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED) {
      const auto at = reinterpret_cast<std::uintptr_t>(p);
      if (MarkPages(at, at + kRegionSize))
        region_ = at;
      else
        munmap(p, kRegionSize);  // not left out of dumps: no use for secrets
    }
    // The process's first frame and the frames below it, as far as the
    // window reaches; a thread's stack or a deeper frame is marked page by
    // page.
    const std::uintptr_t page = PageSize();
    const std::uintptr_t top =
        (reinterpret_cast<std::uintptr_t>(__libc_stack_end) & ~(page - 1)) + page;
    if (MarkPages(top - kStackWindow, top)) {
      stackLow_ = top - kStackWindow;
      stackHigh_ = top;
    }
  }

  static bool Covered(std::uintptr_t at, std::size_t n, std::uintptr_t low,
                      std::uintptr_t high) noexcept {
    return low != high && at >= low && n <= high - at;
  }
  bool Taken(std::size_t g) const noexcept { return (taken_[g / 64] >> (g % 64)) & 1u; }

  static inline std::atomic<ProgramSecrets*> made_{nullptr};
  std::mutex mutex_;
  std::uintptr_t region_ = 0;
  std::uint64_t taken_[kGranules / 64] = {};
  std::uintptr_t stackLow_ = 0, stackHigh_ = 0;
  std::uintptr_t lastLow_ = 0, lastHigh_ = 0;
};

}  // namespace

void KeepOutOfSwapAndDumps(void* p, std::size_t n) noexcept {
  ProgramSecrets::Instance().Keep(p, n);
}

void SecureWipe(void* p, std::size_t n) noexcept {
  if (p != nullptr && n != 0) explicit_bzero(p, n);
}

void* AllocateBuffer(std::size_t bytes) {
  ProgramSecrets& secrets = ProgramSecrets::Instance();
  if (void* const p = secrets.Allocate(bytes)) return p;
  void* p;
  if (bytes < kLargeBuffer) {
    p = ::operator new(bytes);
  } else {
    p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    madvise(p, bytes, MADV_HUGEPAGE);  // a hint; without it the pages are small
  }
  secrets.Keep(p, bytes);
  return p;
}

// A small buffer's pages stay locked (see MarkPages); munmap ends the lock
// of a large one.
void ReleaseBuffer(void* p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
  ProgramSecrets* const secrets = ProgramSecrets::Made();
  if (secrets != nullptr && secrets->InRegion(p)) return secrets->Release(p, bytes);
  SecureWipe(p, bytes);
  if (bytes < kLargeBuffer)
    ::operator delete(p);
  else
    munmap(p, bytes);
}

// The programs have no arena: that is the library's (secure_memory_library_posix.cpp).
bool IsSecretArenaMemory(const void*) noexcept { return false; }
