#pragma once
// What StartProcess learned and what signal handlers record, for the other
// POSIX halves of the platform.

/// Whether fd 0, 1 or 2 was closed when the process started (it now holds
/// /dev/null, so that no file the program opens can take its number).
bool StandardStreamWasClosed(int fd);

/// While the terminal is in no-echo mode: waits until stdin can be read or
/// a termination signal has arrived, and returns that signal or 0. A stop
/// (SIGTSTP, SIGTTIN, SIGTTOU) is taken on the way, with the terminal
/// restored, and echo is off again when the wait goes on; a background job
/// stops until it is brought to the foreground. At other times returns 0 at
/// once.
int WaitForInputOrSignal();

/// Whether stdin is a terminal in no-echo mode that hands over whole lines
/// (canonical mode), so that the kernel's line buffer limits a line.
bool ReadingTerminalLines();
