// Backup passes cut short or overtaken, through the real agent and the
// reference server (behind a delaying proxy where the pass must still be
// running when the user acts): a pass keeps what it uploaded when it is
// killed or stopped, and is bound to the account, device token, key and
// folder record it started with.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "agent_process.h"
#include "background_process.h"
#include "config.h"
#include "crypto.h"
#include "devserver.h"
#include "encoding.h"
#include "json.h"
#include "memory_streams.h"
#include "sync.h"
#include "testutil.h"

namespace {

using vq::Json;
using vqtest::DevServer;

// Enough for several rounds of uploads in flight over the delayed link.
constexpr int treeFiles = 10 * vq::uploadsInFlight;

// An account on its own reference server, reached directly or through a
// proxy that holds every byte for 40 ms each way (`url`).
struct Account {
  Account() {
    EXPECT_EQ(server.command("account", {"--direct-upload", "no"}).status, 0);
    code = server.addDevice("pc");
    const std::string port = server.base().substr(server.base().rfind(':') + 1);
    proxy = std::make_unique<vqtest::BackgroundProcess>(
        std::vector<std::string>{std::string(VQ_TEST_TOOLS_DIR) + "/delay-proxy", port, "40"});
    url = proxy->firstLine();
    EXPECT_FALSE(url.empty());
  }

  void registerKey(const vq::SecretBytes& key) const {
    EXPECT_EQ(
        server.command("account", {"--key-check", vq::keyCheck(key), "--key-device", "pc"}).status,
        0);
  }

  std::vector<std::string> containerIDs() const {
    httplib::Client c(server.base());
    auto r = c.Get("/api/stoweld/files", {{"Authorization", "Bearer " + code}});
    std::vector<std::string> ids;
    if (!r || r->status != 200) return ids;
    const auto list = vq::parseJSON(r->body);
    if (!list) return ids;
    for (const auto& f : *list) ids.push_back(f["id"].get<std::string>());
    return ids;
  }

  // The number of containers once uploads of a stopped agent that the proxy
  // still holds have landed: the count stays the same for half a second.
  size_t settledContainerCount() const {
    size_t n = containerIDs().size();
    for (int i = 0; i < 60; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      const size_t now = containerIDs().size();
      if (now == n) break;
      n = now;
    }
    return n;
  }

  // Every container by identifier, downloaded and opened with `key`; one
  // that does not open fails the test.
  struct Opened {
    std::string path, content;
  };
  std::map<std::string, Opened> openAll(const vq::SecretBytes& key) const {
    std::map<std::string, Opened> out;
    httplib::Client c(server.base());
    for (const auto& id : containerIDs()) {
      auto r = c.Get(("/api/stoweld/files/" + id + "/download").c_str(),
                     {{"Authorization", "Bearer " + code}});
      EXPECT_TRUE(r && r->status == 200) << id;
      if (!r) continue;
      const auto opened = vqtest::openContainer(r->body, key);
      EXPECT_FALSE(opened.err) << id << ": " << opened.err.message();
      out[id] = {opened.meta.Path, opened.content};
    }
    return out;
  }

  // The backup paths of every container, each opened with `key`.
  std::multiset<std::string> openedPaths(const vq::SecretBytes& key) const {
    std::multiset<std::string> out;
    for (const auto& [id, opened] : openAll(key)) out.insert(opened.path);
    return out;
  }

