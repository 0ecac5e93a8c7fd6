// A ping answered before a key existed must not judge that key: the real
// agent, paired with the reference server through a relay that can hold a
// ping answer back until the test lets it go.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "agent_process.h"
#include "devserver.h"
#include "fake_server.h"
#include "json.h"
#include "testutil.h"

namespace {

using vq::Json;
using vqtest::AgentProcess;
using vqtest::Answer;
using Control = vqtest::ControlClient;
using vqtest::DevServer;
using vqtest::FakeServer;
using vqtest::RecordedRequest;
using vqtest::Reply;
using vqtest::TempDir;

// Passes the account routes the test needs on to the reference server. An
// armed relay fetches the next ping's answer at once, then holds it until
// `release`: the answer of a slow server, sent before what follows.
class HoldingRelay {
 public:
  explicit HoldingRelay(const DevServer& server) : upstream_(server.base()) {
    relay_.on("GET", "/api/stoweld/ping", [this](const RecordedRequest& r) {
      Reply answer = forward(r);
      std::unique_lock lock(mu_);
      if (!armed_) return answer;
      armed_ = false;
      held_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
      return answer;
    });
    relay_.on("POST", "/api/stoweld/keycheck",
              [this](const RecordedRequest& r) { return forward(r); });
  }

  std::string url() const { return relay_.url(); }
  void armNextPing() {
    std::lock_guard lock(mu_);
    armed_ = true;
  }
  bool waitUntilHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return held_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  ~HoldingRelay() { release(); }

 private:
  Reply forward(const RecordedRequest& r) const {
    httplib::Client up(upstream_);
    httplib::Headers headers{{"Authorization", r.header("Authorization")}};
    auto res = r.method == "GET" ? up.Get(r.target, headers)
                                 : up.Post(r.target, headers, r.body, "application/json");
    if (!res) return Reply::text(502, "relay: no answer");
    return Reply::json(res->status, res->body);
  }

  std::string upstream_;
  FakeServer relay_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false, held_ = false, released_ = false;
};

bool configHoldsAKey(const std::string& home) {
  const std::string path = home + "/.config/velquin-stoweld/config.json";
  if (!vqtest::exists(path)) return false;
  auto cfg = vq::parseJSON(vqtest::readFile(path));
  return cfg && cfg->contains("master_key") && !(*cfg)["master_key"].get<std::string>().empty();
}

TEST(KeyGeneration, KeyCreatedWhileASlowPingIsInFlightStays) {
  DevServer server;
  HoldingRelay relay(server);
  TempDir home;
  AgentProcess agent(home.path(), server.agentEnvFor(home.path()), vqtest::freePort());
  Control api(agent);
  const std::string code = server.addDevice("laptop");
  const Answer paired = api.post("/api/pair", {{"server", relay.url()}, {"token", code}});
  ASSERT_EQ(paired.status, 200) << paired.text;

  // The page's poll asks the account while it has no key yet; its answer
  // comes back only after the key below was registered and kept.
  relay.armNextPing();
  auto slowRead = std::async(std::launch::async, [&] { return api.state(); });
  ASSERT_TRUE(relay.waitUntilHeld());
  auto created = std::async(std::launch::async,
                            [&] { return api.post("/api/encryption/create", Json::object()); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!configHoldsAKey(home.path()) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(configHoldsAKey(home.path()));
  relay.release();

  const Json old = slowRead.get();
  EXPECT_EQ(old["encryption"]["has_key"], true) << old.dump();
  EXPECT_FALSE(old["encryption"].contains("key_error")) << old.dump();
  const Answer a = created.get();
  ASSERT_EQ(a.status, 200) << a.text;
  const std::string key = a.body["key"];

  const Json s = api.state();
  EXPECT_EQ(s["encryption"]["has_key"], true) << s.dump();
  EXPECT_EQ(s["encryption"]["server_has_key"], true);
  EXPECT_FALSE(s["encryption"].contains("key_error"));
  EXPECT_EQ(api.call("GET", "/api/encryption/key").body["key"], key);
  const Answer confirmed = api.post("/api/encryption/confirm", Json::object());
  EXPECT_EQ(confirmed.status, 200) << confirmed.text;
  EXPECT_EQ(api.state()["encryption"]["ready"], true);
  EXPECT_TRUE(configHoldsAKey(home.path()));
  EXPECT_EQ(agent.process().err().find("no longer matches"), std::string::npos)
      << agent.process().err();
}

}  // namespace
