// The one logger: a line per event on standard error, local date and time
// first, and a copy in the log file where the platform keeps one. Never
// pass a token, key, recovery key or device code to it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace vq {

void logLine(std::string_view message);

// The log file's size limit: a line that would take it past this first
// moves it to "<path>.1" (replacing the one kept before), so at most two
// files of about this size are kept.
inline constexpr int64_t logFileLimit = 1 << 20;

// From now on every line is also appended to the file `path` (in one write,
// so that processes logging at the same time never mix their lines; its
// folder is made with the first line); a failure to append is ignored.
// Call before any thread logs.
void copyLogTo(std::string path, int64_t limit = logFileLimit);

// A run mode's message for the person who started it ("sync complete — …",
// an error), `text` without its line end, on `stream` (stdout or stderr).
// Where the process has no such stream (a Windows program started from
// Explorer or the Run value) it becomes a stamped line of the log file.
void printMessage(std::FILE* stream, std::string_view text);

}  // namespace vq
