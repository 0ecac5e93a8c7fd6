// The progress line of a backup pass run from the command line
// (`--sync-once`): the folder under way and what the pass did so far (files
// and bytes over all its folders, so that the rate stays true), read from
// the pass's own record (`status`). Shown only on a terminal.
#pragma once

#include <mutex>
#include <string>

#include "progress_line.h"

namespace vq {

class SyncProgressLine {
 public:
  SyncProgressLine();
  // The pass moves on to the watched folder at `path`.
  void folder(const std::string& path);
  // Ends the line before the summary.
  void stop() { ticker_.stop(); }

 private:
  ProgressFigures figures();

  std::mutex mu_;
  std::string name_;
  ProgressTicker ticker_;  // last: its thread reads the fields above
};

}  // namespace vq
