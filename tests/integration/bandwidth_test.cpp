// The bandwidth limits through the real agent and the reference server: the
// headless pass and restore take at least as long as the limit allows (a
// lower bound only: the precise figure is a benchmark's), and the window's
// command keeps and shows the limits.
#include <gtest/gtest.h>

#include <chrono>

#include "agent_process.h"
#include "crypto.h"
#include "devserver.h"
#include "json.h"
#include "testutil.h"

namespace {

using vq::Json;
using vqtest::DevServer;
using vqtest::TempDir;

constexpr int64_t mib = 1048576;

std::string configFile(const TempDir& home) { return home / ".config/velquin-stoweld/config.json"; }

Json readConfig(const TempDir& home) {
  auto j = vq::parseJSON(vqtest::readFile(configFile(home)));
  return j ? *j : Json();
}

void setConfig(const TempDir& home, const char* key, const Json& value) {
  Json cfg = readConfig(home);
  cfg[key] = value;
  vqtest::writeFile(configFile(home), vq::writeJSONIndented(cfg));
}

class Limits : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(vqtest::newAccountKey(server, "laptop", master));
    // 8 MiB in files small enough to upload several at once.
    for (int i = 0; i < 16; ++i) {
      vqtest::writeFile(work / ("Documents/part" + std::to_string(i) + ".bin"),
                        vqtest::randomData(mib / 2, static_cast<unsigned>(i)));
    }
    vqtest::pairComputer(home.path(), server.base(), server.addDevice("laptop"), master,
                         work / "Documents");
  }

  // The run's result and how long it took.
  std::pair<vqtest::RunResult, double> timed(const std::vector<std::string>& args) const {
    vqtest::RunOptions opts;
    opts.env = server.agentEnvFor(home.path());
    const auto start = std::chrono::steady_clock::now();
    auto r = vqtest::run(vqtest::agentCommand(args), opts);
    return {r, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
  }

  DevServer server;
  TempDir work, home;
  vq::SecretBytes master;
};

TEST_F(Limits, UploadsOfAPassShareOneBudget) {
  setConfig(home, "upload_limit", 2 * mib);
  const auto [pass, seconds] = timed({"--sync-once"});
  ASSERT_EQ(pass.status, 0) << pass.err;
  EXPECT_EQ(pass.out, "sync complete — 16 file(s) uploaded, 0 failed\n") << pass.err;
  EXPECT_GE(seconds, 3.0) << "8 MiB went faster than 2 MiB/s allows";
  EXPECT_EQ(readConfig(home)["upload_limit"], 2 * mib) << "the limit is kept";
}

TEST_F(Limits, DownloadsOfARestoreShareOneBudget) {
  const auto [pass, passSeconds] = timed({"--sync-once"});
  ASSERT_EQ(pass.status, 0) << pass.err;
  setConfig(home, "download_limit", 2 * mib);
  const auto [restore, seconds] = timed({"--restore", work / "Restored"});
  ASSERT_EQ(restore.status, 0) << restore.out << restore.err;
  EXPECT_EQ(vqtest::filesUnder(work / "Restored/Documents").size(), 16u);
  EXPECT_GE(seconds, 3.0) << "8 MiB came faster than 2 MiB/s allows";
}

// The window's command: kept in the configuration, shown in the state and
// in force at once; a member left out keeps its value; a limit below zero
// is refused and changes nothing.
TEST_F(Limits, TheWindowSetsTheLimitsAndSwitches) {
  vqtest::AgentProcess agent(home.path(), server.agentEnvFor(home.path()), vqtest::freePort());
  vqtest::ControlClient control(agent);
  const auto transfers = [](int64_t up, int64_t down, bool metered, bool battery) {
    return Json{{"upload_limit", up},
                {"download_limit", down},
                {"wait_on_metered", metered},
                {"wait_on_battery", battery}};
  };
  ASSERT_EQ(control.state()["transfers"], transfers(0, 0, true, false));

  auto set = control.post("/api/transfers", {{"upload_limit", 3000000}});
  ASSERT_EQ(set.status, 200) << set.text;
  set = control.post("/api/transfers", {{"download_limit", 500000}, {"wait_on_metered", false}});
  ASSERT_EQ(set.status, 200) << set.text;
  set = control.post("/api/transfers", {{"wait_on_battery", true}});
  ASSERT_EQ(set.status, 200) << set.text;
  EXPECT_EQ(control.state()["transfers"], transfers(3000000, 500000, false, true));
  Json saved = readConfig(home);
  EXPECT_EQ(saved["upload_limit"], 3000000);
  EXPECT_EQ(saved["download_limit"], 500000);
  EXPECT_EQ(saved["wait_on_metered"], false);
  EXPECT_EQ(saved["wait_on_battery"], true);

  const auto refused = control.post("/api/transfers", {{"upload_limit", -1}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, (Json{{"error", "A limit can't be below zero."}}));
  EXPECT_EQ(control.state()["transfers"], transfers(3000000, 500000, false, true));

  // The defaults again: written as nothing, as before these settings existed.
  set = control.post("/api/transfers", {{"upload_limit", 0},
                                        {"download_limit", 0},
                                        {"wait_on_metered", true},
                                        {"wait_on_battery", false}});
  ASSERT_EQ(set.status, 200) << set.text;
  saved = readConfig(home);
  for (const char* key : {"upload_limit", "download_limit", "wait_on_metered", "wait_on_battery"}) {
    EXPECT_FALSE(saved.contains(key)) << key;
  }
}

}  // namespace
