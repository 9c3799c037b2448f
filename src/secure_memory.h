#pragma once
// The memory that holds secrets: wiped before it is released, kept out of
// swap and core dumps where the system allows. secure_memory_posix.cpp and
// secure_memory_win32.cpp implement it; secure_buffer.h builds the
// containers on it.

#include <cstddef>

/// Zeroes n bytes at p in a way the optimiser may not remove.
void SecureWipe(void* p, std::size_t n) noexcept;

/// Keeps the pages under [p, p + n) out of swap and out of core dumps where
/// the system allows; past the lock limit it quietly does nothing. Pages stay
/// locked for the rest of the run, since other secrets may share them.
void KeepOutOfSwapAndDumps(void* p, std::size_t n) noexcept;

/// Memory for secrets, kept out of swap and dumps, that may be large: big ones get large pages
/// where the platform offers them, since faulting in a long line's buffers page by page costs more
/// than the work done on them.
void* AllocateBuffer(std::size_t bytes);
/// Wipes and frees what AllocateBuffer gave.
void ReleaseBuffer(void* p, std::size_t bytes) noexcept;
