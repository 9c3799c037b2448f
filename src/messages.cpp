// The messages the programs print: the I/O report and its messages, the
// refusal lines, the usage texts and the signal line. Rules: message ids in
// English, looked up in the user's language (language.h) and handed on in
// UTF-8 (the report encoding is applied when they are written); one line per
// refusal, no secret ever. The I/O report and its messages are fixed German
// in every language, so they are never looked up. The details of refusals
// are worded in messages_details.cpp, the reports and status lines of
// pwprotect-keys in messages_keys_posix.cpp, by the same rules.
//
// How a refusal line is put together, one rule for all of them:
//   <program>: <cause>[: <detail>][; <advice>].
// The cause is one sentence; the facts it names (a path, a mode, a code)
// stand in it as %s. The detail, a phrase handed up from below, follows the
// cause after ": "; the advice, what the user can do about it, ends the line
// after "; ". Where an advice belongs to its cause alone (the TPM's "try
// again later"), it is part of the cause's sentence. A translation may put
// the detail elsewhere only by keeping it whole: today's German names the
// TPM's detail after its advice.

#include "messages.h"

#include <cerrno>
#include <cstdio>
#include <initializer_list>

#include "message_lookup.h"
#include "messages_details.h"

namespace {

std::string Version(const char* program) {
  return std::string(program) + " " PWPROTECT_VERSION ", " + Text("MIT licence") + "\n";
}

}  // namespace

