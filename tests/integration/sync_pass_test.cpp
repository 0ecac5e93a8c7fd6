// Backup passes of the resident agent, run in-process against a recording
// server: one pass at a time, the key check against the account, the
// "blocked" message and the status report.
#include <gtest/gtest.h>

#include <thread>

#include "app.h"
#include "client.h"
#include "crypto.h"
#include "fake_server.h"
#include "sync.h"
#include "testutil.h"

namespace vq {
namespace {

using vqtest::Reply;

// Each test runs real passes inside the test process, against the process-wide app and status
// objects. SetUp therefore rebuilds the configuration and client from nothing, and TearDown waits
// for the pass to end before it clears them. Folders are added per test, so a test that adds none
// has nothing to back up.
class BackupPass : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", (home / "cfg").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
    // The key is fixed, 200 for the first byte down to 169 for the last, so its key check is the
    // same in every run.
    for (size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<uint8_t>(200 - i);
    pingKeyCheck(keyCheck(key));
    // With the direct-upload token refused, the files arrive at /upload, the one route whose
    // requests the tests count as files sent.
    server.on("POST", "/api/stoweld/direct-upload-token", Reply::json(404, "{}"));
    server.on("POST", "/api/stoweld/upload", Reply::json(201, "{}"));
    server.on("POST", "/api/stoweld/report", Reply::json(200, "{}"));
    // addFolder takes cfgMu itself, so a test must release the lock before calling it.
    std::lock_guard lock(cfgMu);
    app.cfg = Config{};
    app.cfg.ServerURL = server.url();
    app.cfg.DeviceToken = "dev";
    app.cfg.master = key.clone();
    app.cfg.KeyConfirmed = true;
    app.client = NewClient(server.url(), "dev");
  }
  void TearDown() override {
    // Let a report task of the last pass finish before the server goes.
    waitFor([&] { return !status.snapshot()["running"].get<bool>(); });
    // A pass can stop running while its report is still on the way, so waiting for "running" to
    // clear is not enough. The pause gives that request time to reach a server that still exists.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::lock_guard lock(cfgMu);
    app.cfg = Config{};
    app.client.reset();
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_STATE_HOME");
  }

  // A later call replaces the earlier answer, which lets a test change the account's key after
  // SetUp. The text goes into the JSON unescaped, so it must hold no quotes or backslashes.
  void pingKeyCheck(const std::string& check) {
    server.on("GET", "/api/stoweld/ping",
              Reply::json(200, R"({"username":"ann","key_check":")" + check + "\"}"));
  }

  // Left at its default, `last` marks a folder that has had no backup, which makes it due at once.
  // With `files` 0 nothing is written below the path, yet the folder is still added to the
  // configuration.
  void addFolder(const std::string& name, int days, int files, Time last = {}) {
    WatchedFolder f;
    f.Path = data / name;
    f.IntervalDays = days;
    f.LastSyncAt = last;
    for (int i = 0; i < files; ++i) vqtest::writeFile(f.Path + "/f" + std::to_string(i), "x");
    std::lock_guard lock(cfgMu);
    if (!app.cfg.Folders) app.cfg.Folders.emplace();
    app.cfg.Folders->push_back(f);
  }

  // Polls every 10 ms for about five seconds (500 rounds), then asks once more so that a change
  // during the last sleep still counts.
  static bool waitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 500; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }

  std::string blocked() const { return status.snapshot()["blocked"]; }
  std::string configFile() const { return home / "cfg/velquin-stoweld/config.json"; }

  vqtest::TempDir home, data;
  vqtest::FakeServer server;
  SecretBytes key{32};
};

TEST_F(BackupPass, BackUpNowWhileAPassRunsHasNoEffect) {
  addFolder("A", 2, 2);
  // Each upload now takes 700 ms, which keeps the first pass running long enough for the second
  // call to meet it.
  server.on("POST", "/api/stoweld/upload", [](const vqtest::RecordedRequest&) {
    Reply r = Reply::json(201, "{}");
    r.delay = std::chrono::milliseconds(700);
    return r;
  });
  std::thread first([] { runSync(true); });
  ASSERT_TRUE(waitFor([] { return status.snapshot()["running"].get<bool>(); }));
  // The batch id identifies the pass, so finding it unchanged after the second call shows that no
  // new pass replaced the first.
  const std::string batch = status.batchID();
  runSync(true);  // returns at once: the running pass continues
  EXPECT_TRUE(status.snapshot()["running"].get<bool>());
  EXPECT_EQ(status.batchID(), batch);
  first.join();
  EXPECT_EQ(server.count("/api/stoweld/upload"), 2u);
  EXPECT_EQ(status.snapshot()["uploaded"], 2);
}

