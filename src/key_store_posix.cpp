#include "key_store_posix.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "dpapi_blob.h"
#include "hex.h"
#include "system_random.h"
#include "unique_fd.h"

namespace {

constexpr const char* kPreferred = "Preferred";
constexpr std::size_t kPreferredSize = 37;  // canonical GUID and a newline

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

// Owner and mode checks shared by folders and files.
std::optional<ServiceError> CheckOwnerAndMode(const struct stat& st, const std::string& path) {
  if (st.st_uid != geteuid()) return Unsafe(path + " gehört einem anderen Benutzer");
  if ((st.st_mode & 077) != 0)
    return Unsafe(path + " ist für Gruppe oder andere zugänglich (Modus " + OctalMode(st.st_mode) +
                  ")");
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
// regular file of the expected size that only the user can reach.
Result<SecureBytes, ServiceError> ReadCheckedFile(int dir, const std::string& name,
                                                  std::size_t expectedSize,
                                                  const std::string& path) {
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
  if (static_cast<std::size_t>(st.st_size) != expectedSize)
    return Unsafe(path + " hat " + std::to_string(st.st_size) + " statt " +
                  std::to_string(expectedSize) + " Bytes");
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

int WriteAll(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errno;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return 0;
}

int WriteAndSync(int fd, std::span<const std::uint8_t> bytes) {
  if (const int e = WriteAll(fd, bytes.data(), bytes.size())) return e;
  return fsync(fd) == 0 ? 0 : errno;
}

std::string RandomSuffix() {
  std::array<std::uint8_t, 8> r{};
  FillRandom(r);
  return EncodeHexUpper(r);
}

// A file that holds new content under a temporary name until Publish gives it
// its final name. Unpublished, it vanishes: an unnamed file needs nothing,
// a named one is unlinked.
class PendingFile {
 public:
  static Result<PendingFile, ServiceError> Create(int dir, const std::string& folder) {
    PendingFile f(dir);
    f.fd_ = UniqueFd(openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    f.unnamed_ = f.fd_.valid();
    if (!f.unnamed_) {
      // File systems without unnamed files get a named temporary one.
      f.tempName_ = ".tmp-" + RandomSuffix();
      f.fd_ = UniqueFd(openat(dir, f.tempName_.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!f.fd_.valid()) {
        const int e = errno;
        f.tempName_.clear();
        return SystemError(e, folder + ": keine neue Datei möglich");
      }
    }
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
      const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
      rc = linkat(AT_FDCWD, self.c_str(), dir_, name.c_str(), AT_SYMLINK_FOLLOW);
    } else {
      rc = linkat(dir_, tempName_.c_str(), dir_, name.c_str(), 0);
    }
    return rc == 0 ? 0 : errno;
  }

  // Gives the content name, replacing what was there in one step.
  int ReplaceAs(const std::string& name) {
    if (unnamed_) {
      // An unnamed file cannot be renamed; give it a temporary name first.
      const std::string temp = ".tmp-" + RandomSuffix();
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

int MakeFolder(int parent, const char* name) {
  if (mkdirat(parent, name, 0700) == 0 || errno == EEXIST) return 0;
  return errno;
}

// Creates each missing folder of an absolute path, mode 0700.
int MakeFolders(const std::string& path) {
  for (std::size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    const std::string prefix = path.substr(0, pos);
    if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  return 0;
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

std::string KeyStore::Folder() const { return dataHome_ + "/pwprotect/protect"; }

namespace {

struct OpenedStore {
  UniqueFd dir;
  std::string folder;
};

Result<OpenedStore, ServiceError> OpenStore(const std::string& dataHome, bool create) {
  const std::string app = dataHome + "/pwprotect";
  const std::string folder = app + "/protect";
  if (create) {
    if (const int e = MakeFolders(dataHome))
      return SystemError(e, dataHome + " lässt sich nicht anlegen");
  }
  UniqueFd home(open(dataHome.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!home.valid()) {
    const int e = errno;
    if (e == ENOENT) return ServiceError{ServiceFailure::kKeyMissing, e, folder + " fehlt"};
    return SystemError(e, dataHome + " lässt sich nicht öffnen");
  }
  if (create) {
    if (const int e = MakeFolder(home.get(), "pwprotect"))
      return SystemError(e, app + " lässt sich nicht anlegen");
  }
  auto appDir = OpenCheckedFolder(home.get(), "pwprotect", app);
  if (!appDir) return std::move(appDir).error();
  if (create) {
    if (const int e = MakeFolder(appDir.value().get(), "protect"))
      return SystemError(e, folder + " lässt sich nicht anlegen");
  }
  auto dir = OpenCheckedFolder(appDir.value().get(), "protect", folder);
  if (!dir) return std::move(dir).error();
  return OpenedStore{std::move(dir).value(), folder};
}

Result<MasterKey, ServiceError> ReadKey(const OpenedStore& store, const Guid& guid) {
  const std::string name = FormatGuid(guid);
  auto bytes = ReadCheckedFile(store.dir.get(), name, kMasterKeySize, store.folder + "/" + name);
  if (!bytes) return std::move(bytes).error();
  return MasterKey{guid, std::move(bytes).value()};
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

// First use: a new key and Preferred naming it. Both are fully written and
// synced under temporary names before either gets its final name, so a full
// disk leaves nothing behind.
Result<MasterKey, ServiceError> CreateKey(const OpenedStore& store) {
  std::array<std::uint8_t, 16> guidRandom{};
  MasterKey key{{}, SecureBytes(kMasterKeySize)};
  if (const int e = FillRandom(guidRandom); e != 0) return SystemError(e, "Zufallsquelle");
  if (const int e = FillRandom(key.key); e != 0) return SystemError(e, "Zufallsquelle");
  key.guid = GuidFromRandom(guidRandom);
  const std::string name = FormatGuid(key.guid);
  const std::string preferredText = name + "\n";

  auto keyFile = PendingFile::Create(store.dir.get(), store.folder);
  if (!keyFile) return std::move(keyFile).error();
  if (const int e = WriteAndSync(keyFile.value().fd(), key.key))
    return SystemError(e, store.folder + "/" + name + " lässt sich nicht schreiben");

  auto preferred = PendingFile::Create(store.dir.get(), store.folder);
  if (!preferred) return std::move(preferred).error();
  const auto* p = reinterpret_cast<const std::uint8_t*>(preferredText.data());
  if (const int e = WriteAndSync(preferred.value().fd(), {p, preferredText.size()}))
    return SystemError(e, store.folder + "/" + kPreferred + " lässt sich nicht schreiben");

  if (const int e = keyFile.value().LinkAs(name))
    return SystemError(e, store.folder + "/" + name + " lässt sich nicht anlegen");
  fsync(store.dir.get());
  if (const int e = preferred.value().ReplaceAs(kPreferred))
    return SystemError(e, store.folder + "/" + kPreferred + " lässt sich nicht ersetzen");
  fsync(store.dir.get());
  return key;
}

}  // namespace

Result<MasterKey, ServiceError> KeyStore::PreferredKey() const {
  auto store = OpenStore(dataHome_, /*create=*/true);
  if (!store) return std::move(store).error();
  auto guid = ReadPreferred(store.value());
  if (!guid && guid.error().kind == ServiceFailure::kKeyMissing) {
    FolderLock lock(store.value().dir.get());
    guid = ReadPreferred(store.value());  // another process may have just made it
    if (!guid && guid.error().kind == ServiceFailure::kKeyMissing) return CreateKey(store.value());
  }
  if (!guid) return std::move(guid).error();
  auto key = ReadKey(store.value(), guid.value());
  if (!key && key.error().kind == ServiceFailure::kKeyMissing)
    return Unsafe(store.value().folder + "/" + kPreferred + " nennt einen fehlenden Schlüssel " +
                  FormatGuid(guid.value()));
  return key;
}

Result<MasterKey, ServiceError> KeyStore::KeyByGuid(const Guid& guid) const {
  auto store = OpenStore(dataHome_, /*create=*/false);
  if (!store) return std::move(store).error();
  return ReadKey(store.value(), guid);
}
