// The HTTP wrapper through a real proxy named by the environment: tinyproxy,
// a Linux program the test starts (the Windows tests cannot start it; they
// have the in-process proxy fake of http_test.cpp).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "fake_server.h"
#include "http.h"
#include "memory_streams.h"
#include "testutil.h"

namespace vq {
namespace {

using namespace std::chrono_literals;
using vqtest::FakeServer;
using vqtest::Reply;

// tinyproxy on a free port, in the foreground, for as long as the object lives.
class Tinyproxy {
 public:
  Tinyproxy() {
    // Find a free port, then hand it to the proxy.
    {
      FakeServer probe;
      port_ = probe.port();
    }
    const std::string conf = dir_ / "tinyproxy.conf";
    vqtest::writeFile(conf, "Port " + std::to_string(port_) +
                                "\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\n"
                                "LogLevel Info\nLogFile \"" +
                                (dir_ / "proxy.log") + "\"\nPidFile \"" + (dir_ / "proxy.pid") +
                                "\"\nAllow 127.0.0.1\n");
    proc_ = std::make_unique<vqtest::Process>(
        std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", conf});
    // Ready when it accepts connections.
    for (int i = 0; i < 100 && !ready(); ++i) std::this_thread::sleep_for(50ms);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string log() const {
    return vqtest::exists(dir_ / "proxy.log") ? vqtest::readFile(dir_ / "proxy.log") : "";
  }
  bool ready() const {
    Request req;
    req.url = url() + "/";
    auto r = send(req, 1s);
    return r.ok();
  }

 private:
  vqtest::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<vqtest::Process> proc_;
};

TEST(Http, ProxyFromTheEnvironmentCarriesTheTraffic) {
  Tinyproxy proxy;
  ASSERT_TRUE(proxy.ready()) << "tinyproxy did not start";
  FakeServer srv;
  srv.on("GET", "/via", Reply::json(200, R"({"via":"proxy"})"));
  srv.on("POST", "/via", Reply::json(201, "{}"));

  vqtest::ScopedEnv http("http_proxy", proxy.url());
  vqtest::ScopedEnv https("https_proxy", proxy.url());
  // Loopback is proxied unless no_proxy says otherwise.
  vqtest::ScopedEnv noProxy("no_proxy", "");
  vqtest::ScopedEnv noProxyUpper("NO_PROXY", "");

  Request get;
  get.url = srv.url() + "/via";
  auto a = send(get, 10s);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(*(*a)->readAll(), R"({"via":"proxy"})");

  HttpClient client(HttpLimits{});
  vqtest::MemoryReader src(vqtest::letterPattern(100000), 8192);
  Request post;
  post.method = "POST";
  post.url = srv.url() + "/via";
  post.bodyReader = &src;
  auto b = client.send(post);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ((*b)->status(), 201);
  EXPECT_EQ(srv.requests("/via").at(1).body, vqtest::letterPattern(100000));

  // The proxy adds its Via header, and its log names both requests.
  for (const auto& r : srv.requests("/via"))
    EXPECT_NE(r.header("Via").find("tinyproxy"), std::string::npos);
  const std::string log = proxy.log();
  EXPECT_NE(log.find("GET " + srv.url() + "/via"), std::string::npos) << log;
  EXPECT_NE(log.find("POST " + srv.url() + "/via"), std::string::npos) << log;
}

}  // namespace
}  // namespace vq
