// The data-protection service where the system has none: a per-user key
// store and Windows' blob layout. Each call reads the environment once and
// finds its key; the work on the key is service_core_posix.h's.

#include <cerrno>

#include "data_protection.h"
#include "key_location_posix.h"
#include "service_core_posix.h"
#include "service_environment_posix.h"

Result<SecureBytes, ServiceError> ProtectData(std::span<const std::uint8_t> data,
                                              std::u16string_view description,
                                              std::span<const std::uint8_t> entropy,
                                              std::uint32_t /*flags: no UI exists here*/) {
  if (data.data() == nullptr) return NullDataRefusal(EINVAL);
  auto located = LocateKeys(ReadServiceEnvironment());
  if (!located) return std::move(located).error();
  auto key = located.value().source().PreferredKey();
  if (!key) return std::move(key).error();
  return ProtectWithKey(key.value(), data, description, entropy);
}

Result<UnprotectedData, ServiceError> UnprotectData(std::span<const std::uint8_t> blob,
                                                    std::span<const std::uint8_t> entropy,
                                                    std::uint32_t /*flags*/) {
  const auto view = ViewBlob(blob);
  if (!view) return view.error();
  auto located = LocateKeys(ReadServiceEnvironment());
  if (!located) return std::move(located).error();
  auto key = located.value().source().KeyByGuid(view.value().masterKeyGuid);
  if (!key) return std::move(key).error();
  return UnprotectWithKey(view.value(), key.value(), entropy);
}
