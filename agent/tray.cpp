/*
 * Runs the tray with two helper threads beside it. Menu callbacks push clicks into a queue, and
 * the menu thread takes them out one at a time and acts on them. A second thread polls the pass
 * record and changes the tooltip. Both are detached, while the calling thread stays in
 * platform::runTray until quitTray, called by the menu thread, or another quit ends it.
 */
#include "tray.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/desktop.h"
#include "platform/files.h"
#include "sync.h"

namespace vq {

std::string backingUpTooltip(const std::string& current, int64_t uploaded) {
  if (current.empty()) {
    return "Velquin Backup — backing up (" + std::to_string(uploaded) + " done)";
  }
  std::string name = current.substr(platform::finalElementStart(current));
  // A path whose final element is empty is shown whole instead of leaving the text blank.
  if (name.empty()) name = current;
  return "Velquin Backup — backing up: " + name;
}

std::optional<std::string> TooltipWatch::tick(bool running, const std::string& current,
                                              int64_t uploaded) {
  // The previous state is saved before it is overwritten: running then idle gives the idle text
  // once, idle then idle gives nothing.
  const bool was = wasRunning_;
  wasRunning_ = running;
  if (running) return backingUpTooltip(current, uploaded);
  if (was) return std::string(idleTooltip);
  return std::nullopt;
}

void watchSyncTooltip() {
  TooltipWatch watch;
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    // Deadlines advance by a fixed step from the last one, so the time spent polling does not
    // stretch the period.
    next += tooltipPoll;
    std::this_thread::sleep_until(next);
    // The record's lock is held only while copying, never across the tray.
    const syncStatus::Progress p = status.progress();
    if (auto tooltip = watch.tick(p.running, p.current, p.uploaded)) {
      platform::setTrayTooltip(*tooltip);
    }
  }
}

namespace {

enum class MenuClick { open, backUpNow, quit };

// Clicks delivered by the tray, waited for by the menu task.
class ClickQueue {
 public:
  void push(MenuClick c) {
    std::lock_guard lock(mu_);
    clicks_.push_back(c);
    // One wake-up is enough because a single menu thread waits.
    cv_.notify_one();
  }
  MenuClick next() {
    std::unique_lock lock(mu_);
    // The condition covers clicks pushed before the wait began as well as spurious wake-ups.
    cv_.wait(lock, [&] { return !clicks_.empty(); });
    const MenuClick c = clicks_.front();
    clicks_.pop_front();
    return c;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<MenuClick> clicks_;
};

void runMenu(ClickQueue& clicks, std::function<void()> openWindow,
             std::function<void()> backUpNow) {
  for (;;) {
    switch (clicks.next()) {
      case MenuClick::open:
        // Runs on the menu thread, so later clicks stay queued until it returns.
        if (openWindow) openWindow();
        break;
      case MenuClick::backUpNow:
        // The menu stays responsive while the pass runs.
        std::thread(backUpNow).detach();
        break;
      case MenuClick::quit:
        platform::quitTray();
        return;
    }
  }
}

}  // namespace

void runTray(const std::function<void()>& openWindow, const std::function<void()>& backUpNow) {
  // Shared with the menu task, which may still wait when the tray is gone
  // and the process ends: never destroyed under it.
  static ClickQueue& clicks = *new ClickQueue;
  platform::TrayOptions options;
  options.tooltip = idleTooltip;
  // Activating the icon calls openWindow directly, without passing through the click queue.
  options.onActivate = openWindow;
  options.items = {
      {"Open Velquin Backup", "Show the Velquin Backup window",
       [] { clicks.push(MenuClick::open); }, false},
      {"Back up now", "Back up every watched folder immediately",
       [] { clicks.push(MenuClick::backUpNow); }, true},
      {"Quit", "Stop Velquin Backup", [] { clicks.push(MenuClick::quit); }, false},
  };
  std::thread(watchSyncTooltip).detach();
  // The queue goes by reference because it cannot be copied; the two functions are copied into the
  // thread, so the caller's need not outlive it.
  std::thread(runMenu, std::ref(clicks), openWindow, backUpNow).detach();
  platform::runTray(options);
}

void runTray(const std::function<void()>& openWindow) {
  runTray(openWindow, [] { runSync(true); });
}

}  // namespace vq
