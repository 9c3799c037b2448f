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
#include "library_calls_posix.h"
#include "library_context_posix.h"
#include "messages.h"
#include "secure_memory.h"
#include "utf_codec.h"

// The header's major version is the library's.
static_assert(PWP_VERSION_MAJOR == PWPROTECT_VERSION_MAJOR);

namespace {

// The flags every data call takes, and the one only the calls that open a
// blob with flags take.
constexpr unsigned int kKnownFlags = PWP_UI_FORBIDDEN | PWP_LOCAL_MACHINE;
constexpr unsigned int kOpeningFlags = kKnownFlags | PWP_VERIFY_PROTECTION;

// The flags a data call takes, of those it knows.
std::optional<Refusal> CheckFlags(unsigned int flags, unsigned int known = kKnownFlags) {
  // Unknown bits are judged first, so PWP_LOCAL_MACHINE together with a bit outside known gives
  // kInvalidArgument and not kMachineScope. PWP_LOCAL_MACHINE is known only so that it gets its
  // own refusal; PWP_UI_FORBIDDEN passes and changes nothing here.
  if ((flags & ~known) != 0) return LibraryRefusal::kInvalidArgument;
  if ((flags & PWP_LOCAL_MACHINE) != 0) return LibraryRefusal::kMachineScope;
  return std::nullopt;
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
  // A null blob is refused even with size 0, while null entropy with size 0 means none. Sizes are
  // judged before Bytes makes spans of them, so nothing is read through a pointer whose size is
  // out of range.
  if (blob == nullptr || (entropy == nullptr && entropySize != 0) || !CountedFits(blobSize) ||
      !CountedFits(entropySize))
    return LibraryRefusal::kInvalidArgument;
  if (auto refusal = CheckFlags(flags, kOpeningFlags)) return *refusal;
  const auto bytes = Bytes(blob, blobSize);
  auto opened = context->Unprotect(bytes, Bytes(entropy, entropy == nullptr ? 0 : entropySize));
  if (!opened) return std::move(opened).error();
  Opened out{std::move(opened).value()};
  // A key check that fails ends the call with its own refusal, and the data already opened is
  // dropped with out.
  if ((flags & PWP_VERIFY_PROTECTION) != 0) {
    auto retired = context->NamesRetiredKey(bytes);
    if (!retired) return std::move(retired).error();
    if (retired.value()) out.success = PWP_NEW_PROTECTION_REQUIRED;
  }
  return out;
}

}  // namespace

extern "C" {

// Packs the version into one number that compares in version order: 1.2.3 gives 0x010203, or
// 66051. Minor and patch have eight bits each, so a value above 255 would spill into the part
// above it.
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
  // The first lambda captures language by reference and Guarded calls it after the body, so a
  // refusal's line uses what the body read. That is why the language is read before the arguments
  // are judged: even a refused argument gets its line in the user's language.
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
  // Both outputs are cleared before the body runs and filled only after its last step that can
  // fail, so a refusal leaves null and 0.
  if (blob != nullptr) *blob = nullptr;
  if (blob_size != nullptr) *blob_size = 0;
  return Guarded(error, [&] { return LanguageOf(context); }, [&]() -> std::optional<Refusal> {
    if (auto refusal = CheckContext(context)) return refusal;
    // Null data counts as empty whatever size says, so size is judged only where data is not null.
    // Null entropy is stricter: it is taken only with entropy_size 0.
    if (blob == nullptr || blob_size == nullptr || (entropy == nullptr && entropy_size != 0) ||
        !CountedFits(entropy_size) || (data != nullptr && !CountedFits(size)))
      return LibraryRefusal::kInvalidArgument;
    if (auto refusal = CheckFlags(flags)) return refusal;
    std::u16string desc;
    // No description becomes an empty one; a given one must be valid UTF-8 ended by a zero byte,
    // since strlen measures it.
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
  // Guarded returns PWP_OK or a refusal's code, so the second success code,
  // PWP_NEW_PROTECTION_REQUIRED, leaves the body through this variable.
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
        // Allocated before the data: if HandOut then throws for the data, text frees this block
        // and the caller's description is still null.
        if (description != nullptr)
          text.reset(HandOut<char>(Utf8Of(result.description), Kind::kSecret));
        *data = HandOut(result.data, Kind::kSecret);
        *data_size = result.data.size();
        if (description != nullptr) *description = text.release();
        success = verdict;
        return std::nullopt;
      });
  // A refusal's code wins. On success the verdict set in the body is returned, and
  // PWP_NEW_PROTECTION_REQUIRED still means that the outputs are filled.
  return code == PWP_OK ? success : code;
}

// Opens into the caller's own buffer, so the caller gets no block to free. A call with a null
// buffer and buffer_size 0 asks for the size.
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
        // The size is already stored, so the caller can try again with enough room: 20 opened
        // bytes and a buffer of 16 set *data_size to 20 and copy nothing. Empty data fits a null
        // buffer, as 0 is not above 0.
        if (bytes.size() > buffer_size) return LibraryRefusal::kBufferTooSmall;
        // memcpy must not be given a null pointer even for 0 bytes, and buffer may be null here.
        if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
        success = verdict;
        return std::nullopt;
      });
  return code == PWP_OK ? success : code;
}

// Takes text through UTF-16LE into a blob and hands it out as uppercase hex, the form
// pwp_unprotect_text reads back. The call takes no entropy and no flags, and the description is
// the fixed kProtectDescription.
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
    // hex comes without a size, so it must end in a zero byte.
    if (hex == nullptr || text == nullptr) return LibraryRefusal::kInvalidArgument;
    const auto blob = ParseBlobHex(hex);
    if (!blob) return BadInput{};
    auto opened = context->Unprotect(*blob, {});
    if (!opened) return std::move(opened).error();
    // The opened bytes are read as UTF-16LE, the form pwp_protect_text put into the blob.
    SecureBytes utf8;
    AppendUtf16LeAsUtf8(opened.value().data, utf8);
    *text = HandOut<char>(utf8, Kind::kSecret);
    return std::nullopt;
  });
}

// Undoes HandOut, whose header sits right before the pointer the caller holds: 5 bytes of data
// make a block of 16 + 5 + 1 = 22 bytes, and the caller's pointer is 16 bytes in. The pointer must
// be exactly the one handed out, since the header is read before its kind can be judged.
void pwp_free(void* memory) {
  if (memory == nullptr) return;
  void* block = static_cast<unsigned char*>(memory) - sizeof(Handed);
  // Copied out, because the wipe covers the whole block and with it the header that holds the size
  // and kind.
  const Handed header = *static_cast<const Handed*>(block);
  if (header.kind == Kind::kSecret) return ReleaseBuffer(block, header.size);  // wipes
  if (header.kind != Kind::kPlain) return;  // not the library's: left alone
  SecureWipe(block, header.size);
  std::free(block);
}

// The names are string literals: valid for the whole run and not to be passed to pwp_free.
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
    case PWP_ERR_SECRET_NOT_FOUND: return "PWP_ERR_SECRET_NOT_FOUND";
    case PWP_ERR_SECRETS_READ_ONLY: return "PWP_ERR_SECRETS_READ_ONLY";
  }
  // Reached by a number that is none of the codes above, so the result is never null.
  return "PWP_ERR_UNKNOWN";
}

}  // extern "C"
