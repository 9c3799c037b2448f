#pragma once
// The per-user master-key store (docs/blob-format.md, "Key store"), as every
// run reads it:
//   <data home>/pwprotect/protect/<guid>     64-byte master keys, or the key
//                                            sealed to the TPM; mode 0600
//   <data home>/pwprotect/protect/Preferred  "<guid>\n", the key new blobs use
//   <data home>/pwprotect/protect/Lock       serializes TPM work; made only by
//                                            runs that write to the store
// A sealed key is unsealed where it is met; the TPM libraries are loaded
// only then.
// Every use checks that the folders and files belong to the effective user,
// grant nothing to group or others, are no symlinks and have the right size,
// and that every folder from "/" down to the data home belongs to the user or
// root and is writable by no one else unless sticky, a symbolic link on the
// way followed only where no one else can have put it (WalkToFolder in
// safe_walk_posix.h). A run that refuses takes away the folders and the
// Lock it made. A key file is never removed, and a new key never takes the
// name of one that is there; a key file is replaced only by the same key in
// another form, keeping the date the key was made: by its sealed form (seal),
// or by the imported key where the file does not open on this machine
// (import). A key that Preferred does not name (a crash after linking it) is
// adopted when Preferred is missing. What pwprotect-keys changes is in
// key_store_changes_posix.h.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "failure.h"
#include "guid.h"
#include "key_source_posix.h"
#include "master_key.h"
#include "result.h"
#include "secure_buffer.h"
#include "service_environment_posix.h"
#include "store_files_posix.h"
#include "tpm_use_posix.h"
#include "unique_fd.h"

class OpenedStore;
struct HeldPreferred;
struct WalkedFolder;

/// The keys of a store folder, below a data home (key_location_posix.h says
/// which).
class KeyStore final : public KeySource {
 public:
  /// The store below dataHome, its sealed keys reached as tpm says; named
  /// is the folder origin gave, for refusals.
  KeyStore(std::string dataHome, TpmSettings tpm, StoreOrigin origin = StoreOrigin::kXdgDataHome,
           std::string named = "");

  /// The key named by Preferred; on first use the store, a key and
  /// Preferred are created. Removes temporary files a crash left.
  Result<MasterKey, ServiceError> PreferredKey() const override;

  /// The GUID Preferred names, made on first use as PreferredKey makes it;
  /// its key file is checked but not opened (no TPM is reached).
  Result<Guid, ServiceError> PreferredGuid() const override;

  /// What PreferredGuid finds, held open for a caller that keeps it between
  /// calls (HeldPreferred). Removes the temporary files a crash left unless
  /// previous held this very store folder: a long-lived caller sweeps each
  /// folder it reaches once.
  Result<HeldPreferred, ServiceError> HoldPreferred(const HeldPreferred* previous) const;

  /// The key with this GUID; kKeyMissing when the store or the key is not
  /// there. Never creates or changes anything.
  Result<MasterKey, ServiceError> KeyByGuid(const Guid& guid) const override;

  /// Every key, opened where it opens now (one TPM connection for all), and
  /// Preferred, read under the store's FolderLock shared: no change is half
  /// made meanwhile, so an export never names a preferred key it lacks.
  /// Nothing when the store does not exist.
  Result<OpenedKeys, ServiceError> OpenAll() const override;

  KeyPlace Place() const override { return {folder_, origin_}; }

  /// The data home the store folder lies below; the named secrets' folder
  /// lies beside the store folder (named_secrets_posix.h).
  const std::string& DataHome() const { return dataHome_; }

  /// A system error on the way to a folder below the data home as the
  /// refusal of the place, and the place's refusals, each with what chose
  /// the place; other refusals as they are.
  ServiceError AsNoPlace(ServiceError error) const;

  /// How its sealed keys reach the TPM.
  const TpmSettings& tpmSettings() const { return tpm_; }

  /// The store folder as it is; empty when it does not exist and could be
  /// made. kNoStorePlace when it cannot be opened, or is missing where it
  /// could not be made.
  Result<std::optional<OpenedStore>, ServiceError> Open() const;

  /// The store folder, made with the folders above it where missing;
  /// kNoStorePlace when they cannot be made or opened.
  Result<OpenedStore, ServiceError> Make() const;

 private:
  // The store folder below the data home walked to, as Open gives it.
  Result<std::optional<OpenedStore>, ServiceError> OpenBelow(const WalkedFolder& home) const;

  struct Preferred;

  // The store, made on first use, and the GUID Preferred names, named or
  // made on first use; Preferred held open when keep asks for it.
  Result<Preferred, ServiceError> OpenPreferred(KeepOpen keep) const;

  std::string dataHome_;
  std::string folder_;
  StoreOrigin origin_ = StoreOrigin::kXdgDataHome;
  std::string named_;  // the folder origin_ gave
  TpmSettings tpm_;
};

// --- The parts the reading runs and the management share ---------------------

/// The refusal for a key that is not there: a blob names it, or the store
/// listed it a moment ago.
ServiceError KeyMissing(const std::string& path);

/// A key file as it is on disk: the plain key, or the key sealed to the TPM;
/// held open as it was read.
struct KeyFile {
  KeyEntry entry;
  SecureBytes bytes;
  HeldFile held;
};