TEST_F(BackupPass, ChangedAccountKeyForgetsTheKeyAndBlocksThePass) {
  addFolder("A", 2, 1);
  pingKeyCheck("a-different-check");
  // The folder is due, as it has no earlier backup, so the missing upload can come only from the
  // failed key check.
  runSync(false);
  EXPECT_EQ(server.count("/api/stoweld/upload"), 0u);
  EXPECT_EQ(blocked(), "Waiting for your recovery key before backing anything up.");
  {
    std::lock_guard lock(cfgMu);
    EXPECT_FALSE(app.cfg.master);
    EXPECT_EQ(app.cfg.keyErr.message(),
              "the key saved on this computer doesn't match your account any more");
  }
  // Forgetting the key in memory is not enough: a key left in the saved configuration would come
  // back at the next start.
  EXPECT_EQ(vqtest::readFile(configFile()).find("master_key"), std::string::npos);
}

TEST_F(BackupPass, BlockedMessageOnlyForAPairedAgentWithFoldersAndNoKey) {
  struct Case {
    const char* name;
    bool paired, folder;
    const char* blocked;
  };
  // The unpaired case has to stay last, because dropping the client is not undone between cases.
  const Case cases[] = {
      {"paired, folder, no key", true, true,
       "Waiting for your recovery key before backing anything up."},
      {"paired, no folder, no key", true, false, ""},
      {"unpaired, folder, no key", false, true, ""},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(cfgMu);
      app.cfg.master.reset();
      app.cfg.KeyConfirmed = false;
      app.cfg.Folders.reset();
      if (!c.paired) app.client.reset();
    }
    if (c.folder) addFolder(std::string("F") + c.name[0], 2, 1);
    // The old message makes the empty expectations mean something: a pass with no reason to block
    // must clear it, not just leave it alone.
    status.setBlocked("stale");
    runSync(true);
    EXPECT_EQ(blocked(), c.blocked) << c.name;
  }
  EXPECT_EQ(server.count("/api/stoweld/upload"), 0u);
}

TEST_F(BackupPass, PassWithNothingDueNeitherSavesNorReports) {
  // Two days are 48 hours, so a backup 47 hours ago leaves the folder one hour short of being due.
  addFolder("A", 2, 1, Time::now().add(-std::chrono::hours(47)));
  const Json before = status.snapshot();
  runSync(false);
  // Reports are sent in the background, so one sent by mistake needs a moment to show up in the
  // count.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(status.snapshot()["last_run_at"], before["last_run_at"]);
  EXPECT_EQ(server.count("/api/stoweld/report"), 0u);
  EXPECT_EQ(server.count("/api/stoweld/ping"), 1u) << "the key is still checked";
  EXPECT_FALSE(vqtest::exists(configFile()));
  EXPECT_EQ(blocked(), "");
}

TEST_F(BackupPass, PassSavesAndReportsTheFolders) {
  addFolder("A", 10, 2);
  addFolder("B", 2, 1);
  addFolder("C", 10, 0);
  runSync(false);
  ASSERT_TRUE(waitFor([&] { return server.count("/api/stoweld/report") == 1; }));
  const auto report = server.requests("/api/stoweld/report")[0];
  auto body = parseJSON(report.body);
  ASSERT_TRUE(body) << report.body;
  EXPECT_EQ((*body)["os"], "linux");
  EXPECT_EQ((*body)["folders"], 3);
  EXPECT_EQ((*body)["files"], 3);
  // The folders have the intervals 10, 2 and 10: the report lists each value once, smallest first.
  EXPECT_EQ((*body)["intervals"], Json::parse("[2,10]"));
  EXPECT_TRUE((*body)["next_sync_at"].get<std::string>().ends_with("Z"));
  EXPECT_EQ(report.header("Authorization"), "Bearer dev");

  const auto saved = decodeConfig(vqtest::readFile(configFile()));
  ASSERT_TRUE(saved);
  // Folder A had two files, and the saved state must hold an entry for both so that the next pass
  // can tell they are already backed up.
  EXPECT_EQ(saved->Folders->at(0).FileState.size(), 2u);
  EXPECT_FALSE(status.snapshot()["last_run_at"].get<std::string>().empty());
}

TEST_F(BackupPass, UnreachableAccountDoesNotHoldThePassBack) {
  addFolder("A", 2, 1);
  // A 503 gives no key check to compare, which differs from a check that does not match: the pass
  // keeps its key and goes on.
  server.on("GET", "/api/stoweld/ping", Reply::json(503, "{}"));
  runSync(false);
  EXPECT_EQ(server.count("/api/stoweld/upload"), 1u);
  EXPECT_EQ(blocked(), "");
}

}  // namespace
}  // namespace vq
