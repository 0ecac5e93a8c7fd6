// The control API's commands through the real agent, paired with the real
// reference server: pairing, the key's life, folders and intervals, the
// folder browser, restore start checks, and the state answer along the way.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <thread>

#include "agent_process.h"
#include "crypto.h"
#include "devserver.h"
#include "encoding.h"
#include "hanging_mount.h"
#include "json.h"
#include "testutil.h"
#include "timeutil.h"

namespace {

using vq::Json;
using vqtest::AgentProcess;
using vqtest::Answer;
using Control = vqtest::ControlClient;
using vqtest::DevServer;
using vqtest::TempDir;

std::string errorOf(const Answer& a) { return a.body.value("error", std::string("<none>")); }

// The agent and its client are declared after the server and the home folder. Members are
// destroyed in reverse order, so the agent is gone before the folder and the server it was started
// with.
class ControlCommands : public ::testing::Test {
 protected:
  void SetUp() override { startAgent(); }
  // Starts the agent in `home_` (again, after a stop) and its control client.
  void startAgent() {
    // The client is built from the agent, so it goes first. The old agent is also destroyed before
    // the new one is made: a plain assignment would construct the new one first, and two agents
    // would share one home for a moment.
    api_.reset();
    agent_.reset();
    agent_ = std::make_unique<AgentProcess>(home_.path(), server_.agentEnvFor(home_.path()),
                                            vqtest::freePort());
    api_ = std::make_unique<Control>(*agent_);
  }
  // Pairs with a newly added device. The "/" after the address and the spaces around the code are
  // there on purpose: a 200 shows that the agent accepts both as a user might paste them.
  Answer pair() {
    code_ = server_.addDevice("laptop");
    return api_->post("/api/pair",
                      {{"server", server_.base() + "/"}, {"token", " " + code_ + " "}});
  }

  DevServer server_;
  TempDir home_;
  std::unique_ptr<AgentProcess> agent_;
  std::unique_ptr<Control> api_;
  // The code from the last pair(), kept so that a test can pair again as the same device; empty
  // until then.
  std::string code_;
};

TEST_F(ControlCommands, UnpairedStateAndRefusals) {
  const Json s = api_->state();
  EXPECT_EQ(s["configured"], false);
  EXPECT_EQ(s["server"], "");
  EXPECT_FALSE(s.contains("account"));
  EXPECT_FALSE(s.contains("encryption"));
  EXPECT_TRUE(s["folders"].is_array() && s["folders"].empty());
  EXPECT_TRUE(s["sync"].is_object());
  EXPECT_TRUE(s["restore"].is_object());
  // Members come in alphabetical order.
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));

  // An empty `error` means that the loop compares the status alone.
  struct Case {
    std::string target;
    Json body;
    int status;
    std::string error;
  };
  // Where a request has two things wrong, the expected sentence fixes which check comes first. A
  // blank code is reported although the server "x" is no use either, and a restore to a folder
  // that doesn't exist names the folder although the key is missing too. "/" does exist, so there
  // the missing key is what gets reported.
  const Case cases[] = {
      {"/api/pair",
       {{"server", "x"}, {"token", "  "}},
       400,
       "Paste the device code shown on the website."},
      {"/api/encryption/create", Json::object(), 400, "Connect your account first."},
      {"/api/encryption/confirm", Json::object(), 400, "Create a recovery key first."},
      {"/api/encryption/import", {{"key", "not a key"}}, 400, ""},  // the parse error
      {"/api/sync", Json::object(), 400,
       "Enter your recovery key first — nothing is backed up until then."},
      {"/api/restore", {{"path", "/"}}, 400, "Enter your recovery key first."},
      {"/api/restore",
       {{"path", home_.path() + "/nothing-here"}},
       400,
       "That folder doesn't exist."},
      // Cleaned, an empty path would name the agent's working folder.
      {"/api/restore", {{"path", ""}}, 400, "That folder doesn't exist."},
  };
  for (const Case& c : cases) {
    const Answer a = api_->post(c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.target << " " << a.text;
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf(a), c.error) << c.target;
    }
  }
  // The malformed key is refused by its parse, not for the missing pairing.
  EXPECT_NE(errorOf(api_->post("/api/encryption/import", {{"key", "not a key"}})),
            "Connect your account first.");
  // With no key on this computer, reading it is a 404 rather than an empty key.
  EXPECT_EQ(api_->call("GET", "/api/encryption/key").status, 404);
}

