// Process settings fixed at start: values built into the program that an
// environment variable may replace. Each is read once, on first use, and
// never changes afterwards.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace vq {

// `s` without white space at both ends.
std::string trimSpace(std::string_view s);

// `VELQUIN_BACKUP_SERVER` without surrounding white space when that leaves
// text, otherwise the built-in server address.
const std::string& defaultServer();

// `VELQUIN_BACKUP_PORT` unchanged when set and not empty, otherwise "47821".
const std::string& preferredPort();

// The storage API's base address (scheme and host, no trailing "/"):
// `VELQUIN_PIXELDRAIN_URL` when set (trimmed, trailing "/" removed),
// otherwise the built-in one. Uploads use `pixeldrainBaseURL`, downloads
// `pixeldrainBase`; both hold the same address.
const std::string& pixeldrainBaseURL();
const std::string& pixeldrainBase();

// `limit`, or the shorter one a test sets in milliseconds in the environment
// variable `variable`: a test can only shorten a limit, never lengthen it.
std::chrono::milliseconds limitShortenedByTest(const char* variable,
                                               std::chrono::milliseconds limit);

}  // namespace vq
