// Pausing backups: the lengths a pause is asked for by, when each ends,
// whether a configuration is paused at a moment, and the pause in the
// configuration file (an addition a file without it reads as none).
#include "pause.h"

#include <gtest/gtest.h>

#include "config.h"
#include "timeutil.h"

namespace vq {
namespace {

using namespace std::chrono_literals;

Time at(const char* text) {
  auto t = parseRFC3339(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : Time();
}

TEST(Pause, LengthsByName) {
  EXPECT_EQ(pauseLengthNamed("hour"), PauseLength::hour);
  EXPECT_EQ(pauseLengthNamed("tomorrow"), PauseLength::tomorrow);
  EXPECT_EQ(pauseLengthNamed("resumed"), PauseLength::untilResumed);
  for (const char* bad : {"", "Hour", "1h", "forever"}) EXPECT_FALSE(pauseLengthNamed(bad)) << bad;
}

TEST(Pause, WhenEachLengthEnds) {
  const Time now = at("2027-01-04T14:30:00Z");
  EXPECT_EQ(pauseEnd(PauseLength::hour, now), at("2027-01-04T15:30:00Z"));
  EXPECT_TRUE(pauseEnd(PauseLength::untilResumed, now).isZero());
  // The start of the next local day, whatever the zone.
  const Time tomorrow = pauseEnd(PauseLength::tomorrow, now);
  EXPECT_TRUE(tomorrow.after(now));
  EXPECT_LE(tomorrow.since(now), 25h);
  const std::string local = formatRFC3339(tomorrow.local());
  EXPECT_EQ(local.substr(11, 8), "00:00:00") << local;
  EXPECT_NE(local.substr(0, 10), formatRFC3339(now.local()).substr(0, 10));
}

TEST(Pause, PausedWhileItLasts) {
  const Time now = at("2027-01-04T14:30:00Z");
  struct Case {
    bool paused;
    const char* until;  // "" for the zero time
    bool want;
  };
  const Case cases[] = {
      {false, "", false},
      {false, "2027-01-04T15:00:00Z", false},
      {true, "", true},  // until resumed
      {true, "2027-01-04T14:30:01Z", true},
      {true, "2027-01-04T14:30:00Z", false},  // its time has come
      {true, "2027-01-03T00:00:00Z", false},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Paused = c.paused;
    if (*c.until != '\0') cfg.PausedUntil = at(c.until);
    EXPECT_EQ(pausedAt(cfg, now), c.want) << c.paused << " " << c.until;
  }
}

TEST(Pause, KeptInTheConfigurationOnlyWhilePaused) {
  Config cfg;
  cfg.ServerURL = "https://velquin.example";
  EXPECT_EQ(encodeConfig(cfg).find("paused"), std::string::npos) << "none: nothing written";

  cfg.Paused = true;
  std::string text = encodeConfig(cfg);
  EXPECT_NE(text.find("\"paused\": true"), std::string::npos) << text;
  EXPECT_EQ(text.find("paused_until"), std::string::npos) << "until resumed";
  auto read = decodeConfig(text);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_TRUE(read->Paused);
  EXPECT_TRUE(read->PausedUntil.isZero());

  cfg.PausedUntil = Time::fromUnix(at("2027-01-04T15:30:00Z").unixSeconds(), 0, 3600);
  text = encodeConfig(cfg);
  EXPECT_NE(text.find("\"paused_until\": \"2027-01-04T15:30:00Z\""), std::string::npos) << text;
  read = decodeConfig(text);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->PausedUntil, cfg.PausedUntil);

  read = decodeConfig(R"({"server_url": "https://velquin.example", "paused": "yes"})");
  ASSERT_FALSE(read);
  read = decodeConfig(R"({"server_url": "https://velquin.example", "folders": null})");
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->Paused) << "a file from before pausing reads as not paused";
}

}  // namespace
}  // namespace vq