// One long run in which each stage needs the one before: pairing allows a key, a confirmed key
// allows backups, and the folder indexes below follow the order in which the folders are added.
TEST_F(ControlCommands, PairCreateConfirmBackUpAndUnpair) {
  const Answer paired = pair();
  ASSERT_EQ(paired.status, 200) << paired.text;
  EXPECT_EQ(paired.body["ok"], true);
  EXPECT_EQ(paired.body["account"]["device_name"], "laptop");

  Json s = api_->state();
  EXPECT_EQ(s["configured"], true);
  EXPECT_EQ(s["server"], server_.base());  // the trailing "/" removed
  ASSERT_TRUE(s.contains("account"));
  // `has_key` is about this computer and `server_has_key` about the account; right after pairing a
  // new account, neither has one.
  EXPECT_EQ(s["encryption"]["has_key"], false);
  EXPECT_EQ(s["encryption"]["server_has_key"], false);

  const Answer created = api_->post("/api/encryption/create", Json::object());
  ASSERT_EQ(created.status, 200) << created.text;
  const std::string key = created.body["key"];
  EXPECT_EQ(api_->call("GET", "/api/encryption/key").body["key"], key);
  // A second create is refused instead of replacing the key, which the user may already have
  // written down.
  EXPECT_EQ(errorOf(api_->post("/api/encryption/create", Json::object())),
            "This computer already has a recovery key.");
  s = api_->state();  // the cache was invalidated: the new key check shows
  EXPECT_EQ(s["encryption"]["server_has_key"], true);
  // Both sides know the key by now, but `ready` stays false until the user confirms it.
  EXPECT_EQ(s["encryption"]["ready"], false);
  ASSERT_EQ(api_->post("/api/encryption/confirm", Json::object()).status, 200);
  EXPECT_EQ(api_->state()["encryption"]["ready"], true);

  // Folders.
  TempDir data;
  // These three files are the count of 3 awaited below. file.txt also serves as the path that
  // exists but is not a folder.
  vqtest::writeFile(data / "a.txt", "alpha");
  vqtest::writeFile(data / "b.txt", "beta");
  vqtest::writeFile(data / "file.txt", "x");
  // The folders as the agent names them.
  using vqtest::agentPath;
  const std::string dataDir = agentPath(data.path());
  struct Case {
    Json body;
    int status;
    std::string error;
  };
  // An interval of 3 and a missing interval get the same sentence. The path cases use the valid
  // interval 2, so the path alone can be what is refused. None of these may add a folder, or the
  // list would not have exactly one entry later on.
  const Case refusals[] = {
      {{{"path", dataDir}, {"interval_days", 3}}, 400, "Pick how often to back up."},
      {{{"path", dataDir}}, 400, "Pick how often to back up."},
      {{{"path", agentPath(data / "file.txt")}, {"interval_days", 2}},
       400,
       "That folder doesn't exist."},
      {{{"path", agentPath(data / "missing")}, {"interval_days", 2}},
       400,
       "That folder doesn't exist."},
      {{{"path", ""}, {"interval_days", 2}}, 400, "That folder doesn't exist."},
  };
  for (const Case& c : refusals) {
    const Answer a = api_->post("/api/folders", c.body);
    EXPECT_EQ(a.status, c.status) << c.body.dump();
    EXPECT_EQ(errorOf(a), c.error) << c.body.dump();
  }
  // Added with a "/" at the end, yet the state must show the path without it. That is also why the
  // next request, spelled without the slash and with another interval, counts as the same folder.
  ASSERT_EQ(
      api_->post("/api/folders", {{"path", agentPath(data.path() + "/")}, {"interval_days", 2}})
          .status,
      200);
  EXPECT_EQ(errorOf(api_->post("/api/folders", {{"path", dataDir}, {"interval_days", 5}})),
            "That folder is already being backed up.");
  // Without `start_now` the new folder is backed up at once. The emptiness check must come first
  // because it guards the index after it, and `running` must be false as well, so that the backup
  // has finished before its results are read.
  s = api_->waitFor([](const Json& st) {
    return !st["folders"].empty() && st["folders"][0]["files"] == 3 &&
           st["sync"]["running"] == false;
  });
  ASSERT_EQ(s["folders"].size(), 1u) << s.dump();
  EXPECT_EQ(s["folders"][0]["path"], dataDir);
  EXPECT_EQ(s["folders"][0]["files"], 3);
  EXPECT_NE(s["folders"][0]["last_sync_at"], "");
  EXPECT_EQ(s["folders"][0]["missing"], false);

  // A folder added for later is not backed up now.
  TempDir later;
  vqtest::writeFile(later / "c.txt", "gamma");
  const std::string laterDir = agentPath(later.path());
  ASSERT_EQ(
      api_->post("/api/folders", {{"path", laterDir}, {"interval_days", 5}, {"start_now", false}})
          .status,
      200);
  s = api_->state();
  ASSERT_EQ(s["folders"].size(), 2u);
  // An empty string stands for "never backed up"; the first folder, checked above, has a time
  // here.
  EXPECT_EQ(s["folders"][1]["last_sync_at"], "");
  auto next = vq::parseRFC3339(s["folders"][1]["next_sync_at"].get<std::string>());
  ASSERT_TRUE(next);
  // The difference is taken in seconds and divided by the 86400 in a day: 432000 seconds give 5.0.
  // The tolerance of 0.01 days is 864 seconds, over 14 minutes, so a slow run still passes.
  const double days =
      static_cast<double>(next->unixSeconds() - vq::Time::now().unixSeconds()) / 86400;
  EXPECT_NEAR(days, 5.0, 0.01);

  // Intervals and removal compare the stored path exactly.
  EXPECT_EQ(api_->post("/api/folders/interval", {{"path", laterDir}, {"interval_days", 4}}).status,
            400);
  // The interval 10 is valid, so the 404 comes from the "/" at the end alone. Adding a folder
  // cleans its path; this request does not.
  const Answer notWatched = api_->post(
      "/api/folders/interval", {{"path", agentPath(later.path() + "/")}, {"interval_days", 10}});
  EXPECT_EQ(notWatched.status, 404);
  EXPECT_EQ(errorOf(notWatched), "That folder isn't being backed up.");
  ASSERT_EQ(api_->post("/api/folders/interval", {{"path", laterDir}, {"interval_days", 10}}).status,
            200);
  EXPECT_EQ(api_->state()["folders"][1]["interval_days"], 10);
  // Removing a folder that isn't watched is answered as a success. The count of 1 after both
  // removals shows that it took nothing else away.
  EXPECT_EQ(api_->post("/api/folders/remove", {{"path", "/not/watched"}}).status, 200);
  ASSERT_EQ(api_->post("/api/folders/remove", {{"path", laterDir}}).status, 200);
  EXPECT_EQ(api_->state()["folders"].size(), 1u);

  // The same request was refused with 400 before there was a key.
  ASSERT_EQ(api_->post("/api/sync", Json::object()).status, 200);

  // Unpairing returns to the empty state.
  ASSERT_EQ(api_->post("/api/unpair", Json::object()).status, 200);
  // Unpairing drops the folders and the recovery key along with the account, so a key that was not
  // written down can't be read from this agent afterwards.
  s = api_->state();
  EXPECT_EQ(s["configured"], false);
  EXPECT_TRUE(s["folders"].empty());
  EXPECT_FALSE(s.contains("account"));
  EXPECT_EQ(api_->call("GET", "/api/encryption/key").status, 404);
}

