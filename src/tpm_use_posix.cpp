#include "tpm_use_posix.h"

#include <algorithm>
#include <utility>

#include "tpm_seal_posix.h"

namespace {

// The file that serializes TPM work, in the store folder.
constexpr const char* kTpmLock = "Lock";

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
