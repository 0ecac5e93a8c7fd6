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

}  // namespace
