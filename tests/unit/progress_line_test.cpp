// The progress texts: byte counts, counts and sizes with their totals, the
// time left from a settled rate, and a line cut to the terminal's width at
// the start of the current name.
#include "progress_line.h"

#include <gtest/gtest.h>

namespace vq {
namespace {

using namespace std::chrono_literals;

TEST(ProgressLine, Bytes) {
  const std::pair<int64_t, std::string> bytes[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048575, "1024 KiB"},
      {1048576, "1.0 MiB"},
      {99 * 1048576 + 1048576 / 2, "99.5 MiB"},
      {150 * 1048576, "150 MiB"},
      {int64_t{1} << 30, "1.0 GiB"},
      {int64_t{5} << 40, "5.0 TiB"},
      {int64_t{1} << 62, "4096 PiB"},
  };
  for (const auto& [n, want] : bytes) EXPECT_EQ(formatBytes(n), want) << n;
}

TEST(ProgressLine, CountsSizesAndTimeLeft) {
  const std::pair<int64_t, std::string> counts[] = {
      {0, "0"},          {999, "999"},           {1000, "1,000"},   {1204, "1,204"},
      {10000, "10,000"}, {1234567, "1,234,567"}, {-1204, "-1,204"},
  };
  for (const auto& [n, want] : counts) EXPECT_EQ(formatCount(n), want) << n;

  // The control page's decimal units, both sides in the total's.
  struct Sizes {
    int64_t done, total;
    std::string one, pair;
  };
  const Sizes sizes[] = {
      {1'200'000'000, 4'800'000'000, "1.2 GB", "1.2 of 4.8 GB"},
      {0, 12'000'000'000, "0 kB", "0 of 12 GB"},
      {999'999'999, 999'999'999, "1000 MB", "1000 of 1000 MB"},
      {1'500'000, 480'000'000, "2 MB", "2 of 480 MB"},
      {12'000, 20'000, "12 kB", "12 of 20 kB"},
  };
  for (const auto& s : sizes) {
    EXPECT_EQ(formatSize(s.done), s.one) << s.done;
    EXPECT_EQ(formatSizeOf(s.done, s.total), s.pair) << s.done << " of " << s.total;
  }

  const std::pair<int64_t, std::string> left[] = {
      {0, "less than a minute left"},     {59, "less than a minute left"},
      {60, "about 1 minute left"},        {89, "about 1 minute left"},
      {90, "about 2 minutes left"},       {180, "about 3 minutes left"},
      {89 * 60, "about 89 minutes left"}, {90 * 60, "about 2 hours left"},
      {47 * 3600, "about 47 hours left"}, {48 * 3600, "about 2 days left"},
  };
  for (const auto& [s, want] : left) EXPECT_EQ(formatTimeLeft(s), want) << s;
}

TEST(ProgressLine, TotalsShowWhatIsDoneOfWhatIsDue) {
  ProgressFigures f{"Backing up", 1204, 10000, 1'200'000'000, 4'800'000'000, "", 180, false};
  EXPECT_EQ(totalsText(f), "1,204 of 10,000 files · 1.2 of 4.8 GB · about 3 minutes left");
  f.waiting = true;
  EXPECT_EQ(totalsText(f), "1,204 of 10,000 files · 1.2 of 4.8 GB · Waiting for the server…");
  f.waiting = false;
  f.secondsLeft.reset();
  EXPECT_EQ(totalsText(f), "1,204 of 10,000 files · 1.2 of 4.8 GB") << "not settled yet";
  f.filesTotal = 1;
  f.filesDone = 0;
  EXPECT_EQ(totalsText(f), "0 of 1 file · 1.2 of 4.8 GB");
  f.filesTotal.reset();
  f.filesDone = 12;
  f.bytesTotal = 0;
  f.bytesDone = 1'000'000;
  EXPECT_EQ(totalsText(f), "12 files · 1 MB");
}

TEST(ProgressLine, TimeLeftOnceTheRateHasSettled) {
  using Clock = RateEstimate::Clock;
  const Clock::time_point t0{};
  RateEstimate r;
  EXPECT_FALSE(r.secondsLeft(1000));
  // 1 MB a second, sampled every second: not told before `rateSettle`.
  for (int s = 0; s < 10; ++s) {
    r.sample(int64_t{s} * 1'000'000, t0 + std::chrono::seconds(s));
    EXPECT_FALSE(r.secondsLeft(60'000'000)) << s;
  }
  r.sample(10'000'000, t0 + 10s);
  EXPECT_EQ(r.secondsLeft(60'000'000), 60);
  // Samples closer than a second are skipped; a stall lowers the average
  // step by step instead of at once.
  r.sample(10'000'000, t0 + 10s + 300ms);
  EXPECT_EQ(r.secondsLeft(60'000'000), 60);
  r.sample(10'000'000, t0 + 11s);
  const auto slower = r.secondsLeft(60'000'000);
  ASSERT_TRUE(slower);
  EXPECT_GT(*slower, 60);
  EXPECT_LT(*slower, 120);

  RateEstimate still;
  for (int s = 0; s <= 20; ++s) still.sample(0, t0 + std::chrono::seconds(s));
  EXPECT_FALSE(still.secondsLeft(1)) << "nothing moves: no time can be told";
}

TEST(ProgressLine, FitsTheWidthByShorteningTheName) {
  ProgressFigures f{"Restoring", 12, 340, 1'000'000, 3'100'000, "Docs/Taxes/2023.pdf", {}, false};
  const std::string head = "Restoring 12 of 340 files · 1 of 3 MB · ";
  // The separator counts one column for each of its characters.
  const size_t headColumns = head.size() - 2;
  struct Case {
    std::string current;
    size_t width;
    std::string want;
  };
  const Case cases[] = {
      {"Docs/Taxes/2023.pdf", 0, head + "Docs/Taxes/2023.pdf"},
      {"Docs/Taxes/2023.pdf", 200, head + "Docs/Taxes/2023.pdf"},
      {"Docs/Taxes/2023.pdf", headColumns + 19, head + "Docs/Taxes/2023.pdf"},
      {"Docs/Taxes/2023.pdf", headColumns + 9, head + "…2023.pdf"},
      // Each character counts one column and is never cut in two.
      {"中文/名字.txt", headColumns + 6, head + "…字.txt"},
      {"line\nbreak\x1b[2J", 0, head + "line?break?[2J"},
      // Too narrow for any of the name: the figures alone.
      {"a", headColumns + 2, head + "a"},
      {"abcdef", headColumns + 2, head.substr(0, head.size() - 4)},
      {"", 10, head.substr(0, head.size() - 4)},
  };
  for (const auto& c : cases) {
    f.current = c.current;
    EXPECT_EQ(progressLine(f, c.width), c.want) << c.current << " in " << c.width;
  }
}

}  // namespace
}  // namespace vq
