#pragma once
// The process and its standard streams, as the platform gives them: start-up,
// stdin and stdout, the error stream, the program's own file and load
// address, and what a system error code means. platform_posix.cpp and
// platform_win32.cpp implement it. The terminal while a secret is typed has
// a header of its own (terminal.h).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "byte_stream.h"
#include "failure.h"

/// Runs first in main: keeps every dialog and fatal signal away, keeps the
/// process out of core dumps, settles the standard streams, notes the size
/// of stdout and reads the code page once.
void StartProcess();

/// Cuts stdout back to the size it had when StartProcess ran, if it is a
/// regular file and has grown since: a failed run leaves no partial output
/// there. Bytes that went into a pipe or to a terminal cannot be taken back.
void DiscardFailedOutput();

/// stdin, read unbuffered. Reads at a terminal wait with echo off (see
/// TerminalEchoOff in terminal.h) and end early when a termination signal
/// arrives.
std::unique_ptr<ByteSource> OpenStandardInput();
/// stdout, written unbuffered.
std::unique_ptr<ByteSink> OpenStandardOutput();

/// The program file's path, in the report encoding, with '/' between its
/// folders.
std::string ProgramFilePath();

/// A code address relative to the load address of the program.
std::uintptr_t OffsetInProgram(const void* codeAddress);

/// Writes bytes to the error stream; failures there have nowhere to go.
void WriteStandardError(std::string_view bytes);

/// Writes "<program file name>: " and text to the error stream without
/// allocating anything: for a process with no memory left at all.
void WriteProgramLineUnallocated(std::string_view text) noexcept;

/// What a platform error code means, for the report's message table.
IoMeaning MeaningOfSystemError(int code);
