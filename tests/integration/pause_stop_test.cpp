// Pausing backups and stopping a pass or a restore, through the real agent
// and the reference server behind a proxy that can go quiet: a pause
// outlives a restart and holds every pass back (the headless one unless
// forced); a stop ends a pass in the middle of a 1 GiB upload, or a restore
// in the middle of a download, within 2 seconds, stamping nothing and
// leaving no partial file; while the server is quiet the state says it is
// waiting for it, beside the totals of what is due.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "agent_process.h"
#include "config.h"
#include "crypto.h"
#include "devserver.h"
#include "encoding.h"
#include "json.h"
#include "stalling_proxy.h"
#include "testutil.h"

namespace {

using vq::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int64_t gib = int64_t{1} << 30;

class PauseStop : public ::testing::Test {
 protected:
  void SetUp() override {
    for (size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<uint8_t>(7 * i + 1);
    EXPECT_EQ(
        server.command("account", {"--key-check", vq::keyCheck(key), "--key-device", "pc"}).status,
        0);
    code = server.addDevice("pc");
  }

  // Paired through the proxy, for the server's calls and the storage's.
  void writeConfig(const Json& folders) {
    const Json config = {{"server_url", proxy.url()},
                         {"device_token", code},
                         {"master_key", vq::base64Encode(key.span())},
                         {"key_confirmed", true},
                         {"folders", folders}};
    vqtest::writeFile(configFile(), vq::writeJSONIndented(config));
  }

  std::map<std::string, std::string> env() const {
    auto e = server.agentEnvFor(home.path());
    e["VELQUIN_PIXELDRAIN_URL"] = proxy.url();
    // A second of silence is enough to tell the server has gone quiet.
    e["VELQUIN_TEST_QUIET_MS"] = "1000";
    return e;
  }

  std::unique_ptr<vqtest::AgentProcess> startAgent() {
    // The stand-in browser's record of an earlier agent's window goes with it.
    fs::remove(home / "windows.txt");
    auto agent = std::make_unique<vqtest::AgentProcess>(home.path(), env(), vqtest::freePort());
    EXPECT_TRUE(agent->waitForWindows(1));
    return agent;
  }

  std::string configFile() const { return home / ".config/velquin-stoweld/config.json"; }

  vq::Config savedConfig() const {
    auto c = vq::decodeConfig(vqtest::readFile(configFile()));
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : vq::Config{};
  }

  // How the history's latest run of `kind` ("backup" or "restore") ended.
  std::string lastOutcome(const std::string& kind) const {
    const auto doc =
        vq::parseJSON(vqtest::readFile(home / ".local/state/velquin-stoweld/history.json"));
    std::string outcome;
    if (!doc) return outcome;
    for (const auto& run : (*doc)["runs"]) {
      if (run.value("kind", "") == kind) outcome = run.value("outcome", "");
    }
    return outcome;
  }

  size_t containers() const {
    httplib::Client c(server.base());
    auto r = c.Get("/api/stoweld/files", {{"Authorization", "Bearer " + code}});
    if (!r || r->status != 200) return 0;
    const auto list = vq::parseJSON(r->body);
    return list && list->is_array() ? list->size() : 0;
  }

  static bool running(const Json& s, const char* what) { return s[what]["running"].get<bool>(); }

  // Asks `route` to stop what runs and returns how long until the state
  // shows `what` ("sync" or "restore") no longer running.
  static std::chrono::milliseconds stopAndTime(const vqtest::ControlClient& control,
                                               const char* route, const char* what, Json& after) {
    const auto asked = std::chrono::steady_clock::now();
    const auto answer = control.post(route, Json::object());
    EXPECT_EQ(answer.status, 200) << answer.text;
    EXPECT_EQ(answer.body["stopping"], true) << "something was running";
    after = control.waitFor([&](const Json& s) { return !running(s, what); }, 30);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 asked);
  }

