#include "log.h"

#include <mutex>
#include <string>

#include "platform/files.h"
#include "timeutil.h"

namespace vq {

namespace {

// Set once at start, before other threads exist.
std::string logCopyPath;

}  // namespace

void copyLogTo(std::string path) { logCopyPath = std::move(path); }

void logLine(std::string_view message) {
  static std::mutex mu;
  std::string line = formatLogStamp(Time::now());
  line += ' ';
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lock(mu);
  // One write per line keeps lines whole when several tasks log at once.
  platform::writeToStandardError(line);
  if (!logCopyPath.empty()) (void)platform::appendToFile(logCopyPath, line, 0600);
}

}  // namespace vq
