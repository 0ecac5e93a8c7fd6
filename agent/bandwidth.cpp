/*
 * Limits throughput by letting the credit go into debt and having the taker sleep until it is
 * paid. `TokenBucket` does the arithmetic on moments handed to it, while `TransferBudget` adds the
 * clock, the lock and the sleeping. The debt is shared, so a transfer also waits for bytes that
 * others took before it.
 */
#include "bandwidth.h"

#include <algorithm>
#include <thread>

#include "transfer_watch.h"

namespace vq {

void TokenBucket::refill(Clock::time_point now) {
  // At 1000 bytes per second, 0.1 s adds 100 bytes of credit, and the credit stops at 250.
  if (rate_ > 0 && now > last_) {
    const double elapsed = std::chrono::duration<double>(now - last_).count();
    credit_ = std::min(credit_ + elapsed * static_cast<double>(rate_),
                       burstSeconds * static_cast<double>(rate_));
  }
  last_ = std::max(last_, now);
}

void TokenBucket::setRate(int64_t bytesPerSecond, Clock::time_point now) {
  // The time up to now is credited at the old rate before the new one applies.
  refill(now);
  rate_ = std::max<int64_t>(0, bytesPerSecond);
  // Without a limit nothing is owed; a new limit starts with no credit, so
  // it holds from the first byte.
  if (rate_ == 0 || credit_ > 0) credit_ = 0;
}

TokenBucket::Clock::duration TokenBucket::owed(Clock::time_point now) {
  refill(now);
  if (rate_ == 0 || credit_ >= 0) return Clock::duration::zero();
  // A debt of 500 bytes at 1000 bytes per second is half a second.
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(-credit_ / static_cast<double>(rate_)));
}

TokenBucket::Clock::duration TokenBucket::take(int64_t n, Clock::time_point now) {
  refill(now);
  if (rate_ == 0) return Clock::duration::zero();
  credit_ -= static_cast<double>(n);
  return owed(now);
}

void TransferBudget::setRate(int64_t bytesPerSecond) {
  std::lock_guard lock(mu_);
  bucket_.setRate(bytesPerSecond, TokenBucket::Clock::now());
  rate_ = bucket_.rate();
}

int64_t TransferBudget::rate() const { return rate_; }

void TransferBudget::take(int64_t n) {
  if (rate_ == 0 || n <= 0) return;
  std::unique_lock lock(mu_);
  auto wait = bucket_.take(n, TokenBucket::Clock::now());
  // A stopped run's transfer ends at its next poll: it waits for no budget.
  while (wait > TokenBucket::Clock::duration::zero() && !stopRequested()) {
    // Slept without the lock, so other transfers can take and a new rate can be set meanwhile.
    lock.unlock();
    std::this_thread::sleep_for(std::min<TokenBucket::Clock::duration>(wait, budgetSlice));
    lock.lock();
    wait = bucket_.owed(TokenBucket::Clock::now());
  }
}

TransferBudget& uploadBudget() {
  static TransferBudget budget;
  return budget;
}

TransferBudget& downloadBudget() {
  static TransferBudget budget;
  return budget;
}

void setBandwidthLimits(int64_t upload, int64_t download) {
  uploadBudget().setRate(upload);
  downloadBudget().setRate(download);
}

}  // namespace vq
