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
  const ServiceError refusals[] = {
      {F::kEmptyData, 0, ""},
      {F::kUnsafeStore, 0, "/s/Preferred"},
      {F::kNoSpace, 28, "/s/k"},
      {F::kKeyMissing, 0, "/s/k"},
      {F::kMalformedBlob, 0, ""},
      {F::kNotOpened, 0, "HMAC"},
      {F::kSystem, 5, "/s"},
      {F::kSystem, 5, ""},
      {F::kTpmUnreachable, 0, "TCTI t"},
      {F::kTpmLibrariesMissing, 0, "libtss2"},
      {F::kNotUnsealed, 0, "/s/k"},
      {F::kTpmRefused, 0x100, "TPM2_Unseal"},
      {F::kTerminalOutput, 0, ""},
      {F::kTerminalInput, 0, ""},
      {F::kReadableOutput, 0644, ""},
      {F::kReadableOutput, 0640, "/o\x1B"},
      {F::kForeignOutput, 0, "/o"},
      {F::kMalformedImport, 0, "Zeile 2"},
      {F::kNoStorePlace, 0, "/h"},
      {F::kCredentialReadOnly, 0, "/c/k"},
      {F::kMalformedCredential, 0, "/c/k"},
      {F::kImportConflict, 0, "/s/k"},
      {F::kNoResource, 0, ""},
      {F::kNoResource, EMFILE, "x"},
      {F::kNoResource, ENFILE, "x"},
      {F::kNoResource, ENOMEM, "x"},
      {F::kNoResource, EAGAIN, "x"},
      {F::kNoResource, EIO, "x"},
  };
  std::string text;
  for (const auto& refusal : refusals) text += RefusalLine("p", refusal);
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
