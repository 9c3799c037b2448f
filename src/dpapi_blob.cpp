/*
 * Seals plaintext into a signed, encrypted blob and opens such a blob again. SealBlob appends the
 * fields in a fixed order, encrypts the padded data in place, then signs everything from the
 * master-key version through the data. Opening takes two steps: ParseBlob checks the layout
 * without a key and yields spans into the caller's buffer, then OpenBlob checks the sign and
 * decrypts a copy. That buffer must therefore outlive the view. Both directions derive the key and
 * the sign through the same two helpers, so a change to either formula affects sealing and opening
 * alike.
 */
#include "dpapi_blob.h"

#include <algorithm>
#include <cstring>

#include "crypto.h"
#include "le_coding.h"

namespace {

constexpr std::uint32_t kBlobVersion = 1;
constexpr std::uint32_t kMasterKeyVersion = 1;
constexpr std::uint8_t kProviderGuid[16] = {0xD0, 0x8C, 0x9D, 0xDF, 0x01, 0x15, 0xD1, 0x11,
                                            0x8C, 0x7A, 0x00, 0xC0, 0x4F, 0xC2, 0x97, 0xEB};
constexpr std::uint32_t kCalgAes256 = 0x6610;
constexpr std::uint32_t kAesKeyBits = 256;
constexpr std::uint32_t kCalgSha512 = 0x800E;
constexpr std::uint32_t kShaBits = 512;

// Appends fields in order; the buffer is sized once up front.
class Writer {
 public:
  explicit Writer(SecureBytes& out) : out_(out) {}
  void U32(std::uint32_t v) {
    std::uint8_t b[4];
    StoreU32Le(b, v);
    Bytes(b);
  }
  void Bytes(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void Counted(std::span<const std::uint8_t> b) {
    U32(static_cast<std::uint32_t>(b.size()));
    Bytes(b);
  }

 private:
  SecureBytes& out_;
};

// Reads fields in order; any read past the end marks the parse failed and
// reads nothing more.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}
  std::size_t offset() const { return pos_; }
  bool failed() const { return failed_; }
  bool AtEnd() const { return pos_ == in_.size(); }

  std::uint32_t U32() {
    auto b = Take(4);
    return failed_ ? 0 : LoadU32Le(b.data());
  }
  std::span<const std::uint8_t> Take(std::size_t n) {
    // Comparing with what is left, not pos_ + n with the size, cannot wrap, since pos_ never
    // passes the end. With 10 bytes and pos_ at 6, 4 fit and 5 fail.
    if (failed_ || n > in_.size() - pos_) {
      failed_ = true;
      return {};
    }
    auto s = in_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  std::span<const std::uint8_t> Counted() { return Take(U32()); }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

// The session key, HMAC-SHA-512(SHA-1(master key), salt ‖ entropy); the
// AES key is its first 32 bytes. Without entropy the salt alone.
void DeriveAesKey(std::span<const std::uint8_t, kSha1Size> keyHash,
                  std::span<const std::uint8_t> salt, std::span<const std::uint8_t> entropy,
                  SecretArray<kSha512Size>& sessionKey) {
  HmacSha512(keyHash, {salt, entropy}, sessionKey.data());
}

// HMAC-SHA-512(SHA-1(master key), HMAC2 key ‖ entropy ‖ signed part).
void ComputeSign(std::span<const std::uint8_t, kSha1Size> keyHash,
                 std::span<const std::uint8_t> hmac2Key, std::span<const std::uint8_t> entropy,
                 std::span<const std::uint8_t> signedPart, std::uint8_t out[kSignSize]) {
  HmacSha512(keyHash, {hmac2Key, entropy, signedPart}, out);
}

}  // namespace

SecureBytes SealBlob(const SealInput& in) {
  // Padding is added even to whole blocks: 5 bytes become 16, 16 become 32 and none become 16.
  // Opening can so read the pad length from the last byte every time.
  const std::size_t padded = (in.plaintext.size() / kAesBlock + 1) * kAesBlock;
  SecureBytes blob;
  // The terms follow the writes below; a field added there needs its size here too. Five bytes of
  // plaintext without a description take 212 + 16 = 228 bytes.
  blob.reserve(4 + 16 + 4 + 16 + 4 + 4 + in.descriptionUtf16z.size() + 12 + kSaltSize + 4 + 12 +
               kHmac2KeySize + 4 + padded + 4 + kSignSize);
  Writer w(blob);
  w.U32(kBlobVersion);
  w.Bytes(kProviderGuid);
  // The blob version and the provider lie before this offset, so the sign does not cover them.
  const std::size_t signedStart = blob.size();
  w.U32(kMasterKeyVersion);
  w.Bytes(in.masterKeyGuid.stored);
  w.U32(in.flags);
  w.Counted(in.descriptionUtf16z);
  w.U32(kCalgAes256);
  w.U32(kAesKeyBits);
  w.Counted(in.salt);
  w.U32(0);  // no HMAC key
  w.U32(kCalgSha512);
  w.U32(kShaBits);
  w.Counted(in.hmac2Key);
  w.U32(static_cast<std::uint32_t>(padded));
  const std::size_t dataStart = blob.size();
  // Sized first, then copied and padded as whole blocks of memory: the
  // container's own element-wise insert costs a long line several
  // instructions a byte.
  blob.resize(dataStart + padded);
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!in.plaintext.empty())
    std::memcpy(blob.data() + dataStart, in.plaintext.data(), in.plaintext.size());
  const auto pad = static_cast<std::uint8_t>(padded - in.plaintext.size());
  std::memset(blob.data() + dataStart + in.plaintext.size(), pad, pad);

