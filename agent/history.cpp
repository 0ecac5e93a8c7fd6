/*
 * Records backup and restore runs in a JSON file of limited length and turns them into text for
 * the user. A `HistoryRun` collects counts and failures while the work goes on; `finish` then
 * stamps the end and settles the outcome, so it has to follow the last failure and precede
 * `recordRun`. Recording loads the whole list, adds the run at the end, drops the oldest and
 * replaces the file, all under one mutex. Runs are therefore stored oldest first, while the text
 * output walks them from the newest. Reading is lenient: missing or mistyped values become empty
 * ones.
 */
#include "history.h"

#include <algorithm>

#include "config.h"
#include "log.h"
#include "plain_error.h"
#include "platform/files.h"

namespace vq {

namespace {

constexpr const char* kHistoryName = "history.json";

// One process appends at a time; another process (`--sync-once` beside the
// resident agent) may still win a race, which costs one record, never the
// file.
std::mutex historyMu;

Json textList(const std::vector<std::string>& texts) {
  Json out = Json::array();
  for (const auto& t : texts) out.push_back(t);
  return out;
}

std::string textOf(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// Only integers count: a missing member, a string or a number such as 3.5 reads as 0.
int64_t numberOf(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

Time timeOf(const Json& obj, const char* key) {
  auto t = parseRFC3339(textOf(obj, key));
  return t ? *t : Time();
}

std::string plural(int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

// Past the limit the details are dropped silently. `failed` is not touched here, so it can be
// larger than the list and is the figure to use for totals.
void HistoryRun::addFailure(FailedFile f) {
  if (failures.size() < historyFailuresKept) failures.push_back(std::move(f));
}

// Counts every failure, even when the list is full. The first one is also kept apart with its
// original message, whereas the list gets the plain sentence.
void HistoryRun::addFailed(const std::string& path, const Error& err) {
  ++failed;
  const ErrorKind why = errorKind(err);
  if (firstError.empty()) {
    firstError = err.message();
    firstErrorKind = errorKindName(why);
  }
  std::string reason = plainSentence(err, "");
  // For unreadable files the original message is added in brackets, so the system's own reason
  // isn't lost behind the plain sentence.
  if (why == ErrorKind::unreadable) reason += " (" + err.message() + ")";
  addFailure({path, reason, errorKindName(why)});
}

// An outcome of stopped or could-not-run set earlier is kept, whatever the counts say. Otherwise a
// single failed file among 500 is enough to make the run a failed one.
void HistoryRun::finish() {
  end = Time::now();
  if (outcome == outcomeStopped || outcome == outcomeCouldNotRun) return;
  outcome = failed > 0 ? outcomeFailed : outcomeDone;
}

HistoryRun restoreRun(const std::string& trigger, const Time& start, const std::string& dest) {
  HistoryRun run;
  run.kind = "restore";
  run.trigger = trigger;
  run.start = start;
  run.folders = {dest};
  return run;
}

// The member names must match those in `runFromJSON`; a name changed on one side only would load
// as empty or 0 without any error. Times are written in UTC.
Json runToJSON(const HistoryRun& run) {
  Json failures = Json::array();
  for (const auto& f : run.failures) {
    failures.push_back(Json{{"path", f.path}, {"reason", f.reason}, {"kind", f.kind}});
  }
  return Json{{"kind", run.kind},
              {"trigger", run.trigger},
              {"start", formatRFC3339(run.start.utc())},
              {"end", formatRFC3339(run.end.utc())},
              {"folders", textList(run.folders)},
              {"uploaded", run.uploaded},
              {"unchanged", run.unchanged},
              {"failed", run.failed},
              {"skipped", run.skipped},
              {"left_out", run.leftOut},
              {"bytes", run.bytes},
              {"outcome", run.outcome},
              {"first_error", run.firstError},
              {"first_error_kind", run.firstErrorKind},
              {"failures", std::move(failures)}};
}

// Never fails: a value that isn't an object gives a default run. As `appendRun` writes back what
// was read here, a member this function doesn't know is gone after the next append.
HistoryRun runFromJSON(const Json& v) {
  HistoryRun run;
  if (!v.is_object()) return run;
  run.kind = textOf(v, "kind");
  run.trigger = textOf(v, "trigger");
  run.start = timeOf(v, "start");
  run.end = timeOf(v, "end");
  if (auto it = v.find("folders"); it != v.end() && it->is_array()) {
    for (const auto& f : *it) {
      if (f.is_string()) run.folders.push_back(f.get<std::string>());
    }
  }
  run.uploaded = numberOf(v, "uploaded");
  run.unchanged = numberOf(v, "unchanged");
  run.failed = numberOf(v, "failed");
  run.skipped = numberOf(v, "skipped");
  run.leftOut = numberOf(v, "left_out");
  run.bytes = numberOf(v, "bytes");
  run.outcome = textOf(v, "outcome");
  run.firstError = textOf(v, "first_error");
  run.firstErrorKind = textOf(v, "first_error_kind");
  if (auto it = v.find("failures"); it != v.end() && it->is_array()) {
    for (const auto& f : *it) {
      if (f.is_object()) {
        // Goes through `addFailure` so that a list read from the file obeys the same limit as one
        // built during a run.
        run.addFailure({textOf(f, "path"), textOf(f, "reason"), textOf(f, "kind")});
      }
    }
  }
  return run;
}

Result<std::string> historyPath() { return stateFilePath(kHistoryName); }

// Returns an empty list for a missing file, as before the first run, and equally for one that
// can't be read or parsed; callers can't tell these apart.
std::vector<HistoryRun> loadHistory(const std::string& path) {
  std::vector<HistoryRun> runs;
  bool missing = false;
  auto text = readWholeFile(path, &missing);
  if (!text || missing) return runs;
  auto doc = parseJSONExact(*text);
  if (!doc || !doc->is_object()) return runs;
  auto list = doc->find("runs");
  if (list == doc->end() || !list->is_array()) return runs;
  for (const auto& r : *list) runs.push_back(runFromJSON(r));
  return runs;
}

Error appendRun(const std::string& path, const HistoryRun& run) {
  // Held from the load to the write: two threads that loaded the same list would otherwise each
  // write it back without the other's run.
  std::lock_guard lock(historyMu);
  std::vector<HistoryRun> runs = loadHistory(path);
  runs.push_back(run);
  // The comparison keeps the unsigned subtraction from wrapping while the list is still short. One
  // run over the limit gives 1, so the loop below skips the oldest.
  const size_t drop = runs.size() > historyRunsKept ? runs.size() - historyRunsKept : 0;
  Json list = Json::array();
  for (size_t i = drop; i < runs.size(); ++i) list.push_back(runToJSON(runs[i]));
  return platform::writeFileAtomically(path, writeJSON(Json{{"runs", std::move(list)}}) + "\n",
                                       0600);
}

// A failure is only logged, so trouble with the history doesn't turn into a failure of the run it
// describes.
void recordRun(const HistoryRun& run) {
  auto path = historyPath();
  Error err = path ? appendRun(*path, run) : path.error();
  if (err) logLine("stoweld: could not write the run history: " + err.message());
}

std::string lastBackupLine(const HistoryRun& run, const Time& now) {
  const std::string day = formatLocalDay(run.end);
  // The days are compared as local dates, not by elapsed time: at 00:10 a run that ended at 23:50
  // is already shown with its date instead of "today".
  std::string line = "Last backup " + (day == formatLocalDay(now) ? std::string("today") : day) +
                     " " + formatLocalClock(run.end) + " — ";
  // These two outcomes are tested before the failure count, so a stopped run with 3 failed files
  // reads "stopped".
  if (run.outcome == outcomeStopped) return line + "stopped";
  if (run.outcome == outcomeCouldNotRun) return line + "could not run";
  if (run.failed > 0) return line + plural(run.failed, "file failed", "files failed");
  return line + "all files backed up";
}

std::string historyText(const std::vector<HistoryRun>& runs, size_t n) {
  std::string out;
  size_t shown = 0;
  for (auto it = runs.rbegin(); it != runs.rend() && shown < n; ++it, ++shown) {
    const HistoryRun& r = *it;
    std::string folders;
    for (const auto& f : r.folders) folders += (folders.empty() ? "" : ", ") + f;
    out += formatLogStamp(r.start) + "  " + r.kind + " (" + r.trigger + ")  " + r.outcome + "  " +
           folders + "\n    " + std::to_string(r.uploaded) +
           (r.kind == "restore" ? " restored, " : " uploaded, ") + std::to_string(r.unchanged) +
           " unchanged, " + std::to_string(r.failed) + " failed, " + std::to_string(r.skipped) +
           " skipped, " +
           (r.leftOut > 0 ? std::to_string(r.leftOut) + " left out by your rules, " : "") +
           std::to_string(r.bytes) + " bytes\n";
    if (!r.firstError.empty()) out += "    first error: " + r.firstError + "\n";
    for (const auto& f : r.failures) out += "    failed: " + f.path + ": " + f.reason + "\n";
  }
  if (out.empty()) out = "no backups yet\n";
  return out;
}

}  // namespace vq
