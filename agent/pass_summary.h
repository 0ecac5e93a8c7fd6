// What the folders of one backup pass came to, gathered folder by folder,
// and what is made of it at the end: the exit status of `--sync-once`, the
// run history's record and the desktop notices' report.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "history.h"
#include "notices.h"
#include "sync.h"
#include "timeutil.h"

namespace vq {

struct PassSummary {
  std::string trigger;  // as the history names it
  Time start = Time::now();
  std::vector<std::string> folders;
  int uploaded = 0;
  int failed = 0;
  int unchanged = 0;
  int skipped = 0;
  int64_t bytes = 0;
  int unreachable = 0;
  int leftOut = 0;         // files left out by the folder's rules
  int leftOutFolders = 0;  // folders left out so
  bool aborted = false;
  bool stopped = false;  // the user stopped the pass
  Error refusal;
  std::vector<FileFailure> failures;
  std::map<std::string, Error> folderErrors;

  void add(const std::string& folder, FolderRunResult r);

  // Ended by a refusal, or the server was never reached: every file failed
  // for that.
  bool couldNotRun() const;
  // exit_status.h
  int exitStatus() const;
  // The error that ended the pass when it could not run.
  const Error& whyNotRun() const;

  HistoryRun record() const;
};

// What the notices need of the configuration, copied under `cfgMu`.
struct PassContext {
  std::vector<WatchedFolder> folders;  // paths and schedules only, no stamps
  bool keyUnusable = false;
  std::string website;
  std::shared_ptr<const Client> client;
};
// The caller holds `cfgMu`.
PassContext passContextOf(const Config& cfg, std::shared_ptr<const Client> client);

// The report for the notices: `summary` with the folders' schedules, the
// runs of `history` (this one last) for how long each folder has gone
// without a backup, and the account's figures (zero when not known).
PassReport passReport(const PassSummary& summary, const PassContext& context,
                      const std::vector<HistoryRun>& history, int64_t usedBytes,
                      int64_t totalBytes);

// The whole days since the last run that backed up `folder` (one that
// reached the server), when that is more than a day past its interval;
// nothing otherwise, or when no run did.
std::optional<int64_t> overdueDays(const WatchedFolder& folder,
                                   const std::vector<HistoryRun>& history, const Time& now);

// Records the pass in the history (before the pass is seen to end, so that
// a reader of both finds its record) and answers the history with it.
std::vector<HistoryRun> recordPass(const PassSummary& summary);
// Tells the user what the pass earned (a full account's figures asked of
// the server first). Holds no lock.
void tellPass(const PassSummary& summary, const PassContext& context,
              const std::vector<HistoryRun>& history);

}  // namespace vq
