#pragma once
// The TPM as one operation on the key store uses it: behind the store's
// Lock file, connected on first need. Each image has its own twin, picked
// by file at link time: the programs connect in their own process
// (tpm_use_programs_posix.cpp); the library never loads the TSS2 libraries
// into its host and unseals through pwprotect-unseal
// (tpm_use_library_posix.cpp).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "failure.h"
#include "result.h"
#include "secure_buffer.h"
#include "service_environment_posix.h"

/// The TPM for one store operation, locked and connected on first need, so
/// a run that meets no sealed key never loads the TPM libraries. A TPM
/// without a resource manager in front of it runs out of object slots when
/// several clients load objects at once, so one run at a time talks to it:
/// the lock is the store's file Lock. The session goes, flushing its
/// objects, before the lock; a failure to reach the TPM is kept and given
/// again. A Lock file this run made goes with it unless KeepLock was
/// called: a refused change leaves none behind.
///
/// Only a run that writes to the store makes a missing Lock; one that only
/// reads (a store on a read-only mount, say) goes without it then.
///
/// The library's twin seals nothing and connects to nothing (Ready and Seal
/// refuse with ENOTSUP): a store it makes is plain, one without Preferred
/// gets its newest key named, and a change to the store is pwprotect-keys'
/// work. Its Unseal runs pwprotect-unseal (tpm_helper_posix.h), which takes
/// the Lock in its own process; a failure that every later key would meet
/// too is kept and given again.
class TpmUse {
 public:
  enum class Run { kReads, kWrites };
  /// For the store folder open as dir; settings say how the TPM is reached.
  TpmUse(int dir, std::string folder, Run run, TpmSettings settings);
  TpmUse(const TpmUse&) = delete;
  TpmUse& operator=(const TpmUse&) = delete;
  ~TpmUse();

  /// Locked and connected now, or why not.
  std::optional<ServiceError> Ready();

  /// The change went through: a Lock file this run made stays.
  void KeepLock();

  /// The key in a sealed key file; path names the file in refusals.
  Result<SecureBytes, ServiceError> Unseal(std::span<const std::uint8_t> file,
                                           const std::string& path);

  /// The sealed key file for key, unsealed once and compared before it is
  /// trusted with the only copy.
  Result<std::vector<std::uint8_t>, ServiceError> Seal(std::span<const std::uint8_t> key,
                                                       const std::string& path);

 private:
  // What the twin holds while the TPM is in use (the programs': the Lock
  // and the session); each twin defines it.
  struct Held;

  int dir_;
  std::string folder_;
  // Whether a missing Lock is made; the library's twin takes no Lock here.
  [[maybe_unused]] Run run_;
  TpmSettings settings_;
  std::unique_ptr<Held> held_;
  std::optional<ServiceError> failed_;
  bool keepLock_ = false;
};
