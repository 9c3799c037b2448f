#pragma once
// A time limit for each exchange with the TPM. The TCTI libraries wait for an
// answer without end (the socket TCTIs ignore the timeout they are given), so
// a TPM that stops answering would hold the run, and the store's TPM lock,
// for ever. While an exchange is watched, a thread waits for the limit; when
// it passes, the thread shuts down every socket opened since the watchdog
// started (the TCTI's), the blocked read returns and the call fails.
//
// The TCTIs cannot name their socket (the swtpm and mssim TCTIs open a new
// one for each command and do not implement Tss2_Tcti_GetPollHandles), so
// the sockets are found among the process's descriptors, at any number:
// through a /proc/self/fd descriptor opened at the start, so that listing
// needs no free descriptor later; without /proc, by asking poll(2) about
// every number below the soft RLIMIT_NOFILE, the bound of every descriptor
// the TCTI can open. Neither way allocates once the thread runs.

#include <pthread.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "failure.h"
#include "unique_fd.h"

class TpmWatchdog {
 public:
  /// The limit of one exchange, as the man pages state it.
  static constexpr std::chrono::seconds kLimit{5};

  TpmWatchdog() = default;
  ~TpmWatchdog();
  TpmWatchdog(const TpmWatchdog&) = delete;
  TpmWatchdog& operator=(const TpmWatchdog&) = delete;

  /// Notes the sockets open now (they are not the TCTI's) and starts the
  /// thread that keeps the limit; called once, before the first Watch. A
  /// thread that cannot start is a kNoResource refusal naming it: nothing
  /// may be sent to the TPM then, since nothing would end a wait. Memory
  /// that cannot be had throws std::bad_alloc, as everywhere.
  [[nodiscard]] std::optional<ServiceError> Start();

  /// Runs call under the limit and returns what it returned; expired()
  /// says afterwards whether the limit passed while it ran.
  template <class Call>
  auto Watch(Call&& call) {
    Arm();
    auto result = std::forward<Call>(call)();
    Disarm();
    return result;
  }

  /// Whether an exchange ran past the limit; the connection is useless then.
  bool expired() const { return late_; }

 private:
  void Arm();
  void Disarm();
  void Run();
  void ShutDownNewSockets() const;

  // The sockets open at the start, by descriptor and inode (a descriptor
  // closed and reused for another socket counts as new), sorted.
  std::vector<std::pair<int, ino_t>> before_;
  UniqueFd procFds_;      // /proc/self/fd, when there is a /proc
  rlim_t scanLimit_ = 0;  // the soft RLIMIT_NOFILE at the start
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  bool stopping_ = false;
  bool expired_ = false;  // set by the thread
  bool late_ = false;     // expired_ as the run saw it when the call returned
  std::chrono::steady_clock::time_point deadline_;
  std::optional<pthread_t> thread_;
};
