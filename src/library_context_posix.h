#pragma once
// A libpwprotect context: what pwp_open read of the process (the effective
// user) and the keys it has met, cached by GUID. One context serves many
// threads; its lock guards the cache alone and is never held across file or
// TPM work, so a slow TPM stalls no other thread's cached work.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "data_protection.h"
#include "failure.h"
#include "master_key.h"
#include "result.h"
#include "secure_buffer.h"

struct pwp_context {
 public:
  /// A context for the effective user. Enters the library role.
  static Result<std::unique_ptr<pwp_context>, ServiceError> Open();

  pwp_context(const pwp_context&) = delete;
  pwp_context& operator=(const pwp_context&) = delete;
  ~pwp_context();

  /// Whether the effective user differs from the one that opened it.
  bool UserChanged() const noexcept;

  /// Protects data with the key Preferred names now (a rotation since the
  /// last call is noticed), with the entropy mixed in as Windows mixes it.
  Result<SecureBytes, ServiceError> Protect(std::span<const std::uint8_t> data,
                                            std::u16string_view description,
                                            std::span<const std::uint8_t> entropy);

  /// Opens a blob with the key it names and the entropy it was made with.
  Result<UnprotectedData, ServiceError> Unprotect(std::span<const std::uint8_t> blob,
                                                  std::span<const std::uint8_t> entropy);

 private:
  explicit pwp_context(uid_t user);

  const uid_t user_;
  std::mutex mutex_;  // the cache alone
  std::vector<MasterKey> cache_;
};
