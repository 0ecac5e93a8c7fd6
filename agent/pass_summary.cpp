/*
 * Sums the folder results of a pass into one PassSummary and derives from it an exit status, a
 * history record and a notice report. The sums feed couldNotRun(), which the exit status, the
 * record's outcome and the report's unreachable flag all consult. recordPass() returns the history
 * ending with this pass, and tellPass() hands it to passReport(), where overdueDays() searches it
 * for late folders.
 */
#include "pass_summary.h"

#include "exit_status.h"
#include "plain_error.h"

namespace vq {

void PassSummary::add(const std::string& folder, FolderRunResult r) {
  folders.push_back(folder);
  uploaded += r.uploaded;
  failed += r.failed;
  unchanged += r.unchanged;
  skipped += r.skipped;
  bytes += r.bytes;
  unreachable += r.unreachable;
  leftOut += r.leftOut;
  leftOutFolders += r.leftOutFolders;
  // The list stops at failuresKept while failed above counts on, so it can be shorter than the
  // count.
  for (auto& f : r.failures) {
    if (failures.size() < failuresKept) failures.push_back(std::move(f));
  }
  if (r.folderError) folderErrors[folder] = r.folderError;
  // Must run before aborted is updated below: testing the old value keeps the first aborted
  // folder's refusal.
  if (r.aborted && !aborted) refusal = r.refusal;
  aborted = aborted || r.aborted;
  stopped = stopped || r.stopped;
}

bool PassSummary::couldNotRun() const {
  // With 3 failed, 3 unreachable and 0 uploaded the pass could not run; with 1 uploaded, the same
  // failures give exitSomeFailed.
  return aborted || (failed > 0 && unreachable == failed && uploaded == 0);
}

int PassSummary::exitStatus() const {
  if (couldNotRun()) return exitCouldNotRun;
  return failed > 0 ? exitSomeFailed : exitOK;
}

// Call only when couldNotRun() is true: without a refusal this takes front(), which is undefined
// on an empty list.
const Error& PassSummary::whyNotRun() const { return aborted ? refusal : failures.front().err; }

HistoryRun PassSummary::record() const {
  HistoryRun run;
  run.trigger = trigger;
  run.start = start;
  run.folders = folders;
  run.uploaded = uploaded;
  run.unchanged = unchanged;
  run.skipped = skipped;
  run.leftOut = leftOut;
  run.bytes = bytes;
  if (aborted) {
    run.firstError = refusal.message();
    run.firstErrorKind = errorKindName(errorKind(refusal));
  }
  for (const FileFailure& f : failures) run.addFailed(f.path, f.err);
  // Beyond the failures kept, the count goes on.
  run.failed = failed;
  if (couldNotRun()) run.outcome = outcomeCouldNotRun;
  // Comes after the line above so that stopped wins when both hold.
  if (stopped) run.outcome = outcomeStopped;
  run.finish();
  return run;
}

std::optional<int64_t> overdueDays(const WatchedFolder& folder,
                                   const std::vector<HistoryRun>& history, const Time& now) {
  constexpr auto day = std::chrono::hours(24);
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    if (it->kind != "backup" || it->outcome == outcomeCouldNotRun ||
        it->outcome == outcomeStopped) {
      continue;
    }
    bool holds = false;
    for (const auto& f : it->folders) holds = holds || f == folder.Path;
    if (!holds) continue;
    // The newest counting run that holds the folder decides alone. With an interval of 7 days, up
    // to 8 days gives nothing, and 221 hours gives 221 / 24 = 9.
    const auto since = now.since(it->end);
    if (since <= day * folder.IntervalDays + day) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::hours>(since).count() / 24;
  }
  return std::nullopt;
}

PassContext passContextOf(const Config& cfg, std::shared_ptr<const Client> client) {
  PassContext c;
  if (cfg.Folders) {
    for (const auto& f : *cfg.Folders) {
      WatchedFolder schedule;
      schedule.Path = f.Path;
      schedule.IntervalDays = f.IntervalDays;
      c.folders.push_back(std::move(schedule));
    }
  }
  c.keyUnusable = static_cast<bool>(cfg.keyErr);
  c.website = cfg.ServerURL;
  c.client = std::move(client);
  return c;
}

PassReport passReport(const PassSummary& s, const PassContext& context,
                      const std::vector<HistoryRun>& history, int64_t usedBytes,
                      int64_t totalBytes) {
  PassReport r;
  r.uploaded = s.uploaded;
  r.failed = s.failed;
  for (const FileFailure& f : s.failures) r.failedPaths.push_back(f.path);
  r.folders = s.folders;
  if (s.aborted) r.refusal = errorKind(s.refusal);
  // A refusal is already reported by its kind, so the two never appear together.
  r.unreachable = !s.aborted && s.couldNotRun();
  for (const auto& [folder, err] : s.folderErrors) r.unreadableFolders.push_back(folder);
  r.keyUnusable = context.keyUnusable;
  const Time now = Time::now();
  for (const auto& f : context.folders) {
    if (auto days = overdueDays(f, history, now)) r.overdueDays[f.Path] = *days;
  }
  r.usedBytes = usedBytes;
  r.totalBytes = totalBytes;
  r.website = context.website;
  return r;
}

std::vector<HistoryRun> recordPass(const PassSummary& summary) {
  auto path = historyPath();
  // Loaded before recordRun() so that the new run is in the list once, pushed last, where
  // overdueDays() starts.
  std::vector<HistoryRun> runs = path ? loadHistory(*path) : std::vector<HistoryRun>{};
  const HistoryRun run = summary.record();
  recordRun(run);
  runs.push_back(run);
  return runs;
}

void tellPass(const PassSummary& summary, const PassContext& context,
              const std::vector<HistoryRun>& history) {
  int64_t used = 0, total = 0;
  if (summary.aborted && errorKind(summary.refusal) == ErrorKind::full && context.client) {
    if (auto info = context.client->Ping()) {
      used = info->UsedBytes;
      total = info->TotalBytes;
    }
  }
  tellAboutPass(passReport(summary, context, history, used, total));
}

}  // namespace vq
