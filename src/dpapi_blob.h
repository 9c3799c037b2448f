#pragma once
// The protected-blob layout (docs/blob-format.md): Windows' own layout with
// AES-256-CBC and HMAC-SHA-512, so any DPAPI decoder opens it given the key
// (and the entropy, where one was given). Pure functions: keys, entropy and
// random bytes come from the caller.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "guid.h"
#include "secure_buffer.h"

inline constexpr std::size_t kMasterKeySize = 64;
inline constexpr std::size_t kSaltSize = 32;
inline constexpr std::size_t kHmac2KeySize = 32;
inline constexpr std::size_t kSignSize = 64;

using MasterKeyBytes = std::span<const std::uint8_t, kMasterKeySize>;

struct SealInput {
  Guid masterKeyGuid;
  MasterKeyBytes masterKey;
  std::span<const std::uint8_t> plaintext;
  std::span<const std::uint8_t> descriptionUtf16z;  // UTF-16LE with its zero
  std::span<const std::uint8_t, kSaltSize> salt;
  std::span<const std::uint8_t, kHmac2KeySize> hmac2Key;
  std::uint32_t flags = 0;  // recorded, never judged; Windows records 0
  // Optional secondary entropy, Windows' formula: mixed into the session
  // key after the salt and into the sign after the HMAC2 key. The blob
  // does not record it: opening needs the same bytes again. Empty: none.
  std::span<const std::uint8_t> entropy = {};
};

/// The most a blob's 32-bit length fields count: the encrypted data (the
/// plaintext and 1 to 16 bytes of padding, whole AES blocks) and the
/// description with its zero.
inline constexpr std::size_t kLargestBlobPlaintext = 0xFFFFFFF0 - 1;
inline constexpr std::size_t kLargestBlobDescription = 0xFFFFFFFF;

/// Lays out, encrypts and signs one blob. The plaintext and the description
/// are at most the sizes above (the caller checks: a larger one would not
/// fit its length field).
SecureBytes SealBlob(const SealInput& in);

/// The fields of a blob that parsed; every span points into the blob.
struct BlobView {
  Guid masterKeyGuid;
  std::uint32_t flags = 0;
  std::span<const std::uint8_t> description;  // as stored, zero included
  std::span<const std::uint8_t> salt;
  std::span<const std::uint8_t> hmac2Key;
  std::span<const std::uint8_t> cipherText;
  std::span<const std::uint8_t> signedPart;  // master-key version .. data
  std::span<const std::uint8_t> sign;
};

/// Strict parse: every length inside the buffer, nothing left over, and the
/// version, provider, algorithms and sizes this layout uses (32-byte salt and
/// HMAC2 key, whole cipher blocks, a 64-byte sign).
std::optional<BlobView> ParseBlob(std::span<const std::uint8_t> blob);

enum class OpenFailure { kSignMismatch, kBadPadding };

struct OpenedBlob {
  SecureBytes plaintext;
  std::optional<OpenFailure> failure;  // set when nothing was opened
};

/// Checks the sign in constant time, then decrypts and checks the padding.
/// On any failure the plaintext is empty. entropy: what the blob was sealed
/// with (empty for none); other entropy fails as a sign mismatch.
OpenedBlob OpenBlob(const BlobView& view, MasterKeyBytes masterKey,
                    std::span<const std::uint8_t> entropy = {});
