// The tray icon and its menu, over the platform's tray.
//
// Terms:
// - openWindow: shows the control window (the process builds it around the
//   control address); the left click and "Open Velquin Backup" run it.
// - menu task: the one thread that receives menu clicks and acts on them.
// - tooltip watch: a thread that keeps the tooltip in step with the backup
//   pass, polling the progress record every `tooltipPoll`.
// - pause and stop: the menu pauses backups for an hour, until tomorrow or
//   until resumed, resumes them, and stops a running pass or restore.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vq {

inline constexpr std::chrono::milliseconds tooltipPoll{700};
inline constexpr const char* idleTooltip = "Velquin Backup — automatic, encrypted folder backup";

// Polls between two readings of the idle tooltip's last backup.
inline constexpr int idleTooltipTicks = 86;  // about a minute

// The idle tooltip, with the last backup's line from the run history below
// it once there is one ("Last backup today 14:02 — 3 files failed").
std::string idleTooltipNow();

// The tooltip for a running pass: its current file's final path element,
// or the number of files uploaded so far when there is no current file.
std::string backingUpTooltip(const std::string& current, int64_t uploaded);

// One poll of the tooltip watch: the tooltip to set, if any. Every poll of a
// running pass sets one; the first poll after the pass sets the idle text;
// polls while idle set nothing.
class TooltipWatch {
 public:
  // `totals`: the pass's progress against what is due, shown on a line of
  // its own once known.
  std::optional<std::string> tick(bool running, const std::string& current, int64_t uploaded,
                                  const std::string& totals = {});

 private:
  bool wasRunning_ = false;
};

// Keeps the tray's tooltip in step with `status`; never returns.
[[noreturn]] void watchSyncTooltip();

// Shows the tray and returns once the user chose "Quit" (or the process was
// asked to quit). "Back up now" runs `backUpNow` on a new thread each time.
void runTray(const std::function<void()>& openWindow, const std::function<void()>& backUpNow);
// The same with "Back up now" starting a forced backup pass.
void runTray(const std::function<void()>& openWindow);

}  // namespace vq
