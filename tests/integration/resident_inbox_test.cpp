// The running agent's inbox, end to end: a file pushed to this computer
// lands in Downloads/Velquin (the profile's Downloads folder on Windows), a
// file shared with the account is copied into its storage, and the server
// hears that both were done.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "agent_process.h"
#include "crypto.h"
#include "devserver.h"
#include "json.h"
#include "testutil.h"

namespace {

using vqtest::TempDir;

TEST(ResidentInbox, PushedFileLandsInDownloadsVelquinAndSharedOneIsCopied) {
  vqtest::DevServer server;
  TempDir home, files;
  auto key = vq::randomSecret(32);
  ASSERT_TRUE(key);
  vqtest::pairComputer(home.path(), server.base(), server.addDevice("laptop"), *key);
  vqtest::writeFile(files / "report.pdf", "pdf bytes");
  vqtest::writeFile(files / "shared notes.txt", "shared bytes");
  ASSERT_EQ(server.command("push", {"--device", "laptop", files / "report.pdf"}).status, 0);
  ASSERT_EQ(server.command("share", {"--device", "laptop", files / "shared notes.txt"}).status, 0);

  vqtest::AgentProcess agent(home.path(), server.agentEnvFor(home.path()), vqtest::freePort());
  const std::string inbox = home / "Downloads/Velquin";
  const std::map<std::string, std::string> want = {{"report.pdf", "pdf bytes"}};
  const auto received = [&] {
    return vqtest::exists(inbox) ? vqtest::filesUnder(inbox) : std::map<std::string, std::string>{};
  };
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (received() != want && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(received(), want) << agent.process().err();

  vq::Json acks = vq::Json::array();
  for (int i = 0; i < 100 && acks.size() < 2; ++i) {
    const auto shown = vq::parseJSON(server.command("show").out);
    if (shown) acks = (*shown)["acks"];
    if (acks.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(acks.size(), 2u) << agent.process().err();
  for (const auto& ack : acks) EXPECT_EQ(ack["ok"], true) << ack.dump();
}

}  // namespace
