#pragma once
// The terminal while a secret is typed at it: echo off, and the signals that
// would end or stop the process meanwhile taken in hand, so that the terminal
// is left as it was found. terminal_posix.cpp and terminal_win32.cpp
// implement it; the standard input of platform.h waits through it.

#include <string>

/// Keeps the terminal from echoing while a secret is typed. Restores it on
/// destruction, before the process stops for job control and before it ends
/// by any signal it can catch; switches echo off again when it continues.
/// Where the program's own fault (a crash, abort) ends it meanwhile, the
/// handler writes faultReport(signal) to the error stream first; the texts
/// are made here, before any handler may need them.
class TerminalEchoOff {
 public:
  explicit TerminalEchoOff(std::string (*faultReport)(int signal));
  ~TerminalEchoOff();
  TerminalEchoOff(const TerminalEchoOff&) = delete;
  TerminalEchoOff& operator=(const TerminalEchoOff&) = delete;
};

/// While a TerminalEchoOff holds the terminal: waits until stdin can be read
/// or a termination signal has arrived, and returns that signal or 0. A stop
/// (SIGTSTP, SIGTTIN, SIGTTOU) is taken on the way, with the terminal
/// restored, and echo is off again when the wait goes on; a background job
/// stops until it is brought to the foreground. At other times, and where a
/// break ends the process by itself (Windows), returns 0 at once.
int WaitForInputOrSignal();

/// Whether stdin is a terminal a TerminalEchoOff holds that hands over whole
/// lines (canonical mode), so that the terminal's line buffer limits a line.
/// Always false on Windows, where lines are not counted so.
bool ReadingTerminalLines();
