// Metered connections and the battery through the real agent, the
// reference server and python3-dbusmock's NetworkManager and UPower
// templates on a private system bus (DBUS_SYSTEM_BUS_ADDRESS): a scheduled
// pass waits while the connection is metered and "Back up now" runs
// anyway; the pass starts once the connection is no longer metered; with
// the battery switch on, going on battery pauses a running pass after the
// file in flight, and mains power lets it go on.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <thread>

#include "agent_process.h"
#include "background_process.h"
#include "crypto.h"
#include "devserver.h"
#include "json.h"
#include "testutil.h"

namespace {

using vq::Json;
using vqtest::DevServer;
using vqtest::TempDir;

constexpr const char* debianPython = "/usr/bin/python3";
constexpr const char* nmName = "org.freedesktop.NetworkManager";
constexpr const char* nmPath = "/org/freedesktop/NetworkManager";
constexpr const char* upName = "org.freedesktop.UPower";
constexpr const char* upPath = "/org/freedesktop/UPower";
constexpr const char* unmeteredWait = "Waiting for an unmetered connection";
constexpr const char* powerWait = "Waiting for the computer to be plugged in";

bool dbusmockInstalled() {
  return vqtest::run({debianPython, "-c", "import dbusmock"}).status == 0;
}

// A bus of its own, standing in for the system bus, with the two services
// mocked on it.
class MockSystemBus {
 public:
  MockSystemBus() : address_("unix:path=" + dir_ / "system_bus_socket") {
    daemon_ = std::make_unique<vqtest::BackgroundProcess>(std::vector<std::string>{
        "/usr/bin/dbus-daemon", "--session", "--nofork", "--address=" + address_});
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!vqtest::exists(dir_ / "system_bus_socket") && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  const std::string& address() const { return address_; }

  // Starts a dbusmock template and waits until its name is on the bus.
  void mock(const std::string& templ, const std::string& name) {
    vqtest::RunOptions opts;
    opts.setEnv["DBUS_SYSTEM_BUS_ADDRESS"] = address_;
    mocks_.push_back(std::make_unique<vqtest::BackgroundProcess>(
        std::vector<std::string>{debianPython, "-m", "dbusmock", "--system", "--template", templ},
        opts));
    const auto waited = gdbus({"wait", "--system", "--timeout", "15", name});
    ASSERT_EQ(waited.status, 0) << waited.err;
  }

  vqtest::RunResult call(const std::string& dest, const std::string& path,
                         const std::string& method, std::vector<std::string> args) const {
    std::vector<std::string> argv = {"call",          "--system", "--dest",   dest,
                                     "--object-path", path,       "--method", method};
    argv.insert(argv.end(), args.begin(), args.end());
    return gdbus(argv);
  }

  // NetworkManager's "Metered": 1 yes, 2 no, 3 guessed yes, 4 guessed no.
  void addMetered(int value) const {
    const auto r = call(nmName, nmPath, "org.freedesktop.DBus.Mock.AddProperty",
                        {nmName, "Metered", "<uint32 " + std::to_string(value) + ">"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  void setMetered(int value) const {
    const auto r = call(nmName, nmPath, "org.freedesktop.DBus.Properties.Set",
                        {nmName, "Metered", "<uint32 " + std::to_string(value) + ">"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  void setOnBattery(bool on) const {
    const auto r = call(upName, upPath, "org.freedesktop.DBus.Properties.Set",
                        {upName, "OnBattery", on ? "<true>" : "<false>"});
    ASSERT_EQ(r.status, 0) << r.err;
  }

 private:
  vqtest::RunResult gdbus(std::vector<std::string> args) const {
    args.insert(args.begin(), "/usr/bin/gdbus");
    vqtest::RunOptions opts;
    opts.setEnv["DBUS_SYSTEM_BUS_ADDRESS"] = address_;
    return vqtest::run(args, opts);
  }

  TempDir dir_;
  std::string address_;
  std::unique_ptr<vqtest::BackgroundProcess> daemon_;
  std::vector<std::unique_ptr<vqtest::BackgroundProcess>> mocks_;
};

class Hold : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!dbusmockInstalled()) GTEST_SKIP() << "python3-dbusmock is missing (scripts/install-deps)";
    ASSERT_NO_FATAL_FAILURE(vqtest::newAccountKey(server, "laptop", master));
    code = server.addDevice("laptop");
    ASSERT_NO_FATAL_FAILURE(bus.mock("networkmanager", nmName));
    ASSERT_NO_FATAL_FAILURE(bus.mock("upower", upName));
  }

  // `n` files of `size` bytes in the watched folder, due at once.
  void watch(int n, size_t size, const Json& settings = Json::object()) {
    for (int i = 0; i < n; ++i) {
      vqtest::writeFile(work / ("Documents/file" + std::to_string(i) + ".bin"),
                        vqtest::randomData(size, static_cast<unsigned>(i)));
    }
    vqtest::pairComputer(home.path(), server.base(), code, master, work / "Documents");
    const std::string file = home / ".config/velquin-stoweld/config.json";
    auto cfg = vq::parseJSON(vqtest::readFile(file));
    ASSERT_TRUE(cfg);
    for (const auto& [k, v] : settings.items()) (*cfg)[k] = v;
    vqtest::writeFile(file, vq::writeJSONIndented(*cfg));
  }

  std::unique_ptr<vqtest::AgentProcess> startAgent() const {
    auto env = server.agentEnvFor(home.path());
    env["DBUS_SYSTEM_BUS_ADDRESS"] = bus.address();
    return std::make_unique<vqtest::AgentProcess>(home.path(), env, vqtest::freePort());
  }

  // How many backups the account holds.
  size_t stored() const {
    httplib::Client c(server.base());
    auto r = c.Get("/api/stoweld/files", {{"Authorization", "Bearer " + code}});
    if (!r || r->status != 200) return 0;
    auto j = vq::parseJSON(r->body);
    return j ? j->size() : 0;
  }

  DevServer server;
  MockSystemBus bus;
  TempDir work, home;
  vq::SecretBytes master;
  std::string code;
};

TEST_F(Hold, MeteredHoldsAScheduledPassAndBackUpNowRuns) {
  ASSERT_NO_FATAL_FAILURE(bus.addMetered(1));
  ASSERT_NO_FATAL_FAILURE(watch(3, 1000));
  auto agent = startAgent();
  vqtest::ControlClient control(*agent);
  Json st = control.waitFor([](const Json& s) { return s["sync"]["held"] == unmeteredWait; }, 20);
  ASSERT_EQ(st["sync"]["held"], unmeteredWait) << st.dump();
  EXPECT_EQ(st["sync"]["running"], false);
  EXPECT_EQ(st["conditions"], (Json{{"metered", true}, {"on_battery", false}}));
  EXPECT_EQ(st["transfers"]["wait_on_metered"], true) << "on unless turned off";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(stored(), 0u) << "nothing goes out on a metered connection";

  ASSERT_EQ(control.post("/api/sync", Json::object()).status, 200);
  st = control.waitFor(
      [&](const Json& s) { return s["sync"]["running"] == false && s["sync"]["uploaded"] == 3; },
      30);
  EXPECT_EQ(st["sync"]["uploaded"], 3) << st.dump();
  EXPECT_EQ(st["sync"]["held"], "");
  EXPECT_EQ(stored(), 3u);
}

// A run from a timer says why it backs up nothing instead of waiting for
// the connection, unless forced.
TEST_F(Hold, SyncOnceOnAMeteredConnectionSaysSoAndEndsUnlessForced) {
  ASSERT_NO_FATAL_FAILURE(bus.addMetered(1));
  ASSERT_NO_FATAL_FAILURE(watch(2, 1000));
  vqtest::RunOptions opts;
  auto env = server.agentEnvFor(home.path());
  env["DBUS_SYSTEM_BUS_ADDRESS"] = bus.address();
  opts.env = env;
  auto r = vqtest::run(vqtest::agentCommand({"--sync-once"}), opts);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "not backing up on a metered connection — --sync-once --force backs up every folder "
            "anyway\n");
  EXPECT_EQ(stored(), 0u);

  r = vqtest::run(vqtest::agentCommand({"--sync-once", "--force"}), opts);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("sync complete — 2 file(s) uploaded, 0 failed"), std::string::npos) << r.out;
  EXPECT_EQ(stored(), 2u);
}

// Guessed yes holds as yes does; turning the connection's metering off
// while the pass waits starts it.
TEST_F(Hold, AConnectionNoLongerMeteredStartsTheWaitingPass) {
  ASSERT_NO_FATAL_FAILURE(bus.addMetered(3));
  ASSERT_NO_FATAL_FAILURE(watch(2, 1000));
  auto agent = startAgent();
  vqtest::ControlClient control(*agent);
  Json st = control.waitFor([](const Json& s) { return s["sync"]["held"] == unmeteredWait; }, 20);
  ASSERT_EQ(st["sync"]["held"], unmeteredWait) << st.dump();
  EXPECT_EQ(stored(), 0u);

  ASSERT_NO_FATAL_FAILURE(bus.setMetered(2));
  st = control.waitFor([](const Json& s) { return s["sync"]["uploaded"] == 2; }, 30);
  EXPECT_EQ(st["sync"]["uploaded"], 2) << st.dump();
  EXPECT_EQ(st["sync"]["held"], "");
  EXPECT_EQ(st["conditions"]["metered"], false);
  EXPECT_EQ(stored(), 2u);
}

// Large files go one at a time, slowed by the upload limit so that the
// battery can come on while one is in flight.
TEST_F(Hold, GoingOnBatteryPausesAfterTheFileInFlight) {
  constexpr int files = 4;
  ASSERT_NO_FATAL_FAILURE(
      watch(files, 1048576 + 1000, {{"wait_on_battery", true}, {"upload_limit", 1000000}}));
  auto agent = startAgent();
  vqtest::ControlClient control(*agent);
  Json st = control.waitFor([](const Json& s) { return s["sync"]["uploaded"] >= 1; }, 30);
  ASSERT_GE(st["sync"]["uploaded"], 1) << st.dump();
  const int before = st["sync"]["uploaded"];
  ASSERT_LT(before, files) << "the pass ended before the battery came on";

  ASSERT_NO_FATAL_FAILURE(bus.setOnBattery(true));
  st = control.waitFor([](const Json& s) { return s["sync"]["held"] == powerWait; }, 20);
  ASSERT_EQ(st["sync"]["held"], powerWait) << st.dump();
  EXPECT_EQ(st["sync"]["running"], true) << "paused, not ended";
  EXPECT_EQ(st["conditions"]["on_battery"], true);
  // The file in flight ends; no other starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  st = control.state();
  const int paused = st["sync"]["uploaded"];
  EXPECT_LE(paused, before + 1) << st.dump();
  EXPECT_LT(paused, files);
  EXPECT_EQ(st["sync"]["held"], powerWait);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(control.state()["sync"]["uploaded"], paused) << "nothing starts while on battery";
  EXPECT_EQ(stored(), static_cast<size_t>(paused));

  ASSERT_NO_FATAL_FAILURE(bus.setOnBattery(false));
  st = control.waitFor([](const Json& s) {
    return s["sync"]["running"] == false && s["sync"]["uploaded"] == files;
  });
  EXPECT_EQ(st["sync"]["uploaded"], files) << st.dump();
  EXPECT_EQ(st["sync"]["held"], "");
  EXPECT_EQ(stored(), static_cast<size_t>(files));
}

}  // namespace
