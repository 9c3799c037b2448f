#include "key_store_management_posix.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "crypto.h"
#include "key_credential_posix.h"
#include "tpm_seal_posix.h"

namespace {

// Runs change on the store, made where missing, with its FolderLock held
// and the TPM at hand. The lock order is the FolderLock first, then the TPM
// lock, which the TpmUse takes on first need: no run waits for the
// FolderLock while it holds the TPM lock, so two runs never wait for each
// other. Runs that only read hold one of the two at a time.
template <class T, class E = ServiceError, class Change>
Result<T, E> UnderFolderLock(const KeyStore& keyStore, Change change) {
  auto store = keyStore.Make();
  if (!store) return std::move(store).error();
  auto lock = store.value().Lock();
  if (!lock) return std::move(lock).error();
  TpmUse tpm(store.value().dir(), store.value().folder(), TpmUse::Run::kWrites);
  auto changed = change(store.value(), tpm);
  if (changed) tpm.KeepLock();
  return changed;
}

// Whether new keys are sealed: they take the form of the key Preferred names.
Result<bool, ServiceError> PreferredSealed(const OpenedStore& store) {
  auto preferred = store.ReadPreferred();
  if (!preferred) return std::move(preferred).error();
  if (!preferred.value()) return false;
  auto file = store.ReadKeyFile(*preferred.value());
  if (!file) return std::move(file).error();
  if (!file.value()) return KeyMissing(store.PathOf(FormatGuid(*preferred.value())));
  return file.value()->entry.sealed;
}

// Gives a pending key file the dates of the file it is to replace: the
// date a key was made stays when its file takes another form.
std::optional<ServiceError> KeepDates(const OpenedStore& store, const Guid& guid,
                                      PendingFile& pending) {
  const std::string name = FormatGuid(guid);
  struct stat st;
  if (fstatat(store.dir(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return SystemError(errno, store.PathOf(name));
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (futimens(pending.fd(), times) != 0) return SystemError(errno, store.PathOf(name));
  return std::nullopt;
}

// Puts a pending key file in place of guid's file in one step. The caller
// syncs the folder.
std::optional<ServiceError> Replace(const OpenedStore& store, const Guid& guid,
                                    PendingFile& pending) {
  const std::string name = FormatGuid(guid);
  if (const int e = pending.ReplaceAs(name))
    return SystemError(e, store.PathOf(name) + " lässt sich nicht ersetzen");
  return std::nullopt;
}

// Replaces a plain key file by its sealed form: written and synced under a
// temporary name, keeping the date the key was made, then renamed over it.
std::optional<ServiceError> SealInPlace(const OpenedStore& store, const Guid& guid, TpmUse& tpm) {
  auto file = store.ReadKeyFile(guid);
  if (!file) return std::move(file).error();
  if (!file.value()) return KeyMissing(store.PathOf(FormatGuid(guid)));
  if (file.value()->entry.sealed) return std::nullopt;
  auto pending = store.PendingKey(guid, file.value()->bytes, &tpm);
  if (!pending) return std::move(pending).error();
  if (auto bad = KeepDates(store, guid, pending.value())) return bad;
  if (auto bad = Replace(store, guid, pending.value())) return bad;
  return store.Sync();
}

Result<Guid, ServiceError> Rotate(const OpenedStore& store, TpmUse& tpm) {
  auto sealed = PreferredSealed(store);
  if (!sealed) return std::move(sealed).error();
  return store.CreateKey(sealed.value() ? &tpm : nullptr);
}

Result<int, ServiceError> SealPlainKeys(const OpenedStore& store, TpmUse& tpm) {
  auto keys = store.ListKeys();
  if (!keys) return std::move(keys).error();
  // Everything needed first, so a missing TPM changes nothing.
  if (auto bad = tpm.Ready()) return std::move(*bad);
  if (keys.value().empty()) {
    auto made = store.CreateKey(&tpm);
    if (!made) return std::move(made).error();
    return 1;
  }
  int sealedNow = 0;
  for (const KeyEntry& entry : keys.value()) {
    if (entry.sealed) continue;
    if (auto bad = SealInPlace(store, entry.guid, tpm)) return std::move(*bad);
    ++sealedNow;
  }
  auto preferred = store.ReadPreferred();
  if (!preferred) return std::move(preferred).error();
  if (!preferred.value()) {
    if (auto bad = store.NameNewestOrCreate()) return std::move(*bad);
  }
  return sealedNow;
}

// What import is to do with key: whether the store lacks it, holds it, or
// holds a file of that name that this machine cannot open for good.
Result<ImportOutcome, Failure> Judge(const OpenedStore& store, TpmUse& tpm, const MasterKey& key) {
  const std::string path = store.PathOf(FormatGuid(key.guid));
  auto file = store.ReadKeyFile(key.guid);
  if (!file) return std::move(file).error();
  if (!file.value()) return ImportOutcome::kAdded;
  SecureBytes here = std::move(file.value()->bytes);
  if (file.value()->entry.sealed) {
    auto opened = tpm.Unseal(here, path);
    // Only a key that belongs to another TPM is dead; a passing fault of
    // this one refuses the import.
    if (!opened && opened.error().kind == ServiceFailure::kNotUnsealed)
      return ImportOutcome::kRestored;
    if (!opened) return std::move(opened).error();
    here = std::move(opened).value();
  }
  if (!EqualConstantTime(here, key.key))
    return KeyCommandError{KeyCommandRefusal::kImportConflict, 0, path};
  return ImportOutcome::kPresent;
}

Result<std::vector<ImportedKey>, Failure> Import(const OpenedStore& store, TpmUse& tpm,
                                                 const std::vector<MasterKey>& keys,
                                                 const std::optional<Guid>& preferred) {
  auto sealed = PreferredSealed(store);
  if (!sealed) return std::move(sealed).error();
  auto named = store.ReadPreferred();
  if (!named) return std::move(named).error();

  // Every key judged before anything is written.
  std::vector<ImportedKey> outcomes;
  for (const MasterKey& key : keys) {
    auto outcome = Judge(store, tpm, key);
    if (!outcome) return std::move(outcome).error();
    outcomes.push_back({key.guid, outcome.value()});
  }
  // Every new or restored key file written and synced before the first
  // gets its name, so a failure on the way changes nothing. They wait under
  // temporary names, without a descriptor each: an export may hold more
  // keys than a process may open files.
  std::vector<PendingFile> pending;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const ImportOutcome outcome = outcomes[i].outcome;
    if (outcome == ImportOutcome::kPresent) continue;
    auto file = store.PendingKey(keys[i].guid, keys[i].key, sealed.value() ? &tpm : nullptr);
    if (!file) return std::move(file).error();
    if (outcome == ImportOutcome::kRestored) {
      if (auto bad = KeepDates(store, keys[i].guid, file.value())) return std::move(*bad);
    }
    if (const int e = file.value().CloseDescriptor())
      return SystemError(e, store.PathOf(FormatGuid(keys[i].guid)) + " lässt sich nicht schreiben");
    pending.push_back(std::move(file).value());
  }
  auto file = pending.begin();
  for (const ImportedKey& imported : outcomes) {
    if (imported.outcome == ImportOutcome::kPresent) continue;
    auto bad = imported.outcome == ImportOutcome::kAdded ? store.Link(*file, imported.guid)
                                                         : Replace(store, imported.guid, *file);
    if (bad) return std::move(*bad);
    ++file;
  }
  if (auto bad = store.Sync()) return std::move(*bad);
  if (!named.value() && preferred) {
    if (auto bad = store.NamePreferred(*preferred)) return std::move(*bad);
  }
  return outcomes;
}

}  // namespace

Result<OpenedKeys, ServiceError> OpenAllKeys(const KeyStore& keyStore) {
  if (const KeyCredential* credential = keyStore.credential()) {
    OpenedKeys opened{{}, credential->PreferredGuid()};
    for (const KeyEntry& entry : credential->List()) {
      auto key = credential->KeyByGuid(entry.guid);
      if (!key) return std::move(key).error();
      opened.keys.push_back(OpenedKey{entry, std::move(key).value().key, std::nullopt});
    }
    return opened;
  }
  auto store = keyStore.Open();
  if (!store) return std::move(store).error();
  if (!store.value()) return OpenedKeys();
  auto lock =
      FolderLock::Take(store.value()->dir(), store.value()->folder(), FolderLock::Kind::kShared);
  if (!lock) return std::move(lock).error();
  auto keys = store.value()->ListKeys();
  if (!keys) return std::move(keys).error();
  auto preferred = store.value()->ReadPreferred();
  if (!preferred) return std::move(preferred).error();
  OpenedKeys opened{{}, preferred.value()};
  TpmUse tpm(store.value()->dir(), store.value()->folder(), TpmUse::Run::kReads);
  for (const KeyEntry& entry : keys.value()) {
    auto key = store.value()->ReadKey(entry.guid, tpm);
    if (!key)
      opened.keys.push_back(OpenedKey{entry, SecureBytes(), std::move(key).error()});
    else if (!key.value())
      opened.keys.push_back(OpenedKey{entry, SecureBytes(),
                                      KeyMissing(store.value()->PathOf(FormatGuid(entry.guid)))});
    else
      opened.keys.push_back(OpenedKey{entry, std::move(key.value()->key), std::nullopt});
  }
  return opened;
}

Result<Guid, ServiceError> RotateKey(const KeyStore& keyStore) {
  return UnderFolderLock<Guid>(keyStore, Rotate);
}

Result<int, ServiceError> SealKeys(const KeyStore& keyStore) {
  // A store that is not there yet is made only when there is a TPM to seal to.
  if (auto existing = keyStore.Open(); existing && !existing.value()) {
    if (auto tpm = TpmSession::Connect(); !tpm) return std::move(tpm).error();
  }
  return UnderFolderLock<int>(keyStore, SealPlainKeys);
}

Result<std::vector<ImportedKey>, Failure> ImportKeys(const KeyStore& keyStore,
                                                     const std::vector<MasterKey>& keys,
                                                     const std::optional<Guid>& preferred) {
  return UnderFolderLock<std::vector<ImportedKey>, Failure>(
      keyStore,
      [&](const OpenedStore& store, TpmUse& tpm) { return Import(store, tpm, keys, preferred); });
}
