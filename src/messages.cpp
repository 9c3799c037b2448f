// The messages the programs print: the I/O report and its messages, the
// refusal lines, the usage texts and the signal line. Rules: German, UTF-8
// here (the report encoding is applied when they are written), one line per
// refusal, no secret ever, the I/O report exactly as fixed. Only two kinds of
// text are made where their facts are found: the detail a refusal names (the
// key store's file and fault) and the status lines of pwprotect-keys.

#include "messages.h"

#include <cerrno>
#include <cstdio>

namespace {

constexpr std::string_view kUsage =
    "Aufruf: pwunprotect < geschützt.hex\n"
    "Liest die erste Zeile der Standardeingabe als Hex-Text, wie pwprotect ihn schreibt,\n"
    "öffnet ihn für den aktuellen Benutzer und schreibt den Text ohne Zeilenende\n"
    "auf die Standardausgabe.\n"
    "Exit-Status: 0 geöffnet, 1 Ein-/Ausgabefehler, 2 nicht zu öffnen.\n"
    "pwunprotect " PWPROTECT_VERSION ", MIT-Lizenz\n";

constexpr std::string_view kKeysUsage =
    "Aufruf: pwprotect-keys status|rotate|seal|export|import\n"
    "Verwaltet die Schlüsselablage von pwprotect und pwunprotect.\n"
    "  status  Ablage, TPM und eine Zeile je Schlüssel\n"
    "  rotate  neuer Schlüssel für neue Texte; alle älteren öffnen weiter\n"
    "  seal    alle Schlüssel an das TPM dieses Rechners binden\n"
    "  export  alle Schlüssel als Text auf die Standardausgabe (nie auf ein Terminal),\n"
    "          z. B. pwprotect-keys export | age -p > keys.age\n"
    "  import  Schlüssel aus einem Export von der Standardeingabe hinzufügen\n"
    "Exit-Status: 0 erledigt, 1 Ein-/Ausgabefehler, 2 abgelehnt.\n"
    "pwprotect-keys " PWPROTECT_VERSION ", MIT-Lizenz\n";

}  // namespace

// The detail names files and the user's settings, which may hold any
// character: control characters are shown as escapes, so that the refusal
// stays one line and cannot move the terminal's cursor. Status shows its
// values the same way.
std::string Escaped(const std::string& text) {
  std::string shown;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // C1 controls, U+0080 to U+009F, are C2 80 to C2 9F in UTF-8.
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0u;
    const bool c1 = c == 0xC2 && next >= 0x80 && next <= 0x9F;
    char escape[8];
    if (c1) {
      std::snprintf(escape, sizeof escape, "\\u%04X", next);
      ++i;
    } else if (c == '\n' || c == '\r' || c == '\t') {
      std::snprintf(escape, sizeof escape, "\\%c", c == '\n' ? 'n' : c == '\r' ? 'r' : 't');
    } else if (c < 0x20 || c == 0x7F) {
      std::snprintf(escape, sizeof escape, "\\x%02X", c);
    } else {
      shown += static_cast<char>(c);
      continue;
    }
    shown += escape;
  }
  return shown;
}

