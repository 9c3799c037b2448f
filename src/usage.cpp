#include "usage.h"

#include "byte_stream.h"
#include "platform.h"

namespace {
constexpr std::string_view kUsage =
    "Aufruf: pwunprotect < geschützt.hex\n"
    "Liest die erste Zeile der Standardeingabe als Hex-Text, wie pwprotect ihn schreibt,\n"
    "öffnet ihn für den aktuellen Benutzer und schreibt den Text ohne Zeilenende\n"
    "auf die Standardausgabe.\n"
    "Exit-Status: 0 geöffnet, 1 Ein-/Ausgabefehler, 2 nicht zu öffnen.\n"
    "pwunprotect " PWPROTECT_VERSION ", MIT-Lizenz\n";
}

int ShowUsage(std::string_view argument) {
  if (argument == "-h" || argument == "--help") {
    const auto out = OpenStandardOutput();
    const std::string text =
        out->Form() == TextForm::kUtf8 ? std::string(kUsage) : ToReportEncoding(kUsage);
    const auto status =
        out->Write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    return status.ok() ? 0 : 1;
  }
  WriteStandardError(ToReportEncoding(kUsage));
  return 2;
}
