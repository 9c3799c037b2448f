#pragma once
// The checked file-system steps the key store is made of: folders opened
// without following a symlink and checked for owner and mode, small files
// read after the same checks, new content written under a temporary name
// and linked into place, the locks, and the folders a refused run takes
// away. The walk from "/" to the data home and to a credential is in
// safe_walk_posix.h. Every refusal is a
// ServiceError whose detail names the path; a folder or file that is not
// there is an empty optional, for the caller to judge.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "failure.h"
#include "result.h"
#include "secure_buffer.h"
#include "unique_fd.h"

/// kUnsafeStore: a check failed; detail says which.
ServiceError Unsafe(Detail detail);

/// The check of every store folder and file: it belongs to the effective
/// user and grants nothing to group or others by its mode (an ACL's named
/// entries show in the group bits). path names it in the refusal.
std::optional<ServiceError> CheckOwnerAndMode(const struct stat& st, const std::string& path);

/// The same for a caller that knows the effective user already.
std::optional<ServiceError> CheckOwnerAndMode(const struct stat& st, const std::string& path,
                                              uid_t user);

/// What fstat of a descriptor held open tells of a store file: which file
/// it is, its links, owner, mode, size and times. Whatever is done to a file
/// (a write, chmod, chown, a rename of it or over it, an unlink) sets its
/// ctime, so two equal marks of one descriptor say nothing was done to it
/// in between, as long as the first was taken once its ctime had settled
/// (HeldFile).
struct FileMark {
  dev_t device = 0;
  ino_t inode = 0;
  nlink_t links = 0;
  uid_t owner = 0;
  mode_t mode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  static FileMark Of(const struct stat& st);
  bool operator==(const FileMark& o) const;
};

/// A checked file held open with the mark it had when it was checked, for
/// a caller that keeps what it read between calls.
///
/// The kernel stamps ctime from a clock that moves in ticks (up to 10 ms):
/// a second change within the tick of the first can leave ctime as it was.
/// A mark taken while its ctime is younger than kSettleTime therefore
/// counts as changed at every look, until the file is read again after it
/// has settled.
struct HeldFile {
  static constexpr long kSettleTimeMs = 100;

  UniqueFd fd;
  FileMark mark;
  bool settled = false;

  /// The file open at fd, of which fstat gave st when it was checked.
  static HeldFile Of(UniqueFd fd, const struct stat& st);

  /// Whether nothing was done to the file since it was checked: settled
  /// then, and the same mark now. One fstat.
  bool Unchanged() const;
};

/// kNoSpace for a full disk or quota, kNoResource when the process or the
/// system ran out of descriptors or memory, else kSystem, with the errno
/// value.
ServiceError SystemError(int code, Detail detail);

/// The refusal for a file of the wrong size: its size and the expected one.
ServiceError WrongSize(const std::string& path, std::size_t size, std::size_t expected);

/// How the store's files are opened for reading: never through a symlink,
/// and never waiting on a pipe or a device in their place (the type is
/// judged once open).
inline constexpr int kReadNoWait = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

/// The detail for path owned by another user, kOwnedByAnother or
/// kLinkOwnedByAnother: the owner's uid and name, where the user database
/// knows one.
Detail OwnedByAnother(DetailKind kind, const std::string& path, uid_t uid);

/// Makes the folder name below parent, mode 0700 whatever the umask; true
/// when it was made now, false when something of that name is there
/// already, for the caller's checks to judge.
Result<bool, ServiceError> MakeFolder(int parent, const std::string& name, const std::string& path);

/// The size bytes of the open file fd, read whole; a file that is not that
/// size by now is refused.
Result<SecureBytes, ServiceError> ReadWhole(int fd, std::size_t size, const std::string& path);

/// The folder above an absolute path ("/a//b" gives "/a").
std::string ParentOf(const std::string& path);

/// An absolute path without doubled or trailing slashes ("//a//b/" gives
/// "/a/b"), as refusals and status print it.
std::string CleanPath(const std::string& path);

/// The folders a run made on its way to the store, taken away again when it
/// ends while they are still empty: a run that refused leaves no folder
/// behind, and one that wrote into them leaves them as they are. Each is
/// removed through its parent's descriptor, held until then, so nothing is
/// walked again and no new descriptor is needed at the end.
class MadeFolders {
 public:
  MadeFolders() = default;
  MadeFolders(MadeFolders&&) noexcept = default;
  MadeFolders& operator=(MadeFolders&&) = delete;
  ~MadeFolders();

  /// The folder name was made in parent; outer folders come first.
  void Add(UniqueFd parent, std::string name);

 private:
  std::vector<std::pair<UniqueFd, std::string>> made_;
};

/// Opens the folder name below parent without following a symlink and
/// checks that it belongs to the user and grants nothing to group or
/// others; path names it in refusals. Empty when it does not exist.
Result<std::optional<UniqueFd>, ServiceError> OpenCheckedFolder(int parent, const std::string& name,
                                                                const std::string& path);

/// The same, making the folder first where it is missing (mode 0700
/// whatever the umask); one that is there is checked as it is. Takes the
/// parent, and keeps it in made when the folder was made now.
Result<UniqueFd, ServiceError> MakeCheckedFolder(UniqueFd parent, const std::string& name,
                                                 const std::string& path, MadeFolders& made);

/// The sizes a checked file may have: exactly `usual`, or any size up to
/// `largest` where the file may take another form (a sealed key file).
struct AllowedSize {
  std::size_t usual = 0;
  std::size_t largest = 0;  // 0: the usual size only
  bool Allows(std::size_t size) const { return size == usual || (largest != 0 && size <= largest); }
};

