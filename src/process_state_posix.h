#pragma once
// What StartProcess learned and what signal handlers record, for the other
// POSIX halves of the platform.

/// Whether fd 0, 1 or 2 was closed when the process started (it now holds
/// /dev/null, so that no file the program opens can take its number).
bool StandardStreamWasClosed(int fd);

/// The termination signal that arrived while the terminal was in no-echo
/// mode, or 0.
int PendingTerminationSignal();
