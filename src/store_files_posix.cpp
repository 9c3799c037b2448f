#include "store_files_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <string_view>
#include <utility>

#include "crypto.h"
#include "hex.h"

namespace {

// How the store's files are opened for reading: never through a symlink, and
// never waiting on a pipe or a device in their place (the type is judged
// once open).
constexpr int kReadNoWait = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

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

// The rule for every folder on a walked path (WalkToFolder). Group write
// counts as write by others: no group database can show that a group holds
// the user alone (a member whose primary group it is is not listed), and an
// ACL's named entries show only in the group bits.
std::optional<ServiceError> JudgeFolder(const struct stat& st, const std::string& path) {
  if (st.st_uid != geteuid() && st.st_uid != 0) return Unsafe(path + OwnedByAnother(st.st_uid));
  if ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0)
    return Unsafe(path + " ist für Gruppe oder andere beschreibbar (Modus " +
                  OctalMode(st.st_mode) + ")");
  return std::nullopt;
}

// A symbolic link on a walked path: its folder has passed JudgeFolder, so
// only its owner, root or the user can have put it there.
std::optional<ServiceError> JudgeLink(const struct stat& st, const std::string& path) {
  if (st.st_uid != geteuid() && st.st_uid != 0)
    return Unsafe(path + " (symbolischer Verweis)" + OwnedByAnother(st.st_uid));
  return std::nullopt;
}

// Makes the folder name below parent, mode 0700 whatever the umask; true
// when it was made now, false when something of that name is there already,
// for the caller's checks to judge.
Result<bool, ServiceError> MakeFolder(int parent, const std::string& name,
                                      const std::string& path) {
  if (mkdirat(parent, name.c_str(), 0700) != 0) {
    if (errno == EEXIST) return false;
    return SystemError(errno, path + " lässt sich nicht anlegen");
  }
  // The parent is checked: no one else can put a symlink in its place.
  if (fchmodat(parent, name.c_str(), 0700, 0) != 0)
    return SystemError(errno, path + " lässt sich nicht anlegen");
  return true;
}

