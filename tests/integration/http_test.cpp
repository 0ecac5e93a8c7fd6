// The HTTP wrapper against real servers on 127.0.0.1: what goes on the wire,
// streamed bodies, time limits, broken connections, pooling and proxies.
#include "http.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "fake_server.h"
#include "memory_streams.h"
#include "pixeldrain.h"
#include "server/http_server.h"
#include "testutil.h"
#include "transfer_watch.h"

namespace vq {
namespace {

using namespace std::chrono_literals;
using vqtest::FakeServer;
using vqtest::Reply;

TEST(Http, SendsOnlyTheCallersHeadersAndReadsTheAnswer) {
  FakeServer srv;
  srv.on("GET", "/hello", Reply::json(200, R"({"a":1})"));
  Request req;
  req.url = srv.url() + "/hello";
  req.setBearerAuth("tok-123");
  auto resp = send(req, 5s);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ((*resp)->status(), 200);
  EXPECT_EQ((*resp)->header("content-type"), "application/json");
  auto body = (*resp)->readAll();
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, R"({"a":1})");

  const auto got = srv.requests("/hello").at(0);
  EXPECT_EQ(got.method, "GET");
  EXPECT_EQ(got.header("Authorization"), "Bearer tok-123");
  EXPECT_FALSE(got.hasHeader("Accept"));
  EXPECT_FALSE(got.hasHeader("Expect"));
  EXPECT_FALSE(got.hasHeader("Content-Length"));
  EXPECT_FALSE(got.hasHeader("Transfer-Encoding"));
}

TEST(Http, BasicAuthorizationWithEmptyUser) {
  FakeServer srv;
  srv.on("PUT", "/f", Reply::json(201, "{}"));
  Request req;
  req.method = "PUT";
  req.url = srv.url() + "/f";
  req.setBasicAuth("", "key:with/odd+chars");
  ASSERT_TRUE(send(req, 5s));
  // base64(":key:with/odd+chars")
  EXPECT_EQ(srv.requests("/f").at(0).header("Authorization"), "Basic OmtleTp3aXRoL29kZCtjaGFycw==");
}

TEST(Http, HeaderWithALineBreakIsNeverSent) {
  FakeServer srv;
  srv.on("GET", "/h", Reply::json(200, "{}"));
  struct Case {
    const char* name;
    std::string header, value, want;
  };
  const Case cases[] = {
      {"value with CR LF", "Authorization", "Bearer abc\r\nX-Evil: 1",
       "invalid header field value for \"Authorization\""},
      {"value with LF", "Authorization", "Bearer abc\nX-Evil: 1",
       "invalid header field value for \"Authorization\""},
      {"value with NUL", "X-A", std::string("a\0b", 3), "invalid header field value for \"X-A\""},
      {"name with colon", "X-A: b", "c", "invalid header field name \"X-A: b\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.url = srv.url() + "/h";
    req.setHeader(c.header, c.value);
    auto resp = send(req, 5s);
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().message(), "Get \"" + req.url + "\": " + c.want);
    // The value itself (maybe a token) is not repeated in the error.
    EXPECT_EQ(resp.error().message().find("abc"), std::string::npos);
  }
  EXPECT_TRUE(srv.requests().empty());
}

TEST(Http, JSONBodyIsCompactWithItsContentType) {
  FakeServer srv;
  srv.on("POST", "/j", Reply::json(200, "{}"));
  Request req;
  req.method = "POST";
  req.url = srv.url() + "/j";
  Json body = Json::object();
  body["b"] = "<x>";
  body["n"] = 3;
  req.setJSONBody(body);
  ASSERT_TRUE(send(req, 5s));
  const auto got = srv.requests("/j").at(0);
  EXPECT_EQ(got.body, R"({"b":"\u003cx\u003e","n":3})");
  EXPECT_EQ(got.header("Content-Type"), "application/json");
  EXPECT_EQ(got.header("Content-Length"), std::to_string(got.body.size()));
}

TEST(Http, EmptyPostStillDeclaresItsLength) {
  FakeServer srv;
  srv.on("POST", "/e", Reply::json(200, "{}"));
  Request req;
  req.method = "POST";
  req.url = srv.url() + "/e";
  ASSERT_TRUE(send(req, 5s));
  EXPECT_EQ(srv.requests("/e").at(0).header("Content-Length"), "0");
}

TEST(Http, StreamedBodiesKnownLengthOrChunked) {
  struct Case {
    const char* name;
    size_t size;
    bool declare;
  };
  const Case cases[] = {
      {"known length", 300000, true},    {"short, known length", 3000, true},
      {"unknown length", 300000, false}, {"empty, unknown length", 0, false},
      {"empty, known length", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer srv;
    srv.on("PUT", "/up", Reply::json(201, R"({"id":"x"})"));
    const std::string data = vqtest::letterPattern(c.size);
    vqtest::MemoryReader src(data, 10000);
    Request req;
    req.method = "PUT";
    req.url = srv.url() + "/up";
    req.bodyReader = &src;
    req.bodyLength = c.declare ? static_cast<int64_t>(c.size) : -1;
    auto resp = send(req, 10s);
    if (!c.declare && vqtest::onWindows()) {
      // WinHTTP sends no chunked body: such a request is refused, not sent.
      ASSERT_FALSE(resp);
      EXPECT_EQ(resp.error().message(),
                "Put \"" + req.url + "\": a streamed body of unknown length cannot be sent");
      EXPECT_TRUE(srv.requests().empty());
      continue;
    }
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ((*resp)->status(), 201);
    const auto got = srv.requests("/up").at(0);
    EXPECT_EQ(got.body, data);
    if (c.declare) {
      EXPECT_EQ(got.header("Content-Length"), std::to_string(c.size));
      EXPECT_FALSE(got.hasHeader("Transfer-Encoding"));
    } else {
      EXPECT_FALSE(got.hasHeader("Content-Length"));
      EXPECT_EQ(got.header("Transfer-Encoding"), "chunked");
    }
  }
}

// A declared length is kept whatever the reader holds, streamed or (when
// short) taken whole first: no byte beyond it is taken, and a reader that
// ends sooner fails the request before the body is complete.
TEST(Http, DeclaredLengthIsTakenExactly) {
  for (const auto& [declared, held] : std::vector<std::pair<size_t, size_t>>{
           {300000, 305000}, {300000, 299999}, {3000, 8000}, {3000, 2999}}) {
    SCOPED_TRACE(std::to_string(declared) + " declared, " + std::to_string(held) + " held");
    FakeServer srv;
    srv.on("PUT", "/up", Reply::json(201, "{}"));
    const std::string data = vqtest::letterPattern(held);
    vqtest::MemoryReader src(data, 7000);
    countingReader counted(src);
    Request req;
    req.method = "PUT";
    req.url = srv.url() + "/up";
    req.bodyReader = &counted;
    req.bodyLength = static_cast<int64_t>(declared);
    auto resp = send(req, 10s);
    const auto got = srv.requests("/up");
    if (held > declared) {
      ASSERT_TRUE(resp) << resp.error().message();
      EXPECT_EQ(counted.n(), static_cast<int64_t>(declared));
      ASSERT_EQ(got.size(), 1u);
      EXPECT_TRUE(got[0].body == data.substr(0, declared));
      continue;
    }
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().message(), "Put \"" + req.url + "\": the body ended after " +
                                          std::to_string(held) + " of its " +
                                          std::to_string(declared) + " bytes");
    for (const auto& r : got) EXPECT_FALSE(r.bodyComplete);
  }
}

TEST(Http, ReadUpToStopsAtTheLimit) {
  FakeServer srv;
  const std::string big = vqtest::letterPattern(1 << 20);
  srv.on("GET", "/big", Reply::text(200, big));
  Request req;
  req.url = srv.url() + "/big";
  auto resp = send(req, 5s);
  ASSERT_TRUE(resp);
  auto head = (*resp)->readUpTo(4096);
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, big.substr(0, 4096));
  // The rest is still there for a caller that wants it.
  auto rest = (*resp)->readAll();
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, big.substr(4096));
}

