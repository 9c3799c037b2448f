#pragma once
// What can end a run early, as values: the outcome of an operation on a
// standard stream, a refusal by the data-protection service, a refusal by a
// pwprotect-keys command or by the library, and the Failure that carries a
// program's up to main. Types only, so that the platform seam
// and the service can name what failed without knowing how it is reported
// (report.h).

#include <string>
#include <utility>
#include <variant>
#include <vector>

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

// --- The details of a refusal ----------------------------------------------

/// What a detail says, one kind a fact or a fault; the messages room words
/// it (messages_details.cpp). The fields a kind uses are named beside it:
/// path, value (a second name), number, limit.
enum class DetailKind : unsigned char {
  kPath,              // path: the file at fault, nothing more to say
  kCannotCreate,      // path
  kCannotOpen,        // path
  kCannotRead,        // path
  kCannotWrite,       // path
  kCannotSync,        // path: its content cannot be flushed to the disk
  kCannotLock,        // path
  kCannotRemove,      // path
  kCannotReplace,     // path
  kNoNewFile,         // path: a folder that takes no new file
  kMissing,           // path
  kOwnedByAnother,    // path, value: the owner's name (may be empty), number: the uid
  kLinkOwnedByAnother,  // the same, for a symbolic link
  kOpenToOthers,      // path, number: the mode
  kWritableByOthers,  // path, number: the mode
  kUnexpectedSize,    // path: changed while it was read
  kWrongSize,         // path, number: its size, limit: the expected size
  kNotFolderOrLink,   // path: not a folder, or a symbolic link
  kSymlink,           // path
  kNotRegularFile,    // path
  kNotFolder,         // path
  kTooManyLinks,      // path, limit: the links followed at most
  kNotAbsolute,       // path
  kSettingNotAbsolute,  // path: the setting's name, value: what it holds
  kLinkToNothing,     // path, value: the link's target
  kTooLarge,          // path, number: its size, limit: the largest taken
  kDataTooLarge,      // number: the size of data or description, limit: the most a blob counts
  kNothingMadeInside,  // after a folder's fault: nothing was made in it
  kLeftByDotDot,      // path: a missing folder that a later ".." of the path leaves again
  kBelowProcLink,     // path: a missing folder, value: the /proc link it lies below
  kInDeletedFolder,   // path: a missing folder, value: the /proc link to the deleted one
  kBecause,           // after a fault: why, from number, an error code
  kFromXdgDataHome,   // after a fault: what chose the place; value: the setting
  kFromStateDirectory,  // value: the setting
  kFromHome,          // value: the setting
  kFromUserDatabase,  // value: the home folder it names
  kFromCredentials,   // the credential folder
  kNoHome,            // number: the uid with no home folder and no setting
  kRandomSource,      // the system's random source failed
  kNamesMissingKey,   // path, value: the GUID it names
  kNamesNoValidKey,   // path
  kNoPreferredKey,    // path: a credential without a "preferred" line
  kLacksKey,          // path, value: the GUID it does not hold
  kInFile,            // path: the file the details before it were found in
  kImportTooLong,     // the text to import exceeds what import reads
  kLineUnended,       // number: the line
  kLineNotHeader,     // number: the line
  kLineNoValidGuid,   // number: the line
  kLineNotKey,        // number: the line
  kLineOutOfOrder,    // number: the line
  kLineMissing,       // number: the line
  kLineNamesNoKey,    // number: the line
  kNotSealedKey,      // path
  kOverTcti,          // after a fault: value, the TCTI it went through
  kCommand,           // value: a TPM command
  kNoAnswer,          // value: a TPM command, number: the response code
  kConnectNoAnswer,   // limit: the seconds waited for a connection
  kNoAnswerAfter,     // value: a TPM command, limit: the seconds waited
  kForeignObject,     // value: a TPM command
  kNoConnection,      // number: the response code
  kLibrariesUnloadable,  // value: the loader's message
  kLibraryMissing,    // path: the library or function, value: the packages
  kSealedFileTooLarge,  // value: a TPM command, limit: the largest sealed key file
  kForTpmConnection,  // what needed the resource
  kForTpmTimeLimit,   // what needed the resource
  kForUnsealHelper,   // what needed the resource: a process for the unseal helper
  kHelperCannotStart,  // path: the unseal helper program
  kHelperAnswerUnusable,  // path: the unseal helper program
  kHelperNotRun,      // path: an unseal helper refused before it ran; after its fault
  kNotStartedByLibrary,  // the unseal helper was started otherwise than the library starts it
  kSignatureMismatch,
  kPaddingMismatch,
  // What the keys' output is, named as the object of "written to":
  kOutFile,
  kOutUnnamedFile,
  kOutNamedPipe,
  kWithUnreadableAcl,  // after an output: number, the error code
  kWithUnknownAcl,     // after an output
  kWithAclEntry,       // after an output: value, the entry as getfacl -n shows it
  kOfUser,             // after an output: value, the owner's name, number: uid, limit: mode
  kOutPipeOf,          // value: the owner's name, number: the uid
  kOutNetworkSocket,   // number: the address family
  kOutJournal,         // path: the address its socket is bound to
  kOutSocketNoPeer,
  kOutSocketTo,        // value: the peer's user name, number: the uid
  kOutUncheckable,     // number: the error code
  kOutCharDevice,      // number: major, limit: minor
  kOutBlockDevice,     // number: major, limit: minor
  kOutUnknown,         // number: the mode with its type bits
  kTctiRefusedSecure,  // value: the TCTI a privileged process does not load
};