namespace {

template <class Error>
std::string WithDetail(std::string text, const Error& e) {
  if (!e.detail.empty()) text += ": " + Escaped(e.detail);
  return text;
}

// The resource a run ran out of, named by its error code, with the limit
// that usually sets it. One line for every shortage: the resource, then
// what needed it (the detail), then that nothing changed.
std::string ResourceShortage(int code) {
  std::string text = "Dem Prozess fehlt ein Betriebsmittel";
  const auto named = [&](const char* what, const char* limit) {
    text += std::string(", ") + what + " (Systemfehler " + std::to_string(code);
    if (limit != nullptr) text += std::string(", Grenze ") + limit;
    text += ")";
  };
  switch (code) {
    case 0: break;
    case EMFILE: named("freie Dateideskriptoren", "RLIMIT_NOFILE, systemd LimitNOFILE="); break;
    case ENFILE: named("freie Dateideskriptoren des Systems", nullptr); break;
    case ENOMEM: named("Arbeitsspeicher", "RLIMIT_AS, systemd LimitAS= oder MemoryMax="); break;
    case EAGAIN: named("ein Thread", "RLIMIT_NPROC, systemd TasksMax="); break;
    default: text += " (Systemfehler " + std::to_string(code) + ")"; break;
  }
  return text;
}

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
          "unverändert, bitte später erneut versuchen",
          e);
    case ServiceFailure::kTpmLibrariesMissing:
      return WithDetail(
          "Die TPM-Bibliotheken für versiegelte Schlüssel fehlen; die Schlüsselablage bleibt "
          "unverändert",
          e);
    case ServiceFailure::kNotUnsealed:
      return WithDetail(
          "Der Schlüssel lässt sich mit dem TPM dieses Rechners nicht entsiegeln (kopierte "
          "Ablage oder gelöschtes TPM); nur ein Export kann ihn zurückbringen",
          e);
    case ServiceFailure::kTpmRefused: {
      char code[16];
      std::snprintf(code, sizeof code, "0x%X", static_cast<unsigned>(e.code));
      return std::string("Das TPM lehnt den Befehl ab, Code ") + code + " (" + Escaped(e.detail) +
             "); die Schlüsselablage bleibt unverändert, bitte später erneut versuchen";
    }
    case ServiceFailure::kTpmAnswerUnusable:
      return WithDetail(
          "Die Antwort des TPM passt in keine versiegelte Schlüsseldatei; die Schlüsselablage "
          "bleibt unverändert",
          e);
    case ServiceFailure::kNoStorePlace:
      return WithDetail("Kein Ort für die Schlüsselablage", e) +
             "; einen Ort nennt XDG_DATA_HOME, in einer systemd-Unit StateDirectory=NAME (hat sie "
             "User= mit Heimatordner, dazu Environment=XDG_DATA_HOME=%S/NAME)";
    case ServiceFailure::kMalformedCredential:
      return WithDetail("Das Credential ist kein Schlüsselexport und wird ganz abgelehnt", e);
    case ServiceFailure::kNoResource:
      return WithDetail(ResourceShortage(e.code), e) + "; nichts wurde geändert";
    case ServiceFailure::kSystem: break;
  }
  return WithDetail("Der Datenschutzdienst lehnt ab, Systemfehler " + std::to_string(e.code), e);
}

std::string KeyCommandCause(const KeyCommandError& e) {
  switch (e.kind) {
    case KeyCommandRefusal::kTerminalOutput:
      return "Die Schlüssel werden nicht auf ein Terminal geschrieben; leiten Sie die Ausgabe in "
             "ein Verschlüsselungsprogramm um";
    case KeyCommandRefusal::kReadableOutput: {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(e.number) & 07777u);
      return "Die Schlüssel werden nicht in " +
             (e.detail.empty() ? std::string("eine Datei") : Escaped(e.detail)) +
             " geschrieben, die Gruppe oder andere lesen können (Modus " + mode +
             "); leiten Sie die Ausgabe in ein Verschlüsselungsprogramm um oder legen Sie die "
             "Datei mit umask 077 an";
    }
    case KeyCommandRefusal::kForeignOutput:
      return "Die Schlüssel werden nur für ihren Besitzer geschrieben, nicht in " +
             Escaped(e.detail) +
             "; leiten Sie die Ausgabe in eine eigene Datei oder ein Verschlüsselungsprogramm um";
    case KeyCommandRefusal::kTerminalInput:
      return "Die Schlüssel werden nicht von einem Terminal gelesen, wo sie sichtbar blieben; "
             "leiten Sie den Export über eine Pipe ein, z. B. age -d keys.age | pwprotect-keys "
             "import";
    case KeyCommandRefusal::kExportTooLarge:
      return "Der Export wäre größer als " + std::to_string(e.number) +
             " MiB, mehr als import liest; nichts wurde geschrieben";
    case KeyCommandRefusal::kMalformedImport:
      return WithDetail("Die Eingabe ist kein Schlüsselexport; nichts wurde hinzugefügt", e);
    case KeyCommandRefusal::kCredentialReadOnly:
      return "Die Schlüssel kommen nur lesbar aus dem Credential " + Escaped(e.detail) +
             " (CREDENTIALS_DIRECTORY); rotate, seal und import gehören an die Ablage, aus der "
             "sie exportiert wurden";
    case KeyCommandRefusal::kImportConflict:
      return WithDetail(
          "Der Export nennt einen Schlüssel dieser Ablage mit anderem Inhalt; nichts wurde "
          "geändert",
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
  return program + ": " + Cause(error) + ".\n";
}

std::string RefusalLine(const std::string& program, const KeyCommandError& error) {
  return program + ": " + KeyCommandCause(error) + ".\n";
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

std::string_view NoMemoryForReportLine() {
  return "Dem Prozess fehlt Arbeitsspeicher, selbst für die Meldung; nichts wurde geändert.\n";
}

std::string_view UsageText(Usage usage) {
  return usage == Usage::kPwunprotect ? kUsage : kKeysUsage;
}