TEST(Http, OverallLimitCoversHeadersAndBody) {
  FakeServer srv;
  Reply slow = Reply::json(200, "{}");
  slow.delay = 1500ms;
  srv.on("GET", "/slow", slow);
  Request req;
  req.url = srv.url() + "/slow";
  const auto start = std::chrono::steady_clock::now();
  auto resp = send(req, 300ms);
  EXPECT_FALSE(resp);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms);
  EXPECT_EQ(resp.error().message().rfind("Get \"" + req.url + "\": ", 0), 0u)
      << resp.error().message();
}

TEST(Http, ResponseHeaderLimitStartsWhenTheRequestIsSent) {
  FakeServer srv;
  Reply slow = Reply::json(200, "{}");
  slow.delay = 1500ms;
  srv.on("POST", "/slow", slow);
  srv.on("POST", "/fast", Reply::json(200, "{}"));
  HttpLimits limits;
  limits.responseHeaders = 500ms;
  HttpClient client(limits);

  // The body takes longer than the limit to send; only the wait after it counts.
  vqtest::MemoryReader src(vqtest::letterPattern(20), 4);
  src.pause = 250ms;
  Request up;
  up.method = "POST";
  up.url = srv.url() + "/fast";
  up.bodyReader = &src;
  // Chunked where the transport sends it; Windows sends only declared lengths.
  up.bodyLength = vqtest::onWindows() ? 20 : -1;
  auto ok = client.send(up);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(srv.requests("/fast").at(0).body, vqtest::letterPattern(20));

  Request req;
  req.method = "POST";
  req.url = srv.url() + "/slow";
  const auto start = std::chrono::steady_clock::now();
  auto resp = client.send(req);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message(), "Post \"" + req.url + "\": timeout awaiting response headers");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms);
}

