#pragma once
// The texts the programs print and the library hands its callers, in UTF-8
// and in the user's language (the I/O report excepted: it is fixed German):
// the I/O report, the refusal lines, the usage texts and the signal line,
// made in messages.cpp. The detail a refusal names is worded in
// messages_details.cpp, the reports of pwprotect-keys in
// messages_keys_posix.cpp.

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

/// The library's line for its own refusals, in the form RefusalText has.
std::string LibraryRefusalText(LibraryRefusal refusal);

/// The library's line for a refusal of the named secrets, in the same form.
std::string SecretsRefusalText(const SecretsError& error);
std::string InterruptedLine(const std::string& program, int signal);
std::string TerminalLineTooLongLine(const std::string& program);
/// The line written when memory runs out even for making a report: fixed,
/// so writing it allocates nothing.
std::string_view NoMemoryForReportLine();
/// The same line as its English id, looked up nowhere: for a process whose
/// runtime cannot even make an exception, where opening the catalog would
/// fail the same way again.
std::string_view NoMemoryForAnythingLine() noexcept;


/// The programs that take arguments and answer others with a usage text.
enum class Usage { kPwunprotect, kPwprotectKeys };

/// The usage text of a program.
std::string UsageText(Usage usage);
