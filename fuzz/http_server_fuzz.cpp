// Fuzzes the loopback HTTP server with raw bytes: the input is sent as it
// stands on a fresh connection that the server unit serves in this process
// (request line, headers, bodies of both kinds, pipelined requests), then
// the sending side is closed and the answer read to its end. Whatever comes back is HTTP/1.1,
// and what the routes see keeps the shape the server promises them.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "fuzz_input.h"
#include "server/http_server.h"

namespace {

using vq::server::ServerRequest;
using vq::server::ServerResponse;
using vqfuzz::check;

// The routes' own checks on what the server hands them.
void checkRequest(ServerRequest& req) {
  const std::string& path = req.path();
  check(!path.empty() && (path.front() == '/' || path == "*"), "a path that is not a path");
  check(!req.method().empty(), "an empty method");
  if (auto n = req.contentLength()) check(*n >= 0, "a negative body length");
}

std::shared_ptr<vq::server::Router> buildRouter() {
  auto r = std::make_shared<vq::server::Router>();
  r->handle("GET", "/echo", [](ServerRequest& req, ServerResponse& res) {
    checkRequest(req);
    res.body = req.path() + "\n" + req.query("a") + "\n" + req.query("") + "\n" +
               req.header("X-A") + "\n" + req.host();
  });
  r->handle("POST", "/body", [](ServerRequest& req, ServerResponse& res) {
    checkRequest(req);
    auto body = req.readBody(512);
    res.status = body ? 200 : 413;
    if (body) {
      if (auto n = req.contentLength())
        check(*n == int64_t(body->size()), "a body of another length");
      res.body = *body;
    }
  });
  r->handle("PUT", "/partial", [](ServerRequest& req, ServerResponse& res) {
    checkRequest(req);
    uint8_t some[7];
    (void)req.body().read(some);
    res.status = 201;
  });
  r->handle("", "/stream", [](ServerRequest& req, ServerResponse& res) {
    checkRequest(req);
    static const std::string text(3000, 's');
    res.stream = std::make_shared<vqfuzz::BytesReader>(
        std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 1000);
    res.streamLength = static_cast<int64_t>(text.size());
  });
  r->fallback([](ServerRequest& req, ServerResponse& res) {
    checkRequest(req);
    res.status = 404;
  });
  return r;
}

// The connection's other end: sends the input, closes the sending side and
// reads the answer to its end, on a thread of its own while the server runs
// on the caller's; no server thread outlives the input.
std::string exchange(const uint8_t* data, size_t size) {
  int ends[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) == 0, "socketpair");
  std::string answer;
  std::thread peer([&, fd = ends[0]] {
    size_t sent = 0;
    while (sent < size) {
      const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
      if (n <= 0) break;  // the server answered and closed early
      sent += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
      answer.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
  });
  vq::server::ServeOptions options;
  // The input is whole once the sending side closes; the limits only end
  // a connection that a fault would leave hanging.
  options.headerTimeout = std::chrono::seconds(5);
  options.readTimeout = std::chrono::seconds(5);
  options.writeTimeout = std::chrono::seconds(5);
  options.idleTimeout = std::chrono::seconds(5);
  static const auto router = buildRouter();
  vq::server::serveSocket(ends[1], *router, options);
  peer.join();
  return answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string answer = exchange(data, size);
  check(answer.empty() || answer.rfind("HTTP/1.1 ", 0) == 0, "an answer that is not HTTP/1.1");
  return 0;
}
