// What the running agent announces for a file pushed to this computer,
// through the reference server and a notification server of the test's own:
// a name that would show reversed is saved and announced with "_" in place
// of each direction control.
#include <gtest/gtest.h>

#include <cstdlib>

#include "agent_process.h"
#include "crypto.h"
#include "desktop_support.h"
#include "devserver.h"
#include "testutil.h"

namespace {

TEST(InboxNotice, DirectionControlsInAPushedNameBecomeUnderscores) {
  VQ_REQUIRE_PRIVATE_BUS();
  dtest::Peer notices({dtest::peerPath("vq-notify-server")});
  ASSERT_TRUE(notices.nextEvent("ready"));
  vqtest::DevServer server;
  vqtest::TempDir home, files;
  auto key = vq::randomSecret(32);
  ASSERT_TRUE(key);
  vqtest::pairComputer(home.path(), server.base(), server.addDevice("laptop"), *key);
  vqtest::writeFile(files / "payload", "#!/bin/sh\n");
  // "invoice", RIGHT-TO-LEFT OVERRIDE, "fdp.sh": shown as "invoicehs.pdf";
  // then an isolate, a mark and the Arabic letter mark.
  const std::string shown = "invoice\u202Efdp.sh";
  const std::string marks = "a\u2066b\u200Fc\u061Cd.txt";
  ASSERT_EQ(
      server.command("push", {"--device", "laptop", "--name", shown, files / "payload"}).status, 0);
  ASSERT_EQ(
      server.command("push", {"--device", "laptop", "--name", marks, files / "payload"}).status, 0);

  auto env = server.agentEnvFor(home.path());
  env["DBUS_SESSION_BUS_ADDRESS"] = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  vqtest::AgentProcess agent(home.path(), env, vqtest::freePort());
  const std::string inbox = home / "Downloads/Velquin";
  for (const std::string saved : {"invoice_fdp.sh", "a_b_c_d.txt"}) {
    const auto notice = notices.nextEvent("notify", std::chrono::seconds(30));
    ASSERT_TRUE(notice) << agent.process().err();
    EXPECT_EQ((*notice)["body"], "Received " + saved + " — saved in " + inbox);
  }
  EXPECT_EQ(vqtest::listDir(inbox), (std::vector<std::string>{"a_b_c_d.txt", "invoice_fdp.sh"}));
}

}  // namespace
