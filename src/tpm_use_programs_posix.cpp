// The programs' TpmUse: the TSS2 libraries loaded and the TPM connected in
// the program's own process, behind the store's Lock. The library's twin is
// tpm_use_library_posix.cpp.

#include <algorithm>
#include <utility>

#include "store_files_posix.h"
#include "tpm_session_posix.h"
#include "tpm_use_posix.h"

namespace {

// The file that serializes TPM work, in the store folder.
constexpr const char* kTpmLock = "Lock";

}  // namespace

// Destroyed in reverse: the session, flushing its objects, before the lock.
struct TpmUse::Held {
  std::optional<LockFile> lock;
  std::unique_ptr<TpmSession> session;
};

TpmUse::TpmUse(int dir, std::string folder, Run run, TpmSettings settings)
    : dir_(dir), folder_(std::move(folder)), run_(run), settings_(std::move(settings)) {}

TpmUse::~TpmUse() {
  if (held_ && held_->lock && !keepLock_) held_->lock->RemoveIfMade();
}

void TpmUse::KeepLock() { keepLock_ = true; }

std::optional<ServiceError> TpmUse::Ready() {
  if (held_) return std::nullopt;
  if (failed_) return failed_;
  auto lock = LockFile::Take(
      dir_, kTpmLock, folder_ + "/" + kTpmLock,
      run_ == Run::kWrites ? LockFile::IfMissing::kMake : LockFile::IfMissing::kGoWithout);
  if (!lock) return failed_ = std::move(lock).error();
  auto held = std::make_unique<Held>();
  held->lock = std::move(lock).value();
  auto session = TpmSession::Connect(settings_);
  if (!session) {
    if (held->lock) held->lock->RemoveIfMade();
    return failed_ = std::move(session).error();
  }
  held->session = std::move(session).value();
  held_ = std::move(held);
  return std::nullopt;
}

Result<SecureBytes, ServiceError> TpmUse::Unseal(std::span<const std::uint8_t> file,
                                                 const std::string& path) {
  if (auto failed = Ready()) return std::move(*failed);
  return held_->session->Unseal(file, path);
}

Result<std::vector<std::uint8_t>, ServiceError> TpmUse::Seal(std::span<const std::uint8_t> key,
                                                             const std::string& path) {
  if (auto failed = Ready()) return std::move(*failed);
  TpmSession& session = *held_->session;
  auto sealed = session.Seal(key);
  if (!sealed) return std::move(sealed).error();
  auto back = session.Unseal(sealed.value(), path);
  if (!back) return std::move(back).error();
  if (!std::equal(key.begin(), key.end(), back.value().begin(), back.value().end()))
    return ServiceError{ServiceFailure::kNotUnsealed, 0, {DetailKind::kPath, path}};
  return sealed;
}
