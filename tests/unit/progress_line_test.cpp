// The progress line's texts: byte counts, rates, and a line cut to the
// terminal's width at the start of the current name.
#include "progress_line.h"

#include <gtest/gtest.h>

namespace vq {
namespace {

using namespace std::chrono_literals;

TEST(ProgressLine, BytesAndRates) {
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

  EXPECT_EQ(formatRate(1 << 20, 2s), "512 KiB/s");
  EXPECT_EQ(formatRate(0, 10s), "0 B/s");
  EXPECT_EQ(formatRate(1 << 30, 50ms), "–") << "too early to tell";
}

TEST(ProgressLine, FitsTheWidthByShorteningTheName) {
  ProgressFigures f{"Restoring", 12, 340, 1048576, 3 * 1048576, "Docs/Taxes/2023.pdf"};
  const std::string head = "Restoring 12/340 files, 1.0 MiB of 3.0 MiB, 512 KiB/s, ";
  struct Case {
    std::string current;
    size_t width;
    std::string want;
  };
  const Case cases[] = {
      {"Docs/Taxes/2023.pdf", 0, head + "Docs/Taxes/2023.pdf"},
      {"Docs/Taxes/2023.pdf", 200, head + "Docs/Taxes/2023.pdf"},
      {"Docs/Taxes/2023.pdf", head.size() + 19, head + "Docs/Taxes/2023.pdf"},
      {"Docs/Taxes/2023.pdf", head.size() + 9, head + "…2023.pdf"},
      // Each character counts one column and is never cut in two.
      {"中文/名字.txt", head.size() + 6, head + "…字.txt"},
      {"line\nbreak\x1b[2J", 0, head + "line?break?[2J"},
      // Too narrow for any of the name: the figures alone.
      {"a", head.size() + 2, head + "a"},
      {"abcdef", head.size() + 2, head.substr(0, head.size() - 2)},
      {"", 10, head.substr(0, head.size() - 2)},
  };
  for (const auto& c : cases) {
    f.current = c.current;
    EXPECT_EQ(progressLine(f, 2s, c.width), c.want) << c.current << " in " << c.width;
  }

  // Without known totals only what is done shows.
  f.bytesTotal = 0;
  f.current.clear();
  EXPECT_EQ(progressLine(f, 2s, 0), "Restoring 12/340 files, 1.0 MiB, 512 KiB/s");
  f.filesTotal.reset();
  EXPECT_EQ(progressLine(f, 2s, 0), "Restoring 12 files, 1.0 MiB, 512 KiB/s");
}

}  // namespace
}  // namespace vq