namespace {

// A cause with the detail handed up, if any.
template <class Error>
std::string WithDetail(std::string cause, const Error& e) {
  if (!e.detail.empty()) cause += ": " + DetailText(e.detail);
  return cause;
}

// A cause, its detail and the advice that ends the line.
template <class Error>
std::string WithDetail(std::string cause, const Error& e, const char* advice) {
  return WithDetail(std::move(cause), e) + "; " + Text(advice);
}

// The resource a run ran out of, named by its error code, with the limit
// that usually sets it. One line for every shortage: the resource, then
// what needed it (the detail), then that nothing changed. EAGAIN names a
// thread, unless what needed it was a process of its own.
std::string ResourceShortage(int code, bool forProcess) {
  const std::string number = std::to_string(code);
  if (code == EAGAIN && forProcess)
    return Filled(
        "The process lacks a resource, a process (system error %s, limit RLIMIT_NPROC, systemd "
        "TasksMax=)",
        {number});
  switch (code) {
    case 0: return Text("The process lacks a resource");
    case EMFILE:
      return Filled(
          "The process lacks a resource, free file descriptors (system error %s, limit "
          "RLIMIT_NOFILE, systemd LimitNOFILE=)",
          {number});
    case ENFILE:
      return Filled(
          "The process lacks a resource, free file descriptors of the system (system error %s)",
          {number});
    case ENOMEM:
      return Filled(
          "The process lacks a resource, memory (system error %s, limit RLIMIT_AS, systemd "
          "LimitAS= or MemoryMax=)",
          {number});
    case EAGAIN:
      return Filled(
          "The process lacks a resource, a thread (system error %s, limit RLIMIT_NPROC, systemd "
          "TasksMax=)",
          {number});
    default: return Filled("The process lacks a resource (system error %s)", {number});
  }
}

std::string Cause(const ServiceError& e) {
  switch (e.kind) {
    case ServiceFailure::kEmptyData: return Text("The input is empty; there is nothing to protect");
    case ServiceFailure::kUnsafeStore:
      return WithDetail(Text("The key store is unsafe and is left unchanged"), e);
    case ServiceFailure::kNoSpace: return WithDetail(Text("No space left on the disk"), e);
    case ServiceFailure::kKeyMissing: return WithDetail(Text("The key is missing"), e);
    case ServiceFailure::kMalformedBlob: return Text("The input is not valid protected text");
    case ServiceFailure::kNotOpened:
      return WithDetail(
          Text("The protected text cannot be opened (altered, or for another user)"), e);
    case ServiceFailure::kTpmUnreachable:
      return WithDetail(Text("The TPM for sealed keys cannot be reached; the key store is left "
                             "unchanged, please try again later"),
                        e);
    case ServiceFailure::kTpmLibrariesMissing:
      return WithDetail(
          Text("The TPM libraries for sealed keys are missing; the key store is left unchanged"),
          e);
    case ServiceFailure::kNotUnsealed:
      return WithDetail(Text("The TPM of this machine cannot unseal the key (a copied store or a "
                             "cleared TPM); only an export can bring it back"),
                        e);
    case ServiceFailure::kTpmRefused:
      return Filled(
          "The TPM refuses the command, code %s (%s); the key store is left unchanged, please "
          "try again later",
          {HexCode(e.code), DetailText(e.detail)});
    case ServiceFailure::kTpmAnswerUnusable:
      return WithDetail(
          Text("The TPM's answer fits in no sealed key file; the key store is left unchanged"),
          e);
    case ServiceFailure::kNoStorePlace:
      return WithDetail(Text("No place for the key store"), e,
                        // xgettext:no-c-format
                        "XDG_DATA_HOME names a place, in a systemd unit StateDirectory=NAME (if "
                        "it has User= with a home folder, add Environment=XDG_DATA_HOME=%S/NAME)");
    case ServiceFailure::kMalformedCredential:
      return WithDetail(Text("The credential is not a key export and is refused as a whole"), e);
    case ServiceFailure::kNoResource:
      return WithDetail(ResourceShortage(e.code, !e.detail.parts.empty() &&
                                                     e.detail.parts.front().kind ==
                                                         DetailKind::kForUnsealHelper),
                        e, "nothing was changed");
    case ServiceFailure::kSystem: break;
  }
  return WithDetail(
      Filled("The data-protection service refuses, system error %s", {std::to_string(e.code)}),
      e);
}

std::string KeyCommandCause(const KeyCommandError& e) {
  switch (e.kind) {
    case KeyCommandRefusal::kTerminalOutput:
      return Text(
          "The keys are not written to a terminal; redirect the output into an encryption "
          "program");
    case KeyCommandRefusal::kReadableOutput:
      return Filled(
          "The keys are not written to %s that the group or others can read (mode %s); redirect "
          "the output into an encryption program or create the file with umask 077",
          {e.detail.empty() ? Text("a file") : DetailText(e.detail), OctalMode(e.number)});
    case KeyCommandRefusal::kForeignOutput:
      return Filled(
          "The keys are written only for their owner, not to %s; redirect the output into a file "
          "of your own or an encryption program",
          {DetailText(e.detail)});
    case KeyCommandRefusal::kTerminalInput:
      return Text(
          "The keys are not read from a terminal, where they would stay visible; pipe the export "
          "in, e.g. age -d keys.age | pwprotect-keys import");
    case KeyCommandRefusal::kExportTooLarge:
      return Filled(
          "The export would be larger than %s MiB, more than import reads; nothing was written",
          {std::to_string(e.number)});
    case KeyCommandRefusal::kMalformedImport:
      return WithDetail(Text("The input is not a key export; nothing was added"), e);
    case KeyCommandRefusal::kCredentialReadOnly:
      return Filled(
          "The keys come read-only from the credential %s (CREDENTIALS_DIRECTORY); rotate, seal "
          "and import belong to the store they were exported from",
          {DetailText(e.detail)});
    case KeyCommandRefusal::kImportConflict:
      return WithDetail(
          Text("The export names a key of this store with other content; nothing was changed"),
          e);
  }
  return {};
}

}  // namespace

std::string IoMessage(IoMeaning meaning, int code) {
  switch (meaning) {
    case IoMeaning::kFileNotFound: return "Datei nicht gefunden";
    case IoMeaning::kBadFileName: return "Ungültiger Dateiname";
    case IoMeaning::kTooManyOpenFiles: return "Zu viele geöffnete Dateien";
    case IoMeaning::kAccessDenied: return "Dateizugriff verweigert";
    case IoMeaning::kReadPastEnd: return "Versuch hinter dem Dateiende zu lesen";
    case IoMeaning::kDiskFull: return "Zu wenig Speicherplatz";
    case IoMeaning::kBadNumber: return "Ungültige numerische Eingabe";
    case IoMeaning::kOther: break;
  }
  return "E/A-Fehler " + std::to_string(code);
}

std::string FormatIoReport(std::string_view className, std::string_view program,
                           std::uintptr_t offset, std::string_view message) {
  char address[2 * sizeof(void*) + 1];
  std::snprintf(address, sizeof address, "%0*llX", static_cast<int>(2 * sizeof(void*)),
                static_cast<unsigned long long>(offset));
  std::string report = "Exception ";
  report.append(className).append(" in Modul ").append(program).append(" bei ");
  report.append(address).append(".\r\n").append(message);
  if (message.empty() || message.back() != '.') report.append(".");
  report.append("\r\n\r\n");
  return report;
}

