#pragma once
// What every pwp_* entry point shares (library_api_posix.cpp,
// library_secrets_posix.cpp): the caller's sizes and context checked, a
// call's body run so that nothing escapes it, every refusal turned into a
// code and the programs' line in the caller's pwp_error, and the blocks
// handed to the caller, which pwp_free wipes and gives back.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <variant>

#include "failure.h"
#include "language_library_posix.h"
#include "library_context_posix.h"
#include "resource_refusal.h"
#include "secure_memory.h"

// The interface's declarations are the only ones this library exports.
#pragma GCC visibility push(default)
#include <pwprotect/pwprotect.h>
#pragma GCC visibility pop

// The sizes the door takes, judged before a byte behind a pointer is read:
// no object is larger than a pointer difference holds, and data, text,
// entropy and blobs are counted in 32 bits (a blob's length fields, and the
// Windows service's DATA_BLOB). A caller's "len - 1" of an empty buffer is
// SIZE_MAX, and is refused here rather than read.
inline constexpr std::size_t kLargestObject = PTRDIFF_MAX;
inline constexpr std::size_t kLargestCounted = UINT32_MAX;

/// Whether size bytes may be taken as data, text, entropy or a blob.
inline bool CountedFits(std::size_t size) { return size <= kLargestCounted; }

/// What ends a call early: the service's refusal, one of the library's own,
/// hex text that is not hex, or a refusal of the named secrets.
using Refusal = std::variant<ServiceError, LibraryRefusal, BadInput, SecretsError>;

/// The refusal's code, and in error its line in the language given.
pwp_code Describe(const Refusal& refusal, LanguageChoice language, pwp_error* error) noexcept;

/// The language of a call's lines: the context's, read when it was opened;
/// English without one.
LanguageChoice LanguageOf(const pwp_context* context) noexcept;

/// Runs a call's body, which returns the refusal that ended it, if any;
/// every exception becomes the refusal the programs make for it. Its line
/// is made in the language language() gives after the body.
template <class Language, class Body>
pwp_code Guarded(pwp_error* error, Language&& language, Body&& body) noexcept {
  std::optional<Refusal> refusal;
  try {
    refusal = body();
  } catch (...) {
    refusal = ResourceRefusalOfCurrentException().value_or(
        ServiceError{ServiceFailure::kSystem, 0, {}});
  }
  if (!refusal) return PWP_OK;
  return Describe(*refusal, language(), error);
}

/// A context that may be used by the caller now.
std::optional<Refusal> CheckContext(const pwp_context* context);

inline std::span<const std::uint8_t> Bytes(const void* p, std::size_t n) {
  return {static_cast<const std::uint8_t*>(p), n};
}

// --- What the library hands out ------------------------------------------------

// Every block the library returns starts after a header that records its
// size and where it came from, so pwp_free can wipe it whole and give it
// back there. Secrets (opened data, texts, descriptions) come from the
// secret memory; blobs and their hex, which are no secret, from the heap,
// so that they do not spend the secret arena's bound.
enum class Kind : std::uint32_t { kSecret = 0x53435254, kPlain = 0x504c4e54 };
struct alignas(16) Handed {
  std::size_t size;  // of the whole block, header included
  Kind kind;
};

/// The bytes and a zero byte after them, for the caller.
template <class T = unsigned char>
T* HandOut(std::span<const std::uint8_t> bytes, Kind kind) {
  const std::size_t total = sizeof(Handed) + bytes.size() + 1;
  void* block = kind == Kind::kSecret ? AllocateBuffer(total) : std::malloc(total);
  if (block == nullptr) throw std::bad_alloc();
  auto* header = static_cast<Handed*>(block);
  header->size = total;
  header->kind = kind;
  unsigned char* out = static_cast<unsigned char*>(block) + sizeof(Handed);
  if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
  out[bytes.size()] = 0;
  return reinterpret_cast<T*>(out);
}
