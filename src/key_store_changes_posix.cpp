#include "key_store_changes_posix.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "crypto.h"
#include "tpm_session_posix.h"

namespace {

// Runs change on the store, made where missing, with its FolderLock held
// and the TPM at hand. The lock order is the FolderLock first, then the TPM
// lock, which the TpmUse takes on first need: no run waits for the
// FolderLock while it holds the TPM lock, so two runs never wait for each
// other. Runs that read one key hold one of the two at a time; one that
// opens every key (KeyStore::OpenAll) holds the FolderLock shared and then
// the TPM lock, in the same order.
template <class T, class E = ServiceError, class Change>
Result<T, E> UnderFolderLock(const KeyStore& keyStore, Change change) {
  auto store = keyStore.Make();
  if (!store) return std::move(store).error();
  auto lock = store.value().Lock();
  if (!lock) return std::move(lock).error();
  TpmUse tpm = store.value().Tpm(TpmUse::Run::kWrites);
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

// Replaces a plain key file by its sealed form, keeping the date the key
// was made.
std::optional<ServiceError> SealInPlace(const OpenedStore& store, const Guid& guid, TpmUse& tpm) {
  auto file = store.ReadKeyFile(guid);
  if (!file) return std::move(file).error();
  if (!file.value()) return KeyMissing(store.PathOf(FormatGuid(guid)));
  if (file.value()->entry.sealed) return std::nullopt;
  const OpenedStore::KeyToWrite sealed{guid, file.value()->bytes, true};
  return store.WriteKeys({&sealed, 1}, &tpm);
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
    return KeyCommandError{KeyCommandRefusal::kImportConflict, 0, {DetailKind::kPath, path}};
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
  std::vector<OpenedStore::KeyToWrite> toWrite;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (outcomes[i].outcome == ImportOutcome::kPresent) continue;
    toWrite.push_back({keys[i].guid, keys[i].key, outcomes[i].outcome == ImportOutcome::kRestored});
  }
  if (auto bad = store.WriteKeys(toWrite, sealed.value() ? &tpm : nullptr)) return std::move(*bad);
  if (!named.value() && preferred) {
    if (auto bad = store.NamePreferred(*preferred)) return std::move(*bad);
  }
  return outcomes;
}

}  // namespace

Result<Guid, ServiceError> RotateKey(const KeyStore& keyStore) {
  return UnderFolderLock<Guid>(keyStore, Rotate);
}

Result<int, ServiceError> SealKeys(const KeyStore& keyStore) {
  // A store that is not there yet is made only when there is a TPM to seal to.
  if (auto existing = keyStore.Open(); existing && !existing.value()) {
    if (auto tpm = TpmSession::Connect(keyStore.tpmSettings()); !tpm) return std::move(tpm).error();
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
