// The platform seam for process-level facilities: well-known folders, the
// program's own path, the platform's name and the quit signal. Each platform
// supplies these in platform/<name>/; nothing outside platform/ includes a
// system header for them.
#pragma once

#include <string>

#include "../error.h"

namespace vq::platform {

// "linux", "windows": the platform's name as reported to the server.
const char* osName();

// The per-user configuration folder ($XDG_CONFIG_HOME, else ~/.config).
Result<std::string> userConfigDir();

// The running program's own path, as the system reports it.
Result<std::string> selfExePath();

// The file name of the installed copy ("Velquin-Backup", ".exe" on Windows).
const char* installedExeName();

// Routes the quit request (SIGINT or SIGTERM on Linux) to `waitForQuit`.
// Call before any thread starts, so that every thread inherits it.
void prepareQuit();

// Blocks the calling thread until the user asks the process to quit.
void waitForQuit();

}  // namespace vq::platform
