#pragma once
// Process-level services of the platform: start-up, the program's own name
// and load address, the error stream, and what a system error code means.
// platform_posix.cpp and platform_win32.cpp implement it.

#include <cstdint>
#include <string>
#include <string_view>

#include "io_messages.h"

/// Runs first in main: keeps every dialog and fatal signal away, keeps the
/// process out of core dumps, settles the standard streams, notes the size
/// of stdout and reads the code page once.
void StartProcess();

/// Cuts stdout back to the size it had when StartProcess ran, if it is a
/// regular file and has grown since: a failed run leaves no partial output
/// there. Bytes that went into a pipe or to a terminal cannot be taken back.
void DiscardFailedOutput();

/// The program file's name without its folder, in the report encoding.
std::string ProgramFileName();

/// A code address relative to the load address of the program.
std::uintptr_t OffsetInProgram(const void* codeAddress);

/// UTF-8 text in the encoding reports use (the OEM code page on Windows,
/// the locale's charset elsewhere).
std::string ToReportEncoding(std::string_view utf8);

/// Writes bytes to the error stream; failures there have nowhere to go.
void WriteStandardError(std::string_view bytes);

/// What a platform error code means, for the report's message table.
IoMeaning MeaningOfSystemError(int code);

/// Keeps the terminal from echoing while a secret is typed. Restores it on
/// destruction, before the process stops for job control and before it ends
/// by any signal it can catch; switches echo off again when it continues.
class TerminalEchoOff {
 public:
  TerminalEchoOff();
  ~TerminalEchoOff();
  TerminalEchoOff(const TerminalEchoOff&) = delete;
  TerminalEchoOff& operator=(const TerminalEchoOff&) = delete;
};
