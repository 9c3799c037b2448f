#pragma once
// Whether this code runs in one of our programs or inside someone else's
// process, as libpwprotect. The programs own their process: they lock
// secret pages of the heap, change the locale for messages and load the TPM
// libraries. The library owns nothing of its host's: its secrets live in an
// arena of their own, its messages are chosen without touching the locale,
// and the TPM is reached through a helper program. The library enters its
// role before its first context; the programs never do.

/// From now on, this image is the library. Called once; never undone.
void EnterLibraryRole() noexcept;

/// Whether EnterLibraryRole was called.
bool InLibraryRole() noexcept;
