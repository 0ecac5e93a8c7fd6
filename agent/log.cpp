#include "log.h"

#include <mutex>
#include <string>

#include "platform/files.h"
#include "platform/platform.h"
#include "timeutil.h"

namespace vq {

namespace {

// Set once at start, before other threads exist.
std::string logCopyPath;
int64_t logCopyLimit = logFileLimit;

// Appends one line to the log file, first moving a full file aside.
// Another process may do the same at the same moment; the worst that
// happens is that one of them moves the other's fresh file aside.
void appendToLogFile(const std::string& line) {
  auto info = platform::fileInfo(logCopyPath);
  if (info && info->size + static_cast<int64_t>(line.size()) > logCopyLimit) {
    (void)platform::renameFile(logCopyPath, logCopyPath + ".1");
  }
  if (!platform::appendToFile(logCopyPath, line, 0600)) return;
  if (platform::makeFolders(platform::parentPath(logCopyPath), 0700)) return;
  (void)platform::appendToFile(logCopyPath, line, 0600);
}

std::string stamped(std::string_view message) {
  std::string line = formatLogStamp(Time::now());
  line += ' ';
  line += message;
  if (line.back() != '\n') line += '\n';
  return line;
}

std::mutex& logMu() {
  static std::mutex mu;
  return mu;
}

}  // namespace

void copyLogTo(std::string path, int64_t limit) {
  logCopyPath = std::move(path);
  logCopyLimit = limit;
}

void logLine(std::string_view message) {
  const std::string line = stamped(message);
  std::lock_guard lock(logMu());
  // One write per line keeps lines whole when several tasks log at once.
  platform::writeToStandardError(line);
  if (!logCopyPath.empty()) appendToLogFile(line);
}

void printMessage(std::FILE* stream, std::string_view text) {
  if (platform::lacksStandardStream(stream)) {
    std::lock_guard lock(logMu());
    if (!logCopyPath.empty()) appendToLogFile(stamped(text));
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

}  // namespace vq