TEST(Http, SourceFailureEndsTheRequestWithTheSourcesError) {
  FakeServer srv;
  srv.on("PUT", "/up", Reply::json(201, "{}"));
  const Error boom = Error::make("read /data/file: input/output error");
  vqtest::MemoryReader src(vqtest::letterPattern(200000), 5000);
  src.failAt = 100000;
  src.failWith = boom;
  Request req;
  req.method = "PUT";
  req.url = srv.url() + "/up";
  req.bodyReader = &src;
  // Chunked where the transport sends it; Windows sends only declared lengths.
  req.bodyLength = vqtest::onWindows() ? 200000 : -1;
  auto resp = send(req, 10s);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().is(boom));
  EXPECT_EQ(resp.error().message(), "Put \"" + req.url + "\": read /data/file: input/output error");
  // The server never saw a whole body.
  for (const auto& r : srv.requests("/up")) EXPECT_FALSE(r.bodyComplete);
}

TEST(Http, ConnectionDroppedMidAnswerIsAnError) {
  FakeServer srv;
  Reply cut = Reply::text(200, vqtest::letterPattern(100000), "application/octet-stream");
  cut.dropAfter = 30000;
  srv.on("GET", "/cut", cut);
  Request req;
  req.url = srv.url() + "/cut";
  auto resp = send(req, 5s);
  ASSERT_TRUE(resp) << resp.error().message();
  auto body = (*resp)->readAll();
  EXPECT_FALSE(body);
}

TEST(Http, ConnectionDroppedMidRequestIsAnError) {
  vqtest::DroppingServer srv(64 * 1024);
  vqtest::MemoryReader src(vqtest::letterPattern(4 << 20), 65536);
  Request req;
  req.method = "PUT";
  req.url = srv.url() + "/up";
  req.bodyReader = &src;
  auto resp = send(req, 10s);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message().rfind("Put \"" + req.url + "\": ", 0), 0u);
}

TEST(Http, UnreachableServerIsATransportError) {
  int port;
  {
    FakeServer gone;
    port = gone.port();
  }
  Request req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  auto resp = send(req, 5s);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message().rfind("Get \"" + req.url + "\": ", 0), 0u);
}

TEST(Http, LongTransferClientReusesConnectionsAndServesThreads) {
  FakeServer srv;
  srv.on("GET", "/r", Reply::json(200, "{}"));
  HttpClient client(HttpLimits{});
  Request req;
  req.url = srv.url() + "/r";
  for (int i = 0; i < 3; ++i) {
    auto resp = client.send(req);
    ASSERT_TRUE(resp);
    ASSERT_TRUE((*resp)->readAll());
  }
  auto seen = srv.requests("/r");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].remotePort, seen[1].remotePort);
  EXPECT_EQ(seen[1].remotePort, seen[2].remotePort);

  std::atomic<int> good{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto resp = client.send(req);
        if (resp && (*resp)->status() == 200 && (*resp)->readAll()) ++good;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(good.load(), 80);
}

TEST(Http, AbandonedAnswerDoesNotPoisonThePool) {
  FakeServer srv;
  srv.on("GET", "/big", Reply::text(200, vqtest::letterPattern(2 << 20)));
  srv.on("GET", "/small", Reply::json(200, R"({"ok":true})"));
  HttpClient client(HttpLimits{});
  Request big;
  big.url = srv.url() + "/big";
  {
    auto resp = client.send(big);
    ASSERT_TRUE(resp);
    ASSERT_TRUE((*resp)->readUpTo(100));
  }
  Request small;
  small.url = srv.url() + "/small";
  auto resp = client.send(small);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(*(*resp)->readAll(), R"({"ok":true})");
}