/// Whether a file read whole stays open afterwards. Only a caller that
/// keeps what it read between calls holds it: a run's descriptors go to
/// the TPM's libraries and socket, which may need every free one.
enum class KeepOpen : bool { kNo, kYes };

/// A small file read whole, with its modification time, and, when asked
/// (KeepOpen::kYes), held open as it was read and checked.
struct CheckedFile {
  SecureBytes content;
  timespec modified{};
  HeldFile held;
};

/// Reads the file name below dir after checking that it is a regular file,
/// no symlink, of an allowed size, and that only the user can reach it (a
/// pipe or a device in its place is refused at once, never waited on); a
/// file of another size is refused as WrongSize against the usual size.
/// path names it in refusals. Empty when it does not exist.
Result<std::optional<CheckedFile>, ServiceError> ReadCheckedFile(int dir, const std::string& name,
                                                                 const std::string& path,
                                                                 AllowedSize sizes,
                                                                 KeepOpen keep = KeepOpen::kNo);

/// For the folder missing, which is not there below the folder dir that
/// the walk reached: the refusal that making it would meet (a read-only
/// file system, no permission); empty when it could be made. Makes nothing.
std::optional<ServiceError> WhyNotMakeable(int dir, const std::string& missing);

/// The names in the folder dir; folder names it in refusals.
Result<std::vector<std::string>, ServiceError> FolderEntries(int dir, const std::string& folder);

/// Makes what was linked or renamed in the folder survive a crash. A
/// failure is a refusal: a run must not hand out a blob whose key may
/// vanish.
std::optional<ServiceError> SyncFolder(int dir, const std::string& folder);

/// New content under a temporary name until LinkAs or ReplaceAs gives it
/// its final name. Unpublished, it vanishes: an unnamed file needs nothing,
/// a named one is unlinked. Named temporary files are made only under the
/// FolderLock, so whoever holds the lock may remove any it finds: a crash
/// left them behind (RemoveTemporaryFiles).
class PendingFile {
 public:
  /// A pending file in dir (mode 0600 whatever the umask) holding content,
  /// written and synced; path names the final file in refusals.
  static Result<PendingFile, ServiceError> Written(int dir, const std::string& folder,
                                                   std::span<const std::uint8_t> content,
                                                   const std::string& path);
  PendingFile(PendingFile&& o) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  ~PendingFile();

  int fd() const { return fd_.get(); }

  /// Links the content under name; an existing name is never replaced.
  /// Returns 0 or the errno value.
  int LinkAs(const std::string& name);

  /// Gives the content name, replacing what was there in one step. Returns
  /// 0 or the errno value.
  int ReplaceAs(const std::string& name);

  /// Gives the content the access and modification times of the file name
  /// in the folder, the one it is to replace. Returns 0 or the errno value.
  int KeepDatesOf(const std::string& name);

  /// Closes the descriptor, giving the content a temporary name first if it
  /// has none: many pending files then hold no descriptor each. LinkAs and
  /// ReplaceAs work by name afterwards. Returns 0 or the errno value.
  int CloseDescriptor();

 private:
  explicit PendingFile(int dir) : dir_(dir) {}
  int dir_;
  UniqueFd fd_;
  bool unnamed_ = false;
  std::string tempName_;  // set while a named temporary file exists
};

/// A lock on a folder, held until it goes: exclusive for a change, shared
/// for a reading that must see no change half made.
class FolderLock {
 public:
  enum class Kind { kExclusive, kShared };
  /// Waits for the lock on dir; folder names it in refusals.
  static Result<FolderLock, ServiceError> Take(int dir, const std::string& folder,
                                               Kind kind = Kind::kExclusive);
  FolderLock(FolderLock&& o) noexcept;
  FolderLock& operator=(FolderLock&&) = delete;
  ~FolderLock();

 private:
  explicit FolderLock(int dir) : dir_(dir) {}
  int dir_;
};

/// Removes the temporary files a crash left in the folder dir. They are
/// removed under the FolderLock, which every run holds while it has one;
/// the lock is taken only when there are any, so a usual run never waits
/// for it. Where the folder cannot be written (a read-only file system, no
/// write permission) they stay: they are no keys, and reading needs no
/// removal.
std::optional<ServiceError> RemoveTemporaryFiles(int dir, const std::string& folder);

/// An exclusive lock on a lock file below a folder, checked like the
/// folder's other files: a pipe or a device in its place is refused at
/// once, never waited on. The file is opened for reading only (flock needs
/// no more), so a folder that cannot be written is locked as well. Closing
/// it releases the lock.
class LockFile {
 public:
  /// Whether a missing lock file is made (mode 0600): only by runs that
  /// write to the folder anyway.
  enum class IfMissing { kMake, kGoWithout };

  /// Waits for the lock on name below dir; path names it in refusals.
  /// Empty when the file is missing and not to be made.
  static Result<std::optional<LockFile>, ServiceError> Take(int dir, const char* name,
                                                            const std::string& path,
                                                            IfMissing ifMissing);

  /// Takes the file away again if this lock made it, so that a run which
  /// then refused leaves the folder as it was. A run that waited for the
  /// lock meanwhile notices and takes the lock anew (Take).
  void RemoveIfMade();

 private:
  LockFile() = default;
  int dir_ = -1;
  const char* name_ = nullptr;
  bool made_ = false;
  UniqueFd fd_;
};
