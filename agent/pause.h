// Pausing backups: for an hour, until the next local day begins, or until
// resumed. The pause is kept in the configuration (`Config::Paused`,
// `PausedUntil`), so it outlives a restart; while it lasts no pass starts
// (`runSync` selects nothing, `--sync-once` says so unless forced). A pause
// whose time has come is over without anyone resuming it.
#pragma once

#include <optional>
#include <string_view>

#include "config.h"
#include "error.h"
#include "timeutil.h"

namespace vq {

enum class PauseLength { hour, tomorrow, untilResumed };

// "hour", "tomorrow", "resumed"; none for anything else.
std::optional<PauseLength> pauseLengthNamed(std::string_view name);
// When a pause of `length` begun at `now` ends; the zero time until resumed.
Time pauseEnd(PauseLength length, const Time& now);
// Whether `cfg` holds a pause that lasts at `now`.
bool pausedAt(const Config& cfg, const Time& now);

// Pauses backups from now, stopping a pass under way, and saves the
// configuration. Takes `cfgMu`.
Error pauseBackups(PauseLength length);
// Ends the pause and saves. Takes `cfgMu`.
Error resumeBackups();

}  // namespace vq
