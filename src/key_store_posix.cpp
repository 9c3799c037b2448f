#include "key_store_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto.h"
#include "dpapi_blob.h"
#include "hex.h"
#include "tpm_seal_posix.h"
#include "unique_fd.h"

namespace {

constexpr const char* kPreferred = "Preferred";
constexpr const char* kLock = "Lock";       // serializes TPM work
constexpr std::size_t kPreferredSize = 37;  // canonical GUID and a newline

// The folder that holds the keys, below a data home.
std::string StoreFolderOf(const std::string& dataHome) { return dataHome + "/pwprotect/protect"; }

ServiceError Unsafe(std::string detail) {
  return {ServiceFailure::kUnsafeStore, 0, std::move(detail)};
}

ServiceError SystemError(int code, std::string detail) {
  if (code == ENOSPC || code == EDQUOT || code == EFBIG)
    return {ServiceFailure::kNoSpace, code, std::move(detail)};
  return {ServiceFailure::kSystem, code, std::move(detail)};
}

std::string OctalMode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// " gehört einem anderen Benutzer (bob, uid 1000)"
std::string OwnedByAnother(uid_t uid) {
  std::string owner = "uid " + std::to_string(uid);
  if (const passwd* pw = getpwuid(uid); pw != nullptr && pw->pw_name != nullptr)
    owner = std::string(pw->pw_name) + ", " + owner;
  return " gehört einem anderen Benutzer (" + owner + ")";
}

// Owner and mode checks shared by the store's folders and files.
std::optional<ServiceError> CheckOwnerAndMode(const struct stat& st, const std::string& path) {
  if (st.st_uid != geteuid()) return Unsafe(path + OwnedByAnother(st.st_uid));
  if ((st.st_mode & 077) != 0)
    return Unsafe(path + " ist für Gruppe oder andere zugänglich (Modus " + OctalMode(st.st_mode) +
                  ")");
  return std::nullopt;
}

// The rule for the data home and the folders made on the way to it: they
// belong to the user or root, and whoever else may write there could swap
// the store, so group or others may write only with the sticky bit set.
std::optional<ServiceError> CheckWalkedFolder(int fd, const std::string& path,
                                              const char* consequence = "") {
  struct stat st;
  if (fstat(fd, &st) != 0) return SystemError(errno, path);
  if (st.st_uid != geteuid() && st.st_uid != 0)
    return Unsafe(path + OwnedByAnother(st.st_uid) + consequence);
  if ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0)
    return Unsafe(path + " ist für Gruppe oder andere beschreibbar (Modus " +
                  OctalMode(st.st_mode) + ")" + consequence);
  return std::nullopt;
}

