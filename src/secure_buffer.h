#pragma once
// Containers for secrets: every block they release is zeroed first, so the
// line, its UTF-16 image, keys and derived keys never linger in freed memory.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "secure_memory.h"

template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) { return static_cast<T*>(AllocateBuffer(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { ReleaseBuffer(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

/// Bytes that are wiped when the vector grows, shrinks or dies.
using SecureBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

/// Text that is wiped likewise.
using SecureString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

/// A fixed-size secret on the stack or in a member, kept out of swap and
/// dumps and wiped when it goes.
template <std::size_t N>
struct SecretArray {
  std::uint8_t bytes[N] = {};
  SecretArray() { KeepOutOfSwapAndDumps(bytes, N); }
  SecretArray(const SecretArray&) = delete;
  SecretArray& operator=(const SecretArray&) = delete;
  ~SecretArray() { SecureWipe(bytes, N); }
  std::uint8_t* data() noexcept { return bytes; }
  const std::uint8_t* data() const noexcept { return bytes; }
  static constexpr std::size_t size() noexcept { return N; }
};

/// Wipes an object (a cipher or MAC context) when the scope ends.
template <class T>
struct WipeOnExit {
  T& object;
  ~WipeOnExit() { SecureWipe(&object, sizeof(T)); }
};