// Three keys play a part: `other` never belongs to the account, `right` does at first, and `third`
// takes its place at the end.
TEST_F(ControlCommands, ImportChecksTheKeyAgainstTheAccount) {
  ASSERT_EQ(pair().status, 200);
  auto other = vq::randomSecret(32);
  const std::string otherKey = vq::formatRecoveryKey(*other);
  // The key is well formed, but the account has no key check to compare it with, so the answer
  // points to creating one.
  EXPECT_EQ(errorOf(api_->post("/api/encryption/import", {{"key", otherKey}})),
            "This account doesn't have a recovery key yet — create one instead.");

  auto right = vq::randomSecret(32);
  // Sets the key check on the server directly, as if the key had been created on another computer.
  // The same `otherKey` is then refused for a different reason.
  ASSERT_EQ(server_.command("account", {"--key-check", vq::keyCheck(*right)}).status, 0);
  EXPECT_EQ(errorOf(api_->post("/api/encryption/import", {{"key", otherKey}})),
            "That's a valid key, but not the one for this account.");
  const Answer ok = api_->post("/api/encryption/import", {{"key", vq::formatRecoveryKey(*right)}});
  ASSERT_EQ(ok.status, 200) << ok.text;
  const Json s = api_->state();
  // An imported key is ready at once, with no confirm step: the user has just shown that they hold
  // it.
  EXPECT_EQ(s["encryption"]["ready"], true);
  EXPECT_EQ(s["encryption"]["has_key"], true);

  // Sealed by the data-protection store on Windows (this test's Linux agent
  // has no Secret Service and keeps it plain), and opened by the next start.
  if (vqtest::agentUnderWine()) {
    const auto stored =
        vq::parseJSON(vqtest::readFile(home_ / ".config/velquin-stoweld/config.json"));
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)["key_store"], "dpapi");
    // The stored value must differ from the plain base64 of the key, so a label in `key_store`
    // without any sealing would fail here.
    EXPECT_NE((*stored)["master_key"], vq::base64Encode(right->span()));
  }
  // The new agent shares nothing with the old one but the home folder, so `ready` proves that the
  // key was saved and could be opened again.
  startAgent();
  EXPECT_EQ(api_->state()["encryption"]["ready"], true);

  // The account's key changes: the next fresh ping drops this computer's key.
  auto third = vq::randomSecret(32);
  ASSERT_EQ(server_.command("account", {"--key-check", vq::keyCheck(*third)}).status, 0);
  // The code from the first pairing is still good for a second one.
  ASSERT_EQ(api_->post("/api/pair", {{"server", server_.base()}, {"token", code_}}).status, 200);
  const Json dropped = api_->state();
  EXPECT_EQ(dropped["encryption"]["has_key"], false);
  EXPECT_EQ(dropped["encryption"]["ready"], false);
  // The key is not dropped silently: the state carries the sentence that explains why it is gone.
  EXPECT_EQ(dropped["encryption"]["key_error"],
            "the key saved on this computer doesn't match your account any more");
}

