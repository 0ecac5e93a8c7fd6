// The real program's start with each kind of stored key, in every
// surrounding: the headless pass refuses to back up without a ready key, and
// a plain key is sealed during the same start where a keyring works.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "encoding.h"
#include "keystore_env.h"

namespace {

using kstest::StoreEnv;

const std::string noKey =
    "no recovery key yet — open the app once and create one before backing up\n";

class AgentStart : public testing::Test {
 protected:
  void SetUp() override {
    VQ_REQUIRE_ENV(StoreEnv::keyring, StoreEnv::nobus, StoreEnv::silent);
    if (kstest::storeEnv() == StoreEnv::keyring) kstest::keyring::removeWrappingKeys();
  }
  vqtest::RunResult syncOnce() {
    return vqtest::run({vqtest::binPath("velquin-backup"), "--sync-once"},
                       kstest::agentRun(home.home()));
  }
  kstest::ConfigHome home;
};

TEST_F(AgentStart, SyncOnceNeedsAReadyKey) {
  const std::string plain = vq::base64Encode(kstest::keyBytes(1));
  struct Case {
    const char* name;
    std::string masterKey, keyStore;
    bool confirmed;
    bool backsUp;
    std::string logged;  // a line the start writes before the verdict
  };
  const Case cases[] = {
      {"no key", "", "", false, false, ""},
      {"plain key not confirmed", plain, "", false, false, ""},
      {"plain key confirmed", plain, "", true, true, ""},
      {"damaged plain key", plain.substr(4), "", true, false, ""},
      {"damaged sealed key", "=", "secret-service", true, false,
       "stoweld: can't read the recovery key: secret-service: stored key is damaged\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    home.write(kstest::pairedConfig(c.masterKey, c.keyStore, c.confirmed));
    const vqtest::RunResult r = syncOnce();
    if (c.backsUp) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "sync complete — 0 file(s) uploaded, 0 failed\n");
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      ASSERT_TRUE(r.err.ends_with(noKey)) << r.err;
      const std::string before = r.err.substr(0, r.err.size() - noKey.size());
      if (c.logged.empty()) {
        EXPECT_EQ(before, "");
      } else {
        EXPECT_TRUE(before.ends_with(" " + c.logged)) << before;
        EXPECT_EQ(before.find('\n'), before.size() - 1) << "one line only: " << before;
      }
    }
    // A usable plain key is sealed during this start wherever a store works,
    // whether or not the pass then runs.
    const vq::Json file = home.readJSON();
    if (c.masterKey == plain && !kstest::expectedKind().empty()) {
      EXPECT_EQ(file["key_store"], kstest::expectedKind());
      EXPECT_EQ(home.readText().find(plain), std::string::npos);
    } else {
      EXPECT_EQ(file.value("master_key", ""), c.masterKey);
      EXPECT_EQ(file.value("key_store", ""), c.keyStore);
    }
  }
}

TEST_F(AgentStart, ResidentAgentSealsAPlainKeyAtStart) {
  VQ_REQUIRE_ENV(StoreEnv::keyring);
  const std::string plain = vq::base64Encode(kstest::keyBytes(3));
  home.write(kstest::pairedConfig(plain, "", true));
  vqtest::Process agent({vqtest::binPath("velquin-backup"), "--background"},
                        kstest::agentRun(home.home()));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool sealed = false;
  while (!sealed && std::chrono::steady_clock::now() < until) {
    sealed = home.readJSON().value("key_store", "") == "secret-service";
    if (!sealed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(sealed);
  agent.signal(SIGTERM);
  const vqtest::RunResult r = agent.wait(20);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("recovery key"), std::string::npos) << r.err;
  vq::Config cfg = home.load();
  cfg.loadKey();
  EXPECT_TRUE(cfg.master && *cfg.master == kstest::secretKey(3));
}

// A scheduled pass (cron, a bare systemd timer) gets no bus address: it
// finds the session's bus at $XDG_RUNTIME_DIR/bus and opens the sealed key.
TEST_F(AgentStart, SyncOnceFindsTheBusWithoutItsAddress) {
  VQ_REQUIRE_ENV(StoreEnv::keyring);
  home.write(kstest::pairedConfig(vq::base64Encode(kstest::keyBytes(4)), "", true));
  ASSERT_EQ(syncOnce().status, 0);
  ASSERT_EQ(home.readJSON().value("key_store", ""), "secret-service");

  vqtest::RunOptions opts = kstest::agentRun(home.home());
  opts.env.emplace();
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const size_t eq = entry.find('=');
    if (entry.substr(0, eq) != "DBUS_SESSION_BUS_ADDRESS") {
      (*opts.env)[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  }
  const vqtest::RunResult r = vqtest::run({vqtest::binPath("velquin-backup"), "--sync-once"}, opts);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "sync complete — 0 file(s) uploaded, 0 failed\n");
}

// Without a reachable store a sealed key cannot be opened; the pass says so
// instead of claiming there is no key.
TEST_F(AgentStart, SyncOnceWithoutAReachableStoreSaysSo) {
  VQ_REQUIRE_ENV(StoreEnv::nobus, StoreEnv::silent);
  home.write(
      kstest::pairedConfig(vq::base64Encode(std::vector<uint8_t>(60, 7)), "secret-service", true));
  const vqtest::RunResult r = syncOnce();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  const std::string reason = kstest::storeEnv() == StoreEnv::nobus
                                 ? "secret-service: there is no session bus"
                                 : "secret-service: the Secret Service did not answer";
  EXPECT_TRUE(r.err.ends_with("the key store that holds the recovery key could not be reached (" +
                              reason +
                              ") — run the pass inside your desktop session, or set "
                              "DBUS_SESSION_BUS_ADDRESS\n"))
      << r.err;
  EXPECT_EQ(r.err.find("no recovery key yet"), std::string::npos);
}

}  // namespace
