// A process saving the configuration is killed at random moments: the file
// must always load and hold one of the two records it was writing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <random>
#include <set>

#include "config.h"
#include "testutil.h"

namespace {

TEST(ConfigCrash, KilledSavesLeaveOldOrNewFile) {
  vqtest::TempDir home;
  vqtest::RunOptions opts;
  opts.env = vqtest::agentEnv(home.path());
  const std::string dir = home / ".config/velquin-stoweld";
  const std::string tool = std::string(VQ_TEST_TOOLS_DIR) + "/config-save-loop";

  std::mt19937 rng(20261216);
  std::uniform_int_distribution<int> delayUs(0, 30000);
  std::set<std::string> servers;
  for (int round = 0; round < 300; ++round) {
    vqtest::Process p({tool}, opts);
    ASSERT_TRUE(p.waitForOutput("ready")) << p.err();
    usleep(static_cast<useconds_t>(delayUs(rng)));
    p.signal(SIGKILL);
    p.wait();

    const auto cfg = vq::decodeConfig(vqtest::readFile(dir + "/config.json"));
    ASSERT_TRUE(cfg) << "round " << round << ": " << cfg.error().message();
    ASSERT_TRUE(cfg->ServerURL == "https://old.example" || cfg->ServerURL == "https://new.example");
    ASSERT_EQ(cfg->Folders->size(), cfg->ServerURL == "https://old.example" ? 20u : 40u);
    servers.insert(cfg->ServerURL);
  }
  EXPECT_EQ(servers.size(), 2u) << "both records should have been seen";

  // Temporary files of killed saves: ignored by loading, and removed once
  // they are old enough that no save can still be using them.
  std::vector<std::string> temps;
  for (const auto& name : vqtest::listDir(dir)) {
    if (name != "config.json") temps.push_back(name);
  }
  const std::string fresh = dir + "/config.json.fresh.tmp";
  vqtest::writeFile(fresh, "{");
  const std::string stale = dir + "/config.json.stale.tmp";
  vqtest::writeFile(stale, "{");
  const timeval old[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimes(stale.c_str(), old), 0);
  for (const auto& t : temps) ASSERT_EQ(::utimes((dir + "/" + t).c_str(), old), 0);

  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  const auto cfg = vq::loadConfig();
  ::unsetenv("XDG_CONFIG_HOME");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(vqtest::listDir(dir),
            (std::vector<std::string>{"config.json", "config.json.fresh.tmp"}));
  EXPECT_EQ(::access(fresh.c_str(), F_OK), 0);
}

// A pass recording stamps (a journal line per file, a save now and then)
// is killed at random moments: what loads is always every stamp up to some
// file and none after it, whether the file, the journal or both hold them.
TEST(ConfigCrash, KilledStampRecordsLoseNothingBeforeTheKill) {
  vqtest::TempDir home;
  vqtest::RunOptions opts;
  opts.env = vqtest::agentEnv(home.path());
  vqtest::ScopedEnv env("XDG_CONFIG_HOME", home / ".config");
  const std::string tool = std::string(VQ_TEST_TOOLS_DIR) + "/config-save-loop";
  const std::string dir = home / ".config/velquin-stoweld";

  std::mt19937 rng(20261217);
  std::uniform_int_distribution<int> delayUs(0, 20000);
  bool sawJournalOnly = false;
  for (int round = 0; round < 300; ++round) {
    vqtest::Process p({tool, "journal"}, opts);
    ASSERT_TRUE(p.waitForOutput("ready")) << p.err();
    usleep(static_cast<useconds_t>(delayUs(rng)));
    p.signal(SIGKILL);
    p.wait();

    auto cfg = vq::loadConfig();
    ASSERT_TRUE(cfg) << "round " << round << ": " << cfg.error().message();
    const size_t onFile = cfg->Folders->at(0).FileState.size();
    vq::SecretBytes key(32);
    for (size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<uint8_t>(3 * i + 1);
    cfg->master = std::move(key);
    vq::foldStampJournal(*cfg);
    const auto& state = cfg->Folders->at(0).FileState;
    // Stamp i belongs to file i: the loaded stamps are files 0 to n-1.
    std::set<int64_t> sizes;
    for (const auto& [path, stamp] : state) {
      ASSERT_EQ(path, "/data/" + std::string(150, 'n') + std::to_string(stamp.Size));
      ASSERT_EQ(stamp.ModTime,
                vq::Time::fromUnix(1700000000 + stamp.Size, static_cast<int32_t>(stamp.Size)));
      sizes.insert(stamp.Size);
    }
    ASSERT_TRUE(sizes.empty() ||
                (*sizes.begin() == 0 && *sizes.rbegin() == static_cast<int64_t>(sizes.size()) - 1))
        << "round " << round << ": a gap in " << sizes.size() << " stamps";
    if (state.size() > onFile) sawJournalOnly = true;
  }
  EXPECT_TRUE(sawJournalOnly) << "stamps held only by the journal should have been seen";
}

}  // namespace
