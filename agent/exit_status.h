// The exit statuses of the terminal run modes, for scripts and timers.
#pragma once

namespace vq {

inline constexpr int exitOK = 0;
// The run could not start: no configuration, not paired, no key.
inline constexpr int exitNotReady = 1;
inline constexpr int exitUsage = 2;
// The run went through, but some files failed (each named with its reason).
inline constexpr int exitSomeFailed = 3;
// The run could not be carried out: the server could not be reached, or it
// refused the account (disconnected, not active, full).
inline constexpr int exitCouldNotRun = 4;

}  // namespace vq
