// The pwp_* entry points of libpwprotect: they check what the caller hands
// in, call the context, and turn every outcome into a code and, where the
// caller passes a pwp_error, the line the programs print for it. Nothing
// escapes them: every exception becomes a code here.

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <variant>

#include "data_protection.h"
#include "hex.h"
#include "language_library_posix.h"
#include "library_context_posix.h"
#include "messages.h"
#include "resource_refusal.h"
#include "secure_memory.h"
#include "utf_codec.h"

// The interface's declarations are the only ones this library exports.
#pragma GCC visibility push(default)
#include <pwprotect/pwprotect.h>
#pragma GCC visibility pop

// The header's major version is the library's.
static_assert(PWP_VERSION_MAJOR == PWPROTECT_VERSION_MAJOR);

namespace {

// The flags every data call takes, and the one only the calls that open a
// blob with flags take.
constexpr unsigned int kKnownFlags = PWP_UI_FORBIDDEN | PWP_LOCAL_MACHINE;
constexpr unsigned int kOpeningFlags = kKnownFlags | PWP_VERIFY_PROTECTION;

// The sizes the door takes, judged before a byte behind a pointer is read:
// no object is larger than a pointer difference holds, and data, text,
// entropy and blobs are counted in 32 bits (a blob's length fields, and the
// Windows service's DATA_BLOB). A caller's "len - 1" of an empty buffer is
// SIZE_MAX, and is refused here rather than read.
constexpr std::size_t kLargestObject = PTRDIFF_MAX;
constexpr std::size_t kLargestCounted = UINT32_MAX;

// Whether size bytes may be taken as data, text, entropy or a blob.
bool CountedFits(std::size_t size) { return size <= kLargestCounted; }

// What ends a call early: the service's refusal, one of the library's own,
// or hex text that is not hex.
using Refusal = std::variant<ServiceError, LibraryRefusal, BadInput>;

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

pwp_code CodeOf(const Refusal& refusal) {
  if (const auto* e = std::get_if<ServiceError>(&refusal)) return CodeOf(e->kind);
  if (const auto* r = std::get_if<LibraryRefusal>(&refusal)) return CodeOf(*r);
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
  return BadHexText();
}

// Copies text into a pwp_error's message, cut before the first character
// that does not fit whole.
void PutMessage(std::string_view text, char (&out)[PWP_MESSAGE_SIZE]) noexcept {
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
  std::string_view line = NoMemoryForReportLine();
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  return line;
}

// The refusal's code, and in error its line in the language given.
pwp_code Describe(const Refusal& refusal, LanguageChoice language, pwp_error* error) noexcept {
  const pwp_code code = CodeOf(refusal);
  if (error == nullptr) return code;
  error->code = code;
  error->system_error = SystemErrorOf(refusal);
  SpeakLanguage speak(language);
  try {
    PutMessage(TextOf(refusal), error->message);
  } catch (...) {
    PutMessage(NoMemoryText(), error->message);
  }
  return code;
}

// The language of a call's lines: the context's, read when it was opened;
// English without one.
LanguageChoice LanguageOf(const pwp_context* context) noexcept {
  return context != nullptr ? context->Language() : LanguageChoice{};
}

// Runs a call's body, which returns the refusal that ended it, if any; every
// exception becomes the refusal the programs make for it. Its line is made
// in the language language() gives after the body.
template <class Language, class Body>
pwp_code Guarded(pwp_error* error, Language&& language, Body&& body) noexcept {
  std::optional<Refusal> refusal;
  try {
    refusal = body();
  } catch (...) {
    refusal = ResourceRefusalOfCurrentException().value_or(
        ServiceError{ServiceFailure::kSystem, 0, {}});
  }
  if (!refusal) return PWP_OK;
  return Describe(*refusal, language(), error);
}

// The flags a data call takes, of those it knows.
std::optional<Refusal> CheckFlags(unsigned int flags, unsigned int known = kKnownFlags) {
  if ((flags & ~known) != 0) return LibraryRefusal::kInvalidArgument;
  if ((flags & PWP_LOCAL_MACHINE) != 0) return LibraryRefusal::kMachineScope;
  return std::nullopt;
}

// A context that may be used by the caller now.
std::optional<Refusal> CheckContext(const pwp_context* context) {
  if (context == nullptr) return LibraryRefusal::kInvalidArgument;
  if (context->UserChanged()) return LibraryRefusal::kUserChanged;
  return std::nullopt;
}

std::span<const std::uint8_t> Bytes(const void* p, std::size_t n) {
  return {static_cast<const std::uint8_t*>(p), n};
}

// --- What the library hands out ------------------------------------------------

// Every block the library returns starts after a header that records its
// size and where it came from, so pwp_free can wipe it whole and give it
// back there. Secrets (opened data, texts, descriptions) come from the
// secret memory; blobs and their hex, which are no secret, from the heap,
// so that they do not spend the secret arena's bound.
enum class Kind : std::uint32_t { kSecret = 0x53435254, kPlain = 0x504c4e54 };
struct alignas(16) Handed {
  std::size_t size;  // of the whole block, header included
  Kind kind;
};

// The bytes and a zero byte after them, for the caller.
template <class T = unsigned char>
T* HandOut(std::span<const std::uint8_t> bytes, Kind kind) {
  const std::size_t total = sizeof(Handed) + bytes.size() + 1;
  void* block = kind == Kind::kSecret ? AllocateBuffer(total) : std::malloc(total);
  if (block == nullptr) throw std::bad_alloc();
  auto* header = static_cast<Handed*>(block);
  header->size = total;
  header->kind = kind;
  unsigned char* out = static_cast<unsigned char*>(block) + sizeof(Handed);
  if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
  out[bytes.size()] = 0;
  return reinterpret_cast<T*>(out);
}

SecureBytes Utf8Of(std::u16string_view text) {
  SecureBytes utf8;
  AppendUtf16LeAsUtf8(Utf16LeBytes(text), utf8);
  return utf8;
}

std::u16string Utf16Of(std::span<const std::uint8_t> utf8) {
  SecureBytes utf16;
  AppendUtf8AsUtf16Le(utf8, utf16);
  return Utf16LeUnits(utf16);
}

// A blob opened, and the success code its call returns: PWP_OK, or under
// PWP_VERIFY_PROTECTION PWP_NEW_PROTECTION_REQUIRED when its key is no
// longer the preferred one.
struct Opened {
  UnprotectedData result;
  pwp_code success = PWP_OK;
};

// Opens a blob for a context already checked; the shared part of
// pwp_unprotect and pwp_unprotect_into. Under PWP_VERIFY_PROTECTION a blob
// that does not open is refused before the store is read: it says nothing
// about keys.
std::variant<Opened, Refusal> Open(pwp_context* context, const void* blob, std::size_t blobSize,
                                   const void* entropy, std::size_t entropySize,
                                   unsigned int flags) {
  if (blob == nullptr || (entropy == nullptr && entropySize != 0) || !CountedFits(blobSize) ||
      !CountedFits(entropySize))
    return LibraryRefusal::kInvalidArgument;
  if (auto refusal = CheckFlags(flags, kOpeningFlags)) return *refusal;
  const auto bytes = Bytes(blob, blobSize);
  auto opened = context->Unprotect(bytes, Bytes(entropy, entropy == nullptr ? 0 : entropySize));
  if (!opened) return std::move(opened).error();
  Opened out{std::move(opened).value()};
  if ((flags & PWP_VERIFY_PROTECTION) != 0) {
    auto retired = context->NamesRetiredKey(bytes);
    if (!retired) return std::move(retired).error();
    if (retired.value()) out.success = PWP_NEW_PROTECTION_REQUIRED;
  }
  return out;
}

}  // namespace

