// Blob opening. The input is one byte n, n bytes of entropy, then the blob.
// Whatever parses is signed again with the fixed key and that entropy, so
// the fuzzer reaches decryption and the padding check; then a refused blob
// must yield no plaintext, an accepted one must seal again to the same
// bytes, and one made with entropy must not open without it.

#include <cstdlib>

#include "crypto.h"
#include "dpapi_blob.h"

namespace {
struct FixedKey {
  SecureBytes bytes = SecureBytes(kMasterKeySize);
  FixedKey() {
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  }
  MasterKeyBytes span() const { return MasterKeyBytes(bytes.data(), kMasterKeySize); }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const FixedKey key;
  if (size == 0 || size - 1 < data[0]) return 0;
  const SecureBytes entropy(data + 1, data + 1 + data[0]);
  SecureBytes blob(data + 1 + data[0], data + size);
  auto view = ParseBlob(blob);
  if (!view) return 0;

  std::uint8_t keyHash[kSha1Size];
  Sha1(key.span(), keyHash);
  std::uint8_t sign[kSignSize];
  HmacSha512(keyHash, {view->hmac2Key, entropy, view->signedPart}, sign);
  std::copy(sign, sign + kSignSize, blob.end() - kSignSize);
  view = ParseBlob(blob);
  if (!view) std::abort();  // the sign bytes cannot change the parse

  OpenedBlob opened = OpenBlob(*view, key.span(), entropy);
  if (opened.failure) {
    if (!opened.plaintext.empty()) std::abort();
    return 0;
  }
  if (!entropy.empty() && !OpenBlob(*view, key.span()).failure) std::abort();
  const SecureBytes again = SealBlob({
      view->masterKeyGuid,
      key.span(),
      opened.plaintext,
      view->description,
      std::span<const std::uint8_t, kSaltSize>(view->salt.data(), kSaltSize),
      std::span<const std::uint8_t, kHmac2KeySize>(view->hmac2Key.data(), kHmac2KeySize),
      view->flags,
      entropy,
  });
  if (again != blob) std::abort();
  return 0;
}
