#pragma once
// What every run reads of its keys, from either place they come from: the
// store folder (key_store_posix.h) or a credential, which nothing changes
// (key_credential_posix.h). The place is chosen once, where the keys are
// located (key_location_posix.h); what pwprotect-keys changes takes the
// store folder itself (key_store_changes_posix.h), so no change can be
// aimed at a credential.

#include <optional>
#include <string>
#include <vector>

#include "failure.h"
#include "guid.h"
#include "master_key.h"
#include "result.h"
#include "secure_buffer.h"

/// What chose where a run's keys are.
enum class StoreOrigin {
  kXdgDataHome,     // $XDG_DATA_HOME
  kStateDirectory,  // $STATE_DIRECTORY, a systemd service's state folder
  kHome,            // $HOME/.local/share
  kPasswdHome,      // .local/share in the home the password database names
  kCredential,      // $CREDENTIALS_DIRECTORY/pwprotect-keys, read-only
};

/// Where the keys come from, as status shows it: the store folder or the
/// credential file, and what chose it.
struct KeyPlace {
  std::string path;
  StoreOrigin origin = StoreOrigin::kXdgDataHome;
};

/// A listed key and its content, or why it does not open now.
struct OpenedKey {
  KeyEntry entry;
  SecureBytes key;
  std::optional<ServiceError> failure;
};

/// Every key and the one Preferred names, as one view of the keys.
struct OpenedKeys {
  std::vector<OpenedKey> keys;  // in GUID order
  std::optional<Guid> preferred;
};

class KeySource {
 public:
  virtual ~KeySource() = default;

  /// The key new blobs use.
  virtual Result<MasterKey, ServiceError> PreferredKey() const = 0;

  /// The GUID of the key new blobs use, refused where PreferredKey would
  /// refuse for the keys' state; for a caller that keeps keys by GUID and
  /// must notice a rotation without opening the key again.
  virtual Result<Guid, ServiceError> PreferredGuid() const = 0;

  /// The key with this GUID; kKeyMissing when it is not there.
  virtual Result<MasterKey, ServiceError> KeyByGuid(const Guid& guid) const = 0;

  /// Every key, opened where it opens now, and the preferred one, as one
  /// view: what status lists and export writes.
  virtual Result<OpenedKeys, ServiceError> OpenAll() const = 0;

  /// Where the keys come from.
  virtual KeyPlace Place() const = 0;
};
