#include "library_context_posix.h"

#include <unistd.h>

#include <cerrno>

#include "library_role.h"

Result<std::unique_ptr<pwp_context>, ServiceError> pwp_context::Open() {
  EnterLibraryRole();
  return std::unique_ptr<pwp_context>(new pwp_context(geteuid()));
}

pwp_context::pwp_context(uid_t user) : user_(user) {}

pwp_context::~pwp_context() = default;

bool pwp_context::UserChanged() const noexcept { return geteuid() != user_; }

Result<SecureBytes, ServiceError> pwp_context::Protect(std::span<const std::uint8_t> data,
                                                       std::u16string_view description,
                                                       std::span<const std::uint8_t> entropy) {
  if (!entropy.empty()) return ServiceError{ServiceFailure::kSystem, ENOTSUP, {}};
  return ProtectData(data, description, kProtectUiForbidden);
}

Result<UnprotectedData, ServiceError> pwp_context::Unprotect(
    std::span<const std::uint8_t> blob, std::span<const std::uint8_t> entropy) {
  if (!entropy.empty()) return ServiceError{ServiceFailure::kSystem, ENOTSUP, {}};
  return UnprotectData(blob, kProtectUiForbidden);
}