  vq::SecretBytes key{32};
  vqtest::DevServer server;
  std::string code;
  vqtest::StallingProxy proxy{std::stoi(server.base().substr(server.base().rfind(':') + 1))};
  vqtest::TempDir home, data;
  const std::string tree = data / "Tree";
};

TEST_F(PauseStop, APauseOutlivesARestartAndNoPassStartsUnlessForced) {
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
    vqtest::writeFile(tree + "/" + name, std::string("content of ") + name);
  }
  writeConfig(Json::array());
  auto agent = startAgent();
  {
    const vqtest::ControlClient control(*agent);
    const auto bad = control.post("/api/pause", Json{{"for", "a while"}});
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body["error"], "Pick how long to pause backups.");
    EXPECT_EQ(control.state()["paused"], false);

    ASSERT_EQ(control.post("/api/pause", Json{{"for", "resumed"}}).status, 200);
    Json s = control.state();
    EXPECT_EQ(s["paused"], true);
    EXPECT_EQ(s["paused_until"], "") << "until resumed";
    // A folder that is due at once, and "Back up now": neither starts a pass.
    ASSERT_EQ(
        control
            .post("/api/folders", Json{{"path", tree}, {"interval_days", 2}, {"start_now", true}})
            .status,
        200);
    const auto refused = control.post("/api/sync", Json::object());
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body["error"], "Backups are paused — resume them first.");
    std::this_thread::sleep_for(1500ms);
    s = control.state();
    EXPECT_EQ(s["sync"]["last_run_at"], "") << "no pass ran";
    EXPECT_EQ(s["folders"][0]["last_sync_at"], "");
  }
  const vq::Config saved = savedConfig();
  EXPECT_TRUE(saved.Paused);
  EXPECT_TRUE(saved.PausedUntil.isZero());

  // Started again, the agent's first pass is held back too.
  EXPECT_EQ(agent->process().stop(SIGTERM), 0);
  agent = startAgent();
  {
    const vqtest::ControlClient control(*agent);
    EXPECT_EQ(control.state()["paused"], true);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(control.state()["sync"]["last_run_at"], "");
  }
  EXPECT_EQ(agent->process().stop(SIGTERM), 0);
  EXPECT_EQ(containers(), 0u);

  vqtest::RunOptions opts;
  opts.env = env();
  auto r = vqtest::run(vqtest::agentCommand({"--sync-once"}), opts);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "backups are paused until they are resumed — --sync-once --force backs up every "
            "folder anyway\n");
  EXPECT_EQ(containers(), 0u);

  r = vqtest::run(vqtest::agentCommand({"--sync-once", "--force"}), opts);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("sync complete — 3 file(s) uploaded, 0 failed"), std::string::npos) << r.out;
  EXPECT_EQ(containers(), 3u);
  EXPECT_TRUE(savedConfig().Paused) << "forcing one pass does not end the pause";
}

TEST_F(PauseStop, StopInTheMiddleOfA1GiBUploadEndsWithin2sAndStampsNothing) {
  vqtest::writeFile(tree + "/small.txt", std::string(1000, 's'));
  // Sparse: a gigabyte to read, next to nothing on the disk.
  vqtest::writeFile(tree + "/big.bin", "");
  fs::resize_file(tree + "/big.bin", gib);
  writeConfig(Json::array({vqtest::neverSyncedFolder(tree)}));
  // The calls before the upload and its first megabytes pass; then the
  // storage goes quiet with the upload half-sent.
  proxy.allow(8 << 20);
  auto agent = startAgent();
  const vqtest::ControlClient control(*agent);

  Json s = control.waitFor([](const Json& st) { return st["sync"]["waiting"] == true; }, 60);
  ASSERT_EQ(s["sync"]["waiting"], true) << s.dump();
  EXPECT_TRUE(running(s, "sync"));
  EXPECT_EQ(s["sync"]["files_total"], 2) << "counted before the first upload";
  EXPECT_EQ(s["sync"]["bytes_total"], gib + 1000);
  EXPECT_GT(s["sync"]["bytes_done"].get<int64_t>(), 0) << "bytes count as they leave";
  EXPECT_LT(s["sync"]["bytes_done"].get<int64_t>(), 16 << 20);
  EXPECT_EQ(s["sync"]["seconds_left"], nullptr) << "nothing moves: no time can be told";

  Json after;
  const auto took = stopAndTime(control, "/api/sync/stop", "sync", after);
  EXPECT_LT(took, 2000ms) << "the stop ends the pass within 2 s";
  EXPECT_FALSE(running(after, "sync"));
  EXPECT_EQ(after["sync"]["stopped"], true);
  EXPECT_EQ(after["sync"]["uploaded"], 0);
  EXPECT_EQ(after["sync"]["failed"], 0) << "a file a stop cut off did not fail";
  EXPECT_EQ(after["sync"]["last_error"], "");
  EXPECT_EQ(after["folders"][0]["files"], 0) << "nothing in flight is stamped";
  EXPECT_EQ(after["folders"][0]["last_sync_at"], "") << "the folder is still due";

  EXPECT_EQ(agent->process().stop(SIGTERM), 0);
  const vq::Config saved = savedConfig();
  ASSERT_EQ(saved.Folders->size(), 1u);
  EXPECT_TRUE(saved.Folders->at(0).FileState.empty());
  EXPECT_TRUE(saved.Folders->at(0).LastSyncAt.isZero());
  EXPECT_EQ(lastOutcome("backup"), "stopped");
  proxy.allowAll();
  EXPECT_EQ(containers(), 0u);
}

