// What holds scheduled backups back: a metered connection, or running on
// battery, each only while the user's switch for it is on
// (`Config::WaitOnMetered`, on unless turned off, and `WaitOnBattery`).
//
// Terms:
// - facts: what the platform watches (platform/conditions.h); a fact it
//   cannot tell reads as false, so without NetworkManager or UPower nothing
//   is held back.
// - hold: the sentence of what holds passes back now, empty when nothing
//   does. A scheduled pass waits before it starts while there is one; a
//   running one lets the files in flight end and waits before the next.
//   A pass "Back up now" started is never held, and "Back up now" during a
//   held pass lifts the hold for that pass.
#pragma once

#include <functional>
#include <string>

#include "config.h"
#include "platform/conditions.h"
#include "platform/sync.h"

namespace vq {

inline constexpr const char* waitingForUnmetered = "Waiting for an unmetered connection";
inline constexpr const char* waitingForPower = "Waiting for the computer to be plugged in";

// The hold for these facts and switches; the metered connection is named
// first when both hold.
std::string holdReason(const platform::ConnectionFacts& facts, bool waitOnMetered,
                       bool waitOnBattery);

class BackupHold {
 public:
  void setSwitches(bool waitOnMetered, bool waitOnBattery);
  void setFacts(const platform::ConnectionFacts& facts);
  platform::ConnectionFacts facts() const;
  std::string reason() const;
  // Returns once nothing holds passes back or `lifted` is true (asked at
  // every change and after `poke`). `waiting` gets each new hold sentence
  // while it waits, then "" when the wait is over; it is not called when
  // nothing held.
  void waitWhileHeld(const std::function<bool()>& lifted,
                     const std::function<void(const std::string&)>& waiting);
  // Has every waiter ask its `lifted` again.
  void poke();

 private:
  mutable platform::Mutex mu_;
  platform::CondVar changed_;
  platform::ConnectionFacts facts_;
  bool waitOnMetered_ = true;
  bool waitOnBattery_ = false;
  uint64_t pokes_ = 0;
};

BackupHold& backupHold();

// The switches of the record.
void applyHoldSwitches(const Config& cfg);
// Starts the platform's watch, which feeds `backupHold()`; the first facts
// are in when it returns.
void watchHoldFacts();

}  // namespace vq
