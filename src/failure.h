#pragma once
// What can end a run early, and how it is reported. Every failure travels as
// a value up to main, which hands it to ReportFailure: the one place that
// writes to the error stream and picks the exit status. The German texts
// themselves are all in messages.cpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "result.h"
#include "secure_buffer.h"

// --- Input and output on the standard streams -------------------------------

/// The program's own codes for a standard stream that cannot be opened.
inline constexpr int kCannotOpenInput = 104;
inline constexpr int kCannotOpenOutput = 105;

/// The outcome of one read, write or open on a standard stream, in neutral
/// form: the platform's error code (errno, or a Windows system error code),
/// or one of the program's own codes.
struct IoStatus {
  int code = 0;              // 0: success
  bool programCode = false;  // code is the program's own, not the platform's
  int signal = 0;            // a termination signal cut the operation short
  bool lineFull = false;     // a terminal line filled the terminal's line buffer

  bool ok() const { return code == 0 && signal == 0 && !lineFull; }
  static IoStatus Ok() { return {}; }
  static IoStatus System(int code) { return {code, false, 0}; }
  static IoStatus Program(int code) { return {code, true, 0}; }
  static IoStatus Signal(int signo) { return {0, false, signo}; }
  static IoStatus TerminalLineFull() { return {0, false, 0, true}; }
};

/// What an error code means, for the report's message table. The table is
/// read by meaning, so that no POSIX code borrows a Windows meaning.
enum class IoMeaning {
  kOther,
  kFileNotFound,
  kBadFileName,
  kTooManyOpenFiles,
  kAccessDenied,
  kReadPastEnd,
  kDiskFull,
  kBadNumber,
};

/// The meaning of one of the program's own codes (100, 101, 106).
IoMeaning MeaningOfProgramCode(int code);

// --- Refusals by the data-protection service and the key store --------------

/// Why the data-protection service refused. Both platform halves answer with
/// this, so the callers and the report never see platform error types.
enum class ServiceFailure {
  kEmptyData,      // no data pointer was given (an empty line)
  kUnsafeStore,    // the key store failed a safety check; detail says which
  kNoSpace,        // the disk filled while a key was being created
  kKeyMissing,     // the key store, or the key a blob names, is not there
  kMalformedBlob,  // the bytes are not a blob of the expected layout
  kNotOpened,      // the blob is altered or belongs to another user or key
  kSystem,         // any other system error; code holds it
  // A sealed key needs the TPM, which is absent or does not answer; detail
  // names the TCTI.
  kTpmUnreachable,
  // This TPM cannot unseal the key: a copied store, or a cleared TPM.
  kNotUnsealed,
  // The TPM refused a command; code holds its response code.
  kTpmRefused,
  // pwprotect-keys would write the keys to a terminal.
  kTerminalOutput,
  // The text to import is not an export; detail names the line.
  kMalformedImport,
};

struct ServiceError {
  ServiceFailure kind = ServiceFailure::kSystem;
  int code = 0;        // errno or the Windows system error code, where known
  std::string detail;  // a German phrase naming the file and the fault
};

// --- Everything that ends a run early ----------------------------------------

/// An input or output error, with the code address of the check that saw it.
struct IoFailure {
  IoStatus status;
  const void* checkAddress = nullptr;
};

/// A termination signal that arrived while waiting for input.
struct Interrupted {
  int signal = 0;
};

/// Input that is not what the program takes (pwunprotect's hex).
struct BadInput {};

/// A line typed at a terminal filled the terminal's line buffer, so the
/// terminal may have dropped its end.
struct TerminalLineTooLong {};

using Failure = std::variant<IoFailure, ServiceError, Interrupted, BadInput, TerminalLineTooLong>;

/// Turns a stream status into a failure, recording where it was checked.
/// Never inlined, so its return address is the address of the check.
[[gnu::noinline]] std::optional<Failure> CheckIo(IoStatus status);

/// The same for the outcome of a read that yields a line.
[[gnu::noinline]] std::optional<Failure> CheckIo(const Result<SecureBytes, IoStatus>& read);

/// Takes back what the run wrote to stdout where that can be done (see
/// DiscardFailedOutput), reports the failure on the error stream in the
/// program's name and returns the exit status: 1 for I/O errors, 2 for
/// refusals, bad input and a terminal line too long, 128 plus the signal
/// number for an interruption.
int ReportFailure(const Failure& failure);

/// The program file's name without its folder, in the report encoding.
std::string ProgramFileName();

/// UTF-8 text in the encoding reports use (the OEM code page on Windows,
/// the locale's charset elsewhere).
std::string ToReportEncoding(std::string_view utf8);

// --- Arguments ---------------------------------------------------------------

enum class Usage { kPwunprotect, kPwprotectKeys };

/// A program's answer to an argument it does not take: the usage text on
/// stdout and status 0 for -h or --help, else on stderr and status 2.
int ShowUsage(Usage usage, std::string_view argument);

// --- The texts (messages.cpp), in UTF-8 --------------------------------------

/// The German message for an error code of the given meaning.
std::string IoMessage(IoMeaning meaning, int code);

/// The full I/O report: "Exception <class> in Modul <program> bei
/// <address>." CR LF, the message with a final "." CR LF, and one more
/// CR LF. The address is printed in uppercase hex, as wide as a pointer.
std::string FormatIoReport(std::string_view className, std::string_view program,
                           std::uintptr_t offset, std::string_view message);

/// "<program>: <cause>." and a newline.
std::string RefusalLine(const std::string& program, const ServiceError& error);
std::string BadHexLine(const std::string& program);
std::string InterruptedLine(const std::string& program, int signal);
std::string TerminalLineTooLongLine(const std::string& program);

/// The usage text of a program.
std::string_view UsageText(Usage usage);
