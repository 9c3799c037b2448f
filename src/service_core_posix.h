#pragma once
// The service's work on a key already in hand: what the programs' door
// (data_protection.h) does once it has found the key, and what a
// long-lived caller that keeps keys by GUID does with its own. No
// environment, no key store: the caller brings the key.

#include <cstdint>
#include <span>
#include <string_view>

#include "data_protection.h"
#include "dpapi_blob.h"
#include "failure.h"
#include "master_key.h"
#include "result.h"
#include "secure_buffer.h"

/// A blob of data under key, described by description (stored as UTF-16LE
/// with its zero), entropy mixed in (empty: none). A null data pointer is
/// refused with kEmptyData; a non-null pointer with a zero count is
/// protected. Fresh salt and HMAC2 key come from the system's random source.
Result<SecureBytes, ServiceError> ProtectWithKey(const MasterKey& key,
                                                 std::span<const std::uint8_t> data,
                                                 std::u16string_view description,
                                                 std::span<const std::uint8_t> entropy);

/// The blob's fields; kMalformedBlob when it is not a blob of this layout.
/// The spans point into blob.
Result<BlobView, ServiceError> ViewBlob(std::span<const std::uint8_t> blob);

/// Opens the blob view shows with key, the one its GUID names, and the
/// entropy it was made with. kNotOpened when it does not open (altered,
/// another key's, other entropy: a sign mismatch; a bad padding); nothing
/// of it is returned then.
Result<UnprotectedData, ServiceError> UnprotectWithKey(const BlobView& view, const MasterKey& key,
                                                       std::span<const std::uint8_t> entropy);
