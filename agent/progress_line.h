// Progress on a terminal: one line rewritten in place while a long run from
// the command line works (a restore, a check of the backups, a backup pass).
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
  int64_t bytesTotal = 0;  // 0 when unknown
  std::string current;     // the file under way
};

// A byte count for people: "512 B", "1.5 KiB", "3.2 MiB", "1.0 GiB".
std::string formatBytes(int64_t n);
// Bytes per second over `elapsed`: "12.3 MiB/s"; "–" before a tenth of a
// second has passed.
std::string formatRate(int64_t bytes, std::chrono::duration<double> elapsed);
// "Restoring 12/340 files, 1.2 MiB of 3.4 GiB, 45.1 MiB/s, Docs/report.pdf"
// ("12 files" without a total),
// at most `width` columns (0: no limit) by shortening the current name from
// its start; a cut is never inside a UTF-8 character.
std::string progressLine(const ProgressFigures& f, std::chrono::duration<double> elapsed,
                         size_t width);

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
  std::chrono::steady_clock::time_point start_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::mutex printMu_;  // one writer on the terminal at a time
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vq
