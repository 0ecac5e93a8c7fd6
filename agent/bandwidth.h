// The bandwidth limits: one budget of bytes per second for everything the
// agent uploads and one for everything it downloads, shared by all
// transfers in flight (passes, restores, the inbox, the send mode), so the
// limit holds for the whole program rather than per connection.
//
// Terms:
// - rate: bytes per second a budget lets through; 0 means no limit.
// - credit: bytes that may pass at once. It refills at the rate up to
//   `burstSeconds` of it and goes below zero when bytes are taken beyond
//   it: a transfer that took them waits until the credit is back at zero,
//   so all transfers together never pass more than the rate allows.
//
// A change of rate counts from the moment it is made, also for transfers
// already waiting: each waits in slices of at most `budgetSlice` and looks
// again.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/sync.h"

namespace vq {

inline constexpr double burstSeconds = 0.25;
inline constexpr std::chrono::milliseconds budgetSlice{50};

// The arithmetic of one budget at given moments, without waiting.
class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  void setRate(int64_t bytesPerSecond, Clock::time_point now);
  int64_t rate() const { return rate_; }
  // Takes `n` bytes at `now`; returns how long the taker waits before they
  // pass (zero when the credit covered them).
  Clock::duration take(int64_t n, Clock::time_point now);
  // How long from `now` until the credit is back at zero.
  Clock::duration owed(Clock::time_point now);

 private:
  void refill(Clock::time_point now);
  int64_t rate_ = 0;
  double credit_ = 0;
  Clock::time_point last_{};
};

// A budget that transfers wait on, safe to use from several threads.
class TransferBudget {
 public:
  void setRate(int64_t bytesPerSecond);
  int64_t rate() const;
  // Returns once `n` bytes may pass; at once when no limit is set.
  void take(int64_t n);

 private:
  mutable platform::Mutex mu_;
  TokenBucket bucket_;
  // The bucket's rate, read without the lock by every transfer's bytes.
  std::atomic<int64_t> rate_{0};
};

TransferBudget& uploadBudget();
TransferBudget& downloadBudget();
// Sets both budgets' rates.
void setBandwidthLimits(int64_t upload, int64_t download);

}  // namespace vq
