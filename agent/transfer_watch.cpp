/*
 * Counts the bytes and open transfers of a run under one mutex and works out from them how long
 * the server has been quiet. A thread-local pointer, set and put back by scopes, lets code on that
 * thread find its run's watch without being handed it.
 */
#include "transfer_watch.h"

#include <algorithm>
#include <thread>

#include "settings.h"

namespace vq {
namespace {

thread_local TransferWatch* current = nullptr;

}  // namespace

const Error errStopped = Error::make("stopped");

std::chrono::milliseconds serverQuiet() {
  return limitShortenedByTest("VELQUIN_TEST_QUIET_MS", serverQuietLimit);
}

void TransferWatch::reset() {
  std::lock_guard lock(mu_);
  stop_ = false;
  sent_ = received_ = 0;
  open_ = 0;
  lastMoved_ = Clock::now();
}

void TransferWatch::stop() {
  // The flag is atomic, yet set under the lock: otherwise a sleeper could test it, miss the
  // notification and sleep its full time.
  std::lock_guard lock(mu_);
  stop_ = true;
  stopped_.notify_all();
}

bool TransferWatch::sleepUnlessStopped(std::chrono::nanoseconds d) {
  std::unique_lock lock(mu_);
  return stopped_.wait_for(lock, d, [&] { return stop_.load(); });
}

void TransferWatch::opened() {
  std::lock_guard lock(mu_);
  // A transfer opened beside a stalled one must not restart the quiet stretch and hide the stall.
  if (open_++ == 0) lastMoved_ = Clock::now();
}

void TransferWatch::closed() {
  std::lock_guard lock(mu_);
  if (open_ > 0) --open_;
}

void TransferWatch::moved(int64_t sent, int64_t received) {
  if (sent <= 0 && received <= 0) return;
  std::lock_guard lock(mu_);
  sent_ += std::max<int64_t>(sent, 0);
  received_ += std::max<int64_t>(received, 0);
  lastMoved_ = Clock::now();
}

TransferWatch::Figures TransferWatch::figures(Clock::time_point now) const {
  std::lock_guard lock(mu_);
  Figures f{sent_, received_, open_, {}};
  // `now` is taken before the lock, so a byte may have moved after it; quiet then stays zero
  // instead of going negative.
  if (open_ > 0 && now > lastMoved_) f.quiet = now - lastMoved_;
  return f;
}

bool TransferWatch::waitingForServer(Clock::time_point now) const {
  const Figures f = figures(now);
  return f.open > 0 && f.quiet >= serverQuiet();
}

// Keeping the previous watch lets scopes nest, provided they end on the same thread in reverse
// order.
TransferScope::TransferScope(TransferWatch* watch) : previous_(current) { current = watch; }

TransferScope::~TransferScope() { current = previous_; }

TransferWatch* currentTransferWatch() { return current; }

bool stopRequested() { return current != nullptr && current->stopped(); }

bool sleepUnlessStopped(std::chrono::nanoseconds d) {
  if (current != nullptr) return current->sleepUnlessStopped(d);
  std::this_thread::sleep_for(d);
  return false;
}

}  // namespace vq
