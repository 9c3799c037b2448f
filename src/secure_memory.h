#pragma once
// The memory that holds secrets: wiped before it is released, kept out of
// swap and core dumps where the system allows. secure_buffer.h builds the
// containers on it. Each image has one implementation, picked by file at
// link time:
//
// - the programs own their process: where the platform allows, their
//   secrets live in memory locked and marked once, at the first secret (on
//   POSIX one region and the top of the main stack), and only what lies
//   elsewhere is locked and marked as it comes (secure_memory_programs_posix.cpp,
//   secure_memory_win32.cpp);
// - the library touches none of its host's pages: its buffers come from an
//   arena of its own (secret_arena_posix.h), bounded, and that is the only
//   memory it locks or marks (secure_memory_library_posix.cpp).

#include <cstddef>

/// Zeroes n bytes at p in a way the optimiser may not remove.
void SecureWipe(void* p, std::size_t n) noexcept;

/// Keeps the pages under [p, p + n) out of swap and out of core dumps where
/// the system allows (nothing to do where they are so already); past the
/// lock limit it quietly does not lock. Pages stay
/// locked for the rest of the run, since other secrets may share them. The
/// library leaves memory that is not the arena's alone (a secret on a host
/// thread's stack), and the arena's is kept so already.
void KeepOutOfSwapAndDumps(void* p, std::size_t n) noexcept;

/// Memory for secrets, kept out of swap and dumps, that may be large: big ones get large pages
/// where the platform offers them, since faulting in a long line's buffers page by page costs more
/// than the work done on them. The library's comes from the secret arena and throws
/// std::bad_alloc past the arena's bound.
void* AllocateBuffer(std::size_t bytes);
/// Wipes and frees what AllocateBuffer gave.
void ReleaseBuffer(void* p, std::size_t bytes) noexcept;

/// Whether p points into the library's secret arena (false wherever there is none).
bool IsSecretArenaMemory(const void* p) noexcept;
