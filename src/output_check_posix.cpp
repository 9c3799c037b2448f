#include "output_check_posix.h"

#include <linux/magic.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "access_acl_posix.h"
#include "user_database_posix.h"

namespace {

// The user's name, or empty for a uid without a name.
std::string NameOf(uid_t uid) {
  auto user = LookUpUser(uid);
  return user ? std::move(user->name) : std::string();
}

KeyCommandError Foreign(Detail what) {
  return {KeyCommandRefusal::kForeignOutput, 0, std::move(what)};
}

// A regular file or a named pipe: the user's (or, for a file without a
// name, root's), closed to everyone else.
std::optional<KeyCommandError> JudgeNamed(int fd, const struct stat& st, DetailKind kind,
                                          bool rootMayOwn = false) {
  if (st.st_uid != geteuid() && !(rootMayOwn && st.st_uid == 0))
    return Foreign(Detail(kind).Then(
        {DetailKind::kOfUser, {}, NameOf(st.st_uid), st.st_uid, st.st_mode & 07777}));
  // A file the shell made under a umask of 022 can be read by all; one that
  // is made private only now may already be open for reading elsewhere.
  if ((st.st_mode & 077) != 0)
    return KeyCommandError{KeyCommandRefusal::kReadableOutput,
                           static_cast<int>(st.st_mode & 07777), Detail(kind)};
  if (auto grant = AccessAclGrant(fd, 7))
    return KeyCommandError{KeyCommandRefusal::kReadableOutput,
                           static_cast<int>(st.st_mode & 07777), Detail(kind).Then(*grant)};
  return std::nullopt;
}

// The file a unix socket's peer was bound to: for a stream socket that
// connected to a listener, the listener's path. Empty for a peer without a
// name (a socket pair) and for an abstract one, which names no file and
// which any process may take; nullopt when the peer cannot be asked.
std::optional<std::string> PeerPath(int fd) {
  sockaddr_un address{};
  socklen_t size = sizeof address;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return std::nullopt;
  const std::size_t start = offsetof(sockaddr_un, sun_path);
  if (size <= start || address.sun_path[0] == '\0') return std::string();
  std::string path(address.sun_path, std::min<std::size_t>(size - start, sizeof address.sun_path));
  return path.substr(0, path.find('\0'));  // a path may be counted with its NUL
}

// Whether a peer bound at this path is the system log, which keeps what it
// gets for its readers (the adm group, say), whoever wrote it: systemd's
// journal listens in /run/systemd/journal (stdout for StandardOutput=journal,
// socket, dev-log, and syslog for a syslog daemon it forwards to), an
// instance for LogNamespace= in /run/systemd/journal.NAME, and a syslog
// daemon at /dev/log. journald binds these names itself, so they name its
// sockets whatever the environment says, and however the caller reached
// them.
bool IsTheSystemLog(std::string_view path) {
  if (path == "/dev/log") return true;
  constexpr std::string_view kJournal = "/run/systemd/journal";
  if (!path.starts_with(kJournal)) return false;
  const std::string_view rest = path.substr(kJournal.size());
  return rest.starts_with('/') || rest.starts_with('.');
}

// A socket passes only when the process at its other end keeps what it
// reads for the user alone: a unix socket whose peer (SO_PEERCRED, taken
// when it was connected) is the effective user, and that is not the system
// log. Root's peer is a stranger to any other user. No environment variable
// decides: JOURNAL_STREAM can be missing (su -, sudo -u, env -i) or left
// over from a parent.
std::optional<KeyCommandError> JudgeSocket(int fd) {
  int family = 0;
  socklen_t size = sizeof family;
  if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &family, &size) != 0) family = -1;
  if (family != AF_UNIX)
    return Foreign({DetailKind::kOutNetworkSocket, {}, {}, family});
  // First by the peer's name: a datagram socket connected to /dev/log has
  // no credentials of its peer, and root's own journal is refused too.
  const std::optional<std::string> path = PeerPath(fd);
  if (!path) return Foreign({DetailKind::kOutSocketNoPeer});
  if (IsTheSystemLog(*path)) return Foreign({DetailKind::kOutJournal, *path});
  ucred peer{};
  size = sizeof peer;
  // A socket never connected, or a datagram socket connected to a named
  // one, has no credentials of its peer: pid 0.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.pid == 0)
    return Foreign({DetailKind::kOutSocketNoPeer});
  if (peer.uid != geteuid())
    return Foreign({DetailKind::kOutSocketTo, {}, NameOf(peer.uid), peer.uid});
  return std::nullopt;
}

}  // namespace

std::optional<KeyCommandError> JudgeKeyOutput(int fd) {
  if (isatty(fd) == 1) return KeyCommandError{KeyCommandRefusal::kTerminalOutput, 0, {}};
  struct stat st;
  if (fstat(fd, &st) != 0)
    return Foreign({DetailKind::kOutUncheckable, {}, {}, errno});
  if (S_ISREG(st.st_mode)) {
    if (st.st_nlink > 0) return JudgeNamed(fd, st, DetailKind::kOutFile);
    // A file without a name (a memfd, a deleted file) can be opened anew by
    // no one, but whoever opened it while it had a name still reads it: its
    // mode and ACL count as for a named one. Root's passes too (a memfd a
    // supervisor made), root reading everything anyway.
    return JudgeNamed(fd, st, DetailKind::kOutUnnamedFile, true);
  }
  if (S_ISFIFO(st.st_mode)) {
    // An anonymous pipe lives in the kernel's pipefs; a named one in the
    // file system that holds its name. Should fstatfs fail, the pipe is
    // judged as a named one.
    struct statfs fs;
    // An anonymous pipe passes when the user or root made it: one of
    // another user can be reached by a path too (/proc/PID/fd/N), and that
    // user reads what goes in.
    if (fstatfs(fd, &fs) == 0 && fs.f_type == PIPEFS_MAGIC) {
      if (st.st_uid == geteuid() || st.st_uid == 0) return std::nullopt;
      return Foreign({DetailKind::kOutPipeOf, {}, NameOf(st.st_uid), st.st_uid});
    }
    return JudgeNamed(fd, st, DetailKind::kOutNamedPipe);
  }
  if (S_ISSOCK(st.st_mode)) return JudgeSocket(fd);
  if (S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 &&
      (minor(st.st_rdev) == 3 || minor(st.st_rdev) == 5 || minor(st.st_rdev) == 7))
    return std::nullopt;  // /dev/null, /dev/zero, /dev/full
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
    return Foreign({S_ISCHR(st.st_mode) ? DetailKind::kOutCharDevice : DetailKind::kOutBlockDevice,
                    {}, {}, major(st.st_rdev), minor(st.st_rdev)});
  return Foreign({DetailKind::kOutUnknown, {}, {}, st.st_mode});
}
