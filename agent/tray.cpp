/*
 * Runs the tray with two detached threads beside it: one polls the progress record and sets the
 * tooltip, the other takes menu clicks from a queue and acts on them. The tray's callbacks for
 * menu items just push a click, so slow work such as opening the window or saving a pause happens
 * off the tray's own thread. The queue is the one object the tray and the menu thread share.
 */
#include "tray.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "history.h"
#include "log.h"
#include "pause.h"
#include "platform/desktop.h"
#include "platform/files.h"
#include "restore.h"
#include "sync.h"

namespace vq {

std::string backingUpTooltip(const std::string& current, int64_t uploaded) {
  if (current.empty()) {
    return "Velquin Backup — backing up (" + std::to_string(uploaded) + " done)";
  }
  std::string name = current.substr(platform::finalElementStart(current));
  // A path ending in a separator has no final element; the whole path is shown then.
  if (name.empty()) name = current;
  return "Velquin Backup — backing up: " + name;
}

std::optional<std::string> TooltipWatch::tick(bool running, const std::string& current,
                                              int64_t uploaded, const std::string& totals) {
  // The earlier state is read before it is overwritten, since the end of a pass shows only as a
  // change. Polls of running, running, idle, idle give two pass tooltips, one idle text, then
  // nothing.
  const bool was = wasRunning_;
  wasRunning_ = running;
  if (running && !totals.empty()) return backingUpTooltip(current, uploaded) + "\n" + totals;
  if (running) return backingUpTooltip(current, uploaded);
  if (was) return std::string(idleTooltip);
  return std::nullopt;
}

std::string idleTooltipNow() {
  auto path = historyPath();
  const std::vector<HistoryRun> runs = path ? loadHistory(*path) : std::vector<HistoryRun>{};
  // Walks from the back of the history and takes the first run of kind "backup", so a later run of
  // another kind doesn't hide it.
  for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
    if (it->kind == "backup")
      return std::string(idleTooltip) + "\n" + lastBackupLine(*it, Time::now());
  }
  return idleTooltip;
}

void watchSyncTooltip() {
  TooltipWatch watch;
  auto next = std::chrono::steady_clock::now();
  int idleTicks = 0;
  for (;;) {
    // The wake-up times advance on a fixed grid, so the time spent setting tooltips doesn't add to
    // the period. After a long delay the overdue polls run back to back.
    next += tooltipPoll;
    std::this_thread::sleep_until(next);
    // The record's lock is held only while copying, never across the tray.
    const syncStatus::Progress p = status.progress();
    const std::string totals =
        p.filesTotal > 0 ? totalsText(syncStatus::figuresOf(p)) : std::string();
    if (auto tooltip = watch.tick(p.running, p.current, p.uploaded, totals)) {
      // At the end of a pass `tick` gives the bare idle text, which serves here as a signal: the
      // text set is read afresh with the last backup's line.
      platform::setTrayTooltip(p.running ? *tooltip : idleTooltipNow());
      idleTicks = 0;
    } else if (!p.running && ++idleTicks == idleTooltipTicks) {
      // "today" becomes a date at midnight.
      platform::setTrayTooltip(idleTooltipNow());
      idleTicks = 0;
    }
  }
}

namespace {

enum class MenuClick {
  open,
  backUpNow,
  stop,
  pauseHour,
  pauseTomorrow,
  pauseUntilResumed,
  resume,
  quit
};

// Clicks delivered by the tray, waited for by the menu task.
class ClickQueue {
 public:
  void push(MenuClick c) {
    std::lock_guard lock(mu_);
    clicks_.push_back(c);
    cv_.notify_one();
  }
  MenuClick next() {
    std::unique_lock lock(mu_);
    // The predicate covers clicks pushed before the wait began as well as spurious wake-ups, so
    // `front` never meets an empty queue.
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

void pause(PauseLength length) {
  if (Error err = pauseBackups(length)) logLine("could not pause backups: " + err.message());
}

// Clicks are handled one at a time in the order pushed. The two functions are taken by value
// because this thread is detached and may outlive the caller's objects.
void runMenu(ClickQueue& clicks, std::function<void()> openWindow,
             std::function<void()> backUpNow) {
  for (;;) {
    switch (clicks.next()) {
      case MenuClick::open:
        if (openWindow) openWindow();
        break;
      case MenuClick::backUpNow:
        // The menu stays responsive while the pass runs.
        std::thread(backUpNow).detach();
        break;
      // Either a backup or a restore may be running, so both are asked and the results are
      // ignored.
      case MenuClick::stop:
        (void)status.requestStop();
        (void)restore.requestStop();
        break;
      case MenuClick::pauseHour:
        pause(PauseLength::hour);
        break;
      case MenuClick::pauseTomorrow:
        pause(PauseLength::tomorrow);
        break;
      case MenuClick::pauseUntilResumed:
        pause(PauseLength::untilResumed);
        break;
      case MenuClick::resume:
        if (Error err = resumeBackups()) logLine("could not resume backups: " + err.message());
        // What fell due meanwhile goes now.
        std::thread([] { runSync(false); }).detach();
        break;
      case MenuClick::quit:
        platform::quitTray();
        // Leaves the loop and ends the thread; clicks still queued are dropped.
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
  options.tooltip = idleTooltipNow();
  options.onActivate = openWindow;
  // The item callbacks name `clicks` without capturing it, which works only while it is a static.
  options.items = {
      {"Open Velquin Backup", "Show the Velquin Backup window",
       [] { clicks.push(MenuClick::open); }, false},
      {"Back up now", "Back up every watched folder immediately",
       [] { clicks.push(MenuClick::backUpNow); }, false},
      {"Stop", "Stop the backup or restore under way", [] { clicks.push(MenuClick::stop); }, true},
      {"Pause backups for 1 hour", "No backup starts for an hour",
       [] { clicks.push(MenuClick::pauseHour); }, false},
      {"Pause backups until tomorrow", "No backup starts before tomorrow",
       [] { clicks.push(MenuClick::pauseTomorrow); }, false},
      {"Pause backups until resumed", "No backup starts until you resume them",
       [] { clicks.push(MenuClick::pauseUntilResumed); }, false},
      {"Resume backups", "Back up again as scheduled", [] { clicks.push(MenuClick::resume); },
       true},
      {"Quit", "Stop Velquin Backup", [] { clicks.push(MenuClick::quit); }, false},
  };
  // Both threads start before the platform's tray call, which keeps this thread until the user
  // quits.
  std::thread(watchSyncTooltip).detach();
  std::thread(runMenu, std::ref(clicks), openWindow, backUpNow).detach();
  platform::runTray(options);
}

void runTray(const std::function<void()>& openWindow) {
  runTray(openWindow, [] { runSync(true); });
}

}  // namespace vq
