/*
 * Turns the refusal that ended a call into what the caller sees: a pwp_code and, where a pwp_error
 * is given, an errno and a line of text. Guarded hands the refusal to Describe, which finds the
 * code through the CodeOf overloads and then makes the line in the language it was given.
 * CheckContext is what an entry point's body asks before it uses the context, and LanguageOf
 * supplies the language for the line. The code has to come out even when memory for the line does
 * not.
 */
#include "library_calls_posix.h"

#include <string>
#include <string_view>

#include "messages.h"

namespace {

pwp_code CodeOf(ServiceFailure failure) {
  switch (failure) {
    case ServiceFailure::kEmptyData: return PWP_ERR_EMPTY_DATA;
    case ServiceFailure::kUnsafeStore: return PWP_ERR_UNSAFE_STORE;
    case ServiceFailure::kNoSpace: return PWP_ERR_NO_SPACE;
    case ServiceFailure::kKeyMissing: return PWP_ERR_KEY_MISSING;
    case ServiceFailure::kMalformedBlob: return PWP_ERR_MALFORMED_BLOB;
    case ServiceFailure::kNotOpened: return PWP_ERR_NOT_OPENED;
    case ServiceFailure::kSystem: return PWP_ERR_SYSTEM;
    case ServiceFailure::kTpmUnreachable: return PWP_ERR_TPM_UNREACHABLE;
    case ServiceFailure::kTpmLibrariesMissing: return PWP_ERR_TPM_LIBRARIES_MISSING;
    case ServiceFailure::kNotUnsealed: return PWP_ERR_NOT_UNSEALED;
    case ServiceFailure::kTpmRefused: return PWP_ERR_TPM_REFUSED;
    case ServiceFailure::kTpmAnswerUnusable: return PWP_ERR_TPM_ANSWER_UNUSABLE;
    case ServiceFailure::kNoStorePlace: return PWP_ERR_NO_STORE_PLACE;
    case ServiceFailure::kMalformedCredential: return PWP_ERR_MALFORMED_CREDENTIAL;
    case ServiceFailure::kNoResource: return PWP_ERR_NO_RESOURCE;
  }
  return PWP_ERR_SYSTEM;
}

pwp_code CodeOf(LibraryRefusal refusal) {
  switch (refusal) {
    case LibraryRefusal::kInvalidArgument: return PWP_ERR_INVALID_ARGUMENT;
    case LibraryRefusal::kBufferTooSmall: return PWP_ERR_BUFFER_TOO_SMALL;
    case LibraryRefusal::kUserChanged: return PWP_ERR_USER_CHANGED;
    case LibraryRefusal::kMachineScope: return PWP_ERR_MACHINE_SCOPE;
  }
  return PWP_ERR_INVALID_ARGUMENT;
}

pwp_code CodeOf(const SecretsError& refusal) {
  switch (refusal.kind) {
    case SecretsRefusal::kNotFound: return PWP_ERR_SECRET_NOT_FOUND;
    case SecretsRefusal::kCredentialOnly:
    case SecretsRefusal::kReadOnlyStore: return PWP_ERR_SECRETS_READ_ONLY;
    case SecretsRefusal::kBadAttributes:
    case SecretsRefusal::kTooLarge: return PWP_ERR_INVALID_ARGUMENT;
  }
  return PWP_ERR_INVALID_ARGUMENT;
}

pwp_code CodeOf(const Refusal& refusal) {
  if (const auto* e = std::get_if<ServiceError>(&refusal)) return CodeOf(e->kind);
  if (const auto* r = std::get_if<LibraryRefusal>(&refusal)) return CodeOf(*r);
  if (const auto* s = std::get_if<SecretsError>(&refusal)) return CodeOf(*s);
  // Only BadInput is left, hex text that did not parse, and it shares its code with a blob the
  // service finds malformed.
  return PWP_ERR_MALFORMED_BLOB;
}

// The errno a refusal names: the service's code, except a TPM's response
// code, which is no errno.
int SystemErrorOf(const Refusal& refusal) {
  const auto* e = std::get_if<ServiceError>(&refusal);
  if (e == nullptr || e->kind == ServiceFailure::kTpmRefused) return 0;
  return e->code;
}

std::string TextOf(const Refusal& refusal) {
  if (const auto* e = std::get_if<ServiceError>(&refusal)) return RefusalText(*e);
  if (const auto* r = std::get_if<LibraryRefusal>(&refusal)) return LibraryRefusalText(*r);
  if (const auto* s = std::get_if<SecretsError>(&refusal)) return SecretsRefusalText(*s);
  return BadHexText();
}

// Copies text into a pwp_error's message, cut before the first character
// that does not fit whole.
void PutMessage(std::string_view text, char (&out)[PWP_MESSAGE_SIZE]) noexcept {
  // text[n] is the first byte left out, so the cut is good once that byte starts a character. If a
  // three-byte character starts at PWP_MESSAGE_SIZE - 2, the cut first falls on its second byte; n
  // steps back by one and the whole character is dropped.
  std::size_t n = text.size();
  if (n > PWP_MESSAGE_SIZE - 1) {
    n = PWP_MESSAGE_SIZE - 1;
    // Back to the first byte of the character the cut falls in.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

// The line for a memory shortage when even making a refusal's line runs out
// of memory: the programs' fixed line, without its line end.
std::string_view NoMemoryText() noexcept {
  // Only a view is shortened, so nothing is allocated here while memory is short.
  std::string_view line = NoMemoryForReportLine();
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  return line;
}

}  // namespace

pwp_code Describe(const Refusal& refusal, LanguageChoice language, pwp_error* error) noexcept {
  const pwp_code code = CodeOf(refusal);
  // Without a pwp_error no text is made at all.
  if (error == nullptr) return code;
  error->code = code;
  error->system_error = SystemErrorOf(refusal);
  // Set before either line is made, since Translate reads this thread's choice; the outer choice
  // comes back when speak ends.
  SpeakLanguage speak(language);
  try {
    PutMessage(TextOf(refusal), error->message);
  } catch (...) {
    PutMessage(NoMemoryText(), error->message);
  }
  return code;
}

// Guarded asks for the language even when the body refused a null context, so null has to be
// answered here.
LanguageChoice LanguageOf(const pwp_context* context) noexcept {
  return context != nullptr ? context->Language() : LanguageChoice{};
}

std::optional<Refusal> CheckContext(const pwp_context* context) {
  // Tested first, because UserChanged is called through the pointer.
  if (context == nullptr) return LibraryRefusal::kInvalidArgument;
  if (context->UserChanged()) return LibraryRefusal::kUserChanged;
  return std::nullopt;
}
