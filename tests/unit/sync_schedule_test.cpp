// Scheduling decisions, the status report and the progress record.
#include <gtest/gtest.h>

#include <set>

#include "platform/platform.h"
#include "sync.h"
#include "testutil.h"

namespace vq {
namespace {

using std::chrono::hours;
using std::chrono::nanoseconds;

// Pins the clock at one noon in UTC, so the schedule and report checks pass `now` in and can
// compare exact times instead of reading the system clock. Folders are built in memory, with their
// moments placed around that noon by ago() and ahead(). The progress tests drive a syncStatus
// through begin, the events of a pass and end, and read it back through snapshots; begin must come
// first, and a second begin shows what is cleared and what survives. The last test covers how a
// file's path is shortened for the backup.
const Time now = *parseRFC3339("2026-12-16T12:00:00Z");
Time ago(nanoseconds d) { return now.add(-d); }
Time ahead(nanoseconds d) { return now.add(d); }
// The start of a status report: the system's name first.
std::string osField() { return std::string(R"({"os":")") + platform::osName() + R"(",)"; }

// The three times share one type, so swapped arguments still compile: the order is last sync,
// first start, retry. A default Time means that moment is not set.
WatchedFolder folder(int days, Time last, Time first, Time retry) {
  WatchedFolder f;
  f.Path = "/data";
  f.IntervalDays = days;
  f.LastSyncAt = last;
  f.FirstAt = first;
  f.RetryAt = retry;
  return f;
}

TEST(Schedule, DueAndNextBackupTime) {
  struct Case {
    const char* name;
    WatchedFolder f;
    bool due;
    Time next;
  };
  const Time never;
  // The interval's end is inclusive: last sync 48 hours ago plus 2 days is exactly `now`, so the
  // folder is due, while one nanosecond less is not. A moment already past is reported as `now`,
  // never as a time behind it. A retry time wins over the interval in both directions: it makes a
  // 15-day folder due after 3 hours, and holds back one whose 2 days ran out 52 hours ago.
  const Case cases[] = {
      {"never backed up, start at once", folder(2, never, never, never), true, now},
      {"waiting to start in 5 days", folder(2, never, ahead(hours(120)), never), false,
       ahead(hours(120))},
      {"start moment reached", folder(2, never, now, never), true, now},
      {"start moment passed", folder(2, never, ago(hours(1)), never), true, now},
      {"47 hours into 2 days", folder(2, ago(hours(47)), never, never), false, ahead(hours(1))},
      {"48 hours into 2 days", folder(2, ago(hours(48)), never, never), true, now},
      {"one nanosecond short", folder(2, ago(hours(48) - nanoseconds(1)), never, never), false,
       ahead(nanoseconds(1))},
      {"failed pass, retry due", folder(15, ago(hours(3)), never, now), true, now},
      {"failed pass, retry ahead", folder(15, ago(hours(1)), never, ahead(hours(2))), false,
       ahead(hours(2))},
      {"retry ahead overrides an elapsed interval",
       folder(2, ago(hours(100)), never, ahead(hours(1))), false, ahead(hours(1))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dueForSync(c.f, now), c.due) << c.name;
    EXPECT_EQ(formatRFC3339(nextSyncAt(c.f, now)), formatRFC3339(c.next)) << c.name;
  }
}

TEST(StatusReportJSON, KeysInOrderAndDistinctSortedIntervals) {
  Config cfg;
  // The folder list can be absent altogether, so it has to be created before anything is pushed
  // into it.
  cfg.Folders.emplace();
  // Next times are 9 days ahead for `a`, 24 hours for `b` and 30 hours for `c`, so `b` decides
  // next_sync_at. The files add up as 2 + 1 + 0, and the intervals 10, 2, 10 become [2,10].
  auto a = folder(10, ago(hours(24)), {}, {});
  a.FileState["/a/1"] = {};
  a.FileState["/a/2"] = {};
  auto b = folder(2, ago(hours(24)), {}, {});
  b.FileState["/b/1"] = {};
  const Time in30h = ahead(hours(30));
  auto c = folder(10, {}, Time::fromUnix(in30h.unixSeconds(), 0, 3600), {});
  cfg.Folders->push_back(a);
  cfg.Folders->push_back(b);
  cfg.Folders->push_back(c);
  EXPECT_EQ(writeJSON(statusReportJSON(buildStatusReport(cfg, now))),
            osField() + R"("folders":3,"files":3,"intervals":[2,10],)"
                        R"("next_sync_at":"2026-12-17T12:00:00Z"})");

  // The earliest time is sent in UTC whatever offset it was kept with.
  (*cfg.Folders)[2].FirstAt = Time::fromUnix(ahead(hours(5)).unixSeconds(), 500000000, 3600);
  // `c` now starts in 5 hours, ahead of `b`, and takes over. Its 500000000 nanoseconds must
  // survive as .5, and its one-hour offset must not shift the hour.
  EXPECT_EQ(writeJSON(statusReportJSON(buildStatusReport(cfg, now))),
            osField() + R"("folders":3,"files":3,"intervals":[2,10],)"
                        R"("next_sync_at":"2026-12-16T17:00:00.5Z"})");

  // An absent list and an empty one give the same report: the interval and next-time keys are left
  // out, not sent empty.
  Config none;
  EXPECT_EQ(writeJSON(statusReportJSON(buildStatusReport(none, now))),
            osField() + R"("folders":0,"files":0})");
  none.Folders.emplace();
  EXPECT_EQ(writeJSON(statusReportJSON(buildStatusReport(none, now))),
            osField() + R"("folders":0,"files":0})");
}

TEST(ProgressRecord, TotalsBytesSentAndStop) {
  syncStatus s;
  EXPECT_FALSE(s.requestStop()) << "no pass runs";
  ASSERT_TRUE(s.begin());
  s.due(3, 3000);
  s.due(1, 1000);
  s.sent(1000);
  Json j = s.snapshot();
  EXPECT_EQ(j["files_total"], 4) << "each run's due files add up";
  EXPECT_EQ(j["bytes_total"], 4000);
  EXPECT_EQ(j["bytes_done"], 1000);
  // Bytes under way count as they leave, never beyond what is due.
  s.watch().opened();
  // The result is 2500, not 3500: moved bytes are not stacked on the 1000 already given to sent(),
  // and the second argument does not count towards bytes_done. The later 9000 is cut to the 4000
  // due.
  s.watch().moved(2500, 10);
  EXPECT_EQ(s.snapshot()["bytes_done"], 2500);
  s.watch().moved(9000, 0);
  EXPECT_EQ(s.snapshot()["bytes_done"], 4000);
  EXPECT_EQ(s.snapshot()["waiting"], false) << "bytes just moved";

  EXPECT_TRUE(s.requestStop());
  EXPECT_TRUE(s.watch().stopped()) << "the transfers of the pass are told";
  EXPECT_EQ(s.snapshot()["stopping"], true);
  // Ending with true turns the pending "stopping" into a lasting "stopped", which holds until the
  // next begin.
  s.end(true);
  j = s.snapshot();
  EXPECT_EQ(j["stopped"], true);
  EXPECT_EQ(j["stopping"], false);
  EXPECT_EQ(j["seconds_left"], nullptr);

  ASSERT_TRUE(s.begin());
  j = s.snapshot();
  EXPECT_EQ(j["stopped"], false) << "a new pass starts afresh";
  EXPECT_EQ(j["files_total"], 0);
  EXPECT_EQ(j["bytes_done"], 0);
  // A stop request left over from the previous pass would halt the new one's transfers at once.
  EXPECT_FALSE(s.watch().stopped());
}

TEST(ProgressRecord, BeginEndAndCounts) {
  syncStatus s;
  const Json idle = s.snapshot();
  // The whole text is compared, so adding, renaming or reordering a key in the snapshot breaks
  // this check even when the values are right.
  EXPECT_EQ(
      writeJSON(idle),
      R"({"running":false,"current":"","uploaded":0,"failed":0,"last_error":"",)"
      R"("last_run_at":"","blocked":"","skipped":0,"left_out":0,"left_out_reasons":{},)"
      R"("left_out_folders":0,"last_error_kind":"","last_error_path":"","files_total":0,)"
      R"("bytes_total":0,"bytes_done":0,"seconds_left":null,"waiting":false,"stopping":false,)"
      R"("stopped":false,"held":""})");

  ASSERT_TRUE(s.begin());
  const std::string firstBatch = s.batchID();
  s.file("/d/a");
  s.result(true, {});
  // The first failure of a pass is the one kept: the second raises the count to 2 but replaces
  // neither the message nor the path.
  s.result(false, Error::make("first failure"), "/d/a");
  s.result(false, Error::make("second failure"));
  s.skip();
  s.leaveOut("online only");
  s.leaveOut("online only");
  s.leaveOut("left out by your rules");
  s.leaveOutFolder();
  s.setBlocked("");
  const Json during = s.snapshot();
  EXPECT_FALSE(s.begin()) << "a second pass must not start";
  EXPECT_EQ(s.snapshot(), during) << "a refused begin changes nothing";
  EXPECT_EQ(during["current"], "/d/a");
  EXPECT_EQ(during["uploaded"], 1);
  EXPECT_EQ(during["failed"], 2);
  EXPECT_EQ(during["skipped"], 1);
  EXPECT_EQ(during["left_out"], 3);
  // Reasons come out in alphabetical order, not in order of arrival, and their counts 1 + 2 match
  // the left_out total. The left-out folder is counted apart from them.
  EXPECT_EQ(writeJSON(during["left_out_reasons"]),
            R"({"left out by your rules":1,"online only":2})");
  EXPECT_EQ(during["left_out_folders"], 1);
  EXPECT_EQ(during["last_error"], "first failure");
  EXPECT_EQ(during["last_error_kind"], "unreadable") << "neither the server's nor the network's";
  EXPECT_EQ(during["last_error_path"], "/d/a");

  s.end();
  const Json after = s.snapshot();
  EXPECT_EQ(after["running"], false);
  EXPECT_EQ(after["current"], "");
  EXPECT_EQ(after["uploaded"], 1) << "counts stay for the window";
  const std::string lastRun = after["last_run_at"];
  auto parsedRun = parseRFC3339(lastRun);
  ASSERT_TRUE(parsedRun) << lastRun;
  // Converting to UTC and formatting again gives the same text only if the stored time was already
  // written in UTC.
  EXPECT_EQ(formatRFC3339(parsedRun->utc()), lastRun) << "UTC, whole seconds";
  EXPECT_EQ(parsedRun->nanos(), 0);

  ASSERT_TRUE(s.begin());
  const Json next = s.snapshot();
  EXPECT_EQ(next["uploaded"], 0);
  EXPECT_EQ(next["failed"], 0);
  EXPECT_EQ(next["skipped"], 0);
  EXPECT_EQ(next["left_out"], 0);
  EXPECT_EQ(next["left_out_folders"], 0);
  EXPECT_EQ(next["last_error"], "");
  EXPECT_EQ(next["last_error_kind"], "");
  EXPECT_EQ(next["current"], "");
  EXPECT_EQ(next["last_run_at"], lastRun) << "the previous end stays visible";
  EXPECT_NE(s.batchID(), firstBatch);
}

TEST(ProgressRecord, BatchIdentifiersAreRandomHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = newBatchID();
    EXPECT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  // With 16 hex digits there are 2^64 values, so a clash among 100 random ones is practically
  // impossible and a repeat points to a broken generator.
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace vq

namespace vq {
namespace {

// The watched folder's own name stays as the first part and everything above it is dropped:
// /media/usb gives usb/DCIM/b.jpg. The root has no name, so its files start at their first folder.
TEST(BackupPath, RelativeToTheWatchedFoldersParent) {
  struct Case {
    const char* folder;
    const char* file;
    const char* path;
  };
  const Case cases[] = {
      {"/home/x/Documents", "/home/x/Documents/Tax/2024.pdf", "Documents/Tax/2024.pdf"},
      {"/home/x/Documents", "/home/x/Documents/a", "Documents/a"},
      {"/", "/Photos/a.jpg", "Photos/a.jpg"},
      {"/media/usb", "/media/usb/DCIM/b.jpg", "usb/DCIM/b.jpg"},
  };
  for (const auto& c : cases) EXPECT_EQ(backupPathOf(c.folder, c.file), c.path) << c.file;
  // On Linux a backslash is part of a name; the Windows cases are in the stored-path tables.
  if (!vqtest::onWindows()) {
    EXPECT_EQ(backupPathOf("/data", "/data/back\\slash"), "data/back\\slash");
  }
}

}  // namespace
}  // namespace vq
