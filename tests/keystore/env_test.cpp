// Surroundings without a usable Secret Service: the store is given up
// quickly, the key stays plain, and nothing tries to start a bus.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "encoding.h"
#include "keystore.h"
#include "keystore_env.h"
#include "platform/secret.h"

namespace {

using kstest::StoreEnv;
using Clock = std::chrono::steady_clock;

// Far below the D-Bus default call timeout (25 s), above the store's own
// limit: a store that does not answer must be given up, not waited out.
constexpr auto giveUpWithin = std::chrono::seconds(8);

TEST(SilentService, SealingGivesUpAndLeavesTheKeyPlain) {
  VQ_REQUIRE_ENV(StoreEnv::silent);
  kstest::ConfigHome home;
  const std::string plain = vq::base64Encode(kstest::keyBytes(1));
  home.write(kstest::pairedConfig(plain, "", true));
  const std::string before = home.readText();

  kstest::LogCapture log;
  vq::Config cfg = home.load();
  const auto start = Clock::now();
  cfg.loadKey();
  EXPECT_LT(Clock::now() - start, giveUpWithin);
  EXPECT_EQ(log.text(), "");
  EXPECT_TRUE(cfg.master && *cfg.master == kstest::secretKey(1));
  EXPECT_TRUE(cfg.encryptionReady());
  EXPECT_EQ(home.readText(), before);
}

TEST(SilentService, OpeningGivesUpWithAReason) {
  VQ_REQUIRE_ENV(StoreEnv::silent);
  const std::vector<uint8_t> blob(12 + 32 + 16, 0x5a);
  const auto start = Clock::now();
  auto opened = vq::platform::openKey("secret-service", vq::base64Encode(blob));
  EXPECT_LT(Clock::now() - start, giveUpWithin);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "secret-service: the Secret Service did not answer");
}

TEST(SilentService, HeadlessPassIsNotHeldUp) {
  VQ_REQUIRE_ENV(StoreEnv::silent);
  kstest::ConfigHome home;
  home.write(kstest::pairedConfig(vq::base64Encode(kstest::keyBytes(2)), "", true));
  const auto start = Clock::now();
  const vqtest::RunResult r = vqtest::run({vqtest::binPath("velquin-backup"), "--sync-once"},
                                          kstest::agentRun(home.home()));
  EXPECT_LT(Clock::now() - start, giveUpWithin);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(home.readJSON().value("key_store", ""), "");
}

TEST(NoBus, NothingStartsABus) {
  VQ_REQUIRE_ENV(StoreEnv::nobus);
  // GLib's last resort for a missing bus address is running dbus-launch,
  // which would start a bus (or wait for a display). Put a stand-in first on
  // the path that leaves a mark, and give it a display to try.
  vqtest::TempDir tools;
  const std::string mark = tools / "dbus-launch-ran";
  vqtest::writeFile(tools / "dbus-launch", "#!/bin/sh\ntouch '" + mark + "'\nsleep 30\n");
  ASSERT_EQ(::chmod((tools / "dbus-launch").c_str(), 0755), 0);

  kstest::ConfigHome home;
  const std::string plain = vq::base64Encode(kstest::keyBytes(3));
  home.write(kstest::pairedConfig(plain, "", true));
  vqtest::RunOptions opts = kstest::agentRun(home.home());
  const char* path = std::getenv("PATH");
  opts.setEnv["PATH"] = tools.path() + ":" + (path ? path : "/usr/bin:/bin");
  opts.setEnv["DISPLAY"] = ":99";

  const auto start = Clock::now();
  const vqtest::RunResult r = vqtest::run({vqtest::binPath("velquin-backup"), "--sync-once"}, opts);
  // With no bus nothing is waited for; the bound only keeps a D-Bus time-out
  // (or a started bus) from passing unnoticed.
  EXPECT_LT(Clock::now() - start, giveUpWithin);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "sync complete — 0 file(s) uploaded, 0 failed\n");
  EXPECT_FALSE(vqtest::exists(mark));
  EXPECT_EQ(home.readJSON()["master_key"], plain);
}

}  // namespace