  DevServer server;
  std::string code, url;
  std::unique_ptr<vqtest::BackgroundProcess> proxy;
};

class ReferenceServerPass : public ::testing::Test {
 protected:
  void SetUp() override {
    for (size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<uint8_t>(11 * i + 3);
    a.registerKey(key);
    for (int i = 0; i < treeFiles; ++i) {
      vqtest::writeFile(tree + "/f" + std::to_string(1000 + i), vqtest::randomData(2000, i));
    }
  }

  void writeConfig(const std::string& serverURL) { writeConfig(serverURL, tree); }
  void writeConfig(const std::string& serverURL, const std::string& folder) {
    const Json config = {
        {"server_url", serverURL},
        {"device_token", a.code},
        {"master_key", vq::base64Encode(key.span())},
        {"key_confirmed", true},
        {"folders", vq::Json::array({vqtest::neverSyncedFolder(folder)})},
    };
    vqtest::writeFile(configFile(), vq::writeJSONIndented(config));
  }

  std::string configFile() const { return home / ".config/velquin-stoweld/config.json"; }

  vq::Config savedConfig() const {
    auto c = vq::decodeConfig(vqtest::readFile(configFile()));
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : vq::Config{};
  }

  // The resident agent, paired with account A through its proxy; its first
  // pass starts at once.
  std::unique_ptr<vqtest::AgentProcess> startAgent() {
    writeConfig(a.url);
    auto agent = std::make_unique<vqtest::AgentProcess>(
        home.path(), a.server.agentEnvFor(home.path()), vqtest::freePort());
    EXPECT_TRUE(agent->waitForWindows(1));
    return agent;
  }

  static int64_t uploaded(const Json& state) { return state["sync"]["uploaded"].get<int64_t>(); }
  static bool running(const Json& state) { return state["sync"]["running"].get<bool>(); }

  // Waits until the first pass is under way but far from done.
  static void waitForSomeUploads(const vqtest::ControlClient& control) {
    const Json s = control.waitFor([](const Json& st) { return uploaded(st) >= 3; }, 60);
    ASSERT_GE(uploaded(s), 3);
    ASSERT_LT(uploaded(s), treeFiles / 2) << "the pass should still be running";
  }

  static void expectOK(const vqtest::Answer& r, const char* what) {
    EXPECT_EQ(r.status, 200) << what << ": " << r.text;
  }

  vqtest::TempDir home, data;
  const std::string tree = data / "Tree";
  vq::SecretBytes key{32};
  Account a;
};

// Unpaired and paired with another account while the first pass runs: the
// old pass stops at its next file, the new account's record holds nothing
// of it, and the new account's first pass sends every file under its key.
TEST_F(ReferenceServerPass, RepairDuringAPassLeavesTheNewAccountClean) {
  Account b;
  auto agent = startAgent();
  const vqtest::ControlClient control(*agent);
  waitForSomeUploads(control);

  expectOK(control.post("/api/unpair", Json::object()), "unpair");
  const size_t onAAtUnpair = a.containerIDs().size();
  // Account B answers at once: the change is done while the uploads to A
  // that were in flight still run.
  expectOK(control.post("/api/pair", Json{{"server", b.server.base()}, {"token", b.code}}), "pair");
  const auto created = control.post("/api/encryption/create", Json::object());
  ASSERT_EQ(created.status, 200) << created.text;
  auto keyB = vq::parseRecoveryKey(created.body["key"].get<std::string>());
  ASSERT_TRUE(keyB) << keyB.error().message();
  expectOK(control.post("/api/encryption/confirm", Json::object()), "confirm");
  expectOK(control.post("/api/folders",
                        Json{{"path", tree}, {"interval_days", 2}, {"start_now", false}}),
           "add folder");

  Json s = control.waitFor([](const Json& st) { return !running(st); }, 60);
  ASSERT_FALSE(running(s));
  EXPECT_LE(a.containerIDs().size(), onAAtUnpair + vq::uploadsInFlight)
      << "the old pass stops at its next file";
  ASSERT_EQ(s["folders"].size(), 1u);
  EXPECT_EQ(s["folders"][0]["files"], 0) << "no stamp of the old pass";
  EXPECT_EQ(s["folders"][0]["last_sync_at"], "");
  vq::Config saved = savedConfig();
  EXPECT_EQ(saved.DeviceToken, b.code);
  EXPECT_TRUE(saved.Folders->at(0).FileState.empty());
  EXPECT_TRUE(saved.Folders->at(0).LastSyncAt.isZero());
  EXPECT_TRUE(b.containerIDs().empty());

  expectOK(control.post("/api/sync", Json::object()), "back up now");
  s = control.waitFor(
      [](const Json& st) { return !running(st) && st["folders"][0]["files"] == treeFiles; }, 120);
  EXPECT_EQ(s["folders"][0]["files"], treeFiles);
  const auto onB = b.openedPaths(*keyB);
  EXPECT_EQ(onB.size(), static_cast<size_t>(treeFiles)) << "every file, under the new key";
  EXPECT_EQ(std::set<std::string>(onB.begin(), onB.end()).size(), onB.size());
}

// The folder removed and added again while its run goes on: the new record
// starts afresh, stamped only with what the account holds (as any folder
// added is) and by its own pass, never by the old one.
TEST_F(ReferenceServerPass, FolderRemovedAndAddedAgainDuringItsRun) {
  auto agent = startAgent();
  const vqtest::ControlClient control(*agent);
  waitForSomeUploads(control);

  expectOK(control.post("/api/folders/remove", Json{{"path", tree}}), "remove");
  const size_t atRemoval = a.containerIDs().size();
  expectOK(control.post("/api/folders",
                        Json{{"path", tree}, {"interval_days", 5}, {"start_now", false}}),
           "add again");

  // Added without a pass of its own: a new pass would be entitled to stamp
  // the new record, and could start as soon as the old one has ended.
  const auto stampedFromAccount = [&](const Json& st) {
    return !running(st) && st["folders"].size() == 1 &&
           st["folders"][0]["files"].get<size_t>() >= atRemoval;
  };
  Json s = control.waitFor(stampedFromAccount, 60);
  ASSERT_TRUE(stampedFromAccount(s)) << s.dump();
  const size_t afterOldPass = a.containerIDs().size();
  EXPECT_LE(afterOldPass, atRemoval + vq::uploadsInFlight);
  EXPECT_LE(s["folders"][0]["files"].get<size_t>(), afterOldPass)
      << "the old pass stamps nothing into the new record";
  EXPECT_EQ(s["folders"][0]["last_sync_at"], "");
  EXPECT_EQ(s["folders"][0]["interval_days"], 5);

  expectOK(control.post("/api/sync", Json::object()), "back up now");
  s = control.waitFor(
      [](const Json& st) { return !running(st) && st["folders"][0]["files"] == treeFiles; }, 120);
  EXPECT_EQ(s["folders"][0]["files"], treeFiles);
  EXPECT_FALSE(savedConfig().Folders->at(0).LastSyncAt.isZero());
  EXPECT_LE(a.containerIDs().size(), static_cast<size_t>(treeFiles) + vq::uploadsInFlight)
      << "what the account held was not sent again";
}

// A headless pass whose configuration is saved meanwhile for another
// account (as a resident agent that was paired again would save it): the
// pass does not save its stamps over that record, and the stamps it
// recorded are not folded into it later.
TEST_F(ReferenceServerPass, HeadlessPassNeverSavesOverAnotherAccount) {
  writeConfig(a.url);
  vqtest::RunOptions opts;
  opts.env = a.server.agentEnvFor(home.path());
  vqtest::Process pass(vqtest::agentCommand({"--sync-once"}), opts);
  for (int i = 0; i < 600 && a.containerIDs().size() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_GE(a.containerIDs().size(), 3u);

  vq::Config other = savedConfig();
  other.DeviceToken = "another-device";
  other.Folders->at(0).FileState.clear();
  const std::string replaced = vq::encodeConfig(other);
  vqtest::writeFile(configFile(), replaced);

  const auto r = pass.wait(120);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("stoweld: not saving this pass: another account or key was set up "
                       "meanwhile\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(vqtest::readFile(configFile()), replaced);

  vqtest::ScopedEnv env("XDG_CONFIG_HOME", home / ".config");
  vqtest::ScopedEnv stateEnv("XDG_STATE_HOME", home / ".local/state");
  auto loaded = vq::loadConfig();
  ASSERT_TRUE(loaded);
  loaded->master = key.clone();
  vq::foldStampJournal(*loaded);
  EXPECT_TRUE(loaded->Folders->at(0).FileState.empty()) << "journal lines of another binding";
}

// The resident agent stopped (SIGTERM, as at the end of a session) during
// its first pass saves what it stamped; started again, it uploads only what
// was not done.
TEST_F(ReferenceServerPass, StoppedAgentResumesWhereItStopped) {
  auto agent = startAgent();
  waitForSomeUploads(vqtest::ControlClient(*agent));
  EXPECT_EQ(agent->process().stop(SIGTERM), 0);
  const size_t before = a.containerIDs().size();
  EXPECT_FALSE(vqtest::exists(home / ".config/velquin-stoweld/config.stamps"))
      << "the save at the end holds the stamps";
  const size_t stamped = savedConfig().Folders->at(0).FileState.size();
  EXPECT_GE(stamped + vq::uploadsInFlight, before);
  EXPECT_LE(stamped, before);
  ASSERT_LT(stamped, static_cast<size_t>(treeFiles));

  agent.reset();
  // The stand-in browser's record of the first agent's window goes with it.
  std::filesystem::remove(home / "windows.txt");
  agent = std::make_unique<vqtest::AgentProcess>(home.path(), a.server.agentEnvFor(home.path()),
                                                 vqtest::freePort());
  ASSERT_TRUE(agent->waitForWindows(1));
  const vqtest::ControlClient control(*agent);
  const Json s = control.waitFor(
      [](const Json& st) { return !running(st) && st["folders"][0]["files"] == treeFiles; }, 120);
  EXPECT_EQ(s["folders"][0]["files"], treeFiles);
  EXPECT_EQ(uploaded(s), static_cast<int64_t>(treeFiles - stamped)) << "only what was not done";
  const auto paths = a.openedPaths(key);
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()).size(),
            static_cast<size_t>(treeFiles));
  EXPECT_LE(paths.size(), treeFiles + static_cast<size_t>(vq::uploadsInFlight));
}

// A headless pass told to stop (a timer's SIGTERM, Ctrl-C) saves what it
// stamped and ends with the signal's status.
TEST_F(ReferenceServerPass, StoppedHeadlessPassSavesItsStamps) {
  const struct {
    int sig;
    int status;
  } cases[] = {{SIGTERM, 143}, {SIGINT, 130}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sig);
    writeConfig(a.url);
    vqtest::RunOptions opts;
    opts.env = a.server.agentEnvFor(home.path());
    const size_t before = a.containerIDs().size();
    vqtest::Process pass(vqtest::agentCommand({"--sync-once"}), opts);
    for (int i = 0; i < 600 && a.containerIDs().size() < before + 8; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The answers to those uploads are on their way back through the proxy.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    pass.signal(c.sig);
    const auto r = pass.wait(30);
    EXPECT_EQ(r.status, c.status) << r.err;
    // Settled, so that no upload of this run lands in the next one's count.
    const size_t sent = a.settledContainerCount() - before;
    const size_t stamped = savedConfig().Folders->at(0).FileState.size();
    EXPECT_GE(stamped + vq::uploadsInFlight, sent);
    EXPECT_GE(stamped, 4u) << "saved on the way out";
    EXPECT_LT(stamped, static_cast<size_t>(treeFiles));
    EXPECT_FALSE(vqtest::exists(home / ".config/velquin-stoweld/config.stamps"));
  }
}

// 25 headless first passes killed at random moments, then one left to end:
// a kill loses at most the uploads in flight, so the last run sends only
// what never went and what may have been in flight, and the account holds
// few duplicates.
TEST_F(ReferenceServerPass, KilledFirstPassesKeepWhatTheyUploaded) {
  constexpr int files = 400, kills = 25;
  // Mostly small files, every 40th one of 1 to 2.5 MB.
  const std::string mixed = data / "Mixed";
  std::map<std::string, std::string> contents;  // backup path → bytes
  std::mt19937 sizes(4242);
  for (int i = 0; i < files; ++i) {
    const size_t size = i % 40 == 7 ? 1048576 + sizes() % 1572864 : sizes() % 49152;
    const std::string rel = "d" + std::to_string(i % 10) + "/f" + std::to_string(i);
    contents["Mixed/" + rel] = vqtest::randomData(size, static_cast<unsigned>(i));
    vqtest::writeFile(mixed + "/" + rel, contents["Mixed/" + rel]);
  }
  writeConfig(a.server.base(), mixed);
  vqtest::RunOptions opts;
  opts.env = a.server.agentEnvFor(home.path());
  std::mt19937 rng(20261217);
  std::uniform_int_distribution<int> delayMs(50, 600);
  for (int k = 0; k < kills; ++k) {
    vqtest::Process p(vqtest::agentCommand({"--sync-once"}), opts);
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(rng)));
    p.signal(SIGKILL);
    p.wait();
  }
  const auto beforeLast = a.openAll(key);
  std::set<std::string> uploadedBefore;
  for (const auto& [id, s] : beforeLast) uploadedBefore.insert(s.path);
  ASSERT_GT(uploadedBefore.size(), 0u) << "the kills came too early to show anything";

