#pragma once
// The library's memory for secrets. A host process owns its heap, so the
// library locks and marks none of it; its secrets live in mappings of its
// own instead: left out of core dumps (MADV_DONTDUMP), read as zeros in a
// forked child (MADV_WIPEONFORK), locked where RLIMIT_MEMLOCK allows
// (quietly not where it does not), wiped on release, and bounded in total,
// so a host that leaks or floods gets std::bad_alloc rather than unbounded
// locked memory. Small blocks are carved from shared chunks; large ones get
// a mapping each.
//
// Thread-safe under one lock, held only inside these functions. Fork-safe:
// the lock is taken around fork, and the bookkeeping lives outside the
// wiped pages, so a child goes on allocating and releasing; what the parent
// had allocated reads as zeros there, and releasing it is harmless.

#include <cstddef>

/// The most the arena maps at once, chunks and large blocks together.
inline constexpr std::size_t kSecretArenaBound = std::size_t{64} << 20;

/// A block of at least bytes (one byte for zero), zeroed; throws
/// std::bad_alloc past kSecretArenaBound or when the system has no memory.
void* SecretArenaAllocate(std::size_t bytes);

/// Wipes and returns a block SecretArenaAllocate gave; bytes is the size
/// asked for then.
void SecretArenaRelease(void* p, std::size_t bytes) noexcept;

/// Whether p lies in a block of the arena's (handed out or free).
bool SecretArenaOwns(const void* p) noexcept;

/// How many bytes the arena has mapped now.
std::size_t SecretArenaMappedBytes() noexcept;
