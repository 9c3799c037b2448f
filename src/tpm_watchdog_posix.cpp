#include "tpm_watchdog_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <iterator>

namespace {

// The thread only waits and scans descriptors with a small buffer on its
// stack. The default stack (RLIMIT_STACK, often 8 MiB) could not be mapped
// under a small address-space limit where the rest of the run fits.
constexpr std::size_t kThreadStack = 256 * 1024;

rlim_t SoftFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  return std::min<rlim_t>(limit.rlim_cur, INT_MAX);
}

// Calls visit(fd) for every open descriptor, and perhaps for a few that are
// not (visit checks with fstat). Allocates nothing and opens nothing, so it
// works with a full descriptor table.
template <class Visit>
void ForEachDescriptor(int procFds, rlim_t below, Visit&& visit) {
  if (procFds >= 0 && lseek(procFds, 0, SEEK_SET) == 0) {
    alignas(dirent64) char buffer[4096];
    ssize_t n;
    while ((n = getdents64(procFds, buffer, sizeof buffer)) > 0) {
      for (ssize_t at = 0; at < n;) {
        const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
        at += entry->d_reclen;
        long fd = 0;
        const char* digit = entry->d_name;
        for (; *digit >= '0' && *digit <= '9' && fd <= INT_MAX; ++digit)
          fd = fd * 10 + (*digit - '0');
        if (*digit == '\0' && digit != entry->d_name && fd <= INT_MAX) visit(static_cast<int>(fd));
      }
    }
    if (n == 0) return;
  }
  // poll(2) answers POLLNVAL for a number no descriptor has. It takes at
  // most RLIMIT_NOFILE entries at once; where it fails, every number is
  // visited.
  pollfd batch[256];
  const rlim_t step = std::clamp<rlim_t>(SoftFileLimit(), 1, std::size(batch));
  for (rlim_t first = 0; first < below; first += step) {
    const auto count = static_cast<nfds_t>(std::min(step, below - first));
    for (nfds_t i = 0; i < count; ++i) batch[i] = {static_cast<int>(first + i), 0, 0};
    const bool answered = poll(batch, count, 0) >= 0;
    for (nfds_t i = 0; i < count; ++i)
      if (!answered || (batch[i].revents & POLLNVAL) == 0) visit(batch[i].fd);
  }
}

// The socket's inode, or 0 when fd is no socket.
ino_t SocketInode(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) ? st.st_ino : 0;
}

// 0 when n more descriptors can be opened now, else why not (EMFILE, ENFILE).
int SpareDescriptors(int n) {
  if (n == 0) return 0;
  const UniqueFd spare(fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0));
  if (!spare.valid()) return errno == EMFILE || errno == ENFILE ? errno : 0;
  return SpareDescriptors(n - 1);
}

}  // namespace

std::optional<ServiceError> TpmWatchdog::Start() {
  scanLimit_ = SoftFileLimit();
  // Only the real /proc lists this process's descriptors.
  procFds_ = UniqueFd(open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct statfs fs;
  if (procFds_.valid() && (fstatfs(procFds_.get(), &fs) != 0 || fs.f_type != PROC_SUPER_MAGIC))
    procFds_.Reset();
  // The TCTI needs two descriptors more (swtpm: the command and the control
  // socket); without them it would fail as if no TPM were there.
  if (const int error = SpareDescriptors(2))
    return ServiceError{ServiceFailure::kNoResource, error,
                        {DetailKind::kForTpmConnection}};
  ForEachDescriptor(procFds_.get(), scanLimit_, [this](int fd) {
    if (const ino_t inode = SocketInode(fd)) before_.emplace_back(fd, inode);
  });
  std::sort(before_.begin(), before_.end());

  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kThreadStack);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attributes,
      [](void* self) -> void* {
        static_cast<TpmWatchdog*>(self)->Run();
        return nullptr;
      },
      this);
  pthread_attr_destroy(&attributes);
  if (rc != 0)
    return ServiceError{ServiceFailure::kNoResource, rc, {DetailKind::kForTpmTimeLimit}};
  thread_ = thread;
  return std::nullopt;
}

TpmWatchdog::~TpmWatchdog() {
  if (!thread_) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_one();
  pthread_join(*thread_, nullptr);
}

void TpmWatchdog::Arm() {
  {
    std::lock_guard lock(mutex_);
    armed_ = true;
    deadline_ = std::chrono::steady_clock::now() + kLimit;
  }
  changed_.notify_one();
}

void TpmWatchdog::Disarm() {
  // Waits while the thread shuts sockets down, so it never acts on a
  // descriptor the run has moved on to use.
  std::lock_guard lock(mutex_);
  armed_ = false;
  late_ = expired_;
}

void TpmWatchdog::Run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (!armed_) {
      changed_.wait(lock);
      continue;
    }
    if (changed_.wait_until(lock, deadline_) == std::cv_status::timeout && armed_ &&
        std::chrono::steady_clock::now() >= deadline_) {
      expired_ = true;
      armed_ = false;
      ShutDownNewSockets();
    }
  }
}

void TpmWatchdog::ShutDownNewSockets() const {
  // A limit raised since the start lets the TCTI's descriptors go higher.
  ForEachDescriptor(procFds_.get(), std::max(scanLimit_, SoftFileLimit()), [this](int fd) {
    const ino_t inode = SocketInode(fd);
    if (inode != 0 && !std::binary_search(before_.begin(), before_.end(), std::pair(fd, inode)))
      shutdown(fd, SHUT_RDWR);
  });
}