// Opens a folder below parent without following a symlink, and checks it.
Result<UniqueFd, ServiceError> OpenCheckedFolder(int parent, const char* name,
                                                 const std::string& path) {
  UniqueFd fd(openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    const int e = errno;
    if (e == ENOENT) return ServiceError{ServiceFailure::kKeyMissing, e, path + " fehlt"};
    if (e == ELOOP || e == ENOTDIR)
      return Unsafe(path + " ist kein Ordner oder ein symbolischer Verweis");
    return SystemError(e, path + " lässt sich nicht öffnen");
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return SystemError(errno, path);
  if (auto bad = CheckOwnerAndMode(st, path)) return std::move(*bad);
  return fd;
}

// Reads a whole small file below the store folder after checking it is a
// regular file of the expected size that only the user can reach. With a
// maxSize, any size up to it passes too (a sealed key file); the caller
// judges the content.
Result<SecureBytes, ServiceError> ReadCheckedFile(int dir, const std::string& name,
                                                  std::size_t expectedSize, const std::string& path,
                                                  std::size_t maxSize = 0) {
  UniqueFd fd(openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    const int e = errno;
    if (e == ENOENT) return ServiceError{ServiceFailure::kKeyMissing, e, path + " fehlt"};
    if (e == ELOOP) return Unsafe(path + " ist ein symbolischer Verweis");
    return SystemError(e, path + " lässt sich nicht öffnen");
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return SystemError(errno, path);
  if (!S_ISREG(st.st_mode)) return Unsafe(path + " ist keine gewöhnliche Datei");
  if (auto bad = CheckOwnerAndMode(st, path)) return std::move(*bad);
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size != expectedSize && (maxSize == 0 || size > maxSize))
    return Unsafe(path + " hat " + std::to_string(st.st_size) + " statt " +
                  std::to_string(expectedSize) + " Bytes");
  expectedSize = size;
  SecureBytes content(expectedSize + 1);  // one more, to notice a file that grew
  std::size_t got = 0;
  while (got < content.size()) {
    const ssize_t n = read(fd.get(), content.data() + got, content.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SystemError(errno, path);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != expectedSize) return Unsafe(path + " hat nicht die erwartete Größe");
  content.resize(expectedSize);
  return content;
}

int WriteAndSync(int fd, std::span<const std::uint8_t> bytes) {
  if (const int e = WriteAll(fd, bytes)) return e;
  return fsync(fd) == 0 ? 0 : errno;
}

constexpr std::string_view kTempPrefix = ".tmp-";

std::string RandomSuffix() {
  std::array<std::uint8_t, 8> r{};
  FillRandom(r);
  return EncodeHexUpper(r);
}

// A name PendingFile gives a temporary file: the prefix and 16 hex digits.
bool IsTemporaryName(std::string_view name) {
  if (!name.starts_with(kTempPrefix) || name.size() != kTempPrefix.size() + 16) return false;
  return name.substr(kTempPrefix.size()).find_first_not_of("0123456789ABCDEF") ==
         std::string_view::npos;
}

std::string ProcSelfFd(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Whether /proc reaches this unnamed file, so that linkat can give it a name.
// Without /proc (a container, early boot) it cannot be named at all.
bool Linkable(int fd) {
  struct stat viaProc, direct;
  return stat(ProcSelfFd(fd).c_str(), &viaProc) == 0 && fstat(fd, &direct) == 0 &&
         viaProc.st_dev == direct.st_dev && viaProc.st_ino == direct.st_ino;
}

// A file that holds new content under a temporary name until LinkAs or
// ReplaceAs gives it its final name. Unpublished, it vanishes: an unnamed file needs nothing,
// a named one is unlinked. Named temporary files are made only under the
// FolderLock, so whoever holds the lock may remove any it finds: a crash
// left them behind.
class PendingFile {
 public:
  static Result<PendingFile, ServiceError> Create(int dir, const std::string& folder) {
    PendingFile f(dir);
    f.fd_ = UniqueFd(openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (f.fd_.valid() && !Linkable(f.fd_.get())) f.fd_.Reset();
    f.unnamed_ = f.fd_.valid();
    if (!f.unnamed_) {
      // File systems without unnamed files, and systems without /proc, get
      // a named temporary file.
      f.tempName_ = std::string(kTempPrefix) + RandomSuffix();
      f.fd_ = UniqueFd(openat(dir, f.tempName_.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!f.fd_.valid()) {
        const int e = errno;
        f.tempName_.clear();
        return SystemError(e, folder + ": keine neue Datei möglich");
      }
    }
    // The umask may have taken the owner's read right away.
    if (fchmod(f.fd_.get(), 0600) != 0)
      return SystemError(errno, folder + ": keine neue Datei möglich");
    return f;
  }
  PendingFile(PendingFile&& o) noexcept
      : dir_(o.dir_),
        fd_(std::move(o.fd_)),
        unnamed_(o.unnamed_),
        tempName_(std::exchange(o.tempName_, std::string())) {}
  ~PendingFile() {
    if (!tempName_.empty()) unlinkat(dir_, tempName_.c_str(), 0);
  }

  int fd() const { return fd_.get(); }

  // Links the content under name; an existing name is never replaced.
  int LinkAs(const std::string& name) {
    int rc;
    if (unnamed_) {
      rc = linkat(AT_FDCWD, ProcSelfFd(fd_.get()).c_str(), dir_, name.c_str(), AT_SYMLINK_FOLLOW);
    } else {
      rc = linkat(dir_, tempName_.c_str(), dir_, name.c_str(), 0);
    }
    return rc == 0 ? 0 : errno;
  }

  // Gives the content name, replacing what was there in one step.
  int ReplaceAs(const std::string& name) {
    if (unnamed_) {
      // An unnamed file cannot be renamed; give it a temporary name first.
      const std::string temp = std::string(kTempPrefix) + RandomSuffix();
      if (const int e = LinkAs(temp)) return e;
      unnamed_ = false;
      tempName_ = temp;
    }
    if (renameat(dir_, tempName_.c_str(), dir_, name.c_str()) != 0) return errno;
    tempName_.clear();
    return 0;
  }

 private:
  explicit PendingFile(int dir) : dir_(dir) {}
  int dir_;
  UniqueFd fd_;
  bool unnamed_ = false;
  std::string tempName_;  // set while a named temporary file exists
};

// Holds an exclusive lock on the store folder, so that two first uses do not
// both make a key.
class FolderLock {
 public:
  explicit FolderLock(int dir) : dir_(dir) {
    while (flock(dir_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~FolderLock() { flock(dir_, LOCK_UN); }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int dir_;
};

// Holds the store's TPM lock: a TPM without a resource manager in front of it
// runs out of object slots when several clients load objects at once, so one
// run at a time talks to it. Taken after the FolderLock, never before.
class TpmLock {
 public:
  static Result<TpmLock, ServiceError> Take(int dir, const std::string& folder) {
    const std::string path = folder + "/" + kLock;
    TpmLock lock;
    lock.dir_ = dir;
    lock.fd_ =
        UniqueFd(openat(dir, kLock, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    lock.created_ = lock.fd_.valid();
    if (!lock.fd_.valid() && errno == EEXIST)
      lock.fd_ = UniqueFd(openat(dir, kLock, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!lock.fd_.valid()) {
      if (errno == ELOOP) return Unsafe(path + " ist ein symbolischer Verweis");
      return SystemError(errno, path + " lässt sich nicht öffnen");
    }
    struct stat st;
    if (fstat(lock.fd_.get(), &st) != 0) return SystemError(errno, path);
    if (!S_ISREG(st.st_mode)) return Unsafe(path + " ist keine gewöhnliche Datei");
    if (auto bad = CheckOwnerAndMode(st, path)) return std::move(*bad);
    while (flock(lock.fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return SystemError(errno, path + " lässt sich nicht sperren");
    }
    return lock;
  }

  // A run that made the lock file and then found no TPM takes it away
  // again: a refusal leaves the store as it was.
  void RemoveIfMade() {
    if (created_) unlinkat(dir_, kLock, 0);
  }

 private:
  TpmLock() = default;
  int dir_ = -1;
  bool created_ = false;
  UniqueFd fd_;  // closing it releases the lock
};

// The TPM for one store operation: locked and connected on first need, so a
// run that meets no sealed key never loads the TPM libraries. The session
// goes (flushing its objects) before the lock.
class TpmUse {
 public:
  TpmUse(int dir, std::string folder) : dir_(dir), folder_(std::move(folder)) {}

  Result<TpmSession*, ServiceError> Get() {
    if (session_) return session_.get();
    if (failed_) return *failed_;
    if (!lock_) {
      auto lock = TpmLock::Take(dir_, folder_);
      if (!lock) return *(failed_ = std::move(lock).error());
      lock_.emplace(std::move(lock).value());
    }
    auto session = TpmSession::Connect();
    if (!session) {
      lock_->RemoveIfMade();
      lock_.reset();
      return *(failed_ = std::move(session).error());
    }
    session_ = std::move(session).value();
    return session_.get();
  }

 private:
  int dir_;
  std::string folder_;
  std::optional<TpmLock> lock_;
  std::unique_ptr<TpmSession> session_;
  std::optional<ServiceError> failed_;
};

// Makes the folder name below parent, mode 0700 whatever the umask; one that
// is there already is left as it is, for the caller's checks to judge.
std::optional<ServiceError> MakeFolder(int parent, const std::string& name,
                                       const std::string& path) {
  if (mkdirat(parent, name.c_str(), 0700) != 0) {
    if (errno == EEXIST) return std::nullopt;
    return SystemError(errno, path + " lässt sich nicht anlegen");
  }
  // The parent is checked: no one else can put a symlink in its place.
  if (fchmodat(parent, name.c_str(), 0700, 0) != 0)
    return SystemError(errno, path + " lässt sich nicht anlegen");
  return std::nullopt;
}

// The folder above an absolute path ("/a//b" gives "/a").
std::string ParentOf(const std::string& path) {
  const std::size_t end = path.find_last_not_of('/', path.find_last_of('/'));
  return end == std::string::npos ? "/" : path.substr(0, end + 1);
}

// Opens the data home and checks it. With create, missing folders on the way
// to it are made, each only inside a folder that passes the same check: root
// running with another user's HOME makes nothing in that user's home.
Result<UniqueFd, ServiceError> OpenDataHome(std::string dataHome, bool create) {
  if (dataHome.empty() || dataHome[0] != '/')
    return SystemError(ENOENT, dataHome + " ist kein absoluter Pfad");
  while (dataHome.size() > 1 && dataHome.back() == '/') dataHome.pop_back();
  std::string existing = dataHome;
  std::vector<std::string> missing;  // the folders to make, innermost first
  UniqueFd fd;
  for (;;) {
    fd = UniqueFd(open(existing.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid()) break;
    const int e = errno;
    if (e != ENOENT || !create || existing == "/") {
      if (e == ENOENT)
        return ServiceError{ServiceFailure::kKeyMissing, e, StoreFolderOf(dataHome) + " fehlt"};
      return SystemError(e, existing + " lässt sich nicht öffnen");
    }
    const std::string name = existing.substr(existing.find_last_of('/') + 1);
    if (name.empty() || name == "." || name == "..")
      return SystemError(ENOENT, dataHome + " lässt sich nicht anlegen");
    missing.push_back(name);
    existing = ParentOf(existing);
  }
  for (auto name = missing.rbegin(); name != missing.rend(); ++name) {
    if (auto bad = CheckWalkedFolder(fd.get(), existing, "; darin wird nichts angelegt"))
      return std::move(*bad);
    const std::string path = (existing == "/" ? "" : existing) + "/" + *name;
    if (auto bad = MakeFolder(fd.get(), *name, path)) return std::move(*bad);
    UniqueFd made(openat(fd.get(), name->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!made.valid()) return SystemError(errno, path + " lässt sich nicht öffnen");
    fd = std::move(made);
    existing = path;
  }
  if (auto bad = CheckWalkedFolder(fd.get(), dataHome)) return std::move(*bad);
  return fd;
}

}  // namespace

Result<KeyStore, ServiceError> KeyStore::Locate() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/')
    return KeyStore(xdg);
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
    return KeyStore(std::string(home) + "/.local/share");
  if (const passwd* pw = getpwuid(geteuid()); pw != nullptr && pw->pw_dir && pw->pw_dir[0] == '/')
    return KeyStore(std::string(pw->pw_dir) + "/.local/share");
  return ServiceError{ServiceFailure::kKeyMissing, ENOENT,
                      "kein Heimatordner für die Schlüsselablage bekannt"};
}

std::string KeyStore::Folder() const { return StoreFolderOf(dataHome_); }

namespace {

struct OpenedStore {
  UniqueFd dir;
  std::string folder;
};

Result<OpenedStore, ServiceError> OpenStore(const std::string& dataHome, bool create) {
  const std::string folder = StoreFolderOf(dataHome);
  const std::string app = ParentOf(folder);
  auto home = OpenDataHome(dataHome, create);
  if (!home) return std::move(home).error();
  if (create) {
    if (auto bad = MakeFolder(home.value().get(), "pwprotect", app)) return std::move(*bad);
  }
  auto appDir = OpenCheckedFolder(home.value().get(), "pwprotect", app);
  if (!appDir) return std::move(appDir).error();
  if (create) {
    if (auto bad = MakeFolder(appDir.value().get(), "protect", folder)) return std::move(*bad);
  }
  auto dir = OpenCheckedFolder(appDir.value().get(), "protect", folder);
  if (!dir) return std::move(dir).error();
  return OpenedStore{std::move(dir).value(), folder};
}

// The names in the store folder.
Result<std::vector<std::string>, ServiceError> Entries(const OpenedStore& store) {
  UniqueFd fd(openat(store.dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* listing = fd.valid() ? fdopendir(fd.get()) : nullptr;
  if (listing == nullptr) return SystemError(errno, store.folder + " lässt sich nicht lesen");
  (void)fd.Release();  // the listing owns it now
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = readdir(listing)) names.emplace_back(entry->d_name);
  const int e = errno;
  closedir(listing);
  if (e != 0) return SystemError(e, store.folder + " lässt sich nicht lesen");
  return names;
}

// Removes the temporary files a crash left behind. They are removed under
// the FolderLock, which every run holds while it has one; the lock is taken
// only when there are any, so a usual run never waits for it.
std::optional<ServiceError> RemoveTemporaryFiles(const OpenedStore& store) {
  auto names = Entries(store);
  if (!names) return std::move(names).error();
  if (std::none_of(names.value().begin(), names.value().end(), IsTemporaryName))
    return std::nullopt;
  FolderLock lock(store.dir.get());
  names = Entries(store);  // what is left while no run writes
  if (!names) return std::move(names).error();
  for (const auto& name : names.value()) {
    struct stat st;
    if (!IsTemporaryName(name) ||
        fstatat(store.dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode))
      continue;
    if (unlinkat(store.dir.get(), name.c_str(), 0) != 0 && errno != ENOENT)
      return SystemError(errno, store.folder + "/" + name + " lässt sich nicht entfernen");
  }
  return std::nullopt;
}

// A key file as it is on disk: the plain key, or the key sealed to the TPM.
struct KeyFile {
  SecureBytes bytes;
  bool sealed = false;
};

Result<KeyFile, ServiceError> ReadKeyFile(const OpenedStore& store, const Guid& guid) {
  const std::string name = FormatGuid(guid);
  const std::string path = store.folder + "/" + name;
  auto bytes = ReadCheckedFile(store.dir.get(), name, kMasterKeySize, path, kMaxSealedKeyFile);
  if (!bytes) return std::move(bytes).error();
  const std::size_t size = bytes.value().size();
  if (size == kMasterKeySize) return KeyFile{std::move(bytes).value(), false};
  if (!LooksSealed(bytes.value()))
    return Unsafe(path + " hat " + std::to_string(size) + " statt " +
                  std::to_string(kMasterKeySize) + " Bytes");
  return KeyFile{std::move(bytes).value(), true};
}

// The key, unsealed through tpm when the file holds it sealed.
Result<MasterKey, ServiceError> OpenKeyFile(const OpenedStore& store, const Guid& guid,
                                            KeyFile file, TpmUse& tpm) {
  if (!file.sealed) return MasterKey{guid, std::move(file.bytes)};
  auto session = tpm.Get();
  if (!session) return std::move(session).error();
  auto key = session.value()->Unseal(file.bytes, store.folder + "/" + FormatGuid(guid));
  if (!key) return std::move(key).error();
  return MasterKey{guid, std::move(key).value()};
}

Result<MasterKey, ServiceError> ReadKey(const OpenedStore& store, const Guid& guid, TpmUse& tpm) {
  auto file = ReadKeyFile(store, guid);
  if (!file) return std::move(file).error();
  return OpenKeyFile(store, guid, std::move(file).value(), tpm);
}

// The sealed key file for key, unsealed once and compared before it is
// trusted with the only copy.
Result<std::vector<std::uint8_t>, ServiceError> SealChecked(std::span<const std::uint8_t> key,
                                                            const std::string& path, TpmUse& tpm) {
  auto session = tpm.Get();
  if (!session) return std::move(session).error();
  auto sealed = session.value()->Seal(key);
  if (!sealed) return std::move(sealed).error();
  auto back = session.value()->Unseal(sealed.value(), path);
  if (!back) return std::move(back).error();
  if (back.value().size() != key.size() ||
      !std::equal(key.begin(), key.end(), back.value().begin()))
    return ServiceError{ServiceFailure::kNotUnsealed, 0, path};
  return sealed;
}

// The newest key in the store, checked like any key; kKeyMissing when there
// is none. A key that Preferred does not name is left by a crash between
// linking it and writing Preferred.
Result<Guid, ServiceError> NewestKey(const OpenedStore& store) {
  auto names = Entries(store);
  if (!names) return std::move(names).error();
  std::optional<Guid> newest;
  timespec newestTime{};
  for (const auto& name : names.value()) {
    const auto guid = ParseGuid(name);
    if (!guid) continue;
    if (auto key = ReadKeyFile(store, *guid); !key) return std::move(key).error();
    struct stat st;
    if (fstatat(store.dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return SystemError(errno, store.folder + "/" + name);
    const auto later = [](const timespec& a, const timespec& b) {
      return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
    };
    if (!newest || later(st.st_mtim, newestTime) ||
        (!later(newestTime, st.st_mtim) && name > FormatGuid(*newest))) {
      newest = guid;
      newestTime = st.st_mtim;
    }
  }
  if (!newest) return ServiceError{ServiceFailure::kKeyMissing, ENOENT, store.folder};
  return *newest;
}

// The GUID that Preferred names; kKeyMissing when there is no Preferred.
Result<Guid, ServiceError> ReadPreferred(const OpenedStore& store) {
  const std::string path = store.folder + "/" + kPreferred;
  auto bytes = ReadCheckedFile(store.dir.get(), kPreferred, kPreferredSize, path);
  if (!bytes) return std::move(bytes).error();
  const auto& b = bytes.value();
  const std::string_view text(reinterpret_cast<const char*>(b.data()), kPreferredSize - 1);
  auto guid = ParseGuid(text);
  if (!guid || b.back() != '\n') return Unsafe(path + " nennt keinen gültigen Schlüssel");
  return *guid;
}

// Makes what was linked or renamed in the folder survive a crash. A failure
// is a refusal: the run must not hand out a blob whose key may vanish.
std::optional<ServiceError> SyncFolder(const OpenedStore& store) {
  if (fsync(store.dir.get()) != 0)
    return SystemError(errno, store.folder + " lässt sich nicht auf den Datenträger schreiben");
  return std::nullopt;
}

// Preferred naming guid, written and synced under a temporary name.
Result<PendingFile, ServiceError> PendingPreferred(const OpenedStore& store, const Guid& guid) {
  const std::string text = FormatGuid(guid) + "\n";
  auto preferred = PendingFile::Create(store.dir.get(), store.folder);
  if (!preferred) return std::move(preferred).error();
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  if (const int e = WriteAndSync(preferred.value().fd(), {p, text.size()}))
    return SystemError(e, store.folder + "/" + kPreferred + " lässt sich nicht schreiben");
  return preferred;
}

std::optional<ServiceError> PublishPreferred(const OpenedStore& store, PendingFile& preferred) {
  if (const int e = preferred.ReplaceAs(kPreferred))
    return SystemError(e, store.folder + "/" + kPreferred + " lässt sich nicht ersetzen");
  return SyncFolder(store);
}

// A key file's content written and synced under a temporary name.
Result<PendingFile, ServiceError> PendingKey(const OpenedStore& store, const std::string& name,
                                             std::span<const std::uint8_t> content) {
  auto keyFile = PendingFile::Create(store.dir.get(), store.folder);
  if (!keyFile) return std::move(keyFile).error();
  if (const int e = WriteAndSync(keyFile.value().fd(), content))
    return SystemError(e, store.folder + "/" + name + " lässt sich nicht schreiben");
  return keyFile;
}

// What a key file holds for key: the key itself, or with sealWith its
// sealed form.
Result<SecureBytes, ServiceError> KeyFileContent(std::span<const std::uint8_t> key,
                                                 const std::string& path, TpmUse* sealWith) {
  if (sealWith == nullptr) return SecureBytes(key.begin(), key.end());
  auto sealed = SealChecked(key, path, *sealWith);
  if (!sealed) return std::move(sealed).error();
  return SecureBytes(sealed.value().begin(), sealed.value().end());
}

// A new key and Preferred naming it; the key is sealed through sealWith when
// given. Both are fully written and synced under temporary names before
// either gets its final name, so a full disk leaves nothing behind. A crash
// after the key is linked leaves a key that the next run adopts
// (NamePreferred). Returns the new key's GUID.
Result<Guid, ServiceError> CreateKey(const OpenedStore& store, TpmUse* sealWith = nullptr) {
  std::array<std::uint8_t, 16> guidRandom{};
  SecureBytes key(kMasterKeySize);
  if (const int e = FillRandom(guidRandom); e != 0) return SystemError(e, "Zufallsquelle");
  if (const int e = FillRandom(key); e != 0) return SystemError(e, "Zufallsquelle");
  const Guid guid = GuidFromRandom(guidRandom);
  const std::string name = FormatGuid(guid);

  auto content = KeyFileContent(key, store.folder + "/" + name, sealWith);
  if (!content) return std::move(content).error();
  auto keyFile = PendingKey(store, name, content.value());
  if (!keyFile) return std::move(keyFile).error();
  auto preferred = PendingPreferred(store, guid);
  if (!preferred) return std::move(preferred).error();

  if (const int e = keyFile.value().LinkAs(name))
    return SystemError(e, store.folder + "/" + name + " lässt sich nicht anlegen");
  if (auto bad = SyncFolder(store)) return std::move(*bad);
  if (auto bad = PublishPreferred(store, preferred.value())) return std::move(*bad);
  return guid;
}

// Preferred is missing: names the newest key there is, else makes one.
std::optional<ServiceError> NamePreferred(const OpenedStore& store) {
  auto orphan = NewestKey(store);
  if (!orphan && orphan.error().kind == ServiceFailure::kKeyMissing) {
    auto made = CreateKey(store);
    return made ? std::nullopt : std::optional<ServiceError>(std::move(made).error());
  }
  if (!orphan) return std::move(orphan).error();
  auto preferred = PendingPreferred(store, orphan.value());
  if (!preferred) return std::move(preferred).error();
  return PublishPreferred(store, preferred.value());
}

}  // namespace

Result<MasterKey, ServiceError> KeyStore::PreferredKey() const {
  auto store = OpenStore(dataHome_, /*create=*/true);
  if (!store) return std::move(store).error();
  auto guid = ReadPreferred(store.value());
  if (!guid && guid.error().kind == ServiceFailure::kKeyMissing) {
    FolderLock lock(store.value().dir.get());
    guid = ReadPreferred(store.value());  // another process may have just made it
    if (!guid && guid.error().kind == ServiceFailure::kKeyMissing) {
      if (auto bad = NamePreferred(store.value())) return std::move(*bad);
      // Read back what every later run reads, so a blob never names a key
      // that cannot be read again.
      guid = ReadPreferred(store.value());
    }
  }
  if (!guid) return std::move(guid).error();
  auto key = [&] {
    // The TPM lock goes before the FolderLock below is taken.
    TpmUse tpm(store.value().dir.get(), store.value().folder);
    return ReadKey(store.value(), guid.value(), tpm);
  }();
  if (!key && key.error().kind == ServiceFailure::kKeyMissing)
    return Unsafe(store.value().folder + "/" + kPreferred + " nennt einen fehlenden Schlüssel " +
                  FormatGuid(guid.value()));
  if (!key) return key;
  if (auto bad = RemoveTemporaryFiles(store.value())) return std::move(*bad);
  return key;
}

Result<MasterKey, ServiceError> KeyStore::KeyByGuid(const Guid& guid) const {
  auto store = OpenStore(dataHome_, /*create=*/false);
  if (!store) return std::move(store).error();
  TpmUse tpm(store.value().dir.get(), store.value().folder);
  return ReadKey(store.value(), guid, tpm);
}

namespace {

// The keys in the store folder, checked but not opened, in GUID order.
Result<std::vector<KeyEntry>, ServiceError> ListKeys(const OpenedStore& store) {
  auto names = Entries(store);
  if (!names) return std::move(names).error();
  std::vector<KeyEntry> keys;
  for (const auto& name : names.value()) {
    const auto guid = ParseGuid(name);
    if (!guid) continue;
    auto file = ReadKeyFile(store, *guid);
    if (!file) return std::move(file).error();
    struct stat st;
    if (fstatat(store.dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return SystemError(errno, store.folder + "/" + name);
    keys.push_back(KeyEntry{*guid, st.st_mtim, file.value().sealed});
  }
  std::sort(keys.begin(), keys.end(), [](const KeyEntry& a, const KeyEntry& b) {
    return FormatGuid(a.guid) < FormatGuid(b.guid);
  });
  return keys;
}

// Preferred's GUID, or none when the store names none.
Result<std::optional<Guid>, ServiceError> PreferredIfAny(const OpenedStore& store) {
  auto guid = ReadPreferred(store);
  if (!guid && guid.error().kind == ServiceFailure::kKeyMissing) return std::optional<Guid>();
  if (!guid) return std::move(guid).error();
  return std::optional<Guid>(guid.value());
}

// Whether new keys are sealed: they take the form of the key Preferred names.
Result<bool, ServiceError> PreferredSealed(const OpenedStore& store) {
  auto preferred = PreferredIfAny(store);
  if (!preferred) return std::move(preferred).error();
  if (!preferred.value()) return false;
  auto file = ReadKeyFile(store, *preferred.value());
  if (!file) return std::move(file).error();
  return file.value().sealed;
}

// Replaces a plain key file by its sealed form: written and synced under a
// temporary name, keeping the date the key was made, then renamed over it.
std::optional<ServiceError> SealInPlace(const OpenedStore& store, const Guid& guid, TpmUse& tpm) {
  const std::string name = FormatGuid(guid);
  const std::string path = store.folder + "/" + name;
  auto file = ReadKeyFile(store, guid);
  if (!file) return std::move(file).error();
  if (file.value().sealed) return std::nullopt;
  auto content = KeyFileContent(file.value().bytes, path, &tpm);
  if (!content) return std::move(content).error();
  auto pending = PendingKey(store, name, content.value());
  if (!pending) return std::move(pending).error();
  struct stat st;
  if (fstatat(store.dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return SystemError(errno, path);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (futimens(pending.value().fd(), times) != 0) return SystemError(errno, path);
  if (const int e = pending.value().ReplaceAs(name))
    return SystemError(e, path + " lässt sich nicht ersetzen");
  return SyncFolder(store);
}

}  // namespace

Result<std::vector<KeyEntry>, ServiceError> KeyStore::List() const {
  auto store = OpenStore(dataHome_, /*create=*/false);
  if (!store && store.error().kind == ServiceFailure::kKeyMissing) return std::vector<KeyEntry>();
  if (!store) return std::move(store).error();
  return ListKeys(store.value());
}

Result<std::optional<Guid>, ServiceError> KeyStore::PreferredGuid() const {
  auto store = OpenStore(dataHome_, /*create=*/false);
  if (!store && store.error().kind == ServiceFailure::kKeyMissing) return std::optional<Guid>();
  if (!store) return std::move(store).error();
  return PreferredIfAny(store.value());
}

Result<std::vector<OpenedKey>, ServiceError> KeyStore::OpenAll() const {
  auto store = OpenStore(dataHome_, /*create=*/false);
  if (!store && store.error().kind == ServiceFailure::kKeyMissing) return std::vector<OpenedKey>();
  if (!store) return std::move(store).error();
  auto keys = ListKeys(store.value());
  if (!keys) return std::move(keys).error();
  TpmUse tpm(store.value().dir.get(), store.value().folder);
  std::vector<OpenedKey> opened;
  for (const KeyEntry& entry : keys.value()) {
    auto key = ReadKey(store.value(), entry.guid, tpm);
    if (key)
      opened.push_back(OpenedKey{entry, std::move(key).value().key, std::nullopt});
    else
      opened.push_back(OpenedKey{entry, SecureBytes(), std::move(key).error()});
  }
  return opened;
}

Result<Guid, ServiceError> KeyStore::Rotate() const {
  auto store = OpenStore(dataHome_, /*create=*/true);
  if (!store) return std::move(store).error();
  FolderLock lock(store.value().dir.get());
  auto sealed = PreferredSealed(store.value());
  if (!sealed) return std::move(sealed).error();
  TpmUse tpm(store.value().dir.get(), store.value().folder);
  return CreateKey(store.value(), sealed.value() ? &tpm : nullptr);
}

Result<int, ServiceError> KeyStore::SealAll() const {
  // A store that is not there yet is made only when there is a TPM to seal to.
  if (auto existing = OpenStore(dataHome_, /*create=*/false);
      !existing && existing.error().kind == ServiceFailure::kKeyMissing) {
    if (auto tpm = TpmSession::Connect(); !tpm) return std::move(tpm).error();
  }
  auto store = OpenStore(dataHome_, /*create=*/true);
  if (!store) return std::move(store).error();
  FolderLock lock(store.value().dir.get());
  auto keys = ListKeys(store.value());
  if (!keys) return std::move(keys).error();
  TpmUse tpm(store.value().dir.get(), store.value().folder);
  // Everything needed first, so a missing TPM changes nothing.
  if (auto session = tpm.Get(); !session) return std::move(session).error();
  if (keys.value().empty()) {
    auto made = CreateKey(store.value(), &tpm);
    if (!made) return std::move(made).error();
    return 1;
  }
  int sealedNow = 0;
  for (const KeyEntry& entry : keys.value()) {
    if (entry.sealed) continue;
    if (auto bad = SealInPlace(store.value(), entry.guid, tpm)) return std::move(*bad);
    ++sealedNow;
  }
  auto preferred = PreferredIfAny(store.value());
  if (!preferred) return std::move(preferred).error();
  if (!preferred.value()) {
    if (auto bad = NamePreferred(store.value())) return std::move(*bad);
  }
  return sealedNow;
}

Result<int, ServiceError> KeyStore::Import(const std::vector<MasterKey>& keys,
                                           const std::optional<Guid>& preferred) const {
  auto store = OpenStore(dataHome_, /*create=*/true);
  if (!store) return std::move(store).error();
  FolderLock lock(store.value().dir.get());
  auto present = ListKeys(store.value());
  if (!present) return std::move(present).error();
  auto sealed = PreferredSealed(store.value());
  if (!sealed) return std::move(sealed).error();
  auto named = PreferredIfAny(store.value());
  if (!named) return std::move(named).error();
  TpmUse tpm(store.value().dir.get(), store.value().folder);

  // Every new key written and synced before the first gets its name, so a
  // failure on the way adds nothing.
  std::vector<std::pair<std::string, PendingFile>> pending;
  for (const MasterKey& key : keys) {
    const bool have = std::any_of(present.value().begin(), present.value().end(),
                                  [&](const KeyEntry& e) { return e.guid == key.guid; });
    if (have) continue;
    const std::string name = FormatGuid(key.guid);
    auto content =
        KeyFileContent(key.key, store.value().folder + "/" + name, sealed.value() ? &tpm : nullptr);
    if (!content) return std::move(content).error();
    auto file = PendingKey(store.value(), name, content.value());
    if (!file) return std::move(file).error();
    pending.emplace_back(name, std::move(file).value());
  }
  for (auto& [name, file] : pending) {
    if (const int e = file.LinkAs(name))
      return SystemError(e, store.value().folder + "/" + name + " lässt sich nicht anlegen");
  }
  if (auto bad = SyncFolder(store.value())) return std::move(*bad);
  if (!named.value() && preferred) {
    auto file = PendingPreferred(store.value(), *preferred);
    if (!file) return std::move(file).error();
    if (auto bad = PublishPreferred(store.value(), file.value())) return std::move(*bad);
  }
  return static_cast<int>(pending.size());
}
