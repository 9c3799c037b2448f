#pragma once
// Shared fixtures for blob tests: the known-answer inputs and a helper that
// runs the whole opening path and returns the plaintext or nothing.

#include <optional>
#include <string>

#include "dpapi_blob.h"
#include "hex.h"

struct KnownInputs {
  SecureBytes masterKey = SecureBytes(kMasterKeySize);
  Guid guid = *ParseGuid("6a1e3f52-9c1b-4d7e-8f20-3b5c7d9e1a24");
  SecureBytes salt = SecureBytes(kSaltSize);
  SecureBytes hmac2Key = SecureBytes(kHmac2KeySize);
  SecureBytes description = *DecodeHex("7000730077000000");  // "psw" and its zero

  KnownInputs() {
    for (std::size_t i = 0; i < kMasterKeySize; ++i) masterKey[i] = static_cast<std::uint8_t>(i);
    for (std::size_t i = 0; i < kSaltSize; ++i) salt[i] = static_cast<std::uint8_t>(0x80 + i);
    for (std::size_t i = 0; i < kHmac2KeySize; ++i)
      hmac2Key[i] = static_cast<std::uint8_t>(0xC0 + i);
  }

  MasterKeyBytes Key() const { return MasterKeyBytes(masterKey.data(), kMasterKeySize); }

  SecureBytes Seal(std::span<const std::uint8_t> plaintext,
                   std::span<const std::uint8_t> entropy = {}) const {
    return SealBlob({guid, Key(), plaintext, description,
                     std::span<const std::uint8_t, kSaltSize>(salt.data(), kSaltSize),
                     std::span<const std::uint8_t, kHmac2KeySize>(hmac2Key.data(), kHmac2KeySize),
                     0, entropy});
  }

  /// Parses and opens with entropy; nothing unless every check passed.
  std::optional<SecureBytes> Open(std::span<const std::uint8_t> blob,
                                  std::span<const std::uint8_t> entropy = {}) const {
    const auto view = ParseBlob(blob);
    if (!view || !(view->masterKeyGuid == guid)) return std::nullopt;
    OpenedBlob opened = OpenBlob(*view, Key(), entropy);
    if (opened.failure) {
      if (!opened.plaintext.empty()) return SecureBytes{0xBA, 0xD0};  // leaked: make it fail
      return std::nullopt;
    }
    return std::move(opened.plaintext);
  }
};
