// Prints the lines messages.cpp makes for every refusal kind and the other
// failures, with fixed facts, in the report encoding, one case per line
// (the I/O reports last, as they are): the language tests run it in each
// language. Built beside the programs, so it finds their catalogs.
#include <unistd.h>

#include <cerrno>
#include <string>

#include "messages.h"
#include "report.h"

int main() {
  using F = ServiceFailure;
  using K = KeyCommandRefusal;
  std::string text;
  const auto service = [&](F kind, int code, const char* detail) {
    text += RefusalLine("p", ServiceError{kind, code, detail});
  };
  const auto command = [&](K kind, int number, const char* detail) {
    text += RefusalLine("p", KeyCommandError{kind, number, detail});
  };
  service(F::kEmptyData, 0, "");
  service(F::kUnsafeStore, 0, "/s/Preferred");
  service(F::kNoSpace, 28, "/s/k");
  service(F::kKeyMissing, 0, "/s/k");
  service(F::kMalformedBlob, 0, "");
  service(F::kNotOpened, 0, "HMAC");
  service(F::kSystem, 5, "/s");
  service(F::kSystem, 5, "");
  service(F::kTpmUnreachable, 0, "TCTI t");
  service(F::kTpmLibrariesMissing, 0, "libtss2");
  service(F::kNotUnsealed, 0, "/s/k");
  service(F::kTpmRefused, 0x100, "TPM2_Unseal");
  command(K::kTerminalOutput, 0, "");
  command(K::kTerminalInput, 0, "");
  command(K::kReadableOutput, 0644, "");
  command(K::kReadableOutput, 0640, "/o\x1B");
  command(K::kForeignOutput, 0, "/o");
  command(K::kMalformedImport, 0, "Zeile 2");
  service(F::kNoStorePlace, 0, "/h");
  command(K::kCredentialReadOnly, 0, "/c/k");
  service(F::kMalformedCredential, 0, "/c/k");
  command(K::kImportConflict, 0, "/s/k");
  service(F::kNoResource, 0, "");
  service(F::kNoResource, EMFILE, "x");
  service(F::kNoResource, ENFILE, "x");
  service(F::kNoResource, ENOMEM, "x");
  service(F::kNoResource, EAGAIN, "x");
  service(F::kNoResource, EIO, "x");
  service(F::kTpmAnswerUnusable, 0, "x");
  command(K::kExportTooLarge, 1, "");
  text += BadHexLine("p");
  text += InterruptedLine("p", 15);
  text += TerminalLineTooLongLine("p");
  text += NoMemoryForReportLine();
  text += FormatIoReport("EInOutError", "p", 0x12AB, IoMessage(IoMeaning::kFileNotFound, 2));
  text += FormatIoReport("EInOutError", "p", 0x12AB, IoMessage(IoMeaning::kOther, 32));
  const std::string encoded = ToReportEncoding(text);
  return write(STDOUT_FILENO, encoded.data(), encoded.size()) ==
                 static_cast<ssize_t>(encoded.size())
             ? 0
             : 1;
}
