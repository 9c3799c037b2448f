#include "secret_arena_posix.h"

#include <pthread.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

namespace {

// Small blocks share chunks, one size class (a power of two) a chunk; a
// block larger than the largest class gets a mapping of its own.
constexpr std::size_t kChunkSize = std::size_t{64} << 10;
constexpr std::size_t kSmallestSlot = 16;
constexpr std::size_t kLargestSlot = std::size_t{16} << 10;
constexpr std::size_t kMaxSlots = kChunkSize / kSmallestSlot;

// The bookkeeping lies in ordinary memory, never in the chunks: those read
// as zeros in a forked child, and the child must still know what is where.
// The slots' state is a bitmap for the same reason, and so that a free slot
// holds nothing but zeros.
struct Chunk {
  std::uintptr_t base;
  std::size_t slotSize;
  std::size_t used;
  std::array<std::uint64_t, kMaxSlots / 64> taken;
};

struct Large {
  std::uintptr_t base;
  std::size_t length;
};

std::size_t PageRounded(std::size_t bytes) noexcept {
  static const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) & ~(page - 1);
}

// A fresh mapping for secrets, or null. mlock may fail (RLIMIT_MEMLOCK, 0
// in many containers): the pages are then merely not locked. It is called
// directly, as KeepOutOfSwapAndDumps explains. A kernel older than
// MADV_WIPEONFORK (4.14) refuses it, and a child then sees the parent's
// blocks as they were.
void* MapSecretPages(std::size_t length) noexcept {
  void* const p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  madvise(p, length, MADV_DONTDUMP);
  madvise(p, length, MADV_WIPEONFORK);
  syscall(SYS_mlock, p, length);
  return p;
}

template <class T>
T* Containing(std::vector<T>& items, std::uintptr_t at, std::size_t (*length)(const T&)) noexcept {
  auto it = std::upper_bound(items.begin(), items.end(), at,
                             [](std::uintptr_t a, const T& item) { return a < item.base; });
  if (it == items.begin()) return nullptr;
  --it;
  return at - it->base < length(*it) ? &*it : nullptr;
}

std::size_t ChunkLength(const Chunk&) { return kChunkSize; }
std::size_t LargeLength(const Large& l) { return l.length; }

class Arena {
 public:
  Arena() {
    // Fork while another thread is inside the arena: the lock is held
    // across the fork, so the child's copy of the bookkeeping is whole and
    // its lock free.
    pthread_atfork([] { Instance().mutex_.lock(); }, [] { Instance().mutex_.unlock(); },
                   [] { Instance().mutex_.unlock(); });
  }

  static Arena& Instance() {
    // Never destroyed: a host's static destructors may still release
    // secrets after this image's have run.
    alignas(Arena) static unsigned char storage[sizeof(Arena)];
    static Arena* const arena = new (storage) Arena;
    return *arena;
  }

  void* Allocate(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    return bytes <= kLargestSlot ? AllocateSmall(std::bit_ceil(std::max(bytes, kSmallestSlot))) : AllocateLarge(bytes);
  }

  void Release(void* p, std::size_t bytes) noexcept {
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    std::lock_guard lock(mutex_);
    if (Chunk* chunk = Containing(chunks_, at, ChunkLength)) return ReleaseSmall(*chunk, at);
    if (Large* large = Containing(larges_, at, LargeLength)) {
      explicit_bzero(p, std::min(bytes, large->length));
      munmap(p, large->length);
      mapped_ -= large->length;
      larges_.erase(larges_.begin() + (large - larges_.data()));
    }
  }

  bool Owns(const void* p) noexcept {
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    std::lock_guard lock(mutex_);
    return Containing(chunks_, at, ChunkLength) != nullptr ||
           Containing(larges_, at, LargeLength) != nullptr;
  }

  std::size_t Mapped() noexcept {
    std::lock_guard lock(mutex_);
    return mapped_;
  }

