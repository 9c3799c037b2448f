/*
 * Works on folders and files through open descriptors, with names resolved relative to them, so
 * that what was checked is also what is used. Readers open first and then judge the owner, mode,
 * type and size from an fstat of that same descriptor. Writers go through PendingFile: the content
 * is written and synced before LinkAs or ReplaceAs publishes it, and SyncFolder then makes the new
 * name durable. PendingFile, FolderLock and LockFile borrow the folder descriptor as a plain
 * number, so the caller must keep it open for as long as they live. Cleanup of unpublished files
 * and of folders that are still empty sits in destructors, which is why early returns need no
 * cleanup of their own.
 */
#include "store_files_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>
#include <utility>

#include "crypto.h"
#include "hex.h"
#include "user_database_posix.h"

namespace {

constexpr std::string_view kTempPrefix = ".tmp-";

// Eight random bytes become 16 uppercase hex digits, so a name has 21 characters with the prefix.
// IsTemporaryName tests for exactly this form; change both together, or leftovers are no longer
// recognised.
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

// For an open descriptor this entry is a link to the file itself, which works even when the file
// has no name in any folder.
std::string ProcSelfFd(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Whether /proc reaches this unnamed file, so that linkat can give it a name.
// Without /proc (a container, early boot) it cannot be named at all.
bool Linkable(int fd) {
  // Device and inode must both match: a path that merely exists under /proc does not prove that it
  // leads to this file.
  struct stat viaProc, direct;
  return stat(ProcSelfFd(fd).c_str(), &viaProc) == 0 && fstat(fd, &direct) == 0 &&
         viaProc.st_dev == direct.st_dev && viaProc.st_ino == direct.st_ino;
}

// The sync comes before the file gets its final name, so that a crash cannot leave that name on
// content that never reached the disk. Returns 0 or the errno value.
int WriteAndSync(int fd, std::span<const std::uint8_t> bytes) {
  if (const int e = WriteAll(fd, bytes)) return e;
  return fsync(fd) == 0 ? 0 : errno;
}

}  // namespace

std::optional<ServiceError> CheckOwnerAndMode(const struct stat& st, const std::string& path) {
  return CheckOwnerAndMode(st, path, geteuid());
}

// The owner is judged before the mode, so a file of another user that is also open to others is
// reported for its owner. The mask 077 covers the group and other bits: 0600 and 0700 pass, while
// 0640 leaves 040 and is refused. The refusal carries the lower twelve mode bits, including set-id
// and sticky.
std::optional<ServiceError> CheckOwnerAndMode(const struct stat& st, const std::string& path,
                                              uid_t user) {
  if (st.st_uid != user) return Unsafe(OwnedByAnother(DetailKind::kOwnedByAnother, path, st.st_uid));
  if ((st.st_mode & 077) != 0)
    return Unsafe({DetailKind::kOpenToOthers, path, {}, st.st_mode & 07777});
  return std::nullopt;
}

FileMark FileMark::Of(const struct stat& st) {
  // The values are matched to the fields by position, so their order must follow the declaration
  // of FileMark. The access time is left out, since merely reading the file may move it.
  return {st.st_dev, st.st_ino, st.st_nlink, st.st_uid, st.st_mode,
          st.st_size, st.st_mtim, st.st_ctim};
}

bool FileMark::operator==(const FileMark& o) const {
  const auto same = [](const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  return device == o.device && inode == o.inode && links == o.links && owner == o.owner &&
         mode == o.mode && size == o.size && same(modified, o.modified) && same(changed, o.changed);
}

HeldFile HeldFile::Of(UniqueFd fd, const struct stat& st) {
  // Taken after the fstat: a change after it gets a ctime from a tick at
  // least this late, less one tick, which kSettleTimeMs more than covers.
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // The nanosecond difference may be negative and corrects the whole seconds. With now at 10.050 s
  // and ctime at 9.980 s this gives 1000 - 930 = 70 ms, which is not above 100, so the mark is not
  // settled. A ctime in the future gives a negative age and is not settled either.
  const long long ageMs = (static_cast<long long>(now.tv_sec) - st.st_ctim.tv_sec) * 1000 +
                          (now.tv_nsec - st.st_ctim.tv_nsec) / 1000000;
  return {std::move(fd), FileMark::Of(st), ageMs > kSettleTimeMs};
}

bool HeldFile::Unchanged() const {
  struct stat st;
  // An unsettled mark answers false without a system call, and a failing fstat counts as a change,
  // so doubt leads to reading the file again.
  return settled && fstat(fd.get(), &st) == 0 && FileMark::Of(st) == mark;
}

// A uid the user database does not know leaves the name empty; the uid itself is passed on in
// either case.
Detail OwnedByAnother(DetailKind kind, const std::string& path, uid_t uid) {
  auto user = LookUpUser(uid);
  return {kind, path, user ? std::move(user->name) : std::string(), uid};
}

Result<bool, ServiceError> MakeFolder(int parent, const std::string& name,
                                      const std::string& path) {
  // mkdirat applies the umask to the mode, so the exact 0700 is set in a second step. EEXIST says
  // nothing about what is there, be it a folder, a file or a link; MakeCheckedFolder opens and
  // checks it afterwards.
  if (mkdirat(parent, name.c_str(), 0700) != 0) {
    if (errno == EEXIST) return false;
    return SystemError(errno, {DetailKind::kCannotCreate, path});
  }
  // The parent is checked: no one else can put a symlink in its place.
  if (fchmodat(parent, name.c_str(), 0700, 0) != 0)
    return SystemError(errno, {DetailKind::kCannotCreate, path});
  return true;
}

Result<SecureBytes, ServiceError> ReadWhole(int fd, std::size_t size, const std::string& path) {
  SecureBytes content(size + 1);  // one more, to notice a file that grew
  std::size_t got = 0;
  // read may return fewer bytes than asked for, so the loop goes on until the end of the file or a
  // full buffer. For a size of 64 the buffer holds 65 bytes: a file that grew fills all 65, one
  // that shrank stops below 64, and both differ from the expected size.
  while (got < content.size()) {
    const ssize_t n = read(fd, content.data() + got, content.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SystemError(errno, {DetailKind::kPath, path});
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != size) return Unsafe({DetailKind::kUnexpectedSize, path});
  content.resize(size);
  return content;
}

ServiceError Unsafe(Detail detail) {
  return {ServiceFailure::kUnsafeStore, 0, std::move(detail)};
}

ServiceError SystemError(int code, Detail detail) {
  // These errnos are split off so that a caller can tell a full disk or quota, or a lack of
  // descriptors or memory, from other faults; the errno value is kept in each case.
  if (code == ENOSPC || code == EDQUOT || code == EFBIG)
    return {ServiceFailure::kNoSpace, code, std::move(detail)};
  if (code == EMFILE || code == ENFILE || code == ENOMEM)
    return {ServiceFailure::kNoResource, code, std::move(detail)};
  return {ServiceFailure::kSystem, code, std::move(detail)};
}

ServiceError WrongSize(const std::string& path, std::size_t size, std::size_t expected) {
  return Unsafe({DetailKind::kWrongSize, path, {}, static_cast<long long>(size),
                 static_cast<long long>(expected)});
}

std::string CleanPath(const std::string& path) {
  std::string clean;
  for (char c : path) {
    // A slash is dropped only when the last character kept is a slash too. The size test below
    // spares the root: "///" shrinks to "/" and stays so, and an empty path stays empty.
    if (c != '/' || clean.empty() || clean.back() != '/') clean += c;
  }
  if (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

std::string ParentOf(const std::string& path) {
  // Finds the last slash, then steps back over any slashes doubled there. For "/a" nothing but the
  // slash remains, the search finds no character, and the answer is "/". The path should have no
  // trailing slash, as CleanPath leaves it: "/a/" would give "/a".
  const std::size_t end = path.find_last_not_of('/', path.find_last_of('/'));
  return end == std::string::npos ? "/" : path.substr(0, end + 1);
}

MadeFolders::~MadeFolders() {
  // Innermost first; one that holds something now keeps every folder above it.
  for (auto made = made_.rbegin(); made != made_.rend(); ++made) {
    // AT_REMOVEDIR removes only an empty folder, so the kernel decides whether something was
    // stored there. After one failure the outer folders cannot be empty either, and the loop ends.
    if (unlinkat(made->first.get(), made->second.c_str(), AT_REMOVEDIR) != 0) break;
  }
}

void MadeFolders::Add(UniqueFd parent, std::string name) {
  made_.emplace_back(std::move(parent), std::move(name));
}

Result<std::optional<UniqueFd>, ServiceError> OpenCheckedFolder(int parent, const std::string& name,
                                                                const std::string& path) {
  // O_NOFOLLOW guards only the last component, which suffices because name is a single step below
  // a parent already opened. The checks then run on the descriptor, so swapping the name
  // afterwards changes nothing.
  UniqueFd fd(openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    const int e = errno;
    if (e == ENOENT) return std::optional<UniqueFd>();
    if (e == ELOOP || e == ENOTDIR)
      return Unsafe({DetailKind::kNotFolderOrLink, path});
    return SystemError(e, {DetailKind::kCannotOpen, path});
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return SystemError(errno, {DetailKind::kPath, path});
  if (auto bad = CheckOwnerAndMode(st, path)) return std::move(*bad);
  return std::optional<UniqueFd>(std::move(fd));
}

Result<UniqueFd, ServiceError> MakeCheckedFolder(UniqueFd parent, const std::string& name,
                                                 const std::string& path, MadeFolders& made) {
  // Most runs find the folder made: it is only opened then. Anything else
  // (missing, refused, not a folder) takes the steps below, which make it
  // or give the same refusal as ever.
  if (auto there = OpenCheckedFolder(parent.get(), name, path); there && there.value())
    return std::move(*std::move(there).value());
  auto madeNow = MakeFolder(parent.get(), name, path);
  if (!madeNow) return std::move(madeNow).error();
  auto fd = OpenCheckedFolder(parent.get(), name, path);
  // Recorded before the result of opening is looked at, so that a folder made here is taken away
  // even if the check refuses it. It must also come after the last use of parent, which is moved
  // away here. A folder that was already there is not recorded and so never removed.
  if (madeNow.value()) made.Add(std::move(parent), name);
  if (!fd) return std::move(fd).error();
  // Made a moment ago, gone now: someone else is at work in the parent.
  if (!fd.value()) return SystemError(ENOENT, {DetailKind::kMissing, path});
  return std::move(*std::move(fd).value());
}

Result<std::optional<CheckedFile>, ServiceError> ReadCheckedFile(int dir, const std::string& name,
                                                                 const std::string& path,
                                                                 AllowedSize sizes,
                                                                 KeepOpen keep) {
  // kReadNoWait keeps a pipe in the file's place from blocking the open; the S_ISREG test then
  // refuses it before its size is considered or anything is read.
  UniqueFd fd(openat(dir, name.c_str(), kReadNoWait));
  if (!fd.valid()) {
    const int e = errno;
    if (e == ENOENT) return std::optional<CheckedFile>();
    if (e == ELOOP) return Unsafe({DetailKind::kSymlink, path});
    return SystemError(e, {DetailKind::kCannotOpen, path});
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return SystemError(errno, {DetailKind::kPath, path});
  if (!S_ISREG(st.st_mode)) return Unsafe({DetailKind::kNotRegularFile, path});
  if (auto bad = CheckOwnerAndMode(st, path)) return std::move(*bad);
  const auto size = static_cast<std::size_t>(st.st_size);
  // Tested before the read, so that an unexpectedly large file does not cause a buffer of its size
  // to be allocated.
  if (!sizes.Allows(size)) return WrongSize(path, size, sizes.usual);
  auto content = ReadWhole(fd.get(), size, path);
  if (!content) return std::move(content).error();
  // Without keep the descriptor closes on return and held stays at its defaults, whose settled is
  // false, so Unchanged answers false for it.
  if (keep == KeepOpen::kNo)
    return std::optional<CheckedFile>(CheckedFile{std::move(content).value(), st.st_mtim, {}});
  return std::optional<CheckedFile>(
      CheckedFile{std::move(content).value(), st.st_mtim, HeldFile::Of(std::move(fd), st)});
}

std::optional<ServiceError> WhyNotMakeable(int dir, const std::string& missing) {
  // A read-only mount answers first, as it does for mkdir.
  struct statvfs mount;
  if (fstatvfs(dir, &mount) == 0 && (mount.f_flag & ST_RDONLY) != 0)
    return SystemError(EROFS, {DetailKind::kCannotCreate, missing});
  // AT_EACCESS asks for the effective user, as mkdir would; without it the real ids would be
  // tested, which differ in a set-user-ID program. A new entry needs both write and search
  // permission on the folder.
  if (faccessat(dir, ".", W_OK | X_OK, AT_EACCESS) != 0)
    return SystemError(errno, {DetailKind::kCannotCreate, missing});
  return std::nullopt;
}

Result<std::vector<std::string>, ServiceError> FolderEntries(int dir, const std::string& folder) {
  // Opening "." gives a descriptor with its own reading position. The caller's dir is neither
  // moved nor closed by the listing, and a second call starts from the beginning again.
  UniqueFd fd(openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* listing = fd.valid() ? fdopendir(fd.get()) : nullptr;
  if (listing == nullptr) return SystemError(errno, {DetailKind::kCannotRead, folder});
  (void)fd.Release();  // the listing owns it now
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; only errno tells them apart, so it is
  // cleared first. The names include "." and "..".
  errno = 0;
  while (const dirent* entry = readdir(listing)) names.emplace_back(entry->d_name);
  const int e = errno;
  closedir(listing);
  if (e != 0) return SystemError(e, {DetailKind::kCannotRead, folder});
  return names;
}

std::optional<ServiceError> SyncFolder(int dir, const std::string& folder) {
  if (fsync(dir) != 0)
    return SystemError(errno, {DetailKind::kCannotSync, folder});
  return std::nullopt;
}

Result<PendingFile, ServiceError> PendingFile::Written(int dir, const std::string& folder,
                                                       std::span<const std::uint8_t> content,
                                                       const std::string& path) {
  PendingFile f(dir);
  f.fd_ = UniqueFd(openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  // An unnamed file that could never be linked is given up before anything is written to it, and
  // the named way below is taken instead.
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
      // The destructor unlinks whatever tempName_ names. Since O_EXCL made nothing here, the name
      // is cleared so that a file someone else has under it is not removed.
      f.tempName_.clear();
      return SystemError(e, {DetailKind::kNoNewFile, folder});
    }
  }
  // The umask may have taken the owner's read right away.
  if (fchmod(f.fd_.get(), 0600) != 0)
    return SystemError(errno, {DetailKind::kNoNewFile, folder});
  // On a failure the return destroys f, which removes a named temporary file; an unnamed one
  // vanishes with its descriptor.
  if (const int e = WriteAndSync(f.fd_.get(), content))
    return SystemError(e, {DetailKind::kCannotWrite, path});
  return f;
}

// The source's tempName_ is emptied explicitly, because a moved-from string need not be empty, and
// the source's destructor would then unlink the file that now belongs to the new object.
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
    // AT_SYMLINK_FOLLOW is needed because the /proc entry is a link: without it linkat would try
    // to link that entry and not the file behind it.
    rc = linkat(AT_FDCWD, ProcSelfFd(fd_.get()).c_str(), dir_, name.c_str(), AT_SYMLINK_FOLLOW);
  } else {
    // The temporary name stays beside the new one until the destructor unlinks it; the content
    // lives on under the final name.
    rc = linkat(dir_, tempName_.c_str(), dir_, name.c_str(), 0);
  }
  return rc == 0 ? 0 : errno;
}

int PendingFile::ReplaceAs(const std::string& name) {
  if (unnamed_) {
    // An unnamed file cannot be renamed; give it a temporary name first.
    const std::string temp = TemporaryName();
    if (const int e = LinkAs(temp)) return e;
    // From here on the file counts as a named one, so if the rename fails the destructor still
    // finds and removes it.
    unnamed_ = false;
    tempName_ = temp;
  }
  if (renameat(dir_, tempName_.c_str(), dir_, name.c_str()) != 0) return errno;
  // The rename used up the temporary name, so the destructor has nothing left to unlink. The
  // object is spent: a further LinkAs or ReplaceAs has no name to work from.
  tempName_.clear();
  return 0;
}

// Must be called before ReplaceAs, while name still means the old file, and before
// CloseDescriptor, since the times are set through the descriptor. A symlink under name is not
// followed.
int PendingFile::KeepDatesOf(const std::string& name) {
  struct stat st;
  if (fstatat(dir_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  const timespec times[2] = {st.st_atim, st.st_mtim};
  return futimens(fd_.get(), times) == 0 ? 0 : errno;
}

int PendingFile::CloseDescriptor() {
  // The name has to come before the close: an unnamed file is gone once its last descriptor
  // closes. If linking fails, the descriptor stays open and the content is kept.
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
  // flock belongs to the open folder, not to this object. Taking it again through the same
  // descriptor does not nest: it converts the lock held, and the first FolderLock to go releases
  // it for both. A signal that interrupts the wait only starts it again.
  while (flock(dir, kind == Kind::kShared ? LOCK_SH : LOCK_EX) != 0) {
    if (errno != EINTR) return SystemError(errno, {DetailKind::kCannotLock, folder});
  }
  return FolderLock(dir);
}

// The source is left with -1, so that its destructor does not release the lock the new object
// holds.
FolderLock::FolderLock(FolderLock&& o) noexcept : dir_(std::exchange(o.dir_, -1)) {}

FolderLock::~FolderLock() {
  if (dir_ >= 0) flock(dir_, LOCK_UN);
}

// Takes and drops the FolderLock on dir itself, so a caller must not already hold one through the
// same descriptor: it would be released on return.
std::optional<ServiceError> RemoveTemporaryFiles(int dir, const std::string& folder) {
  auto names = FolderEntries(dir, folder);
  if (!names) return std::move(names).error();
  if (std::none_of(names.value().begin(), names.value().end(), IsTemporaryName))
    return std::nullopt;
  auto lock = FolderLock::Take(dir, folder);
  if (!lock) return std::move(lock).error();
  // The first listing may have shown the file of a run still writing. With the lock held, such a
  // run has ended, and what still has a temporary name is a leftover.
  names = FolderEntries(dir, folder);  // what is left while no run writes
  if (!names) return std::move(names).error();
  for (const auto& name : names.value()) {
    struct stat st;
    // A folder, link or pipe that happens to have such a name is left alone, as PendingFile makes
    // only regular files.
    if (!IsTemporaryName(name) || fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode))
      continue;
    if (unlinkat(dir, name.c_str(), 0) != 0) {
      const int e = errno;
      if (e == EROFS || e == EACCES || e == EPERM) return std::nullopt;  // none would go
      // A file that is already gone is as good as removed, and the loop goes on to the next.
      if (e != ENOENT)
        return SystemError(e, {DetailKind::kCannotRemove, folder + "/" + name});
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
    // Only the pointer is kept, and RemoveIfMade uses it later, so the characters of name must
    // outlive the lock.
    lock.name_ = name;
    lock.fd_ = UniqueFd(openat(dir, name, kReadNoWait));
    if (!lock.fd_.valid() && errno == ENOENT) {
      if (ifMissing == IfMissing::kGoWithout) return std::optional<LockFile>();
      // O_EXCL makes it certain who created the file: made_ is set only when this run did. If
      // another run was quicker, EEXIST leads to opening its file, which this run will not take
      // away.
      lock.fd_ = UniqueFd(openat(dir, name, kReadNoWait | O_CREAT | O_EXCL, 0600));
      lock.made_ = lock.fd_.valid();
      if (!lock.fd_.valid() && errno == EEXIST) lock.fd_ = UniqueFd(openat(dir, name, kReadNoWait));
    }
    if (!lock.fd_.valid()) {
      if (errno == ELOOP) return Unsafe({DetailKind::kSymlink, path});
      return SystemError(errno, {DetailKind::kCannotOpen, path});
    }
    // A refusal takes away the file this run made.
    const auto refuse = [&lock](ServiceError error) {
      lock.RemoveIfMade();
      return error;
    };
    struct stat st;
    if (fstat(lock.fd_.get(), &st) != 0) return refuse(SystemError(errno, {DetailKind::kPath, path}));
    if (!S_ISREG(st.st_mode)) return Unsafe({DetailKind::kNotRegularFile, path});
    if (auto bad = CheckOwnerAndMode(st, path)) return refuse(std::move(*bad));
    while (flock(lock.fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return refuse(SystemError(errno, {DetailKind::kCannotLock, path}));
    }
    // A run that made the file takes it away again when it refuses
    // (RemoveIfMade), perhaps while this one waited: a lock on a file that
    // has left the folder locks nothing, so take the one there is now.
    struct stat now;
    if (fstatat(dir, name, &now, AT_SYMLINK_NOFOLLOW) == 0) {
      // Only if the name still leads to the locked file is the lock worth having. Otherwise lock
      // goes out of scope, its descriptor closes and releases the old lock, and the loop starts
      // over; a missing file is then made anew or gone without, as ifMissing says.
      if (now.st_dev == st.st_dev && now.st_ino == st.st_ino)
        return std::optional<LockFile>(std::move(lock));
    } else if (errno != ENOENT) {
      return refuse(SystemError(errno, {DetailKind::kPath, path}));
    }
  }
}

void LockFile::RemoveIfMade() {
  // Meant to be called while the lock is still held, so that waiting runs wake only after the name
  // is gone and see the difference. Clearing made_ makes a second call do nothing, so it cannot
  // remove a file another run has made since.
  if (made_) unlinkat(dir_, name_, 0);
  made_ = false;
}