std::string RefusalLine(const std::string& program, const ServiceError& error) {
  return program + ": " + RefusalText(error) + "\n";
}

std::string RefusalLine(const std::string& program, const KeyCommandError& error) {
  return program + ": " + KeyCommandCause(error) + ".\n";
}

std::string RefusalText(const ServiceError& error) { return Cause(error) + "."; }

std::string BadHexText() {
  return Text("The input is not hex text (odd length or foreign characters)") + ".";
}

std::string BadHexLine(const std::string& program) { return program + ": " + BadHexText() + "\n"; }

std::string LibraryRefusalText(LibraryRefusal refusal) {
  switch (refusal) {
    case LibraryRefusal::kInvalidArgument:
      return Text("The call is refused: a pointer it needs is null, or it names a flag it does "
                  "not take") +
             ".";
    case LibraryRefusal::kBufferTooSmall:
      return Text("The buffer is too small for the opened data; nothing was written into it") +
             ".";
    case LibraryRefusal::kUserChanged:
      return Text("The effective user is no longer the one that opened the context; open a new "
                  "one as this user") +
             ".";
    case LibraryRefusal::kMachineScope:
      return Text("A machine scope does not exist here: keys belong to the user who runs the "
                  "program") +
             ".";
  }
  return {};
}

std::string SecretsRefusalText(const SecretsError& error) {
  switch (error.kind) {
    case SecretsRefusal::kNotFound: {
      std::string line = Text("No named secret has the attributes asked for");
      if (error.number > 0)
        line += "; " + Plural("%s record did not open and was passed over",
                              "%s records did not open and were passed over",
                              static_cast<int>(error.number));
      return line + ".";
    }
    case SecretsRefusal::kCredentialOnly:
      return Filled("Named secrets are not kept here: the keys come read-only from the "
                    "credential %s (CREDENTIALS_DIRECTORY)",
                    {DetailText(error.detail)}) +
             ".";
    case SecretsRefusal::kReadOnlyStore:
      return WithDetail(Text("Named secrets cannot be stored or cleared here: the store cannot "
                             "be written"),
                        error) +
             ".";
    case SecretsRefusal::kBadAttributes:
      return Text("The attributes are refused: a name is empty or given twice, or a name, value "
                  "or label is not UTF-8 text") +
             ".";
    case SecretsRefusal::kTooLarge:
      return Filled("The named secret is too large: %s bytes with its attributes and label, at "
                    "most %s",
                    {std::to_string(error.number), std::to_string(error.limit)}) +
             ".";
  }
  return {};
}

std::string InterruptedLine(const std::string& program, int signal) {
  return program + ": " + Filled("Interrupted by signal %s", {std::to_string(signal)}) + ".\n";
}

std::string TerminalLineTooLongLine(const std::string& program) {
  return program + ": " +
         Text("The line is longer than the terminal's line buffer; please pass long texts "
              "through a pipe") +
         ".\n";
}

std::string_view NoMemoryForReportLine() {
  // The catalog's own text, or the id where memory is too short to open it.
  return Translate("The process lacks memory, even for the message; nothing was changed.\n");
}

std::string_view NoMemoryForAnythingLine() noexcept {
  return "The process lacks memory, even for the message; nothing was changed.\n";
}

std::string UsageText(Usage usage) {
  if (usage == Usage::kPwunprotect)
    return Text(
               "Usage: pwunprotect < protected.hex\n"
               "Reads the first line of standard input as hex text, as pwprotect writes it,\n"
               "opens it for the current user and writes the text without a line end\n"
               "to standard output.\n"
               "Exit status: 0 opened, 1 input/output error, 2 cannot be opened.\n") +
           Version("pwunprotect");
  return Text(
             "Usage: pwprotect-keys status|rotate|seal|export|import\n"
             "Manages the key store of pwprotect and pwunprotect.\n"
             "  status  the store, the TPM and one line per key\n"
             "  rotate  a new key for new texts; all older ones keep opening\n"
             "  seal    bind all keys to the TPM of this machine\n"
             "  export  all keys as text to standard output (never to a terminal),\n"
             "          e.g. pwprotect-keys export | age -p > keys.age\n"
             "  import  add keys from an export on standard input\n"
             "Exit status: 0 done, 1 input/output error, 2 refused.\n") +
         Version("pwprotect-keys");
}