// The names of a path, without empty ones and ".".
std::deque<std::string> Names(std::string_view path) {
  std::deque<std::string> names;
  for (std::size_t start = 0; start < path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (end > start && path.substr(start, end - start) != ".")
      names.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

// How many symbolic links one walk follows at most, as the kernel does.
constexpr int kMaxLinks = 40;

// A walk under way (WalkToFolder): the folder reached, opened with O_PATH
// and judged, and its path.
class Walk {
 public:
  static Result<Walk, ServiceError> FromRoot() {
    Walk walk;
    if (auto bad = walk.ToRoot()) return std::move(*bad);
    return walk;
  }

  int fd() const { return fd_.get(); }
  const std::string& where() const { return path_; }
  std::string PathOf(const std::string& name) const {
    return (path_ == "/" ? "" : path_) + "/" + name;
  }
  UniqueFd TakeFd() { return std::move(fd_); }

  // Goes down names; returns those not there, from the first missing one on.
  // With made, makes them instead.
  Result<std::vector<std::string>, ServiceError> Down(std::deque<std::string> names,
                                                      MadeFolders* made) {
    while (!names.empty()) {
      const std::string name = std::move(names.front());
      names.pop_front();
      constexpr int kEntry = O_PATH | O_NOFOLLOW | O_CLOEXEC;
      UniqueFd next(openat(fd(), name.c_str(), kEntry));
      bool madeNow = false;
      if (!next.valid() && errno == ENOENT && made != nullptr) {
        auto folder = MakeFolder(fd(), name, PathOf(name));
        if (!folder) return std::move(folder).error();
        madeNow = folder.value();
        next = UniqueFd(openat(fd(), name.c_str(), kEntry));
      }
      if (!next.valid()) {
        const int e = errno;
        if (e != ENOENT) return SystemError(e, PathOf(name) + " lässt sich nicht öffnen");
        std::vector<std::string> missing{name};
        missing.insert(missing.end(), names.begin(), names.end());
        return missing;
      }
      struct stat st;
      if (fstat(next.get(), &st) != 0) return SystemError(errno, PathOf(name));
      if (S_ISLNK(st.st_mode)) {
        auto target = Follow(next.get(), st, name);
        if (!target) return std::move(target).error();
        names.insert(names.begin(), target.value().begin(), target.value().end());
        continue;
      }
      const std::string path = name == ".." ? ParentOf(path_) : PathOf(name);
      if (!S_ISDIR(st.st_mode)) return SystemError(ENOTDIR, path + " ist kein Ordner");
      if (auto bad = JudgeFolder(st, path)) {
        struct stat below;
        if (made != nullptr && !names.empty() &&
            fstatat(next.get(), names.front().c_str(), &below, AT_SYMLINK_NOFOLLOW) != 0 &&
            errno == ENOENT)
          bad->detail += "; darin wird nichts angelegt";
        return std::move(*bad);
      }
      if (madeNow) {
        made->Add(std::move(fd_), name);
      }
      fd_ = std::move(next);
      path_ = path;
    }
    return std::vector<std::string>();
  }

  // The entry name of the folder reached is the symbolic link open at link
  // (O_PATH): judged, counted, and its target's names given; an absolute
  // target starts again at "/".
  Result<std::deque<std::string>, ServiceError> Follow(int link, const struct stat& st,
                                                       const std::string& name) {
    if (auto bad = JudgeLink(st, PathOf(name))) return std::move(*bad);
    if (++links_ > kMaxLinks)
      return SystemError(ELOOP, PathOf(name) + " führt über mehr als " + std::to_string(kMaxLinks) +
                                    " symbolische Verweise");
    auto target = ReadLink(link, name);
    if (!target) return std::move(target).error();
    if (target.value()[0] == '/') {
      if (auto bad = ToRoot()) return std::move(*bad);
    }
    return Names(target.value());
  }

  // The target of the symbolic link name open at link (O_PATH).
  Result<std::string, ServiceError> ReadLink(int link, const std::string& name) const {
    std::array<char, PATH_MAX> target{};
    const ssize_t n = readlinkat(link, "", target.data(), target.size());
    if (n < 0) return SystemError(errno, PathOf(name) + " lässt sich nicht lesen");
    if (n == 0 || static_cast<std::size_t>(n) == target.size())
      return SystemError(n == 0 ? ENOENT : ENAMETOOLONG, PathOf(name) + " lässt sich nicht lesen");
    return std::string(target.data(), static_cast<std::size_t>(n));
  }

 private:
  Walk() = default;

  std::optional<ServiceError> ToRoot() {
    fd_ = UniqueFd(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    path_ = "/";
    if (!fd_.valid()) return SystemError(errno, "/ lässt sich nicht öffnen");
    struct stat st;
    if (fstat(fd(), &st) != 0) return SystemError(errno, "/");
    return JudgeFolder(st, "/");
  }

  UniqueFd fd_;
  std::string path_ = "/";
  int links_ = 0;
};

constexpr std::string_view kTempPrefix = ".tmp-";

std::string TemporaryName() {
  std::array<std::uint8_t, 8> r{};
  FillRandom(r);
  return std::string(kTempPrefix) + EncodeHexUpper(r);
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

// The size bytes of the open file fd, read whole; a file that is not that
// size by now is refused.
Result<SecureBytes, ServiceError> ReadWhole(int fd, std::size_t size, const std::string& path) {
  SecureBytes content(size + 1);  // one more, to notice a file that grew
  std::size_t got = 0;
  while (got < content.size()) {
    const ssize_t n = read(fd, content.data() + got, content.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SystemError(errno, path);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != size) return Unsafe(path + " hat nicht die erwartete Größe");
  content.resize(size);
  return content;
}

int WriteAndSync(int fd, std::span<const std::uint8_t> bytes) {
  if (const int e = WriteAll(fd, bytes)) return e;
  return fsync(fd) == 0 ? 0 : errno;
}

}  // namespace

ServiceError Unsafe(std::string detail) {
  return {ServiceFailure::kUnsafeStore, 0, std::move(detail)};
}

ServiceError SystemError(int code, std::string detail) {
  if (code == ENOSPC || code == EDQUOT || code == EFBIG)
    return {ServiceFailure::kNoSpace, code, std::move(detail)};
  if (code == EMFILE || code == ENFILE || code == ENOMEM)
    return {ServiceFailure::kNoResource, code, std::move(detail)};
  return {ServiceFailure::kSystem, code, std::move(detail)};
}

ServiceError WrongSize(const std::string& path, std::size_t size, std::size_t expected) {
  return Unsafe(path + " hat " + std::to_string(size) + " statt " + std::to_string(expected) +
                " Bytes");
}

std::string CleanPath(const std::string& path) {
  std::string clean;
  for (char c : path) {
    if (c != '/' || clean.empty() || clean.back() != '/') clean += c;
  }
  if (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

std::string ParentOf(const std::string& path) {
  const std::size_t end = path.find_last_not_of('/', path.find_last_of('/'));
  return end == std::string::npos ? "/" : path.substr(0, end + 1);
}

MadeFolders::~MadeFolders() {
  // Innermost first; one that holds something now keeps every folder above it.
  for (auto made = made_.rbegin(); made != made_.rend(); ++made) {
    if (unlinkat(made->first.get(), made->second.c_str(), AT_REMOVEDIR) != 0) break;
  }
}

void MadeFolders::Add(UniqueFd parent, std::string name) {
  made_.emplace_back(std::move(parent), std::move(name));
}

Result<WalkedFolder, ServiceError> WalkToFolder(const std::string& path, MadeFolders* made) {
  if (path.empty() || path[0] != '/') return SystemError(ENOENT, path + " ist kein absoluter Pfad");
  auto walk = Walk::FromRoot();
  if (!walk) return std::move(walk).error();
  auto missing = walk.value().Down(Names(path), made);
  if (!missing) return std::move(missing).error();
  return WalkedFolder{walk.value().TakeFd(), walk.value().where(), std::move(missing).value()};
}

Result<std::optional<UniqueFd>, ServiceError> OpenCheckedFolder(int parent, const std::string& name,
                                                                const std::string& path) {
  UniqueFd fd(openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    const int e = errno;
    if (e == ENOENT) return std::optional<UniqueFd>();
    if (e == ELOOP || e == ENOTDIR)
      return Unsafe(path + " ist kein Ordner oder ein symbolischer Verweis");
    return SystemError(e, path + " lässt sich nicht öffnen");
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return SystemError(errno, path);
  if (auto bad = CheckOwnerAndMode(st, path)) return std::move(*bad);
  return std::optional<UniqueFd>(std::move(fd));
}

Result<UniqueFd, ServiceError> MakeCheckedFolder(UniqueFd parent, const std::string& name,
                                                 const std::string& path, MadeFolders& made) {
  auto madeNow = MakeFolder(parent.get(), name, path);
  if (!madeNow) return std::move(madeNow).error();
  auto fd = OpenCheckedFolder(parent.get(), name, path);
  if (madeNow.value()) made.Add(std::move(parent), name);
  if (!fd) return std::move(fd).error();
  // Made a moment ago, gone now: someone else is at work in the parent.
  if (!fd.value()) return SystemError(ENOENT, path + " fehlt");
  return std::move(*std::move(fd).value());
}

Result<std::optional<CheckedFile>, ServiceError> ReadCheckedFile(int dir, const std::string& name,
                                                                 const std::string& path,
                                                                 AllowedSize sizes) {
  UniqueFd fd(openat(dir, name.c_str(), kReadNoWait));
  if (!fd.valid()) {
    const int e = errno;
    if (e == ENOENT) return std::optional<CheckedFile>();
    if (e == ELOOP) return Unsafe(path + " ist ein symbolischer Verweis");
    return SystemError(e, path + " lässt sich nicht öffnen");
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return SystemError(errno, path);
  if (!S_ISREG(st.st_mode)) return Unsafe(path + " ist keine gewöhnliche Datei");
  if (auto bad = CheckOwnerAndMode(st, path)) return std::move(*bad);
  const auto size = static_cast<std::size_t>(st.st_size);
  if (!sizes.Allows(size)) return WrongSize(path, size, sizes.usual);
  auto content = ReadWhole(fd.get(), size, path);
  if (!content) return std::move(content).error();
  return std::optional<CheckedFile>(CheckedFile{std::move(content).value(), st.st_mtim});
}

Result<std::optional<CheckedFile>, ServiceError> ReadHandedFile(const std::string& path,
                                                                std::size_t largest) {
  std::deque<std::string> names = Names(path);
  if (path.empty() || path[0] != '/' || names.empty())
    return SystemError(ENOENT, path + " ist kein absoluter Pfad");
  std::string name = std::move(names.back());
  names.pop_back();
  auto walk = Walk::FromRoot();
  if (!walk) return std::move(walk).error();
  auto missing = walk.value().Down(std::move(names), nullptr);
  if (!missing) return std::move(missing).error();
  if (!missing.value().empty()) return std::optional<CheckedFile>();
  // Whatever is there under the name was given: only nothing is no file.
  struct stat st;
  if (fstatat(walk.value().fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<CheckedFile>();
    return SystemError(errno, path + " lässt sich nicht öffnen");
  }
  std::string firstTarget;  // the target of the link at path, if it is one
  UniqueFd fd;
  while (!fd.valid()) {
    fd = UniqueFd(openat(walk.value().fd(), name.c_str(), kReadNoWait));
    if (fd.valid()) break;
    const int e = errno;
    if (e == ENOENT && !firstTarget.empty())
      return ServiceError{ServiceFailure::kKeyMissing, ENOENT,
                          path + " ist ein symbolischer Verweis ins Leere (" + firstTarget + ")"};
    if (e == ENOENT) return std::optional<CheckedFile>();  // gone meanwhile
    if (e != ELOOP) return SystemError(e, path + " lässt sich nicht öffnen");
    UniqueFd link(openat(walk.value().fd(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!link.valid() || fstat(link.get(), &st) != 0 || !S_ISLNK(st.st_mode))
      return SystemError(link.valid() ? ELOOP : errno, path + " lässt sich nicht öffnen");
    if (firstTarget.empty()) {
      auto target = walk.value().ReadLink(link.get(), name);
      if (!target) return std::move(target).error();
      firstTarget = std::move(target).value();
    }
    auto target = walk.value().Follow(link.get(), st, name);
    if (!target) return std::move(target).error();
    if (target.value().empty() || target.value().back() == "..")
      return Unsafe(path + " ist keine gewöhnliche Datei");
    name = std::move(target.value().back());
    target.value().pop_back();
    auto gone = walk.value().Down(std::move(target).value(), nullptr);
    if (!gone) return std::move(gone).error();
    if (!gone.value().empty())
      return ServiceError{ServiceFailure::kKeyMissing, ENOENT,
                          path + " ist ein symbolischer Verweis ins Leere (" + firstTarget + ")"};
  }
  if (fstat(fd.get(), &st) != 0) return SystemError(errno, path);
  if (!S_ISREG(st.st_mode)) return Unsafe(path + " ist keine gewöhnliche Datei");
  if (st.st_uid != geteuid() && st.st_uid != 0) return Unsafe(path + OwnedByAnother(st.st_uid));
  if ((st.st_mode & 022) != 0)
    return Unsafe(path + " ist für Gruppe oder andere beschreibbar (Modus " +
                  OctalMode(st.st_mode) + ")");
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size > largest)
    return Unsafe(path + " ist zu groß (" + std::to_string(size) + " Bytes, höchstens " +
                  std::to_string(largest) + ")");
  auto content = ReadWhole(fd.get(), size, path);
  if (!content) return std::move(content).error();
  return std::optional<CheckedFile>(CheckedFile{std::move(content).value(), st.st_mtim});
}

std::optional<ServiceError> WhyNotMakeable(int dir, const std::string& missing) {
  // A read-only mount answers first, as it does for mkdir.
  struct statvfs mount;
  if (fstatvfs(dir, &mount) == 0 && (mount.f_flag & ST_RDONLY) != 0)
    return SystemError(EROFS, missing + " lässt sich nicht anlegen");
  if (faccessat(dir, ".", W_OK | X_OK, AT_EACCESS) != 0)
    return SystemError(errno, missing + " lässt sich nicht anlegen");
  return std::nullopt;
}

Result<std::vector<std::string>, ServiceError> FolderEntries(int dir, const std::string& folder) {
  UniqueFd fd(openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* listing = fd.valid() ? fdopendir(fd.get()) : nullptr;
  if (listing == nullptr) return SystemError(errno, folder + " lässt sich nicht lesen");
  (void)fd.Release();  // the listing owns it now
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = readdir(listing)) names.emplace_back(entry->d_name);
  const int e = errno;
  closedir(listing);
  if (e != 0) return SystemError(e, folder + " lässt sich nicht lesen");
  return names;
}

std::optional<ServiceError> SyncFolder(int dir, const std::string& folder) {
  if (fsync(dir) != 0)
    return SystemError(errno, folder + " lässt sich nicht auf den Datenträger schreiben");
  return std::nullopt;
}

Result<PendingFile, ServiceError> PendingFile::Written(int dir, const std::string& folder,
                                                       std::span<const std::uint8_t> content,
                                                       const std::string& path) {
  PendingFile f(dir);
  f.fd_ = UniqueFd(openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (f.fd_.valid() && !Linkable(f.fd_.get())) f.fd_.Reset();
  f.unnamed_ = f.fd_.valid();
  if (!f.unnamed_) {
    // File systems without unnamed files, and systems without /proc, get
    // a named temporary file.
    f.tempName_ = TemporaryName();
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
  if (const int e = WriteAndSync(f.fd_.get(), content))
    return SystemError(e, path + " lässt sich nicht schreiben");
  return f;
}

PendingFile::PendingFile(PendingFile&& o) noexcept
    : dir_(o.dir_),
      fd_(std::move(o.fd_)),
      unnamed_(o.unnamed_),
      tempName_(std::exchange(o.tempName_, std::string())) {}

PendingFile::~PendingFile() {
  if (!tempName_.empty()) unlinkat(dir_, tempName_.c_str(), 0);
}

int PendingFile::LinkAs(const std::string& name) {
  int rc;
  if (unnamed_) {
    rc = linkat(AT_FDCWD, ProcSelfFd(fd_.get()).c_str(), dir_, name.c_str(), AT_SYMLINK_FOLLOW);
  } else {
    rc = linkat(dir_, tempName_.c_str(), dir_, name.c_str(), 0);
  }
  return rc == 0 ? 0 : errno;
}

int PendingFile::ReplaceAs(const std::string& name) {
  if (unnamed_) {
    // An unnamed file cannot be renamed; give it a temporary name first.
    const std::string temp = TemporaryName();
    if (const int e = LinkAs(temp)) return e;
    unnamed_ = false;
    tempName_ = temp;
  }
  if (renameat(dir_, tempName_.c_str(), dir_, name.c_str()) != 0) return errno;
  tempName_.clear();
  return 0;
}

int PendingFile::KeepDatesOf(const std::string& name) {
  struct stat st;
  if (fstatat(dir_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  const timespec times[2] = {st.st_atim, st.st_mtim};
  return futimens(fd_.get(), times) == 0 ? 0 : errno;
}

int PendingFile::CloseDescriptor() {
  if (unnamed_) {
    const std::string temp = TemporaryName();
    if (const int e = LinkAs(temp)) return e;
    unnamed_ = false;
    tempName_ = temp;
  }
  fd_.Reset();
  return 0;
}

Result<FolderLock, ServiceError> FolderLock::Take(int dir, const std::string& folder, Kind kind) {
  while (flock(dir, kind == Kind::kShared ? LOCK_SH : LOCK_EX) != 0) {
    if (errno != EINTR) return SystemError(errno, folder + " lässt sich nicht sperren");
  }
  return FolderLock(dir);
}

FolderLock::FolderLock(FolderLock&& o) noexcept : dir_(std::exchange(o.dir_, -1)) {}

FolderLock::~FolderLock() {
  if (dir_ >= 0) flock(dir_, LOCK_UN);
}

std::optional<ServiceError> RemoveTemporaryFiles(int dir, const std::string& folder) {
  auto names = FolderEntries(dir, folder);
  if (!names) return std::move(names).error();
  if (std::none_of(names.value().begin(), names.value().end(), IsTemporaryName))
    return std::nullopt;
  auto lock = FolderLock::Take(dir, folder);
  if (!lock) return std::move(lock).error();
  names = FolderEntries(dir, folder);  // what is left while no run writes
  if (!names) return std::move(names).error();
  for (const auto& name : names.value()) {
    struct stat st;
    if (!IsTemporaryName(name) || fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode))
      continue;
    if (unlinkat(dir, name.c_str(), 0) != 0) {
      const int e = errno;
      if (e == EROFS || e == EACCES || e == EPERM) return std::nullopt;  // none would go
      if (e != ENOENT)
        return SystemError(e, folder + "/" + name + " lässt sich nicht entfernen");
    }
  }
  return std::nullopt;
}

Result<std::optional<LockFile>, ServiceError> LockFile::Take(int dir, const char* name,
                                                             const std::string& path,
                                                             IfMissing ifMissing) {
  for (;;) {
    LockFile lock;
    lock.dir_ = dir;
    lock.name_ = name;
    lock.fd_ = UniqueFd(openat(dir, name, kReadNoWait));
    if (!lock.fd_.valid() && errno == ENOENT) {
      if (ifMissing == IfMissing::kGoWithout) return std::optional<LockFile>();
      lock.fd_ = UniqueFd(openat(dir, name, kReadNoWait | O_CREAT | O_EXCL, 0600));
      lock.made_ = lock.fd_.valid();
      if (!lock.fd_.valid() && errno == EEXIST) lock.fd_ = UniqueFd(openat(dir, name, kReadNoWait));
    }
    if (!lock.fd_.valid()) {
      if (errno == ELOOP) return Unsafe(path + " ist ein symbolischer Verweis");
      return SystemError(errno, path + " lässt sich nicht öffnen");
    }
    // A refusal takes away the file this run made.
    const auto refuse = [&lock](ServiceError error) {
      lock.RemoveIfMade();
      return error;
    };
    struct stat st;
    if (fstat(lock.fd_.get(), &st) != 0) return refuse(SystemError(errno, path));
    if (!S_ISREG(st.st_mode)) return Unsafe(path + " ist keine gewöhnliche Datei");
    if (auto bad = CheckOwnerAndMode(st, path)) return refuse(std::move(*bad));
    while (flock(lock.fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return refuse(SystemError(errno, path + " lässt sich nicht sperren"));
    }
    // A run that made the file takes it away again when it refuses
    // (RemoveIfMade), perhaps while this one waited: a lock on a file that
    // has left the folder locks nothing, so take the one there is now.
    struct stat now;
    if (fstatat(dir, name, &now, AT_SYMLINK_NOFOLLOW) == 0) {
      if (now.st_dev == st.st_dev && now.st_ino == st.st_ino)
        return std::optional<LockFile>(std::move(lock));
    } else if (errno != ENOENT) {
      return refuse(SystemError(errno, path));
    }
  }
}

void LockFile::RemoveIfMade() {
  if (made_) unlinkat(dir_, name_, 0);
  made_ = false;
}
