#pragma once
// Master keys sealed to this machine's TPM 2.0 (docs/blob-format.md,
// "Sealed key file"). Every command on our storage parent runs in a session
// that proves the parent (tpm_connection_posix.h, TpmParent); the TSS2 libraries
// are loaded on first use (tpm_library_posix.h).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "failure.h"
#include "result.h"
#include "sealed_key_file_posix.h"
#include "secure_buffer.h"
#include "service_environment_posix.h"

struct TpmConnection;  // tpm_connection_posix.h

/// One connection to the TPM. Connecting loads no object; Seal and Unseal
/// do, and a TPM without a resource manager has few slots for them, so the
/// key store calls them only while it holds its TPM lock (TpmUse). A
/// connection that only checks that the TPM answers (pwprotect-keys status,
/// sealing a store not yet made) takes no lock. Every transient object a
/// call makes is flushed before it returns, on every path; the storage
/// parent and its session, kept for the connection's life, are flushed by
/// the destructor.
///
/// Every command on the storage parent or the sealed object runs in an
/// HMAC session salted to the parent's public key, whose HMACs cover the
/// names of the objects at the command's handles: an object another client
/// of the TPM put at our handle, or one that vanished, makes the command
/// fail as a passing refusal (kTpmRefused), never kNotUnsealed.
class TpmSession {
 public:
  /// Loads the libraries and connects through settings.tcti:
  /// kTpmLibrariesMissing naming what is missing and the Debian packages
  /// that bring it, or kTpmUnreachable naming the TCTI.
  static Result<std::unique_ptr<TpmSession>, ServiceError> Connect(const TpmSettings& settings);
  ~TpmSession();
  TpmSession(const TpmSession&) = delete;
  TpmSession& operator=(const TpmSession&) = delete;

  /// The sealed key file for a 64-byte master key, the key sent encrypted
  /// by the session. The parent it was made under goes afterwards, so the
  /// Unseal the caller checks the file with makes and proves a parent anew.
  Result<std::vector<std::uint8_t>, ServiceError> Seal(std::span<const std::uint8_t> key);

  /// The master key in a sealed key file; path names the file in errors.
  /// kUnsafeStore for a malformed file, kNotUnsealed when this TPM cannot
  /// open it (its parent name is not this TPM's, or the TPM refused the
  /// object itself under the proved parent: another machine's, or the TPM
  /// was cleared). The key comes back encrypted by the session.
  Result<SecureBytes, ServiceError> Unseal(std::span<const std::uint8_t> file,
                                           const std::string& path);

 private:
  explicit TpmSession(std::unique_ptr<TpmConnection> connection);
  std::unique_ptr<TpmConnection> state_;
};
