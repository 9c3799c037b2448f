// The system's own data-protection service.

// windows.h must come first: wincrypt.h builds on its types.
#include <windows.h>
// clang-format off
#include <wincrypt.h>
// clang-format on

#include <string>

#include "data_protection.h"

namespace {

// Frees a buffer the service allocated, wiping it first.
struct LocalBuffer {
  DATA_BLOB blob{0, nullptr};
  ~LocalBuffer() {
    if (blob.pbData != nullptr) {
      SecureZeroMemory(blob.pbData, blob.cbData);
      LocalFree(blob.pbData);
    }
  }
  std::span<const std::uint8_t> bytes() const { return {blob.pbData, blob.cbData}; }
};

ServiceError LastError() { return {ServiceFailure::kSystem, static_cast<int>(GetLastError()), {}}; }

// The entropy as the service takes it: no blob at all when there is none,
// so that the blob is the one made without entropy.
struct OptionalEntropy {
  explicit OptionalEntropy(std::span<const std::uint8_t> entropy)
      : blob{static_cast<DWORD>(entropy.size()), const_cast<BYTE*>(entropy.data())} {}
  DATA_BLOB* get() { return blob.cbData == 0 ? nullptr : &blob; }
  DATA_BLOB blob;
};

}  // namespace

Result<SecureBytes, ServiceError> ProtectData(std::span<const std::uint8_t> data,
                                              std::u16string_view description,
                                              std::span<const std::uint8_t> entropy,
                                              std::uint32_t flags) {
  // The interface refuses a null data pointer on every platform; Windows
  // versions and Wine differ in what they make of one.
  if (data.data() == nullptr) return NullDataRefusal(ERROR_INVALID_PARAMETER);
  // The service counts in a DWORD: a larger size is refused, never cut.
  for (const std::size_t size : {data.size(), entropy.size()})
    if (size > MAXDWORD) return DataTooLargeRefusal(size, MAXDWORD, ERROR_INVALID_PARAMETER);
  DATA_BLOB in{static_cast<DWORD>(data.size()), const_cast<BYTE*>(data.data())};
  const std::wstring desc(description.begin(), description.end());
  OptionalEntropy extra(entropy);
  LocalBuffer out;
  if (!CryptProtectData(&in, desc.c_str(), extra.get(), nullptr, nullptr, flags, &out.blob))
    return LastError();
  const auto bytes = out.bytes();
  return SecureBytes(bytes.begin(), bytes.end());
}

Result<UnprotectedData, ServiceError> UnprotectData(std::span<const std::uint8_t> blob,
                                                    std::span<const std::uint8_t> entropy,
                                                    std::uint32_t flags) {
  // No blob the service makes is larger than a DWORD counts.
  if (blob.size() > MAXDWORD) return ServiceError{ServiceFailure::kMalformedBlob, 0, {}};
  if (entropy.size() > MAXDWORD)
    return DataTooLargeRefusal(entropy.size(), MAXDWORD, ERROR_INVALID_PARAMETER);
  DATA_BLOB in{static_cast<DWORD>(blob.size()), const_cast<BYTE*>(blob.data())};
  LPWSTR description = nullptr;
  OptionalEntropy extra(entropy);
  LocalBuffer out;
  if (!CryptUnprotectData(&in, &description, extra.get(), nullptr, nullptr, flags, &out.blob)) {
    const DWORD e = GetLastError();
    const ServiceFailure kind =
        e == ERROR_INVALID_DATA ? ServiceFailure::kNotOpened : ServiceFailure::kSystem;
    return ServiceError{kind, static_cast<int>(e), {}};
  }
  UnprotectedData result;
  if (description != nullptr) {
    for (const wchar_t* p = description; *p; ++p)
      result.description.push_back(static_cast<char16_t>(*p));
    LocalFree(description);
  }
  const auto bytes = out.bytes();
  result.data.assign(bytes.begin(), bytes.end());
  return result;
}
