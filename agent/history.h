// The bounded run history: one record per backup pass and per restore,
// kept in "history.json" under "velquin-stoweld" in the per-user state
// folder (user-only), the newest last.
//
// Terms:
// - run: one backup pass (scheduled, "Back up now", `--sync-once`) or one
//   restore (the page's, `--restore`).
// - trigger: what started the run: "scheduled", "now", "sync_once",
//   "restore", "restore_once".
// - outcome: how it ended: "done" (nothing failed), "failed" (some files
//   failed), "could_not_run" (the server out of reach, or a refusal ended
//   it), "stopped" (the user stopped it).
//
// The file is rewritten whole through a temporary file and a rename, so a
// crash leaves the old or the new history, never half of one. A file that
// cannot be read as a history is started afresh.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "error.h"
#include "json.h"
#include "timeutil.h"

namespace vq {

inline constexpr size_t historyRunsKept = 200;
inline constexpr size_t historyFailuresKept = 100;

inline constexpr const char* outcomeDone = "done";
inline constexpr const char* outcomeFailed = "failed";
inline constexpr const char* outcomeCouldNotRun = "could_not_run";
inline constexpr const char* outcomeStopped = "stopped";

// A file that failed in a run: its path, the plain sentence of its reason
// and that reason's kind (errorKindName).
struct FailedFile {
  std::string path;
  std::string reason;
  std::string kind;
};

struct HistoryRun {
  std::string kind = "backup";  // "backup" or "restore"
  std::string trigger;
  Time start;
  Time end;
  std::vector<std::string> folders;  // a restore: its destination
  int64_t uploaded = 0;              // a restore: files restored
  int64_t unchanged = 0;
  int64_t failed = 0;
  int64_t skipped = 0;
  int64_t leftOut = 0;  // files the folders' rules left out
  int64_t bytes = 0;
  std::string outcome = outcomeDone;
  std::string firstError;            // the raw text, for the log and "Details"
  std::string firstErrorKind;        // errorKindName of it
  std::vector<FailedFile> failures;  // at most `historyFailuresKept`

  // Keeps a failure while fewer than `historyFailuresKept` are kept.
  void addFailure(FailedFile f);
  // Counts a failed file and keeps it with the plain sentence of its
  // reason (a file's own reason after it); the first one is the run's
  // first error unless it has one.
  void addFailed(const std::string& path, const Error& err);
  // Sets the end to now and, unless stopped or not run, the outcome from
  // the failed count.
  void finish();
};

// A restore's record, begun at `start`, into `dest`.
HistoryRun restoreRun(const std::string& trigger, const Time& start, const std::string& dest);

Json runToJSON(const HistoryRun& run);
HistoryRun runFromJSON(const Json& value);

// "history.json" in the state folder's "velquin-stoweld" (created 0700).
Result<std::string> historyPath();

// The runs in `path`, oldest first; none when it is missing or unreadable.
std::vector<HistoryRun> loadHistory(const std::string& path);
// Adds `run` at the end and keeps the last `historyRunsKept`.
Error appendRun(const std::string& path, const HistoryRun& run);
// The same in the user's history file; a failure is logged.
void recordRun(const HistoryRun& run);

// "Last backup today 14:02 — 3 files failed", "Last backup 2027-01-02
// 09:15 — done": the last backup run in a line, in English.
std::string lastBackupLine(const HistoryRun& run, const Time& now);

// The last `n` runs, newest first, as the terminal shows them: one line per
// run and one indented line per failed file.
std::string historyText(const std::vector<HistoryRun>& runs, size_t n);

}  // namespace vq
