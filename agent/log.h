// The one logger: a line per event on standard error, local date and time
// first. Never pass a token, key, recovery key or device code to it.
#pragma once

#include <string_view>

namespace vq {

void logLine(std::string_view message);

}  // namespace vq
