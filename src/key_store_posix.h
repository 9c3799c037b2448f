#pragma once
// The per-user master-key store (docs/blob-format.md, "Key store"):
//   <data home>/pwprotect/protect/<guid>     64-byte master keys, mode 0600
//   <data home>/pwprotect/protect/Preferred  "<guid>\n", the key new blobs use
// Every use checks that the folders and files belong to the effective user,
// grant nothing to group or others, are no symlinks and have the right size,
// and that the data home belongs to the user or root and is writable by no
// one else unless sticky. A key file is written once and never replaced or
// removed; a key that Preferred does not name (a crash after linking it) is
// adopted when Preferred is missing.

#include <string>

#include "guid.h"
#include "result.h"
#include "secure_buffer.h"
#include "service_error.h"

struct MasterKey {
  Guid guid;
  SecureBytes key;  // kMasterKeySize bytes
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

  /// The folder that holds the keys.
  std::string Folder() const;

 private:
  std::string dataHome_;
};
