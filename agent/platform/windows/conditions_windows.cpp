// The metered connection and the battery on Windows: the Network List
// Manager's cost of the connection in use and the system power status,
// looked at every few seconds on a thread of the watch's own (neither needs
// a window or a message loop that way).
#include <windows.h>
// After windows.h.
#include <netlistmgr.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "../conditions.h"

namespace vq::platform {
namespace {

constexpr auto lookEvery = std::chrono::seconds(5);
// CLSID_NetworkListManager, which no import library of mingw-w64 holds.
constexpr GUID networkListManager = {
    0xdcb00c01, 0x570f, 0x4a9b, {0x8d, 0x69, 0x19, 0x9f, 0xdb, 0xa5, 0x72, 0x3b}};

// The calling thread holds COM (multithreaded).
bool connectionMetered() {
  INetworkCostManager* costs = nullptr;
  if (FAILED(::CoCreateInstance(networkListManager, nullptr, CLSCTX_ALL,
                                __uuidof(INetworkCostManager), reinterpret_cast<void**>(&costs)))) {
    return false;
  }
  DWORD cost = 0;
  const bool metered = SUCCEEDED(costs->GetCost(&cost, nullptr)) && meteredByConnectionCost(cost);
  costs->Release();
  return metered;
}

bool onBattery() {
  SYSTEM_POWER_STATUS power{};
  return ::GetSystemPowerStatus(&power) != 0 && power.ACLineStatus == 0;
}

ConnectionFacts readFacts() { return {connectionMetered(), onBattery()}; }

void watchLoop(std::function<void(const ConnectionFacts&)> changed, ConnectionFacts last) {
  // COM for the life of the thread, which is the process's.
  (void)::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  for (;;) {
    std::this_thread::sleep_for(lookEvery);
    const ConnectionFacts now = readFacts();
    if (now == last) continue;
    last = now;
    changed(now);
  }
}

}  // namespace

void watchConnectionFacts(std::function<void(const ConnectionFacts&)> changed) {
  static std::once_flag once;
  std::call_once(once, [&] {
    // The caller's thread may hold COM of another kind: the first look
    // happens on a thread of its own too.
    ConnectionFacts first;
    std::thread([&first] {
      const HRESULT com = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      first = readFacts();
      if (SUCCEEDED(com)) ::CoUninitialize();
    }).join();
    changed(first);
    std::thread(watchLoop, std::move(changed), first).detach();
  });
}

}  // namespace vq::platform
