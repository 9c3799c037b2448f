#pragma once
// The data-protection service: the system's own on Windows, the project's
// key store and blob layout elsewhere. Both bind a blob to the user that
// runs the program, take optional entropy (the same bytes are needed to
// open the blob again; the programs give none) and show no user interface.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "failure.h"
#include "result.h"
#include "secure_buffer.h"

/// The flag value that forbids any user interface (Windows' own value).
inline constexpr std::uint32_t kProtectUiForbidden = 1;

/// The description a protected line of text carries: pwprotect's blobs and
/// the library's text calls'.
inline constexpr char16_t kProtectDescription[] = u"psw";

/// Both halves' answer to a null data pointer, which is how an empty line
/// reaches the service: a refusal, whatever the system itself would make of
/// one. code is the platform's "invalid argument".
inline ServiceError NullDataRefusal(int code) { return {ServiceFailure::kEmptyData, code, {}}; }

/// Both halves' answer to data (or a description) larger than a blob's
/// 32-bit length fields count: refused before a byte is read, never cut to
/// what fits. code is the platform's "invalid argument".
inline ServiceError DataTooLargeRefusal(std::size_t size, std::size_t largest, int code) {
  return {ServiceFailure::kSystem,
          code,
          {DetailKind::kDataTooLarge,
           {},
           {},
           static_cast<long long>(size),
           static_cast<long long>(largest)}};
}

/// Protects data for the current user, entropy mixed in (empty: none). A
/// null data pointer is refused with kEmptyData; a non-null pointer with a
/// zero count is accepted.
Result<SecureBytes, ServiceError> ProtectData(std::span<const std::uint8_t> data,
                                              std::u16string_view description,
                                              std::span<const std::uint8_t> entropy,
                                              std::uint32_t flags);

struct UnprotectedData {
  SecureBytes data;
  std::u16string description;
};

/// Opens a blob made for the current user with the entropy it was made
/// with (empty: none); on failure nothing is returned.
Result<UnprotectedData, ServiceError> UnprotectData(std::span<const std::uint8_t> blob,
                                                    std::span<const std::uint8_t> entropy,
                                                    std::uint32_t flags);
