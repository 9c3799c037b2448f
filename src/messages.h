#pragma once
// The texts the programs print, in UTF-8 and in the user's language (the I/O
// report excepted: it is fixed German); messages.cpp holds them all.

#include <cstdint>
#include <string>
#include <string_view>

#include "failure.h"
#include "messages_details.h"  // Escaped

/// The message for an error code of the given meaning: fixed German, like
/// the report it ends.
std::string IoMessage(IoMeaning meaning, int code);

/// The full I/O report: "Exception <class> in Modul <program> bei
/// <address>." CR LF, the message with a final "." CR LF, and one more
/// CR LF. The address is printed in uppercase hex, as wide as a pointer.
std::string FormatIoReport(std::string_view className, std::string_view program,
                           std::uintptr_t offset, std::string_view message);

/// "<program>: <cause>." and a newline.
std::string RefusalLine(const std::string& program, const ServiceError& error);
std::string RefusalLine(const std::string& program, const KeyCommandError& error);
std::string BadHexLine(const std::string& program);

/// The line RefusalLine and BadHexLine make, without "<program>: " in front
/// and without the newline, as the library hands it to its callers.
std::string RefusalText(const ServiceError& error);
std::string BadHexText();

/// What the library alone refuses: a call it cannot take as made, or a
/// caller's buffer that is too small, or a process whose effective user is
/// no longer the one that opened the context, or the machine scope.
enum class LibraryRefusal { kInvalidArgument, kBufferTooSmall, kUserChanged, kMachineScope };

/// The library's line for its own refusals, in the form RefusalText has.
std::string LibraryRefusalText(LibraryRefusal refusal);
std::string InterruptedLine(const std::string& program, int signal);
std::string TerminalLineTooLongLine(const std::string& program);
/// The line written when memory runs out even for making a report: fixed,
/// so writing it allocates nothing.
std::string_view NoMemoryForReportLine();


/// The programs that take arguments and answer others with a usage text.
enum class Usage { kPwunprotect, kPwprotectKeys };

/// The usage text of a program.
std::string UsageText(Usage usage);
