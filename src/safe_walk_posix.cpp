#include "safe_walk_posix.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <string_view>
#include <utility>

namespace {

// The rule for every folder on a walked path (WalkToFolder). Group write
// counts as write by others: no group database can show that a group holds
// the user alone (a member whose primary group it is is not listed), and an
// ACL's named entries show only in the group bits.
std::optional<ServiceError> JudgeFolder(const struct stat& st, const std::string& path) {
  if (st.st_uid != geteuid() && st.st_uid != 0)
    return Unsafe(OwnedByAnother(DetailKind::kOwnedByAnother, path, st.st_uid));
  if ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0)
    return Unsafe({DetailKind::kWritableByOthers, path, {}, st.st_mode & 07777});
  return std::nullopt;
}

// A symbolic link on a walked path: its folder has passed JudgeFolder, so
// only its owner, root or the user can have put it there.
std::optional<ServiceError> JudgeLink(const struct stat& st, const std::string& path) {
  if (st.st_uid != geteuid() && st.st_uid != 0)
    return Unsafe(OwnedByAnother(DetailKind::kLinkOwnedByAnother, path, st.st_uid));
  return std::nullopt;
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

// Whether the symbolic link open at link (O_PATH) lies on /proc: its text
// is no path to its object (/proc/self/fd/9 of a deleted folder reads
// "/…/gone (deleted)", of a pipe "pipe:[…]"), so only the kernel follows it.
bool OnProc(int link) {
  struct statfs fs;
  return fstatfs(link, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// Whether ".." is among names: a missing folder before it would be left
// again, so the path as the kernel reads it is missing, and no folder is
// made there for the ".." to climb out of.
template <class Names>
bool LeavesAgain(const Names& names) {
  return std::find(names.begin(), names.end(), "..") != names.end();
}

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

  const std::string& procLink() const { return procLink_; }

  // Goes down names; returns those not there, from the first missing one on.
  // With made, makes them instead, unless a ".." follows or a /proc link
  // was passed: then they are returned as missing, made nowhere.
  Result<std::vector<std::string>, ServiceError> Down(std::deque<std::string> names,
                                                      MadeFolders* made) {
    while (!names.empty()) {
      const std::string name = std::move(names.front());
      names.pop_front();
      constexpr int kEntry = O_PATH | O_NOFOLLOW | O_CLOEXEC;
      UniqueFd next(openat(fd(), name.c_str(), kEntry));
      bool madeNow = false;
      if (!next.valid() && errno == ENOENT && made != nullptr && procLink_.empty() &&
          !LeavesAgain(names)) {
        auto folder = MakeFolder(fd(), name, PathOf(name));
        if (!folder) return std::move(folder).error();
        madeNow = folder.value();
        next = UniqueFd(openat(fd(), name.c_str(), kEntry));
      }
      if (!next.valid()) {
        const int e = errno;
        if (e != ENOENT) return SystemError(e, {DetailKind::kCannotOpen, PathOf(name)});
        std::vector<std::string> missing{name};
        missing.insert(missing.end(), names.begin(), names.end());
        return missing;
      }
      struct stat st;
      if (fstat(next.get(), &st) != 0) return SystemError(errno, {DetailKind::kPath, PathOf(name)});
      const bool procLink = S_ISLNK(st.st_mode) && OnProc(next.get());
      if (procLink) {
        // The folder the link opens, judged under the link's own path.
        auto object = ThroughProcLink(st, name, O_PATH | O_CLOEXEC);
        if (!object) return std::move(object).error();
        next = std::move(object).value();
        if (fstat(next.get(), &st) != 0)
          return SystemError(errno, {DetailKind::kPath, PathOf(name)});
      } else if (S_ISLNK(st.st_mode)) {
        auto target = Follow(next.get(), st, name);
        if (!target) return std::move(target).error();
        names.insert(names.begin(), target.value().begin(), target.value().end());
        continue;
      }
      // Above a /proc link (or a ".." of one) the path's text says nothing
      // of where the folder is: ".." is shown as it is given.
      const bool opaque = procLink || (name == ".." && path_.size() <= shownUpTo_);
      const std::string path = name == ".." && !opaque ? ParentOf(path_) : PathOf(name);
      if (!S_ISDIR(st.st_mode)) return SystemError(ENOTDIR, {DetailKind::kNotFolder, path});
      if (auto bad = JudgeFolder(st, path)) {
        struct stat below;
        if (made != nullptr && !names.empty() &&
            fstatat(next.get(), names.front().c_str(), &below, AT_SYMLINK_NOFOLLOW) != 0 &&
            errno == ENOENT)
          bad->detail.Then({DetailKind::kNothingMadeInside});
        return std::move(*bad);
      }
      if (madeNow) {
        made->Add(std::move(fd_), name);
      }
      fd_ = std::move(next);
      path_ = path;
      if (opaque) shownUpTo_ = path_.size();
      if (procLink) procLink_ = path_;
    }
    return std::vector<std::string>();
  }

  // The object of the /proc link name in the folder reached, whose lstat
  // is st: the link judged and counted, then opened with flags (without
  // O_NOFOLLOW) for the kernel to follow, never by its text.
  Result<UniqueFd, ServiceError> ThroughProcLink(const struct stat& st, const std::string& name,
                                                 int flags) {
    if (auto bad = JudgeLink(st, PathOf(name))) return std::move(*bad);
    if (++links_ > kMaxLinks)
      return SystemError(ELOOP, {DetailKind::kTooManyLinks, PathOf(name), {}, 0, kMaxLinks});
    UniqueFd object(openat(fd(), name.c_str(), flags & ~O_NOFOLLOW));
    if (!object.valid()) return SystemError(errno, {DetailKind::kCannotOpen, PathOf(name)});
    return object;
  }

  // The entry name of the folder reached is the symbolic link open at link
  // (O_PATH): judged, counted, and its target's names given; an absolute
  // target starts again at "/".
  Result<std::deque<std::string>, ServiceError> Follow(int link, const struct stat& st,
                                                       const std::string& name) {
    if (auto bad = JudgeLink(st, PathOf(name))) return std::move(*bad);
    if (++links_ > kMaxLinks)
      return SystemError(ELOOP, {DetailKind::kTooManyLinks, PathOf(name), {}, 0, kMaxLinks});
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
    if (n < 0) return SystemError(errno, {DetailKind::kCannotRead, PathOf(name)});
    if (n == 0 || static_cast<std::size_t>(n) == target.size())
      return SystemError(n == 0 ? ENOENT : ENAMETOOLONG, {DetailKind::kCannotRead, PathOf(name)});
    return std::string(target.data(), static_cast<std::size_t>(n));
  }

 private:
  Walk() = default;

  std::optional<ServiceError> ToRoot() {
    fd_ = UniqueFd(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    path_.assign(1, '/');
    shownUpTo_ = 0;
    if (!fd_.valid()) return SystemError(errno, {DetailKind::kCannotOpen, path_});
    struct stat st;
    if (fstat(fd(), &st) != 0) return SystemError(errno, {DetailKind::kPath, path_});
    return JudgeFolder(st, path_);
  }

  UniqueFd fd_;
  std::string path_ = "/";
  std::size_t shownUpTo_ = 0;  // path_'s first characters that ".." does not take away
  std::string procLink_;       // the last /proc link passed, as path_ showed it
  int links_ = 0;
};

}  // namespace

Result<WalkedFolder, ServiceError> WalkToFolder(const std::string& path, MadeFolders* made) {
  if (path.empty() || path[0] != '/') return SystemError(ENOENT, {DetailKind::kNotAbsolute, path});
  auto walk = Walk::FromRoot();
  if (!walk) return std::move(walk).error();
  auto missing = walk.value().Down(Names(path), made);
  if (!missing) return std::move(missing).error();
  WalkedFolder walked{walk.value().TakeFd(), walk.value().where(), std::move(missing).value(),
                      walk.value().procLink()};
  if (made != nullptr && !walked.missing.empty()) {
    const std::string first = CleanPath(walked.path + "/" + walked.missing.front());
    if (auto why = WhyNotMadeBelow(walked, first)) return std::move(*why);
    return SystemError(ENOENT, {DetailKind::kMissing, first});
  }
  return walked;
}

std::optional<ServiceError> WhyNotMadeBelow(const WalkedFolder& walked,
                                            const std::string& missing) {
  if (LeavesAgain(walked.missing))
    return ServiceError{
        ServiceFailure::kNoStorePlace, ENOENT, {DetailKind::kLeftByDotDot, missing}};
  if (walked.procLink.empty()) return std::nullopt;
  struct stat st;
  const bool deleted = fstat(walked.fd.get(), &st) == 0 && st.st_nlink == 0;
  return ServiceError{ServiceFailure::kNoStorePlace,
                      ENOENT,
                      {deleted ? DetailKind::kInDeletedFolder : DetailKind::kBelowProcLink, missing,
                       walked.procLink}};
}

std::optional<ServiceError> JudgeHandedFile(const struct stat& st, const std::string& path) {
  if (!S_ISREG(st.st_mode)) return Unsafe({DetailKind::kNotRegularFile, path});
  if (st.st_uid != geteuid() && st.st_uid != 0)
    return Unsafe(OwnedByAnother(DetailKind::kOwnedByAnother, path, st.st_uid));
  if ((st.st_mode & 022) != 0)
    return Unsafe({DetailKind::kWritableByOthers, path, {}, st.st_mode & 07777});
  return std::nullopt;
}

Result<std::optional<CheckedFile>, ServiceError> ReadHandedFile(const std::string& path,
                                                                std::size_t largest) {
  std::deque<std::string> names = Names(path);
  if (path.empty() || path[0] != '/' || names.empty())
    return SystemError(ENOENT, {DetailKind::kNotAbsolute, path});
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
    return SystemError(errno, {DetailKind::kCannotOpen, path});
  }
  std::string firstTarget;  // the target of the link at path, if it is one
  UniqueFd fd;
  while (!fd.valid()) {
    fd = UniqueFd(openat(walk.value().fd(), name.c_str(), kReadNoWait));
    if (fd.valid()) break;
    const int e = errno;
    if (e == ENOENT && !firstTarget.empty())
      return ServiceError{ServiceFailure::kKeyMissing, ENOENT,
                          Detail{DetailKind::kLinkToNothing, path, firstTarget}};
    if (e == ENOENT) return std::optional<CheckedFile>();  // gone meanwhile
    if (e != ELOOP) return SystemError(e, {DetailKind::kCannotOpen, path});
    UniqueFd link(openat(walk.value().fd(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!link.valid() || fstat(link.get(), &st) != 0 || !S_ISLNK(st.st_mode))
      return SystemError(link.valid() ? ELOOP : errno, {DetailKind::kCannotOpen, path});
    if (OnProc(link.get())) {
      auto object = walk.value().ThroughProcLink(st, name, kReadNoWait);
      if (!object) return std::move(object).error();
      fd = std::move(object).value();
      break;
    }
    if (firstTarget.empty()) {
      auto target = walk.value().ReadLink(link.get(), name);
      if (!target) return std::move(target).error();
      firstTarget = std::move(target).value();
    }
    auto target = walk.value().Follow(link.get(), st, name);
    if (!target) return std::move(target).error();
    if (target.value().empty() || target.value().back() == "..")
      return Unsafe({DetailKind::kNotRegularFile, path});
    name = std::move(target.value().back());
    target.value().pop_back();
    auto gone = walk.value().Down(std::move(target).value(), nullptr);
    if (!gone) return std::move(gone).error();
    if (!gone.value().empty())
      return ServiceError{ServiceFailure::kKeyMissing, ENOENT,
                          Detail{DetailKind::kLinkToNothing, path, firstTarget}};
  }
  if (fstat(fd.get(), &st) != 0) return SystemError(errno, {DetailKind::kPath, path});
  if (auto bad = JudgeHandedFile(st, path)) return std::move(*bad);
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size > largest)
    return Unsafe({DetailKind::kTooLarge,
                   path,
                   {},
                   static_cast<long long>(size),
                   static_cast<long long>(largest)});
  auto content = ReadWhole(fd.get(), size, path);
  if (!content) return std::move(content).error();
  return std::optional<CheckedFile>(
      CheckedFile{std::move(content).value(), st.st_mtim, {}});
}