 private:
  void* AllocateSmall(std::size_t slotSize) {
    const std::size_t slots = kChunkSize / slotSize;
    Chunk* chunk = nullptr;
    for (Chunk& c : chunks_)
      if (c.slotSize == slotSize && c.used < slots) {
        chunk = &c;
        break;
      }
    if (chunk == nullptr) chunk = &NewChunk(slotSize);
    for (std::size_t word = 0; word * 64 < slots; ++word) {
      const std::uint64_t freeBits = ~chunk->taken[word];
      if (freeBits == 0) continue;
      const std::size_t slot = word * 64 + static_cast<std::size_t>(std::countr_zero(freeBits));
      chunk->taken[word] |= std::uint64_t{1} << (slot % 64);
      ++chunk->used;
      return reinterpret_cast<void*>(chunk->base + slot * slotSize);
    }
    return nullptr;  // not reached: used < slots
  }

  Chunk& NewChunk(std::size_t slotSize) {
    if (kSecretArenaBound - mapped_ < kChunkSize) throw std::bad_alloc();
    void* const p = MapSecretPages(kChunkSize);
    if (p == nullptr) throw std::bad_alloc();
    const Chunk chunk{reinterpret_cast<std::uintptr_t>(p), slotSize, 0, {}};
    const auto at = std::upper_bound(chunks_.begin(), chunks_.end(), chunk.base,
                                     [](std::uintptr_t a, const Chunk& c) { return a < c.base; });
    try {
      const auto placed = chunks_.insert(at, chunk);
      mapped_ += kChunkSize;
      return *placed;
    } catch (...) {
      munmap(p, kChunkSize);
      throw;
    }
  }

  void ReleaseSmall(Chunk& chunk, std::uintptr_t at) noexcept {
    const std::size_t slot = (at - chunk.base) / chunk.slotSize;
    const std::uint64_t bit = std::uint64_t{1} << (slot % 64);
    if ((chunk.taken[slot / 64] & bit) == 0) return;
    explicit_bzero(reinterpret_cast<void*>(chunk.base + slot * chunk.slotSize), chunk.slotSize);
    chunk.taken[slot / 64] &= ~bit;
    --chunk.used;
    // An empty chunk goes back to the system unless it is the last of its
    // class, which stays for the next block of that size.
    if (chunk.used != 0) return;
    const auto sameClass = std::count_if(chunks_.begin(), chunks_.end(), [&](const Chunk& c) {
      return c.slotSize == chunk.slotSize;
    });
    if (sameClass < 2) return;
    munmap(reinterpret_cast<void*>(chunk.base), kChunkSize);
    mapped_ -= kChunkSize;
    chunks_.erase(chunks_.begin() + (&chunk - chunks_.data()));
  }

  void* AllocateLarge(std::size_t bytes) {
    const std::size_t length = PageRounded(bytes);
    if (length < bytes || kSecretArenaBound - mapped_ < length) throw std::bad_alloc();
    void* const p = MapSecretPages(length);
    if (p == nullptr) throw std::bad_alloc();
    const Large large{reinterpret_cast<std::uintptr_t>(p), length};
    const auto at = std::upper_bound(larges_.begin(), larges_.end(), large.base,
                                     [](std::uintptr_t a, const Large& l) { return a < l.base; });
    try {
      larges_.insert(at, large);
    } catch (...) {
      munmap(p, length);
      throw;
    }
    mapped_ += length;
    return p;
  }

  std::mutex mutex_;
  std::vector<Chunk> chunks_;  // by base
  std::vector<Large> larges_;  // by base
  std::size_t mapped_ = 0;
};

// Set once the arena exists, so that the programs, which never make one,
// ask nothing of it when they release their buffers.
std::atomic<bool> g_arenaMade{false};

}  // namespace

void* SecretArenaAllocate(std::size_t bytes) {
  Arena& arena = Arena::Instance();
  g_arenaMade.store(true, std::memory_order_release);
  return arena.Allocate(bytes);
}

void SecretArenaRelease(void* p, std::size_t bytes) noexcept {
  if (p == nullptr || !g_arenaMade.load(std::memory_order_acquire)) return;
  Arena::Instance().Release(p, bytes);
}

bool SecretArenaOwns(const void* p) noexcept {
  if (p == nullptr || !g_arenaMade.load(std::memory_order_acquire)) return false;
  return Arena::Instance().Owns(p);
}

std::size_t SecretArenaMappedBytes() noexcept {
  if (!g_arenaMade.load(std::memory_order_acquire)) return 0;
  return Arena::Instance().Mapped();
}