TEST_F(PauseStop, StopInTheMiddleOfARestoreLeavesNoPartialFile) {
  const std::string big = vqtest::randomData(6 << 20, 3);
  vqtest::writeFile(tree + "/a.txt", "a small file");
  vqtest::writeFile(tree + "/big.bin", big);
  writeConfig(Json::array({vqtest::neverSyncedFolder(tree)}));
  auto agent = startAgent();
  const vqtest::ControlClient control(*agent);
  Json s = control.waitFor(
      [](const Json& st) { return !running(st, "sync") && st["folders"][0]["files"] == 2; }, 60);
  ASSERT_EQ(s["folders"][0]["files"], 2);

  // The list and the first megabyte of the downloads pass; then the server
  // goes quiet with the large file half-written.
  vqtest::TempDir dest;
  proxy.allow(1 << 20);
  ASSERT_EQ(control.post("/api/restore", Json{{"path", dest.path()}}).status, 200);
  s = control.waitFor([](const Json& st) { return st["restore"]["waiting"] == true; }, 60);
  ASSERT_EQ(s["restore"]["waiting"], true) << s.dump();
  EXPECT_EQ(s["restore"]["total"], 2);
  EXPECT_GT(s["restore"]["bytes_total"].get<int64_t>(), static_cast<int64_t>(big.size()))
      << "the listed sizes of both containers";
  EXPECT_GT(s["restore"]["bytes_done"].get<int64_t>(), 0);
  bool partial = false;
  for (const auto& e : fs::recursive_directory_iterator(dest.path())) {
    partial = partial || e.path().filename().string().starts_with(".velquin-restore-");
  }
  EXPECT_TRUE(partial) << "the large file is under way in its hidden file";

  Json after;
  const auto took = stopAndTime(control, "/api/restore/stop", "restore", after);
  EXPECT_LT(took, 2000ms) << "the stop ends the restore within 2 s";
  EXPECT_EQ(after["restore"]["finished"], true);
  EXPECT_EQ(after["restore"]["stopped"], true);
  EXPECT_EQ(after["restore"]["last_error"], "") << "a file a stop cut off did not fail";
  // Whatever came back is whole under its real name; nothing else is left.
  for (const auto& e : fs::recursive_directory_iterator(dest.path())) {
    const std::string name = e.path().filename().string();
    EXPECT_FALSE(name.starts_with(".velquin-restore-")) << e.path();
    if (!e.is_regular_file()) continue;
    EXPECT_EQ(name, "a.txt") << "only a file that was done";
    EXPECT_EQ(vqtest::readFile(e.path().string()), "a small file");
  }
  EXPECT_FALSE(vqtest::exists(dest / "Tree/big.bin"));
  EXPECT_EQ(lastOutcome("restore"), "stopped");
  proxy.allowAll();
}

}  // namespace