TEST_F(ControlCommands, LastPingAnswerIsKeptWhileTheServerIsGone) {
  ASSERT_EQ(pair().status, 200);
  // Shows that the account was there while the server answered, so the read after the restart can
  // be held to the same answer.
  ASSERT_TRUE(api_->state().contains("account"));
  server_.restart(/*hard=*/true);  // the agent's address no longer answers
  const Json s = api_->state();
  ASSERT_TRUE(s.contains("account"));
  EXPECT_EQ(s["account"]["device_name"], "laptop");
  EXPECT_TRUE(s.contains("encryption"));
}

TEST_F(ControlCommands, PairingFailuresAreReported) {
  // A valid code, so that the second case can fail on its address alone.
  const std::string code = server_.addDevice("laptop");
  struct Case {
    std::string server, token, error;
  };
  const Case cases[] = {
      {server_.base(), "wrong-code", "that code isn't valid, or it was revoked"},
      // No scheme: https is assumed, which this plain server does not speak.
      {server_.base().substr(7), code, "can't reach that address"},
  };
  for (const Case& c : cases) {
    const Answer a = api_->post("/api/pair", {{"server", c.server}, {"token", c.token}});
    EXPECT_EQ(a.status, 400) << c.server;
    EXPECT_EQ(errorOf(a), c.error) << c.server;
  }
  // A failed attempt must leave nothing behind that looks like a pairing.
  EXPECT_EQ(api_->state()["configured"], false);
}