/// The store as a long-lived caller (a library context) keeps it between
/// calls: the store folder, Preferred and the file of the key it names,
/// each held open as KeyStore::HoldPreferred found and checked them.
/// StillHolds tells, from what the descriptors show, whether the caller may
/// use guid without reaching the store again.
struct HeldPreferred {
  std::string folder;  // the store folder, as the store names it
  UniqueFd store;
  dev_t device = 0;    // the store folder's identity when it was reached
  ino_t inode = 0;
  HeldFile preferred;
  HeldFile keyFile;
  Guid guid;

  /// Whether a run of user reading the store now would find what was found
  /// then: the folder's path still leads to the held folder (one fstatat,
  /// not following a symbolic link at its last name, as the walk does not),
  /// which passes the store's owner and mode check still; and Preferred and
  /// the key file are unchanged (HeldFile::Unchanged). Three system calls.
  /// The folder is held open so that its inode number, and those of the
  /// files, cannot pass to another file while they are compared. False
  /// means "reach the store again", which refuses where a run would, with
  /// the run's refusal.
  bool StillHolds(uid_t user) const;
};

/// The store folder, opened and checked (KeyStore::Open and Make).
class OpenedStore {
 public:
  /// made: the folders this run made on the way, taken away again when the
  /// store goes while they are still empty. tpm: how its sealed keys reach
  /// the TPM.
  OpenedStore(UniqueFd dir, std::string folder, TpmSettings tpm, MadeFolders made = {})
      : made_(std::move(made)),
        dir_(std::move(dir)),
        folder_(std::move(folder)),
        tpm_(std::move(tpm)) {}

  int dir() const { return dir_.get(); }
  const std::string& folder() const { return folder_; }
  std::string PathOf(const std::string& name) const { return folder_ + "/" + name; }
  const TpmSettings& tpmSettings() const { return tpm_; }

  /// The TPM for one operation on this store (tpm_use_posix.h).
  TpmUse Tpm(TpmUse::Run run) const { return TpmUse(dir(), folder_, run, tpm_); }

  /// Waits for the store's FolderLock.
  Result<FolderLock, ServiceError> Lock() const { return FolderLock::Take(dir(), folder_); }

  /// Makes what was linked or renamed here survive a crash.
  std::optional<ServiceError> Sync() const { return SyncFolder(dir(), folder_); }

  /// The key file for guid, checked, held open when keep asks for it;
  /// empty when there is none.
  Result<std::optional<KeyFile>, ServiceError> ReadKeyFile(const Guid& guid,
                                                           KeepOpen keep = KeepOpen::kNo) const;

  /// The key, unsealed through tpm when the file holds it sealed; empty
  /// when there is none.
  Result<std::optional<MasterKey>, ServiceError> ReadKey(const Guid& guid, TpmUse& tpm) const;

  /// The keys, checked but not opened, in GUID order.
  Result<std::vector<KeyEntry>, ServiceError> ListKeys() const;

  /// The GUID Preferred names; empty when there is no Preferred.
  Result<std::optional<Guid>, ServiceError> ReadPreferred() const;

  /// Preferred as ReadPreferred reads it: the GUID it names, and, when
  /// keep asks for it, the file held open as it was read.
  struct PreferredFile {
    Guid guid;
    HeldFile held;
  };
  Result<std::optional<PreferredFile>, ServiceError> ReadPreferredFile(
      KeepOpen keep = KeepOpen::kNo) const;

  /// A key for WriteKeys: one the store lacks, or one that replaces the
  /// file of its GUID.
  struct KeyToWrite {
    Guid guid;
    std::span<const std::uint8_t> key;
    bool replaces = false;
  };

  /// Writes the keys, each sealed through sealWith when given. Every file is
  /// written and synced under a temporary name before the first gets its
  /// name, so a failure on the way changes nothing; they wait without a
  /// descriptor each, as a store may hold more keys than a process may open
  /// files. A key the store lacks is linked (an existing key is never
  /// replaced); one that replaces a file keeps that file's dates and takes
  /// its place in one step. Then the folder is synced. Under the FolderLock.
  std::optional<ServiceError> WriteKeys(std::span<const KeyToWrite> keys, TpmUse* sealWith) const;

  /// Preferred naming guid, replacing what was there in one step.
  std::optional<ServiceError> NamePreferred(const Guid& guid) const;

  /// A new key and Preferred naming it, the key sealed through sealWith
  /// when given. Returns the new key's GUID. Under the FolderLock.
  Result<Guid, ServiceError> CreateKey(TpmUse* sealWith) const;

  /// For a store without Preferred: names the newest key there is, else
  /// makes one. Under the FolderLock.
  std::optional<ServiceError> NameNewestOrCreate() const;

 private:
  // The file for key under guid's name, sealed through sealWith when
  // given, written and synced under a temporary name.
  Result<PendingFile, ServiceError> PendingKey(const Guid& guid, std::span<const std::uint8_t> key,
                                               TpmUse* sealWith) const;

  // Gives a pending key file guid's name; an existing key is never
  // replaced.
  std::optional<ServiceError> Link(PendingFile& file, const Guid& guid) const;

  MadeFolders made_;
  UniqueFd dir_;
  std::string folder_;
  TpmSettings tpm_;
};