TEST(Http, EscapePathSegment) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"backup.vqs", "backup.vqs"},
      {"my file#1.txt", "my%20file%231.txt"},
      {"a/b?c;d,e", "a%2Fb%3Fc%3Bd%2Ce"},
      {"keep-_.~$&+:=@", "keep-_.~$&+:=@"},
      {"100%", "100%25"},
      {"été", "%C3%A9t%C3%A9"},
      {std::string("nul\0x", 5), "nul%00x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(escapePathSegment(c.in), c.out) << c.in;
}

// The head as a server reads it: the caller's headers in their order, an
// empty value kept, and of the transport's own only what HTTP/1.1 needs
// (Host, the body's length) and WinHTTP's Connection, which it cannot leave
// out while it keeps connections.
TEST(Http, HeadersGoOutInTheirOrderAndNothingIsAdded) {
  vqtest::LengthServer srv(R"({"ok":true})");
  Request req;
  req.method = "POST";
  req.url = srv.url() + "/h?x=1";
  req.setHeader("X-B", "2");
  req.setHeader("X-A", "1");
  req.setHeader("X-Empty", "");
  req.setBasicAuth("", "k");
  req.body = "abc";
  auto resp = send(req, 5s);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ((*resp)->status(), 201);
  EXPECT_EQ(*(*resp)->readAll(), R"({"ok":true})");

  const auto got = srv.received().at(0);
  EXPECT_EQ(got.body, "abc");
  std::vector<std::pair<std::string, std::string>> mine;
  std::vector<std::string> added;
  std::string_view head = got.head;
  const size_t first = head.find("\r\n");
  EXPECT_EQ(head.substr(0, first), "POST /h?x=1 HTTP/1.1");
  head.remove_prefix(first + 2);
  while (!head.empty()) {
    const size_t eol = head.find("\r\n");
    const std::string_view line = head.substr(0, eol);
    head.remove_prefix(eol + 2);
    const size_t colon = line.find(':');
    ASSERT_NE(colon, std::string_view::npos) << line;
    std::string name(line.substr(0, colon));
    std::string value(line.substr(colon + 1));
    value.erase(0, value.find_first_not_of(' '));
    if (name.starts_with("X-") || name == "Authorization") {
      mine.emplace_back(name, value);
    } else {
      added.push_back(name);
    }
  }
  const std::vector<std::pair<std::string, std::string>> want = {
      {"X-B", "2"}, {"X-A", "1"}, {"X-Empty", ""}, {"Authorization", "Basic Oms="}};
  EXPECT_EQ(mine, want);
  for (const auto& name : added) {
    EXPECT_TRUE(name == "Host" || name == "Content-Length" || name == "Connection") << name;
  }
}

// Neither a redirect nor a cookie is acted on: the caller sees the answer
// as it came, and the next request carries no cookie.
TEST(Http, RedirectsAndCookiesAreLeftToTheCaller) {
  FakeServer srv;
  Reply moved = Reply::text(302, "");
  moved.headers = {{"Location", "/new"}, {"Set-Cookie", "s=1; Path=/"}};
  srv.on("GET", "/old", moved);
  srv.on("POST", "/old", moved);
  srv.on("GET", "/new", Reply::json(200, "{}"));
  HttpClient client(HttpLimits{});
  for (const char* method : {"GET", "POST", "GET"}) {
    SCOPED_TRACE(method);
    Request req;
    req.method = method;
    req.url = srv.url() + "/old";
    auto resp = client.send(req);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ((*resp)->status(), 302);
    EXPECT_EQ((*resp)->header("Location"), "/new");
    EXPECT_TRUE((*resp)->readAll());
  }
  EXPECT_EQ(srv.count("/new"), 0u);
  for (const auto& r : srv.requests("/old")) EXPECT_FALSE(r.hasHeader("Cookie"));
}

// An answer whose body stops flowing after its first bytes.
class StallingBody final : public Reader {
 public:
  Result<size_t> read(std::span<uint8_t> out) override {
    if (first_) {
      first_ = false;
      std::memset(out.data(), 'x', 5);
      return size_t{5};
    }
    std::this_thread::sleep_for(3s);
    return size_t{0};
  }