/// One fact of a detail.
struct DetailPart {
  DetailKind kind = DetailKind::kPath;
  std::string path;
  std::string value;
  long long number = 0;
  long long limit = 0;

  DetailPart(DetailKind kind_, std::string path_ = {}, std::string value_ = {},
             long long number_ = 0, long long limit_ = 0)
      : kind(kind_), path(std::move(path_)), value(std::move(value_)), number(number_),
        limit(limit_) {}
  bool operator==(const DetailPart&) const = default;
};

/// What a refusal names beyond its cause: facts, each worded after the ones
/// before it ("<file> cannot be opened" then "(no permission)" then "place
/// from HOME=..."). Empty when there is nothing to add.
struct Detail {
  std::vector<DetailPart> parts;

  Detail() = default;
  Detail(DetailPart part) { parts.push_back(std::move(part)); }
  Detail(DetailKind kind, std::string path = {}, std::string value = {}, long long number = 0,
         long long limit = 0)
      : Detail(DetailPart(kind, std::move(path), std::move(value), number, limit)) {}

  bool empty() const { return parts.empty(); }
  Detail& Then(DetailPart part) {
    parts.push_back(std::move(part));
    return *this;
  }
  bool operator==(const Detail&) const = default;
};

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
  Detail detail;  // the file and the fault, where known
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
  // detail says what it is (a file when empty).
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
  Detail detail;  // the file, line or fault, where known
};

// --- Refusals by the library itself ----------------------------------------

/// What the library alone refuses: a call it cannot take as made, or a
/// caller's buffer that is too small, or a process whose effective user is
/// no longer the one that opened the context, or the machine scope. A
/// library call ends with one of these, a ServiceError or BadInput (below);
/// no run of a program meets them.
enum class LibraryRefusal { kInvalidArgument, kBufferTooSmall, kUserChanged, kMachineScope };

// --- Refusals by the named secrets -------------------------------------------

/// What the named secrets refuse beyond the service's refusals.
enum class SecretsRefusal {
  // No record has the attributes asked for; number holds how many records
  // did not open and were passed over.
  kNotFound,
  // The keys come from a credential, which keeps no named secrets; detail
  // is its path.
  kCredentialOnly,
  // The store cannot be written (a read-only file system, no write
  // permission); detail names the folder and why.
  kReadOnlyStore,
  // An attribute's name is empty or repeated, or a name, value or label is
  // not UTF-8 or holds a zero byte.
  kBadAttributes,
  // The record would exceed what a record holds; number holds its size,
  // limit the largest.
  kTooLarge,
};

struct SecretsError {
  SecretsRefusal kind = SecretsRefusal::kNotFound;
  long long number = 0;
  long long limit = 0;
  Detail detail;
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
