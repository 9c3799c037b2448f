/*
 * Builds the German text of an I/O failure report. MeaningOfProgramCode sorts the program's own
 * codes into meanings, IoMessage turns a meaning into its sentence, and FormatIoReport sets a
 * message below the line that names class, program and address.
 */
#include "io_messages.h"

#include <cstdio>

IoMeaning MeaningOfProgramCode(int code) {
  switch (code) {
    case 100: return IoMeaning::kReadPastEnd;
    case 101: return IoMeaning::kDiskFull;
    case 106: return IoMeaning::kBadNumber;
    default: return IoMeaning::kOther;
  }
}

std::string IoMessage(IoMeaning meaning, int code) {
  switch (meaning) {
    case IoMeaning::kFileNotFound: return "Datei nicht gefunden";
    case IoMeaning::kBadFileName: return "Ungültiger Dateiname";
    case IoMeaning::kTooManyOpenFiles: return "Zu viele geöffnete Dateien";
    case IoMeaning::kAccessDenied: return "Dateizugriff verweigert";
    case IoMeaning::kReadPastEnd: return "Versuch hinter dem Dateiende zu lesen";
    case IoMeaning::kDiskFull: return "Zu wenig Speicherplatz";
    case IoMeaning::kBadNumber: return "Ungültige numerische Eingabe";
    // Leaves the switch so that the number itself is shown: code 5 gives "E/A-Fehler 5".
    case IoMeaning::kOther: break;
  }
  return "E/A-Fehler " + std::to_string(code);
}

std::string FormatIoReport(std::string_view className, std::string_view program,
                           std::uintptr_t offset, std::string_view message) {
  // Two digits per byte and the final NUL; with 8-byte pointers, 0x1A2B prints as
  // 0000000000001A2B.
  char address[2 * sizeof(void*) + 1];
  std::snprintf(address, sizeof address, "%0*llX", static_cast<int>(2 * sizeof(void*)),
                static_cast<unsigned long long>(offset));
  std::string report = "Exception ";
  report.append(className).append(" in Modul ").append(program).append(" bei ");
  report.append(address).append(".\r\n").append(message);
  // Emptiness is tested first because back() on an empty view is undefined.
  if (message.empty() || message.back() != '.') report.append(".");
  report.append("\r\n\r\n");
  return report;
}