 private:
  bool first_ = true;
};

TEST(Http, OverallLimitEndsAStalledBody) {
  auto listener = server::listenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error().message();
  const std::string url = "http://127.0.0.1:" + std::to_string((*listener)->port()) + "/stalls";
  auto router = std::make_shared<server::Router>();
  router->fallback([](server::ServerRequest&, server::ServerResponse& res) {
    res.stream = std::make_shared<StallingBody>();
    res.streamLength = 1000;
  });
  auto serving = server::serveUntilStopped(std::move(*listener), router);

  Request req;
  req.url = url;
  const auto start = std::chrono::steady_clock::now();
  auto resp = send(req, 700ms);
  ASSERT_TRUE(resp) << resp.error().message();
  auto body = (*resp)->readAll();
  ASSERT_FALSE(body);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_EQ(body.error().message().rfind("Get \"" + url + "\": ", 0), 0u) << body.error().message();
}

// A stopped watch ends the transfers started under it wherever they stand
// (waiting for the answer, reading a body that has stalled) within a poll
// of the transport, with "stopped" in the chain; they count as open on it
// while they live and report what they read.
TEST(Http, AStoppedWatchEndsItsTransfersWhereverTheyStand) {
  auto listener = server::listenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error().message();
  const std::string base = "http://127.0.0.1:" + std::to_string((*listener)->port());
  std::atomic<bool> release = false;
  auto router = std::make_shared<server::Router>();
  router->fallback([&](server::ServerRequest& req, server::ServerResponse& res) {
    if (req.target() == "/silent") {
      for (int i = 0; i < 500 && !release; ++i) std::this_thread::sleep_for(10ms);
      return;
    }
    res.stream = std::make_shared<StallingBody>();
    res.streamLength = 1000;
  });
  auto serving = server::serveUntilStopped(std::move(*listener), router);

  struct Case {
    const char* path;
    bool answered;  // the headers arrive before the stop
  };
  for (const Case c : {Case{"/silent", false}, Case{"/stalls", true}}) {
    SCOPED_TRACE(c.path);
    TransferWatch watch;
    watch.reset();
    TransferScope scope(&watch);
    HttpClient client(HttpLimits{});
    Request req;
    req.url = base + c.path;
    std::thread stopper([&] {
      std::this_thread::sleep_for(300ms);
      watch.stop();
    });
    const auto start = std::chrono::steady_clock::now();
    Error err;
    {
      auto resp = client.send(req);
      if (c.answered) {
        ASSERT_TRUE(resp) << resp.error().message();
        EXPECT_EQ(watch.figures().open, 1);
        auto body = (*resp)->readAll();
        ASSERT_FALSE(body);
        err = body.error();
        // WinHTTP under Wine hands a read nothing until its whole piece has
        // come, so there the first 5 bytes are never read.
        if (!vqtest::onWindows()) {
          EXPECT_GE(watch.figures().received, 5) << "what it read is reported";
        }
      } else {
        ASSERT_FALSE(resp);
        err = resp.error();
      }
    }
    const auto took = std::chrono::steady_clock::now() - start;
    stopper.join();
    EXPECT_LT(took, 1500ms) << "within a poll of the stop";
    EXPECT_TRUE(err.is(errStopped)) << err.message();
    EXPECT_EQ(err.message(), "Get \"" + req.url + "\": stopped");
    EXPECT_EQ(watch.figures().open, 0) << "closed once it has gone";
  }
  release = true;
}

