/*
 * Formats counts, sizes and remaining time as text, and keeps one terminal line up to date from a
 * background thread. Each repaint reads the run's figures, fills in a time left from a smoothed
 * byte rate where the figures bring none, and cuts the line to the terminal's width. One mutex
 * guards the stop flag, and the other keeps repaints and notes from mixing on the terminal.
 * Without a terminal no thread starts, and `thread_.joinable()` is how `note` and `stop` tell.
 */
#include "progress_line.h"

#include <algorithm>
#include <cmath>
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
    // `keep` moves only at a character's first byte, so the cut can't split one: "aé" in one
    // column gives 2, both bytes of "é".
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

std::string formatCount(int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits still to come are a multiple of three: in "10000" at index
    // 2, giving "10,000".
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

namespace {

struct SizeUnit {
  double per;
  int decimals;
  const char* name;
};

// The page's rule: gigabytes from 10^9 bytes (one decimal below 10^10),
// megabytes from 10^6, kilobytes below.
SizeUnit unitFor(int64_t n) {
  if (n >= 1000000000) return {1e9, n < 10000000000 ? 1 : 0, "GB"};
  if (n >= 1000000) return {1e6, 0, "MB"};
  return {1e3, 0, "kB"};
}

std::string inUnit(int64_t n, const SizeUnit& u) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", u.decimals, static_cast<double>(n) / u.per);
  return buf;
}

}  // namespace

std::string formatSize(int64_t n) {
  const SizeUnit u = unitFor(n);
  return inUnit(n, u) + " " + u.name;
}

std::string formatSizeOf(int64_t done, int64_t total) {
  // The total picks the unit for both numbers, so 300 MB done of 4.8 GB reads "0.3 of 4.8 GB".
  const SizeUnit u = unitFor(total);
  return inUnit(done, u) + " of " + inUnit(total, u) + " " + u.name;
}

std::string formatTimeLeft(int64_t seconds) {
  const auto about = [](int64_t n, const char* one, const char* many) {
    return "about " + std::to_string(n) + " " + (n == 1 ? one : many) + " left";
  };
  if (seconds < 60) return "less than a minute left";
  // Adding half a unit before the integer division rounds to the nearest: 89 seconds give 1
  // minute, 90 give 2.
  if (seconds < 90 * 60) return about((seconds + 30) / 60, "minute", "minutes");
  if (seconds < 48 * 3600) return about((seconds + 1800) / 3600, "hour", "hours");
  return about((seconds + 43200) / 86400, "day", "days");
}

std::string totalsText(const ProgressFigures& f) {
  std::string text = formatCount(f.filesDone);
  if (f.filesTotal) text += " of " + formatCount(*f.filesTotal);
  text += f.filesTotal.value_or(f.filesDone) == 1 ? " file" : " files";
  text += " · ";
  text += f.bytesTotal > 0 ? formatSizeOf(f.bytesDone, f.bytesTotal) : formatSize(f.bytesDone);
  if (f.waiting) {
    text += " · Waiting for the server…";
  } else if (f.secondsLeft) {
    text += " · " + formatTimeLeft(*f.secondsLeft);
  }
  return text;
}

std::string progressLine(const ProgressFigures& f, size_t width) {
  std::string line = f.what + " " + totalsText(f);
  if (f.current.empty()) return line;
  line += " · ";
  std::string name = f.current;
  for (char& c : name) {
    // A line break or another control character would break the line.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  const size_t used = columnsOf(line);
  if (width == 0 || used + columnsOf(name) <= width) return line + name;
  // A name needs room for "…" and three characters; with less, the separator goes too. It is
  // measured in bytes here, as "·" takes two. With `width` 40 and `used` 30, nine characters are
  // kept after "…".
  if (used + 4 > width) return line.substr(0, line.size() - std::string(" · ").size());
  const size_t keep = tailFitting(name, width - used - 1);
  return line + "…" + name.substr(name.size() - keep);
}

void RateEstimate::sample(int64_t done, Clock::time_point at) {
  if (!first_) {
    first_ = last_ = at;
    lastDone_ = done;
    return;
  }
  const double dt = std::chrono::duration<double>(at - last_).count();
  // `last_` and `lastDone_` stay put, so the bytes of a skipped sample count in the next one
  // taken.
  if (dt < 1) return;
  const double now = static_cast<double>(done - lastDone_) / dt;
  // Each second weighs a tenth more of the past away.
  const double keep = std::pow(0.9, dt);
  // The first measured rate is taken whole. After that, with `dt` 1, an average of 100 and a new
  // rate of 200 give 110.
  rate_ = rated_ ? keep * rate_ + (1 - keep) * now : now;
  rated_ = true;
  last_ = at;
  lastDone_ = done;
}

std::optional<int64_t> RateEstimate::secondsLeft(int64_t left) const {
  if (!first_ || !rated_ || rate_ <= 0 || last_ - *first_ < rateSettle) return std::nullopt;
  return static_cast<int64_t>(std::ceil(static_cast<double>(std::max<int64_t>(left, 0)) / rate_));
}

ProgressTicker::ProgressTicker(std::function<ProgressFigures()> read,
                               std::chrono::milliseconds period)
    : read_(std::move(read)), period_(period) {
  if (!platform::standardErrorIsTerminal()) return;
  thread_ = std::thread([this] { tick(); });
}

ProgressTicker::~ProgressTicker() { stop(); }

void ProgressTicker::stop() {
  // Joining makes the thread unjoinable, so the destructor after an explicit `stop` prints nothing
  // more.
  if (!thread_.joinable()) return;
  {
    // Set under `mu_`, or the ticker could test the flag, miss the wake-up and sleep out a whole
    // period.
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
    // `to` may be another stream, so the erasure must be out before the line is written.
    std::fflush(stderr);
  }
  printMessage(to, line);
}

void ProgressTicker::show() {
  std::lock_guard lock(printMu_);
  const int columns = platform::standardErrorColumns();
  // The last column stays free: some terminals wrap on writing it.
  const size_t width = columns > 1 ? static_cast<size_t>(columns - 1) : 79;
  // Runs with `printMu_` held, so `read_` must not call `note`, which would deadlock.
  ProgressFigures f = read_();
  if (!f.secondsLeft && f.bytesTotal > 0) {
    rate_.sample(f.bytesDone, std::chrono::steady_clock::now());
    f.secondsLeft = rate_.secondsLeft(f.bytesTotal - f.bytesDone);
  }
  const std::string line = progressLine(f, width);
  std::fprintf(stderr, "\r%s\x1b[K", line.c_str());
  std::fflush(stderr);
}

void ProgressTicker::tick() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    // Released while drawing, so a slow terminal doesn't hold up the setting of `stopping_`; the
    // wait tests the flag before sleeping and so sees a stop made meanwhile.
    lock.unlock();
    show();
    lock.lock();
    wake_.wait_for(lock, period_, [this] { return stopping_; });
  }
}

}  // namespace vq
