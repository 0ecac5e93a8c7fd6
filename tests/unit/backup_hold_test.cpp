// What holds scheduled backups back, for each combination of facts and
// switches, and how a wait ends.
#include "backup_hold.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

namespace {

using vq::holdReason;
using vq::platform::ConnectionFacts;

// The systems' own values, as NetworkManager and Windows give them.
TEST(BackupHold, MeteredByTheSystemsValues) {
  const std::pair<uint32_t, bool> networkManager[] = {
      {0, false},  // unknown
      {1, true},   // yes
      {2, false},  // no
      {3, true},   // guessed yes
      {4, false},  // guessed no
  };
  for (const auto& [value, metered] : networkManager) {
    EXPECT_EQ(vq::platform::meteredByNetworkManager(value), metered) << value;
  }
  const std::pair<uint32_t, bool> windows[] = {
      {0x0, false},            // unknown
      {0x1, false},            // unrestricted
      {0x2, true},             // fixed
      {0x4, true},             // variable
      {0x2 | 0x80000, true},   // fixed, approaching its data limit
      {0x4 | 0x10000, true},   // variable, over its data limit
      {0x1 | 0x40000, true},   // roaming
      {0x1 | 0x20000, false},  // unrestricted but congested
  };
  for (const auto& [cost, metered] : windows) {
    EXPECT_EQ(vq::platform::meteredByConnectionCost(cost), metered) << cost;
  }
}

TEST(BackupHold, ReasonForFactsAndSwitches) {
  struct Case {
    bool metered, onBattery, waitOnMetered, waitOnBattery;
    std::string reason;
  };
  const Case cases[] = {
      // Nothing known (no NetworkManager, no UPower): nothing held back.
      {false, false, true, true, ""},
      {true, false, true, false, vq::waitingForUnmetered},
      {true, false, false, false, ""},
      {false, true, true, false, ""},  // battery off by default
      {false, true, true, true, vq::waitingForPower},
      {true, true, true, true, vq::waitingForUnmetered},
      {true, true, false, true, vq::waitingForPower},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(holdReason(ConnectionFacts{c.metered, c.onBattery}, c.waitOnMetered, c.waitOnBattery),
              c.reason)
        << c.metered << c.onBattery << c.waitOnMetered << c.waitOnBattery;
  }
}

// A wait shows its reason and ends, telling so, when the facts clear, when
// a switch is turned off, or when `lifted` says so after a poke.
TEST(BackupHold, AWaitEndsWhenTheHoldClears) {
  enum class Clear { facts, switchOff, lifted };
  for (const Clear clear : {Clear::facts, Clear::switchOff, Clear::lifted}) {
    vq::BackupHold hold;
    hold.setSwitches(true, false);
    hold.setFacts({true, false});
    std::atomic<bool> lift{false};
    std::vector<std::string> told;
    std::thread waiter([&] {
      hold.waitWhileHeld([&] { return lift.load(); },
                         [&](const std::string& why) { told.push_back(why); });
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    switch (clear) {
      case Clear::facts:
        hold.setFacts({false, false});
        break;
      case Clear::switchOff:
        hold.setSwitches(false, false);
        break;
      case Clear::lifted:
        lift = true;
        hold.poke();
        break;
    }
    waiter.join();
    EXPECT_EQ(told, (std::vector<std::string>{vq::waitingForUnmetered, ""}));
  }
}

TEST(BackupHold, NothingHeldMeansNoWaitAndNothingTold) {
  vq::BackupHold hold;
  bool told = false;
  hold.waitWhileHeld([] { return false; }, [&](const std::string&) { told = true; });
  EXPECT_FALSE(told);
}

}  // namespace
