// The data-protection service where the system has none: a per-user key
// store and Windows' blob layout.

#include <cerrno>

#include "crypto.h"
#include "data_protection.h"
#include "dpapi_blob.h"
#include "key_location_posix.h"

namespace {

SecureBytes DescriptionUtf16z(std::u16string_view description) {
  SecureBytes out;
  out.reserve(2 * description.size() + 2);
  for (char16_t c : description) {
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

std::u16string DescriptionText(std::span<const std::uint8_t> stored) {
  std::u16string out;
  for (std::size_t i = 0; i + 1 < stored.size(); i += 2) {
    const auto c = static_cast<char16_t>(stored[i] | (stored[i + 1] << 8));
    if (c == 0) break;
    out.push_back(c);
  }
  return out;
}

}  // namespace

Result<SecureBytes, ServiceError> ProtectData(std::span<const std::uint8_t> data,
                                              std::u16string_view description,
                                              std::uint32_t /*flags: no UI exists here*/) {
  if (data.data() == nullptr) return NullDataRefusal(EINVAL);
  auto located = LocateKeys();
  if (!located) return std::move(located).error();
  auto key = located.value().source().PreferredKey();
  if (!key) return std::move(key).error();

  SecretArray<kSaltSize> salt;
  SecretArray<kHmac2KeySize> hmac2Key;
  if (const int e = FillRandom({salt.data(), salt.size()}); e != 0)
    return ServiceError{ServiceFailure::kSystem, e, {DetailKind::kRandomSource}};
  if (const int e = FillRandom({hmac2Key.data(), hmac2Key.size()}); e != 0)
    return ServiceError{ServiceFailure::kSystem, e, {DetailKind::kRandomSource}};

  const SecureBytes desc = DescriptionUtf16z(description);
  return SealBlob(SealInput{
      key.value().guid,
      MasterKeyBytes(key.value().key.data(), kMasterKeySize),
      data,
      desc,
      std::span<const std::uint8_t, kSaltSize>(salt.data(), kSaltSize),
      std::span<const std::uint8_t, kHmac2KeySize>(hmac2Key.data(), kHmac2KeySize),
  });
}

Result<UnprotectedData, ServiceError> UnprotectData(std::span<const std::uint8_t> blob,
                                                    std::uint32_t /*flags*/) {
  const auto view = ParseBlob(blob);
  if (!view) return ServiceError{ServiceFailure::kMalformedBlob, 0, {}};
  auto located = LocateKeys();
  if (!located) return std::move(located).error();
  auto key = located.value().source().KeyByGuid(view->masterKeyGuid);
  if (!key) return std::move(key).error();

  OpenedBlob opened = OpenBlob(*view, MasterKeyBytes(key.value().key.data(), kMasterKeySize));
  if (opened.failure)
    return ServiceError{ServiceFailure::kNotOpened, 0,
                        *opened.failure == OpenFailure::kSignMismatch
                            ? DetailKind::kSignatureMismatch
                            : DetailKind::kPaddingMismatch};
  return UnprotectedData{std::move(opened.plaintext), DescriptionText(view->description)};
}
