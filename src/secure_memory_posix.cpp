#include <sys/mman.h>

#include <cstring>
#include <new>

#include "secure_buffer.h"

namespace {
// From here on a buffer gets its own mapping with transparent huge pages.
constexpr std::size_t kLargeBuffer = 2u << 20;
}  // namespace

void SecureWipe(void* p, std::size_t n) noexcept {
  if (p != nullptr && n != 0) explicit_bzero(p, n);
}

void* AllocateBuffer(std::size_t bytes) {
  if (bytes < kLargeBuffer) return ::operator new(bytes);
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  madvise(p, bytes, MADV_HUGEPAGE);  // a hint; without it the pages are small
  return p;
}

void ReleaseBuffer(void* p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
  SecureWipe(p, bytes);
  if (bytes < kLargeBuffer)
    ::operator delete(p);
  else
    munmap(p, bytes);
}
