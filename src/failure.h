#pragma once
// What can end a run early, as values: the outcome of an operation on a
// standard stream, a refusal by the data-protection service, a refusal by a
// pwprotect-keys command, and the Failure that carries any of them up to
// main. Types only, so that the platform seam
// and the service can name what failed without knowing how it is reported
// (report.h).

#include <string>
#include <variant>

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
inline IoMeaning MeaningOfProgramCode(int code) {
  switch (code) {
    case 100: return IoMeaning::kReadPastEnd;
    case 101: return IoMeaning::kDiskFull;
    case 106: return IoMeaning::kBadNumber;
    default: return IoMeaning::kOther;
  }
}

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
  // The TSS2 libraries a sealed key needs are not installed; detail names
  // what is missing and the Debian packages that bring it.
  kTpmLibrariesMissing,
  // This TPM cannot unseal the key: a copied store, or a cleared TPM.
  kNotUnsealed,
  // The TPM refused a command for a passing reason; code holds its response
  // code.
  kTpmRefused,
  // The TPM answered a command with something no sealed key file can hold;
  // detail names the command and what was wrong.
  kTpmAnswerUnusable,
  // No folder for the key store is known, or it cannot be made or opened;
  // detail names the folder, what failed and what chose the place.
  kNoStorePlace,
  // The credential is not an export; detail names its path and the line.
  kMalformedCredential,
  // The process or the system could not have a resource it needs: memory, a
  // thread, a descriptor. code holds the error code where known (ENOMEM,
  // EAGAIN, EMFILE, ENFILE), which names the resource; detail says what
  // needed it. Nothing was changed, and the place is not at fault.
  kNoResource,
};

struct ServiceError {
  ServiceFailure kind = ServiceFailure::kSystem;
  int code = 0;        // errno or the Windows system error code, where known
  std::string detail;  // a German phrase naming the file and the fault
};

// --- Refusals by the pwprotect-keys commands ---------------------------------

/// Why a pwprotect-keys command refused: where the keys would go or come
/// from, what the text to import holds, or what the command may not do to
/// this store. The service has no part in these.
enum class KeyCommandRefusal {
  // The keys would be written to a terminal.
  kTerminalOutput,
  // The keys would be read from a terminal, which shows them.
  kTerminalInput,
  // The keys would be written to a file or a named pipe of the user's that
  // group or others may read, by its mode or its ACL; number holds the mode,
  // detail says what it is ("eine Datei" when empty).
  kReadableOutput,
  // The keys would be written where someone other than the user (or root)
  // may read them: another user's file or named pipe, a socket to another
  // user's process or to no known peer, a device; detail names it, with its
  // owner and mode.
  kForeignOutput,
  // The export would be larger than import reads; number holds that limit
  // in MiB.
  kExportTooLarge,
  // The text to import is not an export; detail names the line.
  kMalformedImport,
  // The export holds another key under the GUID of a key the store has and
  // opens; detail names its file.
  kImportConflict,
  // The keys come from a credential, which nothing changes; detail is its
  // path.
  kCredentialReadOnly,
};

struct KeyCommandError {
  KeyCommandRefusal kind = KeyCommandRefusal::kMalformedImport;
  int number = 0;      // the mode, or the limit, where the kind names one
  std::string detail;  // a German phrase naming the file, line or fault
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

using Failure = std::variant<IoFailure, ServiceError, KeyCommandError, Interrupted, BadInput,
                             TerminalLineTooLong>;
