#include <windows.h>

#include <new>

#include "secure_buffer.h"

void SecureWipe(void* p, std::size_t n) noexcept {
  if (p != nullptr && n != 0) SecureZeroMemory(p, n);
}

void* AllocateBuffer(std::size_t bytes) { return ::operator new(bytes); }

void ReleaseBuffer(void* p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
  SecureWipe(p, bytes);
  ::operator delete(p);
}
