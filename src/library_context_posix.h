#pragma once
// A libpwprotect context: what pwp_open read of the process (the effective
// user, where the keys are, the language of its lines), the keys it has
// met, cached by GUID, and the store as its last protect found it: the
// folder, Preferred and the preferred key's file held open
// (HeldPreferred), so that a protect on a warm context asks the kernel a
// few fstat questions instead of walking from "/" and reading the files
// again (docs/library.md, "The store a context holds"). One context serves
// many threads. Its lock guards the cache and the held store alone: it is
// never held across file or TPM work, nor while secret memory is taken or
// given back, so a slow TPM stalls no other thread and a fork never waits
// on the arena behind it.
//
// Fork: every open context is known to one registry; around fork the
// registry's lock and then every context's lock are taken, so a child never
// inherits a lock held by a thread it does not have. The child's caches are
// dropped at its first call (the arena's pages read as zeros there anyway),
// not inside the fork handler, where the arena may still be locked.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "data_protection.h"
#include "failure.h"
#include "language_library_posix.h"
#include "master_key.h"
#include "result.h"
#include "secure_buffer.h"
#include "service_environment_posix.h"

class LocatedKeys;
struct HeldPreferred;

struct pwp_context {
 public:
  /// A context for the effective user, on the environment as it is now.
  static Result<std::unique_ptr<pwp_context>, ServiceError> Open();

  pwp_context(const pwp_context&) = delete;
  pwp_context& operator=(const pwp_context&) = delete;
  ~pwp_context();

  /// Whether the effective user differs from the one that opened it.
  bool UserChanged() const noexcept;

  /// The environment as it was read at opening.
  const ServiceEnvironment& Environment() const noexcept { return environment_; }

  /// The language the environment named at opening.
  LanguageChoice Language() const noexcept { return language_; }

  /// Protects data with the key Preferred names now (a rotation since the
  /// last call is noticed), with the entropy mixed in.
  Result<SecureBytes, ServiceError> Protect(std::span<const std::uint8_t> data,
                                            std::u16string_view description,
                                            std::span<const std::uint8_t> entropy);

  /// Opens a blob with the key it names and the entropy it was made with.
  Result<UnprotectedData, ServiceError> Unprotect(std::span<const std::uint8_t> blob,
                                                  std::span<const std::uint8_t> entropy);

  /// Whether blob names a key other than the one Preferred names now, read
  /// as Protect reads it: a blob Protect would now make with another key.
  /// For a blob that Unprotect opened.
  Result<bool, ServiceError> NamesRetiredKey(std::span<const std::uint8_t> blob);

 private:
  using Key = std::shared_ptr<const MasterKey>;

  pwp_context(uid_t user, ServiceEnvironment environment, LanguageChoice language);

  /// The key with this GUID: from the cache, else from the keys (located
  /// now unless given) and then cached.
  Result<Key, ServiceError> KeyFor(const Guid& guid, const LocatedKeys* located);
  Key Cached(const Guid& guid);
  void Remember(Key key);

  using Held = std::shared_ptr<const HeldPreferred>;

  /// The GUID Preferred names now: from the held store while it still
  /// holds, else from the store reached again (and then held).
  Result<Guid, ServiceError> PreferredGuid(const LocatedKeys& located);

  /// What a fork left behind in the child, taken out under the lock and
  /// given back after it (the keys into the arena).
  struct Forked {
    std::vector<Key> cache;
    Held held;
  };
  Forked TakeIfForked();
  Held HeldStore();
  void HoldStore(Held held);

  friend struct ContextRegistry;

  const uid_t user_;
  const ServiceEnvironment environment_;
  const LanguageChoice language_;
  std::mutex mutex_;           // the cache, held_ and generation_
  std::vector<Key> cache_;     // a few keys: searched in order
  Held held_;                  // the store as the last protect found it
  unsigned generation_ = 0;    // the fork generation the cache belongs to
  pwp_context* previous_ = nullptr;  // the registry's list, under its lock
  pwp_context* next_ = nullptr;
};
