#pragma once
// Where the fields of a blob lie (docs/blob-format.md), named once for the
// tests that build, break or read blobs.

#include <cstddef>
#include <string>

/// Field offsets in a blob with the 8-byte description "psw" (the fields up
/// to kDescLen lie there in every blob).
enum BlobOffset : std::size_t {
  kVersion = 0,
  kProvider = 4,
  kMkVersion = 20,
  kMasterKeyGuid = 24,
  kFlags = 40,
  kDescLen = 44,
  kCryptAlg = 56,
  kCryptBits = 60,
  kSaltLen = 64,
  kHmacKeyLen = 100,
  kHashAlg = 104,
  kHashBits = 108,
  kHmac2Len = 112,
  kDataLen = 148,
  kData = 152,
};

inline constexpr std::size_t kGuidSize = 16;

/// The master-key GUID field of a blob written in hex (two digits a byte):
/// which key of the store the blob names.
inline std::string MasterKeyGuidHex(const std::string& blobHex) {
  return blobHex.substr(2 * kMasterKeyGuid, 2 * kGuidSize);
}
