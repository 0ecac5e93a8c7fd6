// The one logger: a line per event on standard error, local date and time
// first, and a copy in the log file where the platform keeps one. Never
// pass a token, key, recovery key or device code to it.
#pragma once

#include <string_view>

namespace vq {

void logLine(std::string_view message);

// From now on every line is also appended to the file `path` (in one write,
// so that processes logging at the same time never mix their lines); a
// failure to append is ignored. Call before any thread logs.
void copyLogTo(std::string path);

}  // namespace vq
