#include "service_core_posix.h"

#include <cerrno>

#include "crypto.h"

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

// Every key source hands out keys of this size; one that did not would be
// read past its end.
bool Whole(const MasterKey& key) { return key.key.size() == kMasterKeySize; }

ServiceError NotWhole() { return {ServiceFailure::kSystem, EINVAL, {}}; }

}  // namespace

Result<SecureBytes, ServiceError> ProtectWithKey(const MasterKey& key,
                                                 std::span<const std::uint8_t> data,
                                                 std::u16string_view description,
                                                 std::span<const std::uint8_t> entropy) {
  if (data.data() == nullptr) return NullDataRefusal(EINVAL);
  if (!Whole(key)) return NotWhole();
  SecretArray<kSaltSize> salt;
  SecretArray<kHmac2KeySize> hmac2Key;
  if (const int e = FillRandom({salt.data(), salt.size()}); e != 0)
    return ServiceError{ServiceFailure::kSystem, e, {DetailKind::kRandomSource}};
  if (const int e = FillRandom({hmac2Key.data(), hmac2Key.size()}); e != 0)
    return ServiceError{ServiceFailure::kSystem, e, {DetailKind::kRandomSource}};

  const SecureBytes desc = DescriptionUtf16z(description);
  return SealBlob(SealInput{
      key.guid,
      MasterKeyBytes(key.key.data(), kMasterKeySize),
      data,
      desc,
      std::span<const std::uint8_t, kSaltSize>(salt.data(), kSaltSize),
      std::span<const std::uint8_t, kHmac2KeySize>(hmac2Key.data(), kHmac2KeySize),
      0,
      entropy,
  });
}

Result<BlobView, ServiceError> ViewBlob(std::span<const std::uint8_t> blob) {
  auto view = ParseBlob(blob);
  if (!view) return ServiceError{ServiceFailure::kMalformedBlob, 0, {}};
  return *view;
}

Result<UnprotectedData, ServiceError> UnprotectWithKey(const BlobView& view, const MasterKey& key,
                                                       std::span<const std::uint8_t> entropy) {
  if (!Whole(key)) return NotWhole();
  OpenedBlob opened = OpenBlob(view, MasterKeyBytes(key.key.data(), kMasterKeySize), entropy);
  if (opened.failure)
    return ServiceError{ServiceFailure::kNotOpened, 0,
                        *opened.failure == OpenFailure::kSignMismatch
                            ? DetailKind::kSignatureMismatch
                            : DetailKind::kPaddingMismatch};
  return UnprotectedData{std::move(opened.plaintext), DescriptionText(view.description)};
}
