// The log file the logger appends to: every line stamped, the file moved
// aside to "<name>.1" once a line would take it past its limit, and the
// file's folder made with the first line.
#include "log.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/files.h"
#include "testutil.h"

namespace {

constexpr int64_t limit = 4096;

class LogFile : public testing::Test {
 protected:
  void SetUp() override { vq::copyLogTo(path, limit); }
  void TearDown() override { vq::copyLogTo(""); }

  static int64_t sizeOf(const std::string& file) {
    auto info = vq::platform::fileInfo(file);
    return info ? info->size : -1;
  }

  vqtest::TempDir dir;
  const std::string path =
      vq::platform::joinPath(vq::platform::joinPath(dir.path(), "velquin-stoweld"), "agent.log");
};

TEST_F(LogFile, EveryLineIsStampedInAFolderMadeForIt) {
  vq::logLine("first");
  vq::logLine("second\n");
  const std::string text = vqtest::readFile(path);
  EXPECT_EQ(vqtest::countLogLines(text, "first"), 1) << text;
  EXPECT_EQ(vqtest::countLogLines(text, "second"), 1) << text;
}

TEST_F(LogFile, IsMovedAsideAtItsLimitKeepingOneOldFile) {
  const std::string line(100, 'x');
  for (int i = 0; i < 100; ++i) vq::logLine(line + std::to_string(i));
  const int64_t current = sizeOf(path), kept = sizeOf(path + ".1");
  EXPECT_GT(current, 0);
  EXPECT_LE(current, limit);
  // Moved aside when the next line would not fit.
  EXPECT_GT(kept, limit - 200);
  EXPECT_LE(kept, limit);
  EXPECT_FALSE(vqtest::exists(path + ".2"));
  // The newest line is in the file, the oldest ones are gone.
  EXPECT_EQ(vqtest::countLogLines(vqtest::readFile(path), line + "99"), 1);
  EXPECT_EQ(vqtest::countLogLines(vqtest::readFile(path + ".1"), line + "0"), 0);
}

}  // namespace
