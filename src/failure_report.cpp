// All messages the programs print come from this file. Rules: German, one
// line per refusal, no secret ever, the I/O report exactly as fixed.

#include "failure_report.h"

#include <cstdio>

#include "failure.h"
#include "io_messages.h"
#include "platform.h"

namespace {

// The detail goes onto a by-value copy, and an empty one leaves no dangling colon: "Der Schlüssel
// fehlt" stays as it is, and with the detail "x" becomes "Der Schlüssel fehlt: x".
std::string WithDetail(std::string text, const ServiceError& e) {
  if (!e.detail.empty()) text += ": " + e.detail;
  return text;
}

// The text has no final period or line end; RefusalLine adds both. Cases that return a bare text
// drop e.detail, so a detail set for them is not shown.
std::string Cause(const ServiceError& e) {
  switch (e.kind) {
    case ServiceFailure::kEmptyData: return "Die Eingabe ist leer; es gibt nichts zu schützen";
    case ServiceFailure::kUnsafeStore:
      return WithDetail("Die Schlüsselablage ist unsicher und bleibt unverändert", e);
    case ServiceFailure::kNoSpace: return WithDetail("Kein Platz auf dem Datenträger", e);
    case ServiceFailure::kKeyMissing: return WithDetail("Der Schlüssel fehlt", e);
    case ServiceFailure::kMalformedBlob: return "Die Eingabe ist kein gültiger geschützter Text";
    case ServiceFailure::kNotOpened:
      return WithDetail(
          "Der geschützte Text lässt sich nicht öffnen (verändert oder für einen anderen "
          "Benutzer)",
          e);
    case ServiceFailure::kTpmUnreachable:
      return WithDetail(
          "Das TPM für versiegelte Schlüssel ist nicht erreichbar; die Schlüsselablage bleibt "
          "unverändert",
          e);
    case ServiceFailure::kNotUnsealed:
      return WithDetail(
          "Der Schlüssel lässt sich mit dem TPM dieses Rechners nicht entsiegeln (kopierte "
          "Ablage oder gelöschtes TPM); nur ein Export kann ihn zurückbringen",
          e);
    case ServiceFailure::kTpmRefused: {
      char code[16];
      // Hex in capitals without padding: 257 prints as 0x101. With a 32-bit unsigned the longest
      // text is ten characters and the NUL, which fits.
      std::snprintf(code, sizeof code, "0x%X", static_cast<unsigned>(e.code));
      return WithDetail(std::string("Das TPM lehnt ab, Code ") + code, e);
    }
    case ServiceFailure::kTerminalOutput:
      return "Die Schlüssel werden nicht auf ein Terminal geschrieben; leiten Sie die Ausgabe in "
             "ein Verschlüsselungsprogramm um";
    case ServiceFailure::kMalformedImport:
      return WithDetail("Die Eingabe ist kein Schlüsselexport; nichts wurde hinzugefügt", e);
    // Leaves the switch for the general text below, which also catches a value outside the
    // enumerators and prints the code in decimal.
    case ServiceFailure::kSystem: break;
  }
  return WithDetail("Der Datenschutzdienst lehnt ab, Systemfehler " + std::to_string(e.code), e);
}

}  // namespace

std::string RefusalLine(const std::string& program, const ServiceError& error) {
  return program + ": " + Cause(error) + ".\n";
}

std::string BadHexLine(const std::string& program) {
  return program + ": Die Eingabe ist kein Hex-Text (ungerade Länge oder fremde Zeichen).\n";
}

std::string InterruptedLine(const std::string& program, int signal) {
  return program + ": Abgebrochen durch Signal " + std::to_string(signal) + ".\n";
}

std::string TerminalLineTooLongLine(const std::string& program) {
  return program +
         ": Die Zeile ist länger als der Zeilenpuffer des Terminals; lange Texte bitte über eine "
         "Pipe übergeben.\n";
}

std::optional<Failure> CheckIo(IoStatus status) {
  // A signal outranks a full line, and both are tested before ok(), so neither ends up as an I/O
  // report.
  if (status.signal != 0) return Interrupted{status.signal};
  if (status.lineFull) return TerminalLineTooLong{};
  if (status.ok()) return std::nullopt;
  // This is the address CheckIo returns to, so the report points at the place of the check.
  // Inlining CheckIo would break that: the builtin would then give the return address of the
  // function around it.
  return IoFailure{status, __builtin_extract_return_addr(__builtin_return_address(0))};
}

int ReportFailure(const Failure& failure) {
  DiscardFailedOutput();
  const std::string program = ProgramFileName();
  if (const auto* io = std::get_if<IoFailure>(&failure)) {
    const IoMeaning meaning = io->status.programCode ? MeaningOfProgramCode(io->status.code)
                                                     : MeaningOfSystemError(io->status.code);
    // Only the message is converted here, before the report is built around it; the other branches
    // convert the finished line.
    const std::string message = ToReportEncoding(IoMessage(meaning, io->status.code));
    WriteStandardError(
        FormatIoReport("EInOutError", program, OffsetInProgram(io->checkAddress), message));
    return 1;
  }
  if (const auto* refusal = std::get_if<ServiceError>(&failure)) {
    WriteStandardError(ToReportEncoding(RefusalLine(program, *refusal)));
    return 2;
  }
  if (const auto* stop = std::get_if<Interrupted>(&failure)) {
    WriteStandardError(ToReportEncoding(InterruptedLine(program, stop->signal)));
    // Follows the shell convention for a program ended by a signal: signal 2 gives 130.
    return 128 + stop->signal;
  }
  if (std::holds_alternative<TerminalLineTooLong>(failure)) {
    WriteStandardError(ToReportEncoding(TerminalLineTooLongLine(program)));
    return 2;
  }
  // Reached by whatever alternative is left, without a test. A new alternative of Failure needs
  // its own branch above, or it is reported as bad hex.
  WriteStandardError(ToReportEncoding(BadHexLine(program)));
  return 2;
}
