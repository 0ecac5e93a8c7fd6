// A newer build started while an older agent runs from the installed copy:
// the older one quits and hands its port over rather than show its window,
// and the newer one refreshes the installed copy that the autostart entry
// and the shortcuts start. The older build is the same program told an
// older version (VELQUIN_TEST_VERSION) and stored as the installed copy
// with a few more bytes, as a build of another size.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "agent_process.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;
using vqtest::AgentProcess;
using vqtest::TempDir;

std::string builtAgent() {
  return vqtest::agentUnderWine() ? std::getenv("VQ_AGENT_EXE") : vqtest::binPath("velquin-backup");
}

// Waits until `agent` has ended; its exit status, or -1 after `seconds`.
int waitForEnd(AgentProcess& agent, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (agent.process().running()) {
    if (std::chrono::steady_clock::now() > end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return agent.process().stop();
}

TEST(Upgrade, NewerBuildTakesOverFromTheOlderAgentAndRefreshesTheInstalledCopy) {
  TempDir home;
  auto env = vqtest::agentEnv(home.path());
  const std::string installed = home.path() + "/.config/velquin-stoweld/bin/Velquin-Backup" +
                                (vqtest::agentUnderWine() ? ".exe" : "");
  fs::create_directories(fs::path(installed).parent_path());
  const std::string built = vqtest::readFile(builtAgent());
  vqtest::writeFile(installed, built + "an older build");
  ::chmod(installed.c_str(), 0755);
  const timeval anHourAgo[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  ::utimes(installed.c_str(), anHourAgo);

  const int port = vqtest::freePort();
  auto olderEnv = env;
  olderEnv["VELQUIN_TEST_VERSION"] = "0.0.1";
  if (vqtest::agentUnderWine()) {
    // The copy lies outside the build folder whose prefix it runs in.
    olderEnv["VQ_WINE_BUILD"] = fs::path(builtAgent()).parent_path().parent_path().string();
  }
  AgentProcess older(home.path(), olderEnv, port, {}, installed);
  ASSERT_EQ(older.port(), port);

  AgentProcess newer(home.path(), env, port);
  EXPECT_EQ(waitForEnd(older, 20), 0) << older.process().err();
  EXPECT_NE(older.process().err().find("control server: handing over to version "),
            std::string::npos)
      << older.process().err();
  // The newer one serves the port with a window of its own; the older one
  // showed none.
  EXPECT_EQ(newer.port(), port);
  EXPECT_NE(newer.token(), older.token());
  EXPECT_EQ(newer.windows().size(), 1u);
  EXPECT_TRUE(newer.process().running());
  EXPECT_TRUE(vqtest::readFile(installed) == built) << "the installed copy was not refreshed";
}

// The same version does not hand over: the running agent shows its window.
TEST(Upgrade, SameOrOlderBuildHandsOverToTheRunningAgent) {
  TempDir home;
  auto env = vqtest::agentEnv(home.path());
  AgentProcess running(home.path(), env, vqtest::freePort());
  for (const char* version : {"", "0.0.1"}) {
    SCOPED_TRACE(version);
    auto secondEnv = running.env();
    if (*version) secondEnv["VELQUIN_TEST_VERSION"] = version;
    vqtest::RunOptions opts;
    opts.env = secondEnv;
    const size_t before = running.windows().size();
    const auto second = vqtest::run(vqtest::agentCommand(), opts);
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_TRUE(running.waitForWindows(before + 1));
    EXPECT_TRUE(running.process().running());
  }
}

}  // namespace
