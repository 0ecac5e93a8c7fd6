// What `--sync-once` tells about a pass through the real binary and the
// reference server: its exit status, the desktop notices a notification
// server of the test's own receives on the suite's private bus, and the
// run history that `--history` prints.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "agent_process.h"
#include "crypto.h"
#include "desktop_support.h"
#include "devserver.h"
#include "testutil.h"

namespace {

class PassNotices : public ::testing::Test {
 protected:
  void SetUp() override {
    VQ_REQUIRE_PRIVATE_BUS();
    ASSERT_TRUE(notices.nextEvent("ready"));
    auto key = vq::randomSecret(32);
    ASSERT_TRUE(key);
    vqtest::pairComputer(home.path(), server.base(), server.addDevice("laptop"), *key,
                         folder.path());
    // The account knows the key, so a resident agent keeps it.
    ASSERT_EQ(server.command("account", {"--key-check", vq::keyCheck(*key)}).status, 0);
    env = server.agentEnvFor(home.path());
    env["DBUS_SESSION_BUS_ADDRESS"] = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    env["LANG"] = "C.UTF-8";
  }

  // `--sync-once [--force]`. Root reads any file whatever its mode, so the
  // agent runs without the capabilities that let it: a file of mode 000 is
  // then as unreadable to it as to the user it belongs to.
  vqtest::RunResult syncOnce(bool force = false) {
    std::vector<std::string> argv;
    if (::geteuid() == 0) {
      argv = {"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search", "--"};
    }
    for (const auto& a : vqtest::agentCommand({"--sync-once"})) argv.push_back(a);
    if (force) argv.push_back("--force");
    vqtest::RunOptions opts;
    opts.env = env;
    return vqtest::run(argv, opts);
  }

  std::string history() {
    vqtest::RunOptions opts;
    opts.env = env;
    auto r = vqtest::run(vqtest::agentCommand({"--history"}), opts);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  // The notices received since the last call, waiting a moment for late ones.
  std::vector<dtest::json> newNotices() {
    std::vector<dtest::json> out;
    while (auto n = notices.nextEvent("notify", std::chrono::milliseconds(1500))) {
      out.push_back(*n);
    }
    return out;
  }

  dtest::Peer notices{{dtest::peerPath("vq-notify-server")}};
  vqtest::DevServer server;
  vqtest::TempDir home, folder;
  std::map<std::string, std::string> env;
};

TEST_F(PassNotices, AFullAccountGivesOneNoticeARecordAndExitFour) {
  vqtest::writeFile(folder / "report.pdf", std::string(40000, 'r'));
  ASSERT_EQ(server.command("account", {"--quota", "1000"}).status, 0);

  const auto r = syncOnce();
  EXPECT_EQ(r.status, 4) << r.out << r.err;
  const auto told = newNotices();
  ASSERT_EQ(told.size(), 1u) << r.err;
  EXPECT_EQ(told[0]["summary"], "Velquin");
  const std::string body = told[0]["body"];
  EXPECT_NE(body.find("Your Velquin storage is full"), std::string::npos) << body;
  EXPECT_NE(body.find(server.base()), std::string::npos) << body;

  const std::string h = history();
  EXPECT_NE(h.find("backup (sync_once)  could_not_run"), std::string::npos) << h;
  EXPECT_NE(h.find("0 uploaded, 0 unchanged, 1 failed, 0 skipped"), std::string::npos) << h;
  EXPECT_NE(h.find("first error: your Velquin storage is full"), std::string::npos) << h;

  // The same refusal again the same day is not told again.
  EXPECT_EQ(syncOnce(true).status, 4);
  EXPECT_TRUE(newNotices().empty());
}

TEST_F(PassNotices, AnUnreadableFileIsToldOnceAndNamedInTheHistory) {
  vqtest::writeFile(folder / "notes.txt", "notes");
  const std::string mail = folder / "mail.db";
  vqtest::writeFile(mail, "held open all day");
  ASSERT_EQ(::chmod(mail.c_str(), 0), 0);

  const auto first = syncOnce();
  EXPECT_EQ(first.status, 3) << first.out << first.err;
  const auto told = newNotices();
  ASSERT_EQ(told.size(), 1u) << first.err;
  EXPECT_EQ(told[0]["body"], "1 file couldn't be backed up — see Recent backups");
  const std::string h = history();
  EXPECT_NE(h.find("backup (sync_once)  failed"), std::string::npos) << h;
  EXPECT_NE(h.find("failed: " + mail + ": A file couldn't be read. ("), std::string::npos) << h;
  EXPECT_NE(h.find("Permission denied"), std::string::npos) << h;

  // Readable again: the next pass backs it up and says nothing.
  ASSERT_EQ(::chmod(mail.c_str(), 0600), 0);
  const auto clean = syncOnce(true);
  EXPECT_EQ(clean.status, 0) << clean.out << clean.err;
  EXPECT_TRUE(newNotices().empty());

  // Failing again the same day: no second notice.
  vqtest::writeFile(mail, "changed, and unreadable again");
  ASSERT_EQ(::chmod(mail.c_str(), 0), 0);
  const auto again = syncOnce(true);
  EXPECT_EQ(again.status, 3) << again.out << again.err;
  EXPECT_TRUE(newNotices().empty());
}

TEST_F(PassNotices, ACleanPassIsToldOnlyWhenAskedFor) {
  vqtest::writeFile(folder / "notes.txt", "notes");
  EXPECT_EQ(syncOnce().status, 0);
  EXPECT_TRUE(newNotices().empty());

  vqtest::writeFile(home / ".local/state/velquin-stoweld/notices.json", R"({"each_pass":true})");
  vqtest::writeFile(folder / "more.txt", "more");
  EXPECT_EQ(syncOnce(true).status, 0);
  const auto told = newNotices();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0]["body"], "Backup finished — 1 file backed up");
}

TEST_F(PassNotices, ClickingANoticeOfTheRunningAgentOpensItsWindow) {
  vqtest::writeFile(folder / "report.pdf", std::string(40000, 'r'));
  ASSERT_EQ(server.command("account", {"--quota", "1000"}).status, 0);
  vqtest::AgentProcess agent(home.path(), env, vqtest::freePort());
  const auto notice = notices.nextEvent("notify", std::chrono::seconds(30));
  ASSERT_TRUE(notice) << agent.process().err();
  EXPECT_EQ((*notice)["actions"], (dtest::json{"default", "Open Velquin Backup"}));
  ASSERT_EQ(agent.windows().size(), 1u);
  notices.send("invoke " + std::to_string((*notice)["id"].get<unsigned>()) + " default");
  ASSERT_TRUE(notices.nextEvent("invoked"));
  EXPECT_TRUE(agent.waitForWindows(2, 10)) << agent.process().err();
}

}  // namespace
