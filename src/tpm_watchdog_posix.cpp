#include "tpm_watchdog_posix.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

namespace {

// The open sockets by descriptor and inode, so that a descriptor closed and
// reused for another socket counts as new. Without /proc (a container,
// early boot) the usual range of descriptors is tried one by one.
std::vector<std::pair<int, ino_t>> OpenSockets() {
  std::vector<std::pair<int, ino_t>> found;
  const auto note = [&](int fd) {
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) found.emplace_back(fd, st.st_ino);
  };
  if (DIR* listing = opendir("/proc/self/fd")) {
    while (const dirent* entry = readdir(listing)) {
      if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9') note(std::atoi(entry->d_name));
    }
    closedir(listing);
    return found;
  }
  for (int fd = 0; fd < 1024; ++fd) note(fd);
  return found;
}

}  // namespace

TpmWatchdog::TpmWatchdog() : before_(OpenSockets()), thread_([this] { Run(); }) {}

TpmWatchdog::~TpmWatchdog() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_one();
  thread_.join();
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

void TpmWatchdog::ShutDownNewSockets() {
  for (const auto& socket : OpenSockets()) {
    if (std::find(before_.begin(), before_.end(), socket) == before_.end())
      shutdown(socket.first, SHUT_RDWR);
  }
}