extern "C" {

unsigned long pwp_version(void) {
  return (static_cast<unsigned long>(PWPROTECT_VERSION_MAJOR) << 16) |
         (static_cast<unsigned long>(PWPROTECT_VERSION_MINOR) << 8) |
         static_cast<unsigned long>(PWPROTECT_VERSION_PATCH);
}

const char* pwp_version_string(void) { return PWPROTECT_VERSION; }

pwp_code pwp_open(pwp_context** context, unsigned int flags, pwp_error* error) {
  if (context != nullptr) *context = nullptr;
  // The language is read with the rest of the environment, at opening.
  LanguageChoice language;
  return Guarded(error, [&] { return language; }, [&]() -> std::optional<Refusal> {
    language = ReadLanguageChoice();
    if (context == nullptr || flags != 0) return LibraryRefusal::kInvalidArgument;
    auto opened = pwp_context::Open();
    if (!opened) return std::move(opened).error();
    *context = opened.value().release();
    return std::nullopt;
  });
}

void pwp_close(pwp_context* context) { delete context; }

pwp_code pwp_protect(pwp_context* context, const void* data, size_t size, const void* entropy,
                     size_t entropy_size, const char* description, unsigned int flags,
                     unsigned char** blob, size_t* blob_size, pwp_error* error) {
  if (blob != nullptr) *blob = nullptr;
  if (blob_size != nullptr) *blob_size = 0;
  return Guarded(error, [&] { return LanguageOf(context); }, [&]() -> std::optional<Refusal> {
    if (auto refusal = CheckContext(context)) return refusal;
    if (blob == nullptr || blob_size == nullptr || (entropy == nullptr && entropy_size != 0) ||
        !CountedFits(entropy_size) || (data != nullptr && !CountedFits(size)))
      return LibraryRefusal::kInvalidArgument;
    if (auto refusal = CheckFlags(flags)) return refusal;
    std::u16string desc;
    if (description != nullptr) {
      const auto text = Bytes(description, std::strlen(description));
      if (!IsUtf8(text)) return LibraryRefusal::kInvalidArgument;
      desc = Utf16Of(text);
    }
    auto made = context->Protect(Bytes(data, data == nullptr ? 0 : size), desc,
                                 Bytes(entropy, entropy == nullptr ? 0 : entropy_size));
    if (!made) return std::move(made).error();
    *blob = HandOut(made.value(), Kind::kPlain);
    *blob_size = made.value().size();
    return std::nullopt;
  });
}

pwp_code pwp_unprotect(pwp_context* context, const void* blob, size_t blob_size,
                       const void* entropy, size_t entropy_size, unsigned int flags,
                       unsigned char** data, size_t* data_size, char** description,
                       pwp_error* error) {
  if (data != nullptr) *data = nullptr;
  if (data_size != nullptr) *data_size = 0;
  if (description != nullptr) *description = nullptr;
  pwp_code success = PWP_OK;
  const pwp_code code =
      Guarded(error, [&] { return LanguageOf(context); }, [&]() -> std::optional<Refusal> {
        if (auto refusal = CheckContext(context)) return refusal;
        if (data == nullptr || data_size == nullptr) return LibraryRefusal::kInvalidArgument;
        auto opened = Open(context, blob, blob_size, entropy, entropy_size, flags);
        if (auto* refusal = std::get_if<Refusal>(&opened)) return std::move(*refusal);
        const auto& [result, verdict] = std::get<Opened>(opened);
        // Both or neither: the description goes back if the data cannot follow.
        std::unique_ptr<char, void (*)(void*)> text(nullptr, pwp_free);
        if (description != nullptr)
          text.reset(HandOut<char>(Utf8Of(result.description), Kind::kSecret));
        *data = HandOut(result.data, Kind::kSecret);
        *data_size = result.data.size();
        if (description != nullptr) *description = text.release();
        success = verdict;
        return std::nullopt;
      });
  return code == PWP_OK ? success : code;
}

pwp_code pwp_unprotect_into(pwp_context* context, const void* blob, size_t blob_size,
                            const void* entropy, size_t entropy_size, unsigned int flags,
                            void* buffer, size_t buffer_size, size_t* data_size,
                            pwp_error* error) {
  pwp_code success = PWP_OK;
  const pwp_code code =
      Guarded(error, [&] { return LanguageOf(context); }, [&]() -> std::optional<Refusal> {
        if (auto refusal = CheckContext(context)) return refusal;
        if (data_size == nullptr || (buffer == nullptr && buffer_size != 0) ||
            buffer_size > kLargestObject)
          return LibraryRefusal::kInvalidArgument;
        *data_size = 0;
        auto opened = Open(context, blob, blob_size, entropy, entropy_size, flags);
        if (auto* refusal = std::get_if<Refusal>(&opened)) return std::move(*refusal);
        const auto& [result, verdict] = std::get<Opened>(opened);
        const SecureBytes& bytes = result.data;
        *data_size = bytes.size();
        if (bytes.size() > buffer_size) return LibraryRefusal::kBufferTooSmall;
        if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
        success = verdict;
        return std::nullopt;
      });
  return code == PWP_OK ? success : code;
}

pwp_code pwp_protect_text(pwp_context* context, const char* text, size_t size, char** hex,
                          pwp_error* error) {
  if (hex != nullptr) *hex = nullptr;
  return Guarded(error, [&] { return LanguageOf(context); }, [&]() -> std::optional<Refusal> {
    if (auto refusal = CheckContext(context)) return refusal;
    if (hex == nullptr || (text == nullptr && size != 0) || !CountedFits(size))
      return LibraryRefusal::kInvalidArgument;
    const auto line = Bytes(text, text == nullptr ? 0 : size);
    if (!IsUtf8(line)) return LibraryRefusal::kInvalidArgument;
    SecureBytes image;
    AppendUtf8AsUtf16Le(line, image);
    // An empty line reaches the service as no data at all, as in pwprotect.
    const auto input = image.empty() ? std::span<const std::uint8_t>()
                                     : std::span<const std::uint8_t>(image);
    auto made = context->Protect(input, kProtectDescription, {});
    if (!made) return std::move(made).error();
    const auto digits = EncodeHexUpper<SecureString>(made.value());
    *hex = HandOut<char>(Bytes(digits.data(), digits.size()), Kind::kPlain);
    return std::nullopt;
  });
}

pwp_code pwp_unprotect_text(pwp_context* context, const char* hex, char** text,
                            pwp_error* error) {
  if (text != nullptr) *text = nullptr;
  return Guarded(error, [&] { return LanguageOf(context); }, [&]() -> std::optional<Refusal> {
    if (auto refusal = CheckContext(context)) return refusal;
    if (hex == nullptr || text == nullptr) return LibraryRefusal::kInvalidArgument;
    const auto blob = ParseBlobHex(hex);
    if (!blob) return BadInput{};
    auto opened = context->Unprotect(*blob, {});
    if (!opened) return std::move(opened).error();
    SecureBytes utf8;
    AppendUtf16LeAsUtf8(opened.value().data, utf8);
    *text = HandOut<char>(utf8, Kind::kSecret);
    return std::nullopt;
  });
}

void pwp_free(void* memory) {
  if (memory == nullptr) return;
  void* block = static_cast<unsigned char*>(memory) - sizeof(Handed);
  const Handed header = *static_cast<const Handed*>(block);
  if (header.kind == Kind::kSecret) return ReleaseBuffer(block, header.size);  // wipes
  if (header.kind != Kind::kPlain) return;  // not the library's: left alone
  SecureWipe(block, header.size);
  std::free(block);
}

const char* pwp_code_name(pwp_code code) {
  switch (code) {
    case PWP_OK: return "PWP_OK";
    case PWP_ERR_EMPTY_DATA: return "PWP_ERR_EMPTY_DATA";
    case PWP_ERR_UNSAFE_STORE: return "PWP_ERR_UNSAFE_STORE";
    case PWP_ERR_NO_SPACE: return "PWP_ERR_NO_SPACE";
    case PWP_ERR_KEY_MISSING: return "PWP_ERR_KEY_MISSING";
    case PWP_ERR_MALFORMED_BLOB: return "PWP_ERR_MALFORMED_BLOB";
    case PWP_ERR_NOT_OPENED: return "PWP_ERR_NOT_OPENED";
    case PWP_ERR_SYSTEM: return "PWP_ERR_SYSTEM";
    case PWP_ERR_TPM_UNREACHABLE: return "PWP_ERR_TPM_UNREACHABLE";
    case PWP_ERR_TPM_LIBRARIES_MISSING: return "PWP_ERR_TPM_LIBRARIES_MISSING";
    case PWP_ERR_NOT_UNSEALED: return "PWP_ERR_NOT_UNSEALED";
    case PWP_ERR_TPM_REFUSED: return "PWP_ERR_TPM_REFUSED";
    case PWP_ERR_TPM_ANSWER_UNUSABLE: return "PWP_ERR_TPM_ANSWER_UNUSABLE";
    case PWP_ERR_NO_STORE_PLACE: return "PWP_ERR_NO_STORE_PLACE";
    case PWP_ERR_MALFORMED_CREDENTIAL: return "PWP_ERR_MALFORMED_CREDENTIAL";
    case PWP_ERR_NO_RESOURCE: return "PWP_ERR_NO_RESOURCE";
    case PWP_ERR_INVALID_ARGUMENT: return "PWP_ERR_INVALID_ARGUMENT";
    case PWP_ERR_BUFFER_TOO_SMALL: return "PWP_ERR_BUFFER_TOO_SMALL";
    case PWP_ERR_USER_CHANGED: return "PWP_ERR_USER_CHANGED";
    case PWP_ERR_MACHINE_SCOPE: return "PWP_ERR_MACHINE_SCOPE";
    case PWP_NEW_PROTECTION_REQUIRED: return "PWP_NEW_PROTECTION_REQUIRED";
  }
  return "PWP_ERR_UNKNOWN";
}

}  // extern "C"
