// The library's TpmUse: the TSS2 libraries never load into the host's
// process, so a sealed key is unsealed by pwprotect-unseal, which takes the
// store's Lock in its own process; nothing is sealed or connected here. The
// programs' twin is tpm_use_programs_posix.cpp.

#include <cerrno>
#include <utility>

#include "tpm_helper_posix.h"
#include "tpm_use_posix.h"

namespace {

// Whether a refusal the helper answered says something of the TPM or the
// helper rather than of the one file, so that every later key of this use
// would meet it too, as a connection that failed or broke is given again in
// a program.
bool KeptForLaterKeys(const ServiceError& e) {
  switch (e.kind) {
    case ServiceFailure::kUnsafeStore:
    case ServiceFailure::kNotUnsealed:
    case ServiceFailure::kTpmRefused:
    case ServiceFailure::kTpmAnswerUnusable: return false;
    default: return true;
  }
}

// What the library refuses to do with the TPM itself.
ServiceError NotHere() { return ServiceError{ServiceFailure::kSystem, ENOTSUP, {}}; }

}  // namespace

// Nothing: the helper holds the Lock and the connection.
struct TpmUse::Held {};

TpmUse::TpmUse(int dir, std::string folder, Run run, TpmSettings settings)
    : dir_(dir), folder_(std::move(folder)), run_(run), settings_(std::move(settings)) {}

TpmUse::~TpmUse() = default;

void TpmUse::KeepLock() { keepLock_ = true; }

std::optional<ServiceError> TpmUse::Ready() { return failed_ ? *failed_ : NotHere(); }

Result<SecureBytes, ServiceError> TpmUse::Unseal(std::span<const std::uint8_t> file,
                                                 const std::string& path) {
  if (failed_) return *failed_;
  auto helper = UnsealHelper::Installed();
  auto key = helper ? helper.value().Unseal(dir_, folder_, file, path, settings_)
                    : Result<SecureBytes, ServiceError>(std::move(helper).error());
  if (!key && KeptForLaterKeys(key.error())) failed_ = key.error();
  return key;
}

Result<std::vector<std::uint8_t>, ServiceError> TpmUse::Seal(std::span<const std::uint8_t>,
                                                             const std::string&) {
  return failed_ ? *failed_ : NotHere();
}
