/*
 * Keeps master keys as files named by their GUID in one folder, beside a small file that names the
 * key new blobs use. KeyStore holds paths and settings and walks to the folder anew for each
 * request; the OpenedStore it gets works through that folder's descriptor. Looking up a key by
 * GUID or listing the keys creates nothing, while asking for the preferred key makes the store and
 * a first key where they are missing. New content is written under a temporary name and then
 * linked or renamed into place, a new key before the file that names it. Where both locks are
 * needed, the FolderLock comes before the TPM lock.
 */
#include "key_store_posix.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>
#include <utility>

#include "crypto.h"
#include "dpapi_blob.h"
#include "safe_walk_posix.h"
#include "sealed_key_file_posix.h"

namespace {

constexpr const char* kPreferred = "Preferred";
constexpr std::size_t kPreferredSize = 37;  // canonical GUID and a newline

// Whether a is later than b.
bool Later(const timespec& a, const timespec& b) {
  // Nanoseconds count only when the seconds are equal: 5 s 0 ns is later than 4 s 900 ns.
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// The newest key in the store, checked like any key; empty when there is
// none. A key that Preferred does not name is left by a crash between
// linking it and writing Preferred.
Result<std::optional<Guid>, ServiceError> NewestKey(const OpenedStore& store) {
  // One key file that is refused fails the whole choice, so the newest is never picked from a
  // partial list.
  auto keys = store.ListKeys();
  if (!keys) return std::move(keys).error();
  const KeyEntry* newest = nullptr;
  // In GUID order, so that of two made at the same time the later GUID wins.
  for (const KeyEntry& key : keys.value()) {
    // Not later also covers equal times: for keys made at 10, 20 and 20 the third is chosen.
    if (newest == nullptr || !Later(newest->made, key.made)) newest = &key;
  }
  if (newest == nullptr) return std::optional<Guid>();
  return std::optional<Guid>(newest->guid);
}

// What chose the place, as a fact of a refusal's detail.
DetailPart OriginOf(StoreOrigin origin, const std::string& named) {
  switch (origin) {
    case StoreOrigin::kXdgDataHome: return {DetailKind::kFromXdgDataHome, {}, named};
    case StoreOrigin::kStateDirectory: return {DetailKind::kFromStateDirectory, {}, named};
    case StoreOrigin::kHome: return {DetailKind::kFromHome, {}, named};
    case StoreOrigin::kPasswdHome: return {DetailKind::kFromUserDatabase, {}, named};
    case StoreOrigin::kCredential: break;
  }
  return {DetailKind::kFromCredentials};
}

// Preferred naming guid, written and synced under a temporary name.
Result<PendingFile, ServiceError> PendingPreferred(const OpenedStore& store, const Guid& guid) {
  const std::string text = FormatGuid(guid) + "\n";
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  return PendingFile::Written(store.dir(), store.folder(), {p, text.size()},
                              store.PathOf(kPreferred));
}

// The second half of naming a key, apart from PendingPreferred so that CreateKey can link the key
// file between the two. The sync after the rename makes the new name last through a crash.
std::optional<ServiceError> PublishPreferred(const OpenedStore& store, PendingFile& preferred) {
  if (const int e = preferred.ReplaceAs(kPreferred))
    return SystemError(e, {DetailKind::kCannotReplace, store.PathOf(kPreferred)});
  return store.Sync();
}

// The key guid, read with a TPM of its own: its lock is gone when this
// returns.
Result<std::optional<MasterKey>, ServiceError> ReadKeyAlone(const OpenedStore& store,
                                                            const Guid& guid) {
  TpmUse tpm = store.Tpm(TpmUse::Run::kReads);
  return store.ReadKey(guid, tpm);
}

}  // namespace

// folder_ and named_ read the member dataHome_, because the parameter has been moved from by then;
// this needs dataHome_ to be declared before both. named is what a refusal shows as the chosen
// setting: for HOME it is the home itself, while an empty one stands for the data home.
KeyStore::KeyStore(std::string dataHome, TpmSettings tpm, StoreOrigin origin, std::string named)
    : dataHome_(std::move(dataHome)),
      folder_(CleanPath(dataHome_ + "/pwprotect/protect")),
      origin_(origin),
      named_(named.empty() ? dataHome_ : std::move(named)),
      tpm_(std::move(tpm)) {}

// Turns a system error met on the way to the folder into kNoStorePlace, keeps its code as the
// cause, and adds which setting led there. Any other kind passes through unchanged, without the
// origin.
ServiceError KeyStore::AsNoPlace(ServiceError error) const {
  if (error.kind == ServiceFailure::kSystem) {
    error.kind = ServiceFailure::kNoStorePlace;
    error.detail.Then({DetailKind::kBecause, {}, {}, error.code});
  } else if (error.kind != ServiceFailure::kNoStorePlace) {
    return error;
  }
  error.detail.Then(OriginOf(origin_, named_));
  return error;
}

Result<std::optional<OpenedStore>, ServiceError> KeyStore::Open() const {
  auto home = WalkToFolder(dataHome_);
  if (!home) return AsNoPlace(std::move(home).error());
  return OpenBelow(home.value());
}

// Returns the store when both folders are there, and an empty optional when one is missing but
// could be made. A missing folder that could not be made is an error, so callers can take the
// empty result as a store nobody has used yet.
Result<std::optional<OpenedStore>, ServiceError> KeyStore::OpenBelow(
    const WalkedFolder& home) const {
  UniqueFd above;       // the deepest store folder there is, below home
  std::string missing;  // the first folder that is not
  // When the data home itself is incomplete, its first missing folder settles the matter and the
  // loop below stops before opening anything.
  if (!home.missing.empty()) missing = CleanPath(home.path + "/" + home.missing.front());
  for (const auto& [name, path] :
       {std::pair{"pwprotect", ParentOf(folder_)}, {"protect", folder_}}) {
    if (!missing.empty()) break;
    // Each folder is opened relative to the descriptor of the one above it, not by its full path,
    // so the step down stays within the folder just checked. The first round starts from the data
    // home, as above is not valid yet.
    auto dir = OpenCheckedFolder(above.valid() ? above.get() : home.fd.get(), name, path);
    if (!dir) return AsNoPlace(std::move(dir).error());
    if (!dir.value())
      missing = path;
    else
      above = std::move(*dir.value());
  }
  if (missing.empty())
    return std::optional<OpenedStore>(std::in_place, std::move(above), folder_, tpm_);
  // Not there: a reading run refuses as the first use would, where the
  // store could not be made.
  if (auto why = WhyNotMadeBelow(home, missing)) return AsNoPlace(std::move(*why));
  if (auto why = WhyNotMakeable(above.valid() ? above.get() : home.fd.get(), missing))
    return AsNoPlace(std::move(*why));
  return std::optional<OpenedStore>();
}

Result<OpenedStore, ServiceError> KeyStore::Make() const {
  // Passed through the walk and both folder steps, then moved into the OpenedStore, which carries
  // the folders made on the way.
  MadeFolders made;
  auto home = WalkToFolder(dataHome_, &made);
  if (!home) return AsNoPlace(std::move(home).error());
  if (!home.value().procLink.empty()) {
    // Nothing is made below a /proc link: the store is there, or the
    // refusal a reading run gives.
    auto store = OpenBelow(home.value());
    if (!store) return std::move(store).error();
    if (!store.value()) return AsNoPlace(SystemError(ENOENT, {DetailKind::kMissing, folder_}));
    return std::move(*store.value());
  }
  auto appDir = MakeCheckedFolder(std::move(home.value().fd), "pwprotect", ParentOf(folder_), made);
  if (!appDir) return AsNoPlace(std::move(appDir).error());
  auto dir = MakeCheckedFolder(std::move(appDir).value(), "protect", folder_, made);
  if (!dir) return AsNoPlace(std::move(dir).error());
  return OpenedStore(std::move(dir).value(), folder_, tpm_, std::move(made));
}

// What OpenPreferred found. The store stays open with it, so that the key file is read through the
// same folder descriptor as the Preferred file that named it.
struct KeyStore::Preferred {
  OpenedStore store;
  Guid guid;
  HeldFile file;
};

Result<KeyStore::Preferred, ServiceError> KeyStore::OpenPreferred(KeepOpen keep) const {
  auto store = Make();
  if (!store) return std::move(store).error();
  auto read = store.value().ReadPreferredFile(keep);
  // The usual run finds the file at once and does not take the store's lock here. Only a read that
  // succeeded and found nothing leads to the lock and a second read; a read that failed is
  // returned below, so a damaged Preferred never causes a new key to be made.
  if (read && !read.value()) {
    auto lock = store.value().Lock();
    if (!lock) return std::move(lock).error();
    read = store.value().ReadPreferredFile(keep);  // another process may have just made it
    if (read && !read.value()) {
      if (auto bad = store.value().NameNewestOrCreate()) return std::move(*bad);
      // Read back what every later run reads, so a blob never names a key
      // that cannot be read again.
      read = store.value().ReadPreferredFile(keep);
    }
  }
  if (!read) return std::move(read).error();
  if (!read.value())
    return SystemError(ENOENT, {DetailKind::kMissing, store.value().PathOf(kPreferred)});
  return Preferred{std::move(store).value(), read.value()->guid, std::move(read.value()->held)};
}

Result<MasterKey, ServiceError> KeyStore::PreferredKey() const {
  auto preferred = OpenPreferred(KeepOpen::kNo);
  if (!preferred) return std::move(preferred).error();
  const auto& [store, guid, file] = preferred.value();
  auto key = ReadKeyAlone(store, guid);
  if (!key) return std::move(key).error();
  // No new key is made in this case: that happens only when the Preferred file itself is absent,
  // not when it names a key that is gone.
  if (!key.value())
    return Unsafe({DetailKind::kNamesMissingKey, store.PathOf(kPreferred), FormatGuid(guid)});
  // Comes after the key was read, yet a failure here still refuses the run. HoldPreferred sweeps
  // as well, so that both refuse alike.
  if (auto bad = RemoveTemporaryFiles(store.dir(), store.folder())) return std::move(*bad);
  return std::move(*key.value());
}

Result<Guid, ServiceError> KeyStore::PreferredGuid() const {
  // Without a previous hold the temporary files are swept on each call, as in PreferredKey. The
  // hold is dropped on return and only the GUID leaves.
  auto held = HoldPreferred(nullptr);
  if (!held) return std::move(held).error();
  return held.value().guid;
}

Result<HeldPreferred, ServiceError> KeyStore::HoldPreferred(const HeldPreferred* previous) const {
  auto preferred = OpenPreferred(KeepOpen::kYes);
  if (!preferred) return std::move(preferred).error();
  auto& [store, guid, preferredFile] = preferred.value();
  // The checks PreferredKey makes of the file, so that a caller holding the
  // key already is refused where a run reading it would be.
  auto file = store.ReadKeyFile(guid, KeepOpen::kYes);
  if (!file) return std::move(file).error();
  if (!file.value())
    return Unsafe({DetailKind::kNamesMissingKey, store.PathOf(kPreferred), FormatGuid(guid)});
  struct stat st;
  if (fstat(store.dir(), &st) != 0) return SystemError(errno, {DetailKind::kPath, folder_});
  // The same device and inode mean the folder of the caller's earlier hold, which was swept when
  // that hold, or one before it, was made. A store folder that was replaced has another inode and
  // is swept again.
  const bool swept = previous != nullptr && previous->device == st.st_dev &&
                     previous->inode == st.st_ino;
  if (!swept) {
    if (auto bad = RemoveTemporaryFiles(store.dir(), store.folder())) return std::move(*bad);
  }
  // The store's own descriptor goes with the folders it made on the way.
  UniqueFd held(fcntl(store.dir(), F_DUPFD_CLOEXEC, 0));
  if (!held.valid()) return SystemError(errno, {DetailKind::kCannotOpen, folder_});
  return HeldPreferred{folder_,
                       std::move(held),
                       st.st_dev,
                       st.st_ino,
                       std::move(preferredFile),
                       std::move(file.value()->held),
                       guid};
}

// Tells whether a caller may go on using a key it already has. The folder is looked up by its path
// again, because the held descriptor would still reach a folder that was since moved away; a
// symbolic link put in its place is not followed and so differs too. While the hold keeps the
// folder open, its inode number cannot pass to a new one. Any failed lookup counts as a change.
bool HeldPreferred::StillHolds(uid_t user) const {
  struct stat named;
  if (fstatat(AT_FDCWD, folder.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      named.st_dev != device || named.st_ino != inode)
    return false;
  if (CheckOwnerAndMode(named, folder, user)) return false;
  return preferred.Unchanged() && keyFile.Unchanged();
}

Result<MasterKey, ServiceError> KeyStore::KeyByGuid(const Guid& guid) const {
  // Open, not Make: looking for a key leaves no folders behind. An absent store and an absent file
  // both give kKeyMissing, the first with the folder's path, the second with the file's.
  auto store = Open();
  if (!store) return std::move(store).error();
  if (!store.value()) return KeyMissing(folder_);
  auto key = ReadKeyAlone(*store.value(), guid);
  if (!key) return std::move(key).error();
  if (!key.value()) return KeyMissing(store.value()->PathOf(FormatGuid(guid)));
  return std::move(*key.value());
}

Result<OpenedKeys, ServiceError> KeyStore::OpenAll() const {
  auto store = Open();
  if (!store) return std::move(store).error();
  if (!store.value()) return OpenedKeys();
  // Held over the list, Preferred and every read below, so that they belong to one state of the
  // store. Taking it later would let a rotation fall between the list and Preferred.
  auto lock =
      FolderLock::Take(store.value()->dir(), store.value()->folder(), FolderLock::Kind::kShared);
  if (!lock) return std::move(lock).error();
  auto keys = store.value()->ListKeys();
  if (!keys) return std::move(keys).error();
  auto preferred = store.value()->ReadPreferred();
  if (!preferred) return std::move(preferred).error();
  OpenedKeys opened{{}, preferred.value()};
  // The TPM lock after the FolderLock, the order every run keeps.
  TpmUse tpm = store.value()->Tpm(TpmUse::Run::kReads);
  for (const KeyEntry& entry : keys.value()) {
    // A key that does not open becomes an entry with an empty key and its failure, and the loop
    // goes on, so one sealed to another TPM does not hide the rest. Errors of the list or of
    // Preferred end the call instead.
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

ServiceError KeyMissing(const std::string& path) {
  return {ServiceFailure::kKeyMissing, ENOENT, {DetailKind::kMissing, path}};
}

// Gives the file's bytes as stored: for a sealed key they are still sealed, and ReadKey or the
// caller has to unseal them. An empty optional means there is no such file.
Result<std::optional<KeyFile>, ServiceError> OpenedStore::ReadKeyFile(const Guid& guid,
                                                                      KeepOpen keep) const {
  const std::string name = FormatGuid(guid);
  const std::string path = PathOf(name);
  auto read = ReadCheckedFile(dir(), name, path, {kMasterKeySize, kMaxSealedKeyFile}, keep);
  if (!read) return std::move(read).error();
  if (!read.value()) return std::optional<KeyFile>();
  CheckedFile& file = *read.value();
  const std::size_t size = file.content.size();
  // The size alone marks a plain key: exactly kMasterKeySize bytes are taken as one whatever they
  // hold. Every other size must look sealed, or it is refused as a plain key of the wrong size.
  const bool sealed = size != kMasterKeySize;
  if (sealed && !LooksSealed(file.content)) return WrongSize(path, size, kMasterKeySize);
  return std::optional<KeyFile>(
      KeyFile{{guid, file.modified, sealed}, std::move(file.content), std::move(file.held)});
}

Result<std::optional<MasterKey>, ServiceError> OpenedStore::ReadKey(const Guid& guid,
                                                                    TpmUse& tpm) const {
  auto file = ReadKeyFile(guid);
  if (!file) return std::move(file).error();
  if (!file.value()) return std::optional<MasterKey>();
  KeyFile& found = *file.value();
  if (!found.entry.sealed) return std::optional<MasterKey>({guid, std::move(found.bytes)});
  // Reached for sealed keys only, so a store of plain keys can be read on a machine without a TPM.
  auto key = tpm.Unseal(found.bytes, PathOf(FormatGuid(guid)));
  if (!key) return std::move(key).error();
  return std::optional<MasterKey>({guid, std::move(key).value()});
}

Result<std::vector<KeyEntry>, ServiceError> OpenedStore::ListKeys() const {
  auto names = FolderEntries(dir(), folder_);
  if (!names) return std::move(names).error();
  std::vector<KeyEntry> keys;
  for (const auto& name : names.value()) {
    const auto guid = ParseGuid(name);
    // Other names in the folder, Preferred among them, are no keys and are passed over without
    // being opened.
    if (!guid) continue;
    auto file = ReadKeyFile(*guid);
    if (!file) return std::move(file).error();
    if (!file.value()) return KeyMissing(PathOf(name));  // listed a moment ago
    keys.push_back(file.value()->entry);
  }
  // Ordered by the printed GUID, not by its bytes in memory. NewestKey's rule for equal times and
  // the order OpenAll promises both rest on this.
  std::sort(keys.begin(), keys.end(), [](const KeyEntry& a, const KeyEntry& b) {
    return FormatGuid(a.guid) < FormatGuid(b.guid);
  });
  return keys;
}

Result<std::optional<Guid>, ServiceError> OpenedStore::ReadPreferred() const {
  auto read = ReadPreferredFile();
  if (!read) return std::move(read).error();
  if (!read.value()) return std::optional<Guid>();
  return std::optional<Guid>(read.value()->guid);
}

Result<std::optional<OpenedStore::PreferredFile>, ServiceError> OpenedStore::ReadPreferredFile(
    KeepOpen keep) const {
  const std::string path = PathOf(kPreferred);
  auto read = ReadCheckedFile(dir(), kPreferred, path, {kPreferredSize}, keep);
  if (!read) return std::move(read).error();
  if (!read.value()) return std::optional<PreferredFile>();
  const SecureBytes& text = read.value()->content;
  // The 36 characters before the newline are taken without looking at the content's size, which
  // rests on the exact size asked of ReadCheckedFile above. Bytes 0 to 35 must form a GUID and
  // byte 36 must be the newline.
  const auto guid =
      ParseGuid(std::string_view(reinterpret_cast<const char*>(text.data()), kPreferredSize - 1));
  if (!guid || text.back() != '\n') return Unsafe({DetailKind::kNamesNoValidKey, path});
  return std::optional<PreferredFile>(PreferredFile{*guid, std::move(read.value()->held)});
}

Result<PendingFile, ServiceError> OpenedStore::PendingKey(const Guid& guid,
                                                          std::span<const std::uint8_t> key,
                                                          TpmUse* sealWith) const {
  const std::string path = PathOf(FormatGuid(guid));
  // A null sealWith is how callers ask for a plain key file. In either form the file has only a
  // temporary name yet, so no reader finds it by its GUID until Link or ReplaceAs.
  if (sealWith == nullptr) return PendingFile::Written(dir(), folder_, key, path);
  auto sealed = sealWith->Seal(key, path);
  if (!sealed) return std::move(sealed).error();
  return PendingFile::Written(dir(), folder_, sealed.value(), path);
}

std::optional<ServiceError> OpenedStore::Link(PendingFile& file, const Guid& guid) const {
  const std::string name = FormatGuid(guid);
  // The folder is not synced here; WriteKeys and CreateKey do so once their files are linked.
  if (const int e = file.LinkAs(name))
    return SystemError(e, {DetailKind::kCannotCreate, PathOf(name)});
  return std::nullopt;
}

// Works in two passes: every file is sealed and written before the first gets its final name, so a
// TPM fault or a full disk in the first pass leaves the existing keys as they were. For an empty
// span only the folder sync runs.
std::optional<ServiceError> OpenedStore::WriteKeys(std::span<const KeyToWrite> keys,
                                                   TpmUse* sealWith) const {
  std::vector<PendingFile> pending;
  for (const KeyToWrite& key : keys) {
    const std::string path = PathOf(FormatGuid(key.guid));
    auto file = PendingKey(key.guid, key.key, sealWith);
    if (!file) return std::move(file).error();
    // The date a key was made stays when its file takes another form.
    if (key.replaces) {
      if (const int e = file.value().KeepDatesOf(FormatGuid(key.guid)))
        return SystemError(e, {DetailKind::kPath, path});
    }
    // Closed before the next key is written, so the number of keys in one call is not bound by how
    // many files a process may open. The dates are set before this.
    if (const int e = file.value().CloseDescriptor())
      return SystemError(e, {DetailKind::kCannotWrite, path});
    pending.push_back(std::move(file).value());
  }
  // The first pass added exactly one file for each key, in the same order, so pending[i] belongs
  // to keys[i].
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::string name = FormatGuid(keys[i].guid);
    if (!keys[i].replaces) {
      if (auto bad = Link(pending[i], keys[i].guid)) return bad;
    } else if (const int e = pending[i].ReplaceAs(name)) {
      return SystemError(e, {DetailKind::kCannotReplace, PathOf(name)});
    }
  }
  return Sync();
}

// Does not check that guid has a key file; the caller sees to that. Preferred naming a missing key
// makes PreferredKey and HoldPreferred refuse.
std::optional<ServiceError> OpenedStore::NamePreferred(const Guid& guid) const {
  auto preferred = PendingPreferred(*this, guid);
  if (!preferred) return std::move(preferred).error();
  return PublishPreferred(*this, preferred.value());
}

// Both files are fully written and synced under temporary names before
// either gets its final name, so a full disk leaves nothing behind. A crash
// after the key is linked leaves a key that the next run adopts
// (NameNewestOrCreate).
Result<Guid, ServiceError> OpenedStore::CreateKey(TpmUse* sealWith) const {
  // Drawn apart from the key's own bytes, as the GUID becomes a file name that is open to see and
  // must tell nothing about the key.
  std::array<std::uint8_t, 16> guidRandom{};
  SecureBytes key(kMasterKeySize);
  if (const int e = FillRandom(guidRandom); e != 0)
    return SystemError(e, {DetailKind::kRandomSource});
  if (const int e = FillRandom(key); e != 0) return SystemError(e, {DetailKind::kRandomSource});
  const Guid guid = GuidFromRandom(guidRandom);

  auto keyFile = PendingKey(guid, key, sealWith);
  if (!keyFile) return std::move(keyFile).error();
  auto preferred = PendingPreferred(*this, guid);
  if (!preferred) return std::move(preferred).error();

  // The order matters: the key's name is synced to the folder before Preferred is replaced. The
  // other way round, a crash in between could leave Preferred naming a key that is not there,
  // which later runs refuse.
  if (auto bad = Link(keyFile.value(), guid)) return std::move(*bad);
  if (auto bad = Sync()) return std::move(*bad);
  if (auto bad = PublishPreferred(*this, preferred.value())) return std::move(*bad);
  return guid;
}

// To be called with the store's lock held, as OpenPreferred does. Otherwise two runs could each
// find no key and make one, and the Preferred written last would win.
std::optional<ServiceError> OpenedStore::NameNewestOrCreate() const {
  auto newest = NewestKey(*this);
  if (!newest) return std::move(newest).error();
  if (newest.value()) return NamePreferred(*newest.value());
  // A first key made on the way is plain, since no TpmUse is given; SealKeys can replace it by its
  // sealed form later.
  auto made = CreateKey(nullptr);
  if (!made) return std::move(made).error();
  return std::nullopt;
}