  SecretArray<kSha1Size> keyHash;
  Sha1(in.masterKey, keyHash.data());
  SecretArray<kSha512Size> sessionKey;
  DeriveAesKey(std::span<const std::uint8_t, kSha1Size>(keyHash.data(), kSha1Size), in.salt,
               in.entropy, sessionKey);
  Aes256CbcEncrypt(sessionKey.data(), std::span(blob).subspan(dataStart, padded));

  std::uint8_t sign[kSignSize];
  // Must run after the encryption and before the sign's length is appended: the span reaches to
  // the blob's current end, and the sign covers ciphertext, not plaintext.
  ComputeSign(std::span<const std::uint8_t, kSha1Size>(keyHash.data(), kSha1Size), in.hmac2Key,
              in.entropy, std::span(blob).subspan(signedStart), sign);
  w.U32(kSignSize);
  w.Bytes(sign);
  return blob;
}

std::optional<BlobView> ParseBlob(std::span<const std::uint8_t> blob) {
  // Every field is read first, then judged: each check below stands alone.
  Reader r(blob);
  BlobView v;
  const std::uint32_t version = r.U32();
  const auto provider = r.Take(16);
  const std::size_t signedStart = r.offset();
  const std::uint32_t masterKeyVersion = r.U32();
  const auto guid = r.Take(16);
  v.flags = r.U32();  // recorded, not judged
  v.description = r.Counted();
  const std::uint32_t cipherAlgorithm = r.U32();
  const std::uint32_t cipherBits = r.U32();
  v.salt = r.Counted();
  const std::uint32_t hmacKeySize = r.U32();
  const std::uint32_t hashAlgorithm = r.U32();
  const std::uint32_t hashBits = r.U32();
  v.hmac2Key = r.Counted();
  v.cipherText = r.Counted();
  const std::size_t signedEnd = r.offset();
  const std::uint32_t signSize = r.U32();
  // Takes the fixed size, not the one just read; signSize is compared with it below.
  v.sign = r.Take(kSignSize);

  // Has to come before the other checks: after a failed read the provider span may be empty, and
  // std::equal over an empty range is true.
  if (r.failed() || !r.AtEnd()) return std::nullopt;
  if (version != kBlobVersion || !std::equal(provider.begin(), provider.end(), kProviderGuid))
    return std::nullopt;
  if (masterKeyVersion != kMasterKeyVersion) return std::nullopt;
  if (cipherAlgorithm != kCalgAes256 || cipherBits != kAesKeyBits) return std::nullopt;
  if (hmacKeySize != 0) return std::nullopt;  // no HMAC key in this layout
  if (hashAlgorithm != kCalgSha512 || hashBits != kShaBits) return std::nullopt;
  if (v.salt.size() != kSaltSize || v.hmac2Key.size() != kHmac2KeySize) return std::nullopt;
  // OpenBlob relies on this: it reads the last plaintext byte and up to a block of padding without
  // checking the size again.
  if (v.cipherText.empty() || v.cipherText.size() % kAesBlock != 0) return std::nullopt;
  if (signSize != kSignSize) return std::nullopt;
  std::copy(guid.begin(), guid.end(), v.masterKeyGuid.stored.begin());
  v.signedPart = blob.subspan(signedStart, signedEnd - signedStart);
  return v;
}

OpenedBlob OpenBlob(const BlobView& view, MasterKeyBytes masterKey,
                    std::span<const std::uint8_t> entropy) {
  OpenedBlob out;
  SecretArray<kSha1Size> keyHash;
  Sha1(masterKey, keyHash.data());
  const std::span<const std::uint8_t, kSha1Size> hash(keyHash.data(), kSha1Size);

  std::uint8_t sign[kSignSize];
  ComputeSign(hash, view.hmac2Key, entropy, view.signedPart, sign);
  // Nothing is decrypted until the sign matches, so a wrong key, other entropy or altered signed
  // bytes end here and not as bad padding.
  if (!EqualConstantTime(sign, view.sign)) {
    out.failure = OpenFailure::kSignMismatch;
    return out;
  }

  SecretArray<kSha512Size> sessionKey;
  DeriveAesKey(hash, view.salt, entropy, sessionKey);
  out.plaintext.assign(view.cipherText.begin(), view.cipherText.end());
  Aes256CbcDecrypt(sessionKey.data(), out.plaintext);

  const std::uint8_t pad = out.plaintext.back();
  bool padOk = pad >= 1 && pad <= kAesBlock;
  // Each of the last pad bytes must equal pad: a final 3 needs three 3s. As pad is at most one
  // block and the data at least one, the index stays in range.
  for (std::size_t i = 0; padOk && i < pad; ++i)
    padOk = out.plaintext[out.plaintext.size() - 1 - i] == pad;
  if (!padOk) {
    // The decrypted bytes must not reach the caller along with a failure.
    out.plaintext.clear();
    out.failure = OpenFailure::kBadPadding;
    return out;
  }
  out.plaintext.resize(out.plaintext.size() - pad);
  return out;
}
