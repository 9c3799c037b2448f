// Prints the lines messages.cpp makes for every refusal kind and the other
// failures, with fixed facts, in the report encoding, one case per line
// (the I/O reports last, as they are): the language tests run it in each
// language. Built beside the programs, so it finds their catalogs.
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "messages.h"
#include "report.h"

// Builds one text in memory by calling the message makers with hand-picked errors, then encodes it
// and writes it to stdout in a single step. Two lambdas wrap a kind, a number and a detail into an
// error and append its line; a third makes a detail from a path alone. The order of the output is
// the order of the calls, so a case added in the middle moves the lines after it. The exit status
// is 0 when the whole text was written, else 1.
int main() {
  using F = ServiceFailure;
  using K = KeyCommandRefusal;
  std::string text;
  using D = DetailKind;
  // Captures text by reference and adds no separator, so the line break has to come from
  // RefusalLine itself.
  const auto service = [&](F kind, int code, Detail detail) {
    text += RefusalLine("p", ServiceError{kind, code, std::move(detail)});
  };
  const auto command = [&](K kind, int number, Detail detail) {
    text += RefusalLine("p", KeyCommandError{kind, number, std::move(detail)});
  };
  const auto path = [](const char* p) { return Detail(D::kPath, p); };
  service(F::kEmptyData, 0, {});
  service(F::kUnsafeStore, 0, path("/s/Preferred"));
  service(F::kNoSpace, 28, path("/s/k"));
  service(F::kKeyMissing, 0, path("/s/k"));
  service(F::kMalformedBlob, 0, {});
  // A bare DetailKind converts to a Detail here, for cases that need no path, name or number.
  service(F::kNotOpened, 0, D::kSignatureMismatch);
  service(F::kSystem, 5, path("/s"));
  service(F::kSystem, 5, {});
  service(F::kTpmUnreachable, 0,
          Detail(D::kNoConnection, {}, {}, 0xA000A).Then({D::kOverTcti, {}, "t"}));
  service(F::kTpmLibrariesMissing, 0,
          Detail(D::kLibraryMissing, "libtss2-esys.so.0", "libtss2-esys-3.0.2-0"));
  service(F::kNotUnsealed, 0, path("/s/k"));
  service(F::kTpmRefused, 0x100, Detail(D::kCommand, {}, "TPM2_Unseal"));
  command(K::kTerminalOutput, 0, {});
  command(K::kTerminalInput, 0, {});
  command(K::kReadableOutput, 0644, {});
  // The path ends in an escape character (0x1B), to show what the line makes of a control
  // character in a file name. A hex digit right after \x1B would be read as part of the escape.
  command(K::kReadableOutput, 0640, path("/o\x1B"));
  command(K::kForeignOutput, 0, path("/o"));
  command(K::kMalformedImport, 0, Detail(D::kLineNotKey, {}, {}, 2));
  service(F::kNoStorePlace, 0, path("/h"));
  command(K::kCredentialReadOnly, 0, path("/c/k"));
  service(F::kMalformedCredential, 0, path("/c/k"));
  command(K::kImportConflict, 0, path("/s/k"));
  service(F::kNoResource, 0, {});
  // From here to EIO the kind and the path stay the same and the errno value alone changes, so a
  // difference between these lines comes from the code.
  service(F::kNoResource, EMFILE, path("x"));
  service(F::kNoResource, ENFILE, path("x"));
  service(F::kNoResource, ENOMEM, path("x"));
  service(F::kNoResource, EAGAIN, path("x"));
  service(F::kNoResource, EIO, path("x"));
  service(F::kTpmAnswerUnusable, 0, path("x"));
  command(K::kExportTooLarge, 1, {});
  // Details as the platform half hands them up.
  service(F::kSystem, EACCES, Detail(D::kCannotCreate, "/s/k"));
  service(F::kNoStorePlace, EACCES,
          Detail(D::kCannotCreate, "/var/www/.local/share/pwprotect")
              .Then({D::kBecause, {}, {}, EACCES})
              .Then({D::kFromHome, {}, "/var/www"}));
  service(F::kUnsafeStore, 0,
          Detail(D::kOwnedByAnother, "/h/.local", "bob", 1000).Then({D::kNothingMadeInside}));
  service(F::kUnsafeStore, 0, Detail(D::kOpenToOthers, "/s/Preferred", {}, 0644));
  service(F::kKeyMissing, ENOENT, Detail(D::kLinkToNothing, "/c/pwprotect-keys", "/gone\x1B"));
  service(F::kUnsafeStore, 0, Detail(D::kTooLarge, "/c/pwprotect-keys", {}, 2097152, 1048576));
  service(F::kMalformedCredential, 0,
          Detail(D::kLineNotKey, {}, {}, 3).Then({D::kInFile, "/c/pwprotect-keys"}));
  command(K::kForeignOutput, 0, Detail(D::kOutSocketTo, {}, "bob", 1000));
  command(K::kForeignOutput, 0, Detail(D::kOutNamedPipe).Then({D::kOfUser, {}, "bob", 1000, 0600}));
  // Mode 0600 gives group and others nothing; the chained ACL entry is what names another reader,
  // uid 1000.
  command(K::kReadableOutput, 0600, Detail(D::kOutFile).Then({D::kWithAclEntry, {}, "user:1000:r--"}));
  service(F::kTpmUnreachable, 0,
          Detail(D::kNoAnswerAfter, {}, "TPM2_Unseal", 0, 20)
              .Then({D::kOverTcti, {}, "swtpm:port=2321"}));
  service(F::kTpmRefused, 0x98E, Detail(D::kForeignObject, {}, "TPM2_Unseal"));
  service(F::kNoResource, EAGAIN, D::kForTpmTimeLimit);
  service(F::kNoResource, EAGAIN, D::kForUnsealHelper);
  service(F::kSystem, EACCES,
          Detail(D::kOwnedByAnother, "/l/pwprotect-unseal", "bob", 1000)
              .Then({D::kHelperNotRun, "/l/pwprotect-unseal"}));
  text += BadHexLine("p");
  text += InterruptedLine("p", 15);
  text += TerminalLineTooLongLine("p");
  text += NoMemoryForReportLine();
  text += FormatIoReport("EInOutError", "p", 0x12AB, IoMessage(IoMeaning::kFileNotFound, 2));
  text += FormatIoReport("EInOutError", "p", 0x12AB, IoMessage(IoMeaning::kOther, 32));
  // Encoding can change the number of bytes, so the write below takes its length from encoded, not
  // from text.
  const std::string encoded = ToReportEncoding(text);
  // A short write counts as a failure, as does -1; the size is cast to the signed type write
  // returns so that the two compare correctly.
  return write(STDOUT_FILENO, encoded.data(), encoded.size()) ==
                 static_cast<ssize_t>(encoded.size())
             ? 0
             : 1;
}
