#include "usage.h"

#include "byte_stream.h"
#include "platform.h"

namespace {
constexpr std::string_view kUsage =
    "Aufruf: pwunprotect < geschützt.hex\n"
    "Liest die erste Zeile der Standardeingabe als Hex-Text, wie pwprotect ihn schreibt,\n"
    "öffnet ihn für den aktuellen Benutzer und schreibt den Text ohne Zeilenende\n"
    "auf die Standardausgabe.\n"
    "Exit-Status: 0 geöffnet, 1 Ein-/Ausgabefehler, 2 nicht zu öffnen.\n";
}

int ShowUsage(std::string_view argument) {
  const std::string text = ToReportEncoding(kUsage);
  if (argument == "-h" || argument == "--help") {
    const auto out = OpenStandardOutput();
    const auto status =
        out->Write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    if (status.ok()) return 0;
    DiscardFailedOutput();
    return 1;
  }
  WriteStandardError(text);
  return 2;
}
