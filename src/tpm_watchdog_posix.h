#pragma once
// A time limit for each exchange with the TPM. The TCTI libraries wait for an
// answer without end (the socket TCTIs ignore the timeout they are given), so
// a TPM that stops answering would hold the run, and the store's TPM lock,
// for ever. While an exchange is watched, a thread waits for the limit; when
// it passes, the thread shuts down every socket opened since the watchdog was
// made (the TCTI's), the blocked read returns and the call fails.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

class TpmWatchdog {
 public:
  /// The limit of one exchange, as the man pages state it.
  static constexpr std::chrono::seconds kLimit{5};

  /// Notes the sockets open now: they are not the TCTI's.
  TpmWatchdog();
  ~TpmWatchdog();
  TpmWatchdog(const TpmWatchdog&) = delete;
  TpmWatchdog& operator=(const TpmWatchdog&) = delete;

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
  void ShutDownNewSockets();

  std::vector<std::pair<int, ino_t>> before_;  // the sockets open at the start
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  bool stopping_ = false;
  bool expired_ = false;  // set by the thread
  bool late_ = false;     // expired_ as the run saw it when the call returned
  std::chrono::steady_clock::time_point deadline_;
  std::thread thread_;
};
