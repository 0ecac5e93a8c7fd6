// The watch over the transfers of one long run (a backup pass, a restore):
// what they move, whether the server has gone quiet, and how the run is
// stopped.
//
// Terms:
// - scope: a thread works for a run while a `TransferScope` of its watch
//   stands on it; every HTTP transfer started there reports to that watch,
//   and threads a run starts for its work carry the scope over.
// - moved: request body bytes sent and response bytes received.
// - quiet: how long no byte has moved while a transfer was open; the
//   stretch starts anew when a transfer opens after none was.
// - stop: asked once, it ends every open transfer of the run (within a
//   poll of the transport) with `errStopped` in its chain, and the run
//   starts nothing new.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "error.h"

namespace vq {

// Text "stopped": in the chain of every transfer a stop ended.
extern const Error errStopped;

// How long the server may stay quiet before a progress view says that the
// run is waiting for it.
inline constexpr std::chrono::seconds serverQuietLimit{30};
// `serverQuietLimit`, or a shorter one that tests set in
// VELQUIN_TEST_QUIET_MS (it can only shorten the limit).
std::chrono::milliseconds serverQuiet();

class TransferWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // A new run: no stop asked, nothing moved, nothing open.
  void reset();
  void stop();
  bool stopped() const { return stop_.load(); }
  // Waits `d`, or less when a stop comes; true when stopped.
  bool sleepUnlessStopped(std::chrono::nanoseconds d);

  void opened();
  void closed();
  void moved(int64_t sent, int64_t received);

  struct Figures {
    int64_t sent = 0;
    int64_t received = 0;
    int open = 0;
    Clock::duration quiet{};  // zero while nothing is open
  };
  Figures figures(Clock::time_point now = Clock::now()) const;
  // A transfer is open and nothing has moved for `serverQuiet()`.
  bool waitingForServer(Clock::time_point now = Clock::now()) const;

 private:
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::condition_variable stopped_;
  int64_t sent_ = 0;
  int64_t received_ = 0;
  int open_ = 0;
  Clock::time_point lastMoved_{};
};

// Makes `watch` the current thread's for its lifetime (null: none).
class TransferScope {
 public:
  explicit TransferScope(TransferWatch* watch);
  ~TransferScope();
  TransferScope(const TransferScope&) = delete;
  TransferScope& operator=(const TransferScope&) = delete;

 private:
  TransferWatch* previous_;
};

// The current thread's watch; null outside every scope.
TransferWatch* currentTransferWatch();
// Whether the current thread's run was asked to stop.
bool stopRequested();
// Waits `d`, or less when the current thread's run is stopped meanwhile;
// true when stopped.
bool sleepUnlessStopped(std::chrono::nanoseconds d);

}  // namespace vq
