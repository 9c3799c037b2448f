#include "key_store_management_posix.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "key_credential_posix.h"
#include "tpm_seal_posix.h"

namespace {

// Runs change on the store, made where missing, with its FolderLock held
// and the TPM at hand. The lock order is the FolderLock first, then the TPM
// lock, which the TpmUse takes on first need: no run waits for the
// FolderLock while it holds the TPM lock, so two runs never wait for each
// other. Runs that only read hold one of the two at a time.
template <class T, class Change>
Result<T, ServiceError> UnderFolderLock(const KeyStore& keyStore, Change change) {
  auto store = keyStore.Make();
  if (!store) return std::move(store).error();
  auto lock = store.value().Lock();
  if (!lock) return std::move(lock).error();
  TpmUse tpm(store.value().dir(), store.value().folder());
  return change(store.value(), tpm);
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

// Replaces a plain key file by its sealed form: written and synced under a
// temporary name, keeping the date the key was made, then renamed over it.
std::optional<ServiceError> SealInPlace(const OpenedStore& store, const Guid& guid, TpmUse& tpm) {
  const std::string name = FormatGuid(guid);
  const std::string path = store.PathOf(name);
  auto file = store.ReadKeyFile(guid);
  if (!file) return std::move(file).error();
  if (!file.value()) return KeyMissing(path);
  if (file.value()->entry.sealed) return std::nullopt;
  auto pending = store.PendingKey(guid, file.value()->bytes, &tpm);
  if (!pending) return std::move(pending).error();
  struct stat st;
  if (fstatat(store.dir(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return SystemError(errno, path);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (futimens(pending.value().fd(), times) != 0) return SystemError(errno, path);
  if (const int e = pending.value().ReplaceAs(name))
    return SystemError(e, path + " lässt sich nicht ersetzen");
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

Result<int, ServiceError> Import(const OpenedStore& store, TpmUse& tpm,
                                 const std::vector<MasterKey>& keys,
                                 const std::optional<Guid>& preferred) {
  auto present = store.ListKeys();
  if (!present) return std::move(present).error();
  auto sealed = PreferredSealed(store);
  if (!sealed) return std::move(sealed).error();
  auto named = store.ReadPreferred();
  if (!named) return std::move(named).error();

  // Every new key written and synced before the first gets its name, so a
  // failure on the way adds nothing.
  std::vector<std::pair<Guid, PendingFile>> pending;
  for (const MasterKey& key : keys) {
    const bool have = std::any_of(present.value().begin(), present.value().end(),
                                  [&](const KeyEntry& e) { return e.guid == key.guid; });
    if (have) continue;
    auto file = store.PendingKey(key.guid, key.key, sealed.value() ? &tpm : nullptr);
    if (!file) return std::move(file).error();
    pending.emplace_back(key.guid, std::move(file).value());
  }
  for (auto& [guid, file] : pending) {
    if (auto bad = store.Link(file, guid)) return std::move(*bad);
  }
  if (auto bad = store.Sync()) return std::move(*bad);
  if (!named.value() && preferred) {
    if (auto bad = store.NamePreferred(*preferred)) return std::move(*bad);
  }
  return static_cast<int>(pending.size());
}

}  // namespace

Result<std::vector<OpenedKey>, ServiceError> OpenAllKeys(const KeyStore& keyStore) {
  if (const KeyCredential* credential = keyStore.credential()) {
    std::vector<OpenedKey> opened;
    for (const KeyEntry& entry : credential->List()) {
      auto key = credential->KeyByGuid(entry.guid);
      if (!key) return std::move(key).error();
      opened.push_back(OpenedKey{entry, std::move(key).value().key, std::nullopt});
    }
    return opened;
  }
  auto store = keyStore.Open();
  if (!store) return std::move(store).error();
  if (!store.value()) return std::vector<OpenedKey>();
  auto keys = store.value()->ListKeys();
  if (!keys) return std::move(keys).error();
  TpmUse tpm(store.value()->dir(), store.value()->folder());
  std::vector<OpenedKey> opened;
  for (const KeyEntry& entry : keys.value()) {
    auto key = store.value()->ReadKey(entry.guid, tpm);
    if (!key)
      opened.push_back(OpenedKey{entry, SecureBytes(), std::move(key).error()});
    else if (!key.value())
      opened.push_back(OpenedKey{entry, SecureBytes(),
                                 KeyMissing(store.value()->PathOf(FormatGuid(entry.guid)))});
    else
      opened.push_back(OpenedKey{entry, std::move(key.value()->key), std::nullopt});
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

Result<int, ServiceError> ImportKeys(const KeyStore& keyStore, const std::vector<MasterKey>& keys,
                                     const std::optional<Guid>& preferred) {
  return UnderFolderLock<int>(keyStore, [&](const OpenedStore& store, TpmUse& tpm) {
    return Import(store, tpm, keys, preferred);
  });
}
