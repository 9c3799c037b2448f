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

// The usage text on stdout with status 0 for -h or --help, else on stderr
// with status 2.
int Show(std::string_view usage, std::string_view argument) {
  if (argument == "-h" || argument == "--help") {
    const auto out = OpenStandardOutput();
    const std::string text =
        out->Form() == TextForm::kUtf8 ? std::string(usage) : ToReportEncoding(usage);
    const auto status =
        out->Write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    if (status.ok()) return 0;
    DiscardFailedOutput();
    return 1;
  }
  WriteStandardError(ToReportEncoding(usage));
  return 2;
}

}  // namespace

int ShowUsage(std::string_view argument) { return Show(kUsage, argument); }

int ShowKeysUsage(std::string_view argument) { return Show(kKeysUsage, argument); }
