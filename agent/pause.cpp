/*
 * Keeps a pause as a flag and an end time in app.cfg, changed and saved under cfgMu. Nothing here
 * clears the flag when the time passes, so ask pausedAt() rather than Paused alone.
 */
#include "pause.h"

#include <chrono>
#include <mutex>

#include "app.h"
#include "sync.h"

namespace vq {

std::optional<PauseLength> pauseLengthNamed(std::string_view name) {
  if (name == "hour") return PauseLength::hour;
  if (name == "tomorrow") return PauseLength::tomorrow;
  if (name == "resumed") return PauseLength::untilResumed;
  return std::nullopt;
}

Time pauseEnd(PauseLength length, const Time& now) {
  switch (length) {
    case PauseLength::hour:
      return now.add(std::chrono::hours(1));
    case PauseLength::tomorrow: {
      // The local day's own date, as "YYYY-MM-DD".
      auto next = endOfLocalDay(formatRFC3339(now.local()).substr(0, 10));
      if (next) return Time::fromUnix(*next, 0);
      return now.add(std::chrono::hours(24));
    }
    case PauseLength::untilResumed:
      break;
  }
  return Time();
}

bool pausedAt(const Config& cfg, const Time& now) {
  // A zero end never expires; any other pause is already over at the exact moment of PausedUntil.
  return cfg.Paused && (cfg.PausedUntil.isZero() || now.before(cfg.PausedUntil));
}

Error pauseBackups(PauseLength length) {
  Error saved;
  {
    std::lock_guard lock(cfgMu);
    app.cfg.Paused = true;
    app.cfg.PausedUntil = pauseEnd(length, Time::now());
    saved = app.cfg.save();
  }
  (void)status.requestStop();
  // Even when the save failed, the pause holds in memory and the stop was requested.
  return saved;
}

Error resumeBackups() {
  std::lock_guard lock(cfgMu);
  app.cfg.Paused = false;
  app.cfg.PausedUntil = Time();
  return app.cfg.save();
}

}  // namespace vq
