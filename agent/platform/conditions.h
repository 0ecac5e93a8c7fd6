// The two facts about the computer that can hold scheduled backups back:
// whether its network connection is metered (a phone's hotspot, a mobile
// plan) and whether it runs on battery.
//
// Linux: NetworkManager's "Metered" property (yes or guessed yes) and
// UPower's "OnBattery" on the system bus (DBUS_SYSTEM_BUS_ADDRESS, else the
// system's socket), watched through their PropertiesChanged signals and
// the owners of their names coming and going. Windows: the network cost of
// the current connection (fixed or variable cost, over its data limit or
// roaming) and the power status (no mains power), looked at every few
// seconds.
//
// A fact the system cannot give (no NetworkManager, no UPower, no system
// bus, a call that fails) reads as false: nothing is held back.
#pragma once

#include <cstdint>
#include <functional>

namespace vq::platform {

struct ConnectionFacts {
  bool metered = false;
  bool onBattery = false;
  bool operator==(const ConnectionFacts&) const = default;
};

// The systems' own values, decided alike on every build
// (platform/conditions.cpp): NetworkManager's NMMetered (yes or guessed
// yes), and Windows' NLM_CONNECTION_COST flags (a fixed or variable cost,
// over the data limit, roaming).
bool meteredByNetworkManager(uint32_t nmMetered);
bool meteredByConnectionCost(uint32_t nlmCost);

// Starts watching, once per process: `changed` gets the facts as they are
// before this returns (on the caller's thread), then every change of them
// on a thread of the watch's own. Later calls do nothing.
void watchConnectionFacts(std::function<void(const ConnectionFacts&)> changed);

}  // namespace vq::platform