TEST_F(ControlCommands, BrowseListsFoldersOnly) {
  if (vqtest::agentUnderWine()) {
    GTEST_SKIP() << "Windows lists drive roots and its own profile; this table is the Linux one";
  }
  TempDir tree;
  // Made out of order, with one hidden name and a plain file beside them: the listing has to sort
  // the names and leave out both .hidden and file.txt.
  for (const char* d : {"beta", "Alpha", ".hidden", "gamma"}) ::mkdir((tree / d).c_str(), 0700);
  vqtest::writeFile(tree / "file.txt", "x");
  // The "/./" at the end must be cleaned away, since the answer's path is compared with the plain
  // one.
  const Answer a = api_->call("GET", "/api/browse?path=" + tree.path() + "/./");
  ASSERT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(a.body["path"], tree.path());
  EXPECT_EQ(a.body["home"], home_.path());
  std::vector<std::string> names;
  for (const auto& e : a.body["entries"]) names.push_back(e["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "gamma"}));
  EXPECT_EQ(a.body["entries"][0]["path"], tree / "Alpha");
  // The parent is what stands before the last "/": "/tmp/x" gives "/tmp".
  EXPECT_EQ(a.body["parent"], tree.path().substr(0, tree.path().rfind('/')));

  const Answer root = api_->call("GET", "/api/browse?path=/");
  // Above "/" comes the empty path, which is the top view requested below without a path. That
  // view has no `parent` member at all, so the way up ends there.
  EXPECT_EQ(root.body["parent"], "");
  // A hidden folder is missing from its parent's list but still opens when named. Having no
  // subfolders, it must give an empty array, not null.
  const Answer empty = api_->call("GET", "/api/browse?path=" + tree.path() + "/.hidden");
  EXPECT_TRUE(empty.body["entries"].is_array() && empty.body["entries"].empty());
  EXPECT_EQ(errorOf(api_->call("GET", "/api/browse?path=" + tree.path() + "/nope")),
            "Can't open that folder.");

  ::mkdir((home_ / "Documents").c_str(), 0700);
  const Answer top = api_->call("GET", "/api/browse");
  EXPECT_EQ(top.body["path"], "");
  EXPECT_FALSE(top.body.contains("parent"));
  // Documents is the one folder made in this home, and the one shortcut offered.
  ASSERT_EQ(top.body["shortcuts"].size(), 1u);
  EXPECT_EQ(top.body["shortcuts"][0]["name"], "Documents");
  EXPECT_EQ(top.body["entries"][0]["path"], "/");
}

// A folder's leave-out choices: refused with the sentence that says why,
// previewed from a walk, saved in the configuration and kept over a
// restart.
TEST_F(ControlCommands, LeaveOutChoicesAreCheckedPreviewedAndKept) {
  ASSERT_EQ(pair().status, 200);
  TempDir tree;
  vqtest::writeFile(tree / "a.txt", "kept");
  vqtest::writeFile(tree / "b.tmp", "12345");
  vqtest::writeFile(tree / "keep.tmp", "kept");
  vqtest::writeFile(tree / "node_modules/x/y.js", "1234567");
  const std::string folder = vqtest::agentPath(tree.path());
  ASSERT_EQ(
      api_->post("/api/folders", {{"path", folder}, {"interval_days", 2}, {"start_now", false}})
          .status,
      200);
  EXPECT_EQ(api_->state()["folders"][0]["leave_out"], Json::array()) << "none at first";

  // The order matters: "!keep.tmp" takes back a file that "*.tmp" before it has matched.
  const Json rules = {"*.tmp", "!keep.tmp", "node_modules/"};
  struct Case {
    const char* target;
    Json body;
    int status;
    std::string error;
  };
  // One bad rule refuses the whole list, even after a good one. The last case sends a string where
  // a list belongs, which is a malformed request rather than a bad rule, hence the general
  // sentence.
  const Case cases[] = {
      {"/api/folders/leave-out",
       {{"path", folder}, {"rules", {"*.tmp", "[x"}}},
       400,
       "This rule opens a [ that it never closes."},
      {"/api/folders/leave-out/preview",
       {{"path", folder}, {"rules", {"!"}}},
       400,
       "Add a name after the !, such as !keep.tmp."},
      {"/api/folders/leave-out",
       {{"path", folder}, {"larger_than_mb", -1}},
       400,
       "Type the size in whole MB, or leave it empty for no limit."},
      {"/api/folders/leave-out",
       {{"path", folder + "/elsewhere"}, {"rules", rules}},
       404,
       "That folder isn't being backed up."},
      {"/api/folders/leave-out/preview",
       {{"path", folder + "/elsewhere"}},
       404,
       "That folder isn't being backed up."},
      {"/api/folders/leave-out", {{"path", folder}, {"rules", "*.tmp"}}, 400, "bad request"},
  };
  for (const Case& c : cases) {
    const Answer a = api_->post(c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.target << " " << a.text;
    EXPECT_EQ(errorOf(a), c.error) << c.target << " " << c.body.dump();
  }

  const Answer preview =
      api_->post("/api/folders/leave-out/preview", {{"path", folder}, {"rules", rules}});
  ASSERT_EQ(preview.status, 200) << preview.text;
  // b.tmp has 5 bytes and y.js, inside node_modules, has 7: 12 bytes in 2 files. keep.tmp is taken
  // back by its rule and a.txt matches none.
  EXPECT_EQ(preview.body, Json({{"bytes", 5 + 7}, {"files", 2}}));
  // A size of 0 means no limit. Read as a real limit, it would count all four files, since none is
  // empty.
  const Answer bySize = api_->post("/api/folders/leave-out/preview",
                                   {{"path", folder}, {"larger_than_mb", 0}, {"caches", true}});
  EXPECT_EQ(bySize.body["files"], 0) << "no rule, no limit, no cache tag";

  const Answer saved =
      api_->post("/api/folders/leave-out",
                 {{"path", folder}, {"rules", rules}, {"caches", true}, {"larger_than_mb", 300}});
  ASSERT_EQ(saved.status, 200) << saved.text;
  // The first pass asks the agent that took the choices, the second a new one that can know them
  // just from the saved configuration.
  for (int take = 0; take < 2; ++take) {
    const Json f = api_->state()["folders"][0];
    EXPECT_EQ(f["leave_out"], rules) << take;
    EXPECT_EQ(f["leave_out_caches"], true) << take;
    EXPECT_EQ(f["leave_out_larger_than_mb"], 300) << take;
    if (take == 0) startAgent();  // read back from the file
  }
  const auto cfg = vq::parseJSON(vqtest::readFile(home_ / ".config/velquin-stoweld/config.json"));
  ASSERT_TRUE(cfg);
  EXPECT_EQ((*cfg)["folders"][0]["leave_out"], rules);

  // Taken away again: the file holds none of the three.
  ASSERT_EQ(api_->post("/api/folders/leave-out", {{"path", folder}}).status, 200);
  // A request with nothing but the path clears all three choices. They must be absent from the
  // file, not stored as false, 0 or an empty list.
  const auto cleared =
      vq::parseJSON(vqtest::readFile(home_ / ".config/velquin-stoweld/config.json"));
  ASSERT_TRUE(cleared);
  for (const char* key : {"leave_out", "leave_out_caches", "leave_out_larger_than_mb"}) {
    EXPECT_FALSE((*cleared)["folders"][0].contains(key)) << key;
  }
}

// A watched folder on a mount that stopped answering: the state read that
// asks about it waits, but it holds no other command back.
TEST(StateRead, AHungFolderHoldsNoCommandBack) {
  // Declared first, so it is destroyed last, after the agent that watches a folder on it.
  vqtest::HangingMount mount;
  if (const std::string why = mount.start(); !why.empty()) GTEST_SKIP() << why;
  TempDir home;
  const std::string folder = mount.path() + "/photos";
  // The folder is written into the configuration before the agent starts, because adding it
  // through the API would check that it exists and so touch the mount. The fixture starts its
  // agent in SetUp, too early for this, so the test runs its own.
  const Json config = {{"folders", vq::Json::array({vqtest::neverSyncedFolder(folder)})}};
  vqtest::writeFile(home / ".config/velquin-stoweld/config.json", vq::writeJSONIndented(config));
  AgentProcess agent(home.path(), vqtest::agentEnv(home.path()), vqtest::freePort());
  Control api(agent);

  auto slowRead = std::async(std::launch::async, [&] { return api.state(); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Waits until the mount is holding a request. Sent any sooner, the command could be answered
  // before the state read was stuck, and the test would prove nothing.
  while (mount.held() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GT(mount.held(), 0) << "the state read never asked about the folder";
  auto command =
      std::async(std::launch::async, [&] { return api.call("GET", "/api/encryption/key"); });
  // The result is kept and checked after the release. Both threads may be waiting on the mount, so
  // it must let go before either get(), or the test itself could hang.
  const bool answered = command.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  mount.release();
  EXPECT_TRUE(answered) << "a command waited for the hung folder";
  EXPECT_EQ(command.get().status, 404);
  const Json s = slowRead.get();
  ASSERT_EQ(s["folders"].size(), 1u);
  // The read does finish once the mount lets go, and reports the folder as missing rather than
  // failing as a whole.
  EXPECT_EQ(s["folders"][0]["missing"], true);
  EXPECT_EQ(s["folders"][0]["path"], folder);
}

}  // namespace
