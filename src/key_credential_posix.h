#pragma once
// Keys a service gets as a systemd credential (LoadCredential=,
// LoadCredentialEncrypted=, SetCredentialEncrypted=) or a container as a
// secret: the file pwprotect-keys in $CREDENTIALS_DIRECTORY, in the export
// format (key_export.h). When it is there it is the whole key store of the
// run: read, checked and parsed at once, and never written. Its keys live
// in SecureBytes only.

#include <time.h>

#include <optional>
#include <string>
#include <vector>

#include "failure.h"
#include "guid.h"
#include "key_export.h"
#include "key_source_posix.h"
#include "master_key.h"
#include "result.h"

class KeyCredential final : public KeySource {
 public:
  /// The credential in the folder; empty when the folder holds nothing of
  /// that name. One that is there in any form is the store: one that is not
  /// a regular file of the user or root, that someone else may write, larger
  /// than an export may be, not a well-formed export, or a link that leads
  /// nowhere is refused whole. The folder and any link are reached as
  /// WalkToFolder walks (safe_walk_posix.h).
  static Result<std::optional<KeyCredential>, ServiceError> Find(const std::string& folder);

  /// The key its preferred line names; kKeyMissing when it names none.
  Result<MasterKey, ServiceError> PreferredKey() const override;

  /// The GUID its preferred line names; refused as PreferredKey refuses.
  Result<Guid, ServiceError> PreferredGuid() const override;

  /// The key with this GUID; kKeyMissing when it lacks it.
  Result<MasterKey, ServiceError> KeyByGuid(const Guid& guid) const override;

  /// Its keys, every one open, plain and dated by the file, and the one its
  /// preferred line names.
  Result<OpenedKeys, ServiceError> OpenAll() const override;

  KeyPlace Place() const override { return {path_, StoreOrigin::kCredential}; }

  /// The refusal for anything that would change the keys.
  KeyCommandError ReadOnly() const { return {KeyCommandRefusal::kCredentialReadOnly, 0, {DetailKind::kPath, path_}}; }

 private:
  KeyCredential(std::string path, KeyExport keys, timespec modified)
      : path_(std::move(path)), keys_(std::move(keys)), modified_(modified) {}

  std::string path_;
  KeyExport keys_;
  timespec modified_{};
};
