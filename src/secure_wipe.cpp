#include "secure_buffer.h"

#include <cstring>

void SecureWipe(void* p, std::size_t n) noexcept {
  if (p == nullptr || n == 0) return;
  std::memset(p, 0, n);
  // The empty asm takes the address and claims to read memory, so the store
  // above cannot be treated as dead and dropped.
  __asm__ __volatile__("" : : "r"(p) : "memory");
}