// A file body goes out from the file's position for exactly the declared
// length, also to a peer that reads slowly; a file shorter than declared
// cuts the answer off, and the server goes on.
TEST(Http, FileBodiesGoOutFromTheirPositionForTheirLength) {
  vqtest::TempDir dir;
  const std::string path = dir / "body";
  const std::string content = vqtest::letterPattern(12 << 20);
  vqtest::writeFile(path, content);
  struct Case {
    const char* name;
    size_t skip;       // read by the handler before it answers
    int64_t declared;  // beyond the file: cut off
    bool slowPeer;
  };
  const int64_t size = static_cast<int64_t>(content.size());
  const Case cases[] = {
      {"whole, read slowly", 0, size, true},
      {"after bytes already read", 10, size - 10, false},
      {"declared longer than the file", 0, size + 100, false},
  };
  auto listener = server::listenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error().message();
  const std::string url = "http://127.0.0.1:" + std::to_string((*listener)->port()) + "/file";
  const Case* current = nullptr;
  auto router = std::make_shared<server::Router>();
  router->fallback([&](server::ServerRequest&, server::ServerResponse& res) {
    auto file = std::make_shared<FileReader>(std::fopen(path.c_str(), "rb"), path);
    std::vector<uint8_t> skipped(current->skip);
    if (!skipped.empty()) {
      ASSERT_TRUE(file->read(skipped));
    }
    res.stream = file;
    res.streamLength = current->declared;
  });
  auto serving = server::serveUntilStopped(std::move(*listener), router);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    current = &c;
    Request req;
    req.url = url;
    auto resp = send(req, 20s);
    ASSERT_TRUE(resp) << resp.error().message();
    std::string body;
    std::vector<uint8_t> piece(64 * 1024);
    Result<size_t> n = size_t{0};
    while ((n = (*resp)->read(piece)) && *n > 0) {
      body.append(reinterpret_cast<const char*>(piece.data()), *n);
      if (c.slowPeer && body.size() % (1 << 20) < piece.size()) std::this_thread::sleep_for(20ms);
    }
    if (c.declared > size) {
      EXPECT_FALSE(n) << "a cut-off answer reads as complete";
      continue;
    }
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_TRUE(body == content.substr(c.skip)) << body.size() << " bytes";
  }
}

// The proxy variables as libcurl reads them, against a fake that answers
// as the proxy: a proxied request reaches it with the whole address as its
// target, a direct one reaches the server.
TEST(Http, ProxyVariablesChooseTheRoute) {
  FakeServer proxy;
  FakeServer srv;
  proxy.on("GET", "/via", Reply::json(200, R"({"via":"proxy"})"));
  srv.on("GET", "/via", Reply::json(200, R"({"via":"direct"})"));
  const std::string p = proxy.url();
  const std::string noScheme = "127.0.0.1:" + std::to_string(proxy.port());
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool proxied;
    bool namesDifferInCase = false;  // means nothing where names ignore case
  };
  const Case cases[] = {
      {"http_proxy", {{"http_proxy", p}}, true},
      {"without a scheme", {{"http_proxy", noScheme}}, true},
      {"all_proxy", {{"all_proxy", p}}, true},
      {"ALL_PROXY", {{"ALL_PROXY", p}}, true},
      {"upper-case HTTP_PROXY is not read", {{"HTTP_PROXY", p}}, false, true},
      {"https_proxy is for https", {{"https_proxy", p}}, false},
      {"no_proxy names the host",
       {{"http_proxy", p}, {"no_proxy", "example.com, 127.0.0.1"}},
       false},
      {"NO_PROXY *", {{"http_proxy", p}, {"NO_PROXY", "*"}}, false},
      {"no_proxy names others", {{"http_proxy", p}, {"no_proxy", "127.0.0.10,.example.com"}}, true},
  };
  const char* names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                         "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.namesDifferInCase && vqtest::onWindows()) continue;
    // Others are cleared first: on Windows a name in either case is the same variable.
    std::vector<std::unique_ptr<vqtest::ScopedEnv>> env;
    for (const char* name : names) {
      if (std::getenv(name) != nullptr && !c.env.contains(name)) {
        env.push_back(std::make_unique<vqtest::ScopedEnv>(name, ""));
      }
    }
    for (const auto& [name, value] : c.env) {
      env.push_back(std::make_unique<vqtest::ScopedEnv>(name.c_str(), value));
    }
    proxy.clear();
    srv.clear();
    Request req;
    req.url = srv.url() + "/via";
    auto resp = send(req, 5s);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(*(*resp)->readAll(), c.proxied ? R"({"via":"proxy"})" : R"({"via":"direct"})");
    if (c.proxied) {
      ASSERT_EQ(proxy.requests().size(), 1u);
      EXPECT_EQ(proxy.requests()[0].header("Host"), "127.0.0.1:" + std::to_string(srv.port()));
      // Wine's WinHTTP sends the whole address only to a proxy on another
      // host than the server's; both are 127.0.0.1 here.
      if (!vqtest::onWindows()) {
        EXPECT_EQ(proxy.requests()[0].target, req.url);
      }
      EXPECT_TRUE(srv.requests().empty());
    } else {
      EXPECT_TRUE(proxy.requests().empty());
      EXPECT_EQ(srv.count("/via"), 1u);
    }
  }
}
}  // namespace
}  // namespace vq
