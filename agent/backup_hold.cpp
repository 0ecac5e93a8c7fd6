/*
 * Keeps the latest facts and the user's switches behind one lock and works the hold sentence out
 * from them whenever it is asked for, so no sentence is stored that could go stale. Each setter
 * changes its fields under `mu_`, lets go and wakes the waiters, which work it out again. The
 * platform's watch feeds the facts to the one shared instance, and a config record supplies the
 * switches.
 */
#include "backup_hold.h"

#include <mutex>

#include "log.h"

namespace vq {

std::string holdReason(const platform::ConnectionFacts& facts, bool waitOnMetered,
                       bool waitOnBattery) {
  if (waitOnMetered && facts.metered) return waitingForUnmetered;
  if (waitOnBattery && facts.onBattery) return waitingForPower;
  return "";
}

void BackupHold::setSwitches(bool waitOnMetered, bool waitOnBattery) {
  {
    std::lock_guard lock(mu_);
    waitOnMetered_ = waitOnMetered;
    waitOnBattery_ = waitOnBattery;
  }
  changed_.notify_all();
}

void BackupHold::setFacts(const platform::ConnectionFacts& facts) {
  {
    std::lock_guard lock(mu_);
    facts_ = facts;
  }
  changed_.notify_all();
}

platform::ConnectionFacts BackupHold::facts() const {
  std::lock_guard lock(mu_);
  return facts_;
}

std::string BackupHold::reason() const {
  std::lock_guard lock(mu_);
  return holdReason(facts_, waitOnMetered_, waitOnBattery_);
}

void BackupHold::poke() {
  {
    std::lock_guard lock(mu_);
    ++pokes_;
  }
  changed_.notify_all();
}

void BackupHold::waitWhileHeld(const std::function<bool()>& lifted,
                               const std::function<void(const std::string&)>& waiting) {
  std::unique_lock lock(mu_);
  std::string told;
  for (;;) {
    const std::string why = holdReason(facts_, waitOnMetered_, waitOnBattery_);
    // Read under the same lock as the hold, so a poke that comes while `lifted` runs unlocked
    // makes the counts differ, and the wait below returns at once instead of missing it.
    const uint64_t pokes = pokes_;
    // `lifted` and `waiting` take locks of their own: never under this one.
    lock.unlock();
    const bool over = why.empty() || lifted();
    if (over) {
      if (!told.empty()) waiting("");
      return;
    }
    if (why != told) {
      told = why;
      waiting(why);
    }
    lock.lock();
    changed_.wait(lock, [&] {
      return pokes_ != pokes || holdReason(facts_, waitOnMetered_, waitOnBattery_) != why;
    });
  }
}

BackupHold& backupHold() {
  static BackupHold hold;
  return hold;
}

void applyHoldSwitches(const Config& cfg) {
  backupHold().setSwitches(cfg.WaitOnMetered, cfg.WaitOnBattery);
}

void watchHoldFacts() {
  // `told` lives in the callback itself: a first report with neither fact true stays silent, and
  // each later report is logged.
  platform::watchConnectionFacts([told = false](const platform::ConnectionFacts& facts) mutable {
    // Said when it matters: a fact that holds, or any change.
    if (told || facts.metered || facts.onBattery) {
      logLine(std::string("stoweld: metered connection: ") + (facts.metered ? "yes" : "no") +
              "; on battery: " + (facts.onBattery ? "yes" : "no"));
    }
    told = true;
    backupHold().setFacts(facts);
  });
}

}  // namespace vq
