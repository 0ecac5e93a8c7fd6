// The run history's file: bounded, user-only, whole or not at all, and the
// lines that show it.
#include "history.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testutil.h"
#include "timeutil.h"

namespace {

vq::HistoryRun backupRun(int i, int failed = 0) {
  vq::HistoryRun run;
  run.trigger = "scheduled";
  run.start = vq::Time::fromUnix(1'800'000'000 + i * 3600, 0);
  run.end = run.start.add(std::chrono::seconds(30));
  run.folders = {"/home/a/Documents"};
  run.uploaded = i;
  for (int f = 0; f < failed; ++f) {
    run.addFailed("/home/a/Documents/f" + std::to_string(f),
                  vq::Error::make("open: Permission denied"));
  }
  run.finish();
  run.end = run.start.add(std::chrono::seconds(30));
  return run;
}

TEST(History, KeepsTheLastRunsAndTheFirstFailuresOfEach) {
  vqtest::TempDir dir;
  const std::string file = dir / "history.json";
  for (int i = 0; i < static_cast<int>(vq::historyRunsKept) + 5; ++i) {
    vq::HistoryRun run = backupRun(i, i == 204 ? 130 : 0);
    run.leftOut = i == 204 ? 7 : 0;
    ASSERT_FALSE(vq::appendRun(file, run));
  }
  const auto runs = vq::loadHistory(file);
  ASSERT_EQ(runs.size(), vq::historyRunsKept);
  EXPECT_EQ(runs.front().uploaded, 5) << "the oldest five went";
  const vq::HistoryRun& last = runs.back();
  EXPECT_EQ(last.uploaded, 204);
  EXPECT_EQ(last.failed, 130) << "the count goes on beyond the kept paths";
  EXPECT_EQ(last.leftOut, 7);
  EXPECT_EQ(runs.front().leftOut, 0);
  ASSERT_EQ(last.failures.size(), vq::historyFailuresKept);
  EXPECT_EQ(last.failures[0].path, "/home/a/Documents/f0");
  EXPECT_EQ(last.failures[0].kind, "unreadable");
  EXPECT_EQ(last.failures[0].reason, "A file couldn't be read. (open: Permission denied)");
  EXPECT_EQ(last.outcome, vq::outcomeFailed);
  EXPECT_EQ(last.firstError, "open: Permission denied");
  EXPECT_TRUE(last.end == backupRun(204).end);

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(vqtest::listDir(dir.path()) == std::vector<std::string>{"history.json"})
      << "no temporary file left beside it";
}

TEST(History, AFileThatIsNoHistoryIsStartedAfresh) {
  vqtest::TempDir dir;
  const std::string file = dir / "history.json";
  for (const char* text : {"", "{\"runs\":[{\"kind\":\"backup\"", "[1,2]", "{\"runs\":7}"}) {
    vqtest::writeFile(file, text);
    EXPECT_TRUE(vq::loadHistory(file).empty()) << text;
    ASSERT_FALSE(vq::appendRun(file, backupRun(1)));
    EXPECT_EQ(vq::loadHistory(file).size(), 1u) << text;
  }
  EXPECT_TRUE(vq::loadHistory(dir / "missing.json").empty());
}

TEST(History, LinesSayHowTheLastBackupEnded) {
  const vq::HistoryRun failed = backupRun(1, 3);
  const vq::Time sameDay = failed.end.add(std::chrono::minutes(5));
  const std::string clock = vq::formatLocalClock(failed.end);
  struct Case {
    const char* name;
    vq::HistoryRun run;
    vq::Time now;
    std::string line;
  };
  vq::HistoryRun notRun = backupRun(1);
  notRun.outcome = vq::outcomeCouldNotRun;
  vq::HistoryRun one = backupRun(1, 1);
  const Case cases[] = {
      {"failed files, today", failed, sameDay, "Last backup today " + clock + " — 3 files failed"},
      {"one failed file", one, sameDay, "Last backup today " + clock + " — 1 file failed"},
      {"clean", backupRun(1), sameDay, "Last backup today " + clock + " — all files backed up"},
      {"not run", notRun, sameDay, "Last backup today " + clock + " — could not run"},
      {"an earlier day", failed, failed.end.add(std::chrono::hours(49)),
       "Last backup " + vq::formatLocalDay(failed.end) + " " + clock + " — 3 files failed"},
  };
  for (const Case& c : cases) EXPECT_EQ(vq::lastBackupLine(c.run, c.now), c.line) << c.name;

  vq::HistoryRun ruled = backupRun(2);
  ruled.leftOut = 4;
  EXPECT_NE(vq::historyText({ruled}, 10).find(" skipped, 4 left out by your rules, 0 bytes\n"),
            std::string::npos)
      << vq::historyText({ruled}, 10);
  const std::string text = vq::historyText({backupRun(1), failed}, 10);
  const size_t newest = text.find("  failed  "), older = text.find("  done  ");
  ASSERT_NE(newest, std::string::npos) << text;
  ASSERT_NE(older, std::string::npos) << text;
  EXPECT_LT(newest, older) << "newest first: " << text;
  EXPECT_NE(text.find("\n    failed: /home/a/Documents/f2: A file couldn't be read. (open: "
                      "Permission denied)\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(vq::historyText({backupRun(1), failed}, 1).find("  done  "), std::string::npos)
      << "only the last n";
  EXPECT_EQ(vq::historyText({}, 10), "no backups yet\n");
}

}  // namespace
