// Progress on a terminal: one line rewritten in place while a long run from
// the command line works (a restore, a check of the backups, a backup pass),
// and the texts every progress view shares (counts, sizes, time left).
// The figures come from the run's own record, read on a ticker, so the run
// itself never waits on the terminal. When standard error is not a terminal
// (a log, a pipe) nothing is shown until the run's own summary.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace vq {

struct ProgressFigures {
  std::string what;  // what runs, such as "Restoring"
  int64_t filesDone = 0;
  std::optional<int64_t> filesTotal;  // absent when not known beforehand
  int64_t bytesDone = 0;
  int64_t bytesTotal = 0;              // 0 when unknown
  std::string current;                 // the file under way
  std::optional<int64_t> secondsLeft;  // absent until the rate has settled
  bool waiting = false;                // the server has gone quiet
};

// A byte count to the byte for listings: "512 B", "1.5 KiB", "3.2 MiB".
std::string formatBytes(int64_t n);
// "1,204": the digits in groups of three.
std::string formatCount(int64_t n);
// A size as the control page writes it, in decimal units: "4.8 GB" (one
// decimal below 10 GB), "12 GB", "480 MB", "20 kB".
std::string formatSize(int64_t n);
// A size done of a total, both in the total's unit: "1.2 of 4.8 GB".
std::string formatSizeOf(int64_t done, int64_t total);
// "less than a minute left", "about 1 minute left", "about 3 minutes left",
// "about 2 hours left", "about 3 days left": minutes below 90 minutes,
// hours below 48 hours, then days, each to the nearest.
std::string formatTimeLeft(int64_t seconds);
// "1,204 of 10,000 files · 1.2 of 4.8 GB · about 3 minutes left", or
// "· Waiting for the server…" in place of the time left. Without totals
// only what is done: "12 files · 1.0 MB".
std::string totalsText(const ProgressFigures& f);
// "Restoring 12 of 340 files · 1.0 of 3.1 MB · Docs/report.pdf", at most
// `width` columns (0: no limit) by shortening the current name from its
// start; a cut is never inside a UTF-8 character.
std::string progressLine(const ProgressFigures& f, size_t width);

// A moving average of the rate at which bytes are done, fed the running
// count now and then (samples closer than a second are skipped). The time
// left is known once the average has settled: `rateSettle` after the first
// sample, with bytes moving.
inline constexpr std::chrono::seconds rateSettle{10};
class RateEstimate {
 public:
  using Clock = std::chrono::steady_clock;
  void sample(int64_t done, Clock::time_point at);
  // Seconds to do `left` more bytes; absent until settled.
  std::optional<int64_t> secondsLeft(int64_t left) const;

 private:
  std::optional<Clock::time_point> first_;
  Clock::time_point last_{};
  int64_t lastDone_ = 0;
  double rate_ = 0;  // bytes per second
  bool rated_ = false;
};

class ProgressTicker {
 public:
  // Shows what `read` returns every `period` while standard error is a
  // terminal; does nothing otherwise. `read` runs on the ticker's thread.
  explicit ProgressTicker(std::function<ProgressFigures()> read,
                          std::chrono::milliseconds period = std::chrono::milliseconds(250));
  // Stops as `stop` does.
  ~ProgressTicker();
  ProgressTicker(const ProgressTicker&) = delete;
  ProgressTicker& operator=(const ProgressTicker&) = delete;

  // Writes `line` and a line end to `to`, on a line of its own above the
  // progress line.
  void note(std::FILE* to, const std::string& line);

  // Shows the figures once more as they stand last and ends the line, so
  // that what follows starts on a line of its own.
  void stop();

 private:
  void show();
  void tick();

  std::function<ProgressFigures()> read_;
  std::chrono::milliseconds period_;
  RateEstimate rate_;  // for figures that bring no time left of their own
  std::mutex mu_;
  std::condition_variable wake_;
  std::mutex printMu_;  // one writer on the terminal at a time
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vq
