#include "tpm_use_posix.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "library_role.h"
#include "tpm_helper_posix.h"
#include "tpm_seal_posix.h"

namespace {

// The file that serializes TPM work, in the store folder.
constexpr const char* kTpmLock = "Lock";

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

}  // namespace

TpmUse::TpmUse(int dir, std::string folder, Run run, TpmSettings settings)
    : dir_(dir), folder_(std::move(folder)), run_(run), settings_(std::move(settings)) {}

TpmUse::~TpmUse() {
  if (lock_ && !keepLock_) lock_->RemoveIfMade();
}

void TpmUse::KeepLock() { keepLock_ = true; }

Result<TpmSession*, ServiceError> TpmUse::Session() {
  if (session_) return session_.get();
  if (failed_) return *failed_;
  // Inside a host the TSS2 libraries are never loaded: only unsealing
  // happens there, through the helper. No path of the library seals (a
  // store it makes is plain, one without Preferred gets its newest key
  // named), and a change to the store is pwprotect-keys' work.
  if (InLibraryRole()) return ServiceError{ServiceFailure::kSystem, ENOTSUP, {}};
  auto lock = LockFile::Take(
      dir_, kTpmLock, folder_ + "/" + kTpmLock,
      run_ == Run::kWrites ? LockFile::IfMissing::kMake : LockFile::IfMissing::kGoWithout);
  if (!lock) return *(failed_ = std::move(lock).error());
  lock_ = std::move(lock).value();
  auto session = TpmSession::Connect(settings_);
  if (!session) {
    if (lock_) lock_->RemoveIfMade();
    lock_.reset();
    return *(failed_ = std::move(session).error());
  }
  session_ = std::move(session).value();
  return session_.get();
}

std::optional<ServiceError> TpmUse::Ready() {
  if (auto session = Session(); !session) return std::move(session).error();
  return std::nullopt;
}

Result<SecureBytes, ServiceError> TpmUse::Unseal(std::span<const std::uint8_t> file,
                                                 const std::string& path) {
  if (InLibraryRole()) {
    if (failed_) return *failed_;
    // The helper takes the store's TPM Lock in its own process.
    auto helper = UnsealHelper::Installed();
    auto key = helper ? helper.value().Unseal(dir_, folder_, file, path, settings_)
                      : Result<SecureBytes, ServiceError>(std::move(helper).error());
    if (!key && KeptForLaterKeys(key.error())) failed_ = key.error();
    return key;
  }
  auto session = Session();
  if (!session) return std::move(session).error();
  return session.value()->Unseal(file, path);
}

Result<std::vector<std::uint8_t>, ServiceError> TpmUse::Seal(std::span<const std::uint8_t> key,
                                                             const std::string& path) {
  auto session = Session();
  if (!session) return std::move(session).error();
  auto sealed = session.value()->Seal(key);
  if (!sealed) return std::move(sealed).error();
  auto back = session.value()->Unseal(sealed.value(), path);
  if (!back) return std::move(back).error();
  if (!std::equal(key.begin(), key.end(), back.value().begin(), back.value().end()))
    return ServiceError{ServiceFailure::kNotUnsealed, 0, {DetailKind::kPath, path}};
  return sealed;
}
