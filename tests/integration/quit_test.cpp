// Quitting the resident agent without a tray: `velquin-backup --quit` and the
// page's route, each only for the agent's own user and caller; and the
// page's history route with the notices' switch.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "agent_process.h"
#include "testutil.h"

namespace {

// Polls every 50 ms and returns true as soon as the process is seen to have ended. On false the
// process is left running, since nothing here stops it.
bool endsWithin(vqtest::BackgroundProcess& p, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (!p.running()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// GoogleTest builds a new fixture for each test, so each gets its own `home`. As a member it also
// outlives the agent that a test body declares as a local.
class Quit : public ::testing::Test {
 protected:
  // Blocks until the command has exited, so its status and output are final when a test looks at
  // them.
  vqtest::RunResult quitCommand(const std::map<std::string, std::string>& env) {
    vqtest::RunOptions opts;
    opts.env = env;
    return vqtest::run(vqtest::agentCommand({"--quit"}), opts);
  }

  vqtest::TempDir home;
};

TEST_F(Quit, TheCommandEndsTheRunningAgentAndSaysWhenNoneRan) {
  const int port = vqtest::freePort();
  auto env = vqtest::agentEnv(home.path());
  // The command line carries only `--quit`, so the port travels in the environment. The agent
  // below is started with the same map, which keeps both on one port.
  env["VELQUIN_BACKUP_PORT"] = std::to_string(port);
  EXPECT_EQ(quitCommand(env).status, 1) << "none runs yet";

  vqtest::AgentProcess agent(home.path(), env, port);
  ASSERT_TRUE(agent.waitForWindows(1)) << agent.process().err();
  const auto r = quitCommand(env);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "Velquin Backup quit\n");
  EXPECT_TRUE(endsWithin(agent.process(), std::chrono::seconds(10)));

  // With the agent gone, the same call gives status 1 as it did before the start, and the message
  // is expected on the error stream.
  const auto again = quitCommand(env);
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "no Velquin Backup of yours was running\n");
}

TEST_F(Quit, ThePagesRouteEndsTheAgentOnlyWithTheToken) {
  const int port = vqtest::freePort();
  vqtest::AgentProcess agent(home.path(), vqtest::agentEnv(home.path()), port);
  ASSERT_TRUE(agent.waitForWindows(1)) << agent.process().err();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // The first two lack a valid token. The last carries the X-VQ-Quit header, so its foreign Host
  // is what must get it refused.
  const std::string forged[] = {
      "POST /api/quit HTTP/1.1\r\n" + host + "Content-Length: 0\r\nConnection: close\r\n\r\n",
      "POST /api/quit HTTP/1.1\r\n" + host +
          "X-VQ-Token: 00000000000000000000000000000000\r\nContent-Length: 0\r\n"
          "Connection: close\r\n\r\n",
      // The command's own route wants its header, which a page cannot send
      // without asking first.
      "POST /quit HTTP/1.1\r\n" + host + "Content-Length: 0\r\nConnection: close\r\n\r\n",
      "POST /quit HTTP/1.1\r\nHost: evil.example:" + std::to_string(port) +
          "\r\nX-VQ-Quit: 1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
  };
  for (const std::string& request : forged) {
    EXPECT_EQ(vqtest::rawExchange(port, request).status, 403) << request;
  }
  // A 403 alone would not show that the agent stayed up after answering.
  EXPECT_TRUE(agent.process().running());

  vqtest::ControlClient control(agent);
  // The reply must arrive whole before the process ends, so the agent has to answer first and exit
  // afterwards.
  const auto answer = control.post("/api/quit", vq::Json::object());
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, (vq::Json{{"ok", true}}));
  EXPECT_TRUE(endsWithin(agent.process(), std::chrono::seconds(10)));
}

TEST_F(Quit, TheHistoryRouteKeepsTheNoticesChoice) {
  // Under Wine every test shares the profile's state folder.
  const std::string state = vqtest::agentStateDir(home.path()) + "/velquin-stoweld";
  // Cleared before the agent starts, so it cannot pick up an earlier test's runs or choice.
  // Removing a file that does not exist is not an error.
  std::filesystem::remove(state + "/history.json");
  std::filesystem::remove(state + "/notices.json");
  const int port = vqtest::freePort();
  vqtest::AgentProcess agent(home.path(), vqtest::agentEnv(home.path()), port);
  ASSERT_TRUE(agent.waitForWindows(1)) << agent.process().err();
  vqtest::ControlClient control(agent);
  auto first = control.call("GET", "/api/history?lang=de");
  ASSERT_EQ(first.status, 200) << first.text;
  // No tray host runs here on Linux; Windows always has its notification area.
  EXPECT_EQ(first.body, (vq::Json{{"runs", vq::Json::array()},
                                  {"notify_each_pass", false},
                                  {"tray", vqtest::agentUnderWine()}}));
  EXPECT_EQ(control.post("/api/notices", {{"notify_each_pass", true}}).status, 200);
  // A string is refused, and the next read must still show the true stored just before.
  EXPECT_EQ(control.post("/api/notices", {{"notify_each_pass", "yes"}}).status, 400);
  EXPECT_EQ(control.call("GET", "/api/history").body["notify_each_pass"], true);
  // Read while the agent still runs, so the file must be written before exit. "de" came with the
  // first history request, and the later one without `lang` must not have cleared it.
  const std::string memory = vqtest::readFile(state + "/notices.json");
  EXPECT_NE(memory.find("\"language\":\"de\""), std::string::npos) << memory;
}

}  // namespace