  const auto last = vqtest::run(vqtest::agentCommand({"--sync-once"}), opts);
  ASSERT_EQ(last.status, 0) << last.err;
  const auto all = a.openAll(key);
  const size_t lastUploads = all.size() - beforeLast.size();
  // After the folders' next dates when nothing was left to do.
  EXPECT_TRUE(last.out.ends_with("sync complete — " + std::to_string(lastUploads) +
                                 " file(s) uploaded, 0 failed\n"))
      << last.out;
  const size_t neverSent = files - uploadedBefore.size();
  EXPECT_LE(lastUploads, neverSent + vq::uploadsInFlight * kills)
      << uploadedBefore.size() << " files were uploaded before the last run";
  EXPECT_LE(all.size(), static_cast<size_t>(files + vq::uploadsInFlight * kills))
      << uploadedBefore.size() << " distinct files in " << beforeLast.size()
      << " containers before the last run, which uploaded " << lastUploads;

  std::set<std::string> paths;
  for (const auto& [id, s] : all) {
    ASSERT_EQ(contents.count(s.path), 1u) << s.path;
    EXPECT_TRUE(s.content == contents.at(s.path)) << s.path;
    paths.insert(s.path);
  }
  EXPECT_EQ(paths.size(), static_cast<size_t>(files)) << "every file is backed up";
  EXPECT_EQ(savedConfig().Folders->at(0).FileState.size(), static_cast<size_t>(files));
  EXPECT_FALSE(vqtest::exists(home / ".config/velquin-stoweld/config.stamps"))
      << "folded into the saved file";
}

}  // namespace
