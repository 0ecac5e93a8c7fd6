#include "progress_line.h"

#include <cstdio>

#include "log.h"
#include "platform/files.h"

namespace vq {

namespace {

// One decimal below 100 of a unit, none from there on.
std::string scaled(double value, const char* unit) {
  char buf[32];
  std::snprintf(buf, sizeof buf, value < 100 ? "%.1f %s" : "%.0f %s", value, unit);
  return buf;
}

// How many bytes of `s`, from its end, fit `columns` columns: every UTF-8
// character counts one column and is kept whole.
size_t tailFitting(const std::string& s, size_t columns) {
  size_t used = 0, keep = 0;
  for (size_t i = s.size(); i > 0; --i) {
    const auto c = static_cast<unsigned char>(s[i - 1]);
    if ((c & 0xC0) == 0x80) continue;  // inside a character
    if (++used > columns) break;
    keep = s.size() - (i - 1);
  }
  return keep;
}

size_t columnsOf(const std::string& s) {
  size_t n = 0;
  for (const char ch : s) {
    if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

std::string formatBytes(int64_t n) {
  if (n < 1024) return std::to_string(n) + " B";
  static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  double v = static_cast<double>(n) / 1024;
  size_t u = 0;
  while (v >= 1024 && u + 1 < std::size(units)) {
    v /= 1024;
    ++u;
  }
  return scaled(v, units[u]);
}

std::string formatRate(int64_t bytes, std::chrono::duration<double> elapsed) {
  if (elapsed.count() < 0.1) return "–";
  return formatBytes(static_cast<int64_t>(static_cast<double>(bytes) / elapsed.count())) + "/s";
}

std::string progressLine(const ProgressFigures& f, std::chrono::duration<double> elapsed,
                         size_t width) {
  std::string line = f.what + " " + std::to_string(f.filesDone);
  if (f.filesTotal) line.append("/").append(std::to_string(*f.filesTotal));
  line += " files, " + formatBytes(f.bytesDone);
  if (f.bytesTotal > 0) line += " of " + formatBytes(f.bytesTotal);
  line += ", " + formatRate(f.bytesDone, elapsed);
  if (f.current.empty()) return line;
  line += ", ";
  std::string name = f.current;
  for (char& c : name) {
    // A line break or another control character would break the line.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  const size_t used = columnsOf(line);
  if (width == 0 || used + columnsOf(name) <= width) return line + name;
  if (used + 4 > width) return line.substr(0, line.size() - 2);
  const size_t keep = tailFitting(name, width - used - 1);
  return line + "…" + name.substr(name.size() - keep);
}

ProgressTicker::ProgressTicker(std::function<ProgressFigures()> read,
                               std::chrono::milliseconds period)
    : read_(std::move(read)), period_(period), start_(std::chrono::steady_clock::now()) {
  if (!platform::standardErrorIsTerminal()) return;
  thread_ = std::thread([this] { tick(); });
}

ProgressTicker::~ProgressTicker() { stop(); }

void ProgressTicker::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  show();
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

void ProgressTicker::note(std::FILE* to, const std::string& line) {
  std::lock_guard lock(printMu_);
  if (thread_.joinable()) {
    std::fputs("\r\x1b[K", stderr);
    std::fflush(stderr);
  }
  printMessage(to, line);
}

void ProgressTicker::show() {
  std::lock_guard lock(printMu_);
  const int columns = platform::standardErrorColumns();
  // The last column stays free: some terminals wrap on writing it.
  const size_t width = columns > 1 ? static_cast<size_t>(columns - 1) : 79;
  const std::string line = progressLine(read_(), std::chrono::steady_clock::now() - start_, width);
  std::fprintf(stderr, "\r%s\x1b[K", line.c_str());
  std::fflush(stderr);
}

void ProgressTicker::tick() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    lock.unlock();
    show();
    lock.lock();
    wake_.wait_for(lock, period_, [this] { return stopping_; });
  }
}

}  // namespace vq
