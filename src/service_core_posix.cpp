#include "service_core_posix.h"

#include <algorithm>
#include <cerrno>

#include "crypto.h"
#include "utf_codec.h"

namespace {

SecureBytes DescriptionUtf16z(std::u16string_view description) {
  SecureBytes out = Utf16LeBytes(description);
  out.push_back(0);
  out.push_back(0);
  return out;
}

// The stored description up to its terminating zero.
std::u16string DescriptionText(std::span<const std::uint8_t> stored) {
  std::u16string out = Utf16LeUnits(stored);
  out.resize(std::min(out.find(u'\0'), out.size()));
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
  // Checked before a byte is read: a size the blob's 32-bit fields cannot
  // count would make a blob that names the wrong length.
  if (data.size() > kLargestBlobPlaintext)
    return DataTooLargeRefusal(data.size(), kLargestBlobPlaintext, EINVAL);
  if (description.size() > (kLargestBlobDescription - 2) / 2)
    return DataTooLargeRefusal(description.size() * 2 + 2, kLargestBlobDescription, EINVAL);
  // Salt and HMAC2 key from one draw: one system call on every protect.
  SecretArray<kSaltSize + kHmac2KeySize> random;
  if (const int e = FillRandom({random.data(), random.size()}); e != 0)
    return ServiceError{ServiceFailure::kSystem, e, {DetailKind::kRandomSource}};

  const SecureBytes desc = DescriptionUtf16z(description);
  return SealBlob(SealInput{
      key.guid,
      MasterKeyBytes(key.key.data(), kMasterKeySize),
      data,
      desc,
      std::span<const std::uint8_t, kSaltSize>(random.data(), kSaltSize),
      std::span<const std::uint8_t, kHmac2KeySize>(random.data() + kSaltSize, kHmac2KeySize),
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
