#pragma once
// The per-user master-key store (docs/blob-format.md, "Key store"):
//   <data home>/pwprotect/protect/<guid>     64-byte master keys, or the key
//                                            sealed to the TPM; mode 0600
//   <data home>/pwprotect/protect/Preferred  "<guid>\n", the key new blobs use
//   <data home>/pwprotect/protect/Lock       serializes TPM work
// A sealed key is unsealed where it is met; the TPM libraries are loaded
// only then.
// Every use checks that the folders and files belong to the effective user,
// grant nothing to group or others, are no symlinks and have the right size,
// and that the data home belongs to the user or root and is writable by no
// one else unless sticky. A key file is written once and never replaced or
// removed; a key that Preferred does not name (a crash after linking it) is
// adopted when Preferred is missing.

#include <time.h>

#include <optional>
#include <string>
#include <vector>

#include "failure.h"
#include "guid.h"
#include "result.h"
#include "secure_buffer.h"

struct MasterKey {
  Guid guid;
  SecureBytes key;  // kMasterKeySize bytes
};

/// A key as the store lists it, not opened.
struct KeyEntry {
  Guid guid;
  timespec made{};  // the key file's modification time
  bool sealed = false;
};

/// A listed key and its content, or why it does not open now.
struct OpenedKey {
  KeyEntry entry;
  SecureBytes key;
  std::optional<ServiceError> failure;
};

class KeyStore {
 public:
  /// The store below $XDG_DATA_HOME, else $HOME/.local/share, else the
  /// effective user's home from the password database.
  static Result<KeyStore, ServiceError> Locate();
  explicit KeyStore(std::string dataHome) : dataHome_(std::move(dataHome)) {}

  /// The key named by Preferred; on first use the store, a key and
  /// Preferred are created. Removes temporary files a crash left.
  Result<MasterKey, ServiceError> PreferredKey() const;

  /// The key with this GUID. Never creates or changes anything.
  Result<MasterKey, ServiceError> KeyByGuid(const Guid& guid) const;

  /// Every key, checked but not opened, in GUID order; none when the store
  /// does not exist.
  Result<std::vector<KeyEntry>, ServiceError> List() const;

  /// The GUID Preferred names, if the store names one.
  Result<std::optional<Guid>, ServiceError> PreferredGuid() const;

  /// Every key, opened where it opens now (one TPM connection for all).
  Result<std::vector<OpenedKey>, ServiceError> OpenAll() const;

  /// A new key in the form of the one Preferred names (sealed or plain),
  /// then named in Preferred. Earlier keys stay.
  Result<Guid, ServiceError> Rotate() const;

  /// Replaces every plain key by its sealed form; a store without keys gets
  /// a sealed one. Returns how many keys were sealed now.
  Result<int, ServiceError> SealAll() const;

  /// Adds every key the store lacks (sealed when the store is), never
  /// replacing one; preferred is named when the store names none. Returns
  /// how many were added.
  Result<int, ServiceError> Import(const std::vector<MasterKey>& keys,
                                   const std::optional<Guid>& preferred) const;

  /// The folder that holds the keys.
  std::string Folder() const;

 private:
  std::string dataHome_;
};
