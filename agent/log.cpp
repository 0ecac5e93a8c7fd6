#include "log.h"

#include <unistd.h>

#include <mutex>
#include <string>

#include "timeutil.h"

namespace vq {

void logLine(std::string_view message) {
  static std::mutex mu;
  std::string line = formatLogStamp(Time::now());
  line += ' ';
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lock(mu);
  // One write per line keeps lines whole when several tasks log at once.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace vq
