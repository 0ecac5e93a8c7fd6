// A program running in the background for the length of a test.
//
// Its standard output and error go to files in a private temporary folder,
// so it never blocks on a full pipe; `firstLine` waits for the first line
// of standard output (a server's printed address). The program is stopped
// with SIGTERM, then SIGKILL, when the object goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "testutil.h"

namespace vqtest {

class BackgroundProcess {
 public:
  // Starts argv[0] with the environment that `run()` would give it.
  explicit BackgroundProcess(const std::vector<std::string>& argv, const RunOptions& opts = {});
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // The first line of standard output without its line end; empty when the
  // program ended or the time ran out first.
  std::string firstLine(std::chrono::milliseconds timeout = std::chrono::seconds(15));
  std::string out() const;
  std::string err() const;

  bool running();
  // Sends `sig` and waits (at most `timeout`, then SIGKILL); the exit status
  // as in `RunResult`.
  int stop(int sig = 15, std::chrono::milliseconds timeout = std::chrono::seconds(15));
  pid_t pid() const { return pid_; }

 private:
  std::unique_ptr<TempDir> dir_;
  pid_t pid_ = -1;
  int status_ = -1;
};

}  // namespace vqtest
