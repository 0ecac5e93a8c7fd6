// A small HTTP/1.1 server for loopback use, shared by the agent (the control
// window's API and the website bridge) and the reference server.
//
// Terms:
// - connection: one accepted TCP connection, served on a thread of its own
//   for as long as the peer keeps it open (keep-alive), so a long transfer on
//   one connection never holds up a request on another.
// - request: method, target, headers and a body that the handler pulls as it
//   arrives (`body()`), or reads whole up to a limit (`readBody`). What a
//   handler leaves unread is drained after the answer, or the connection is
//   closed when there is too much of it (after the answer, still reading
//   for a while, so that a peer that is still sending gets it).
// - response: status, headers and a body in memory, or a body streamed from
//   a `Reader` of known length that is pulled while it is sent.
// - router: routes by exact path, each for one method ("GET" also answers
//   HEAD) or for every method; a request that no route takes goes to the
//   fallback.
//
// The header exposes no Boost types, so the heavy templates stay in one
// translation unit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../error.h"
#include "../platform/net.h"
#include "../stream.h"

namespace vq::server {

class ServerRequest {
 public:
  virtual ~ServerRequest() = default;

  const std::string& method() const { return method_; }
  // The request target as it came, escapes and query included.
  const std::string& target() const { return target_; }
  // The path with its %XX escapes decoded.
  const std::string& path() const { return path_; }
  // The Host header, or the authority of an absolute-form request target.
  const std::string& host() const { return host_; }
  // The first value of a header, case-insensitive; empty when absent.
  virtual std::string header(std::string_view name) const = 0;
  // Every header as it came, in order (test servers record them all).
  virtual std::vector<std::pair<std::string, std::string>> headers() const = 0;
  // The peer's address and port (a test server tells connections apart by it).
  const platform::SocketAddress& remote() const { return remote_; }
  // The first value of a query parameter; empty when absent.
  std::string query(std::string_view name) const;
  // The declared Content-Length; none for a chunked body.
  virtual std::optional<int64_t> contentLength() const = 0;
  // The body, pulled as it arrives.
  virtual Reader& body() = 0;
  // The whole body when it is at most `limit` bytes; an error when longer.
  Result<std::string> readBody(size_t limit);

 protected:
  // Takes the method and splits the request target into path, host and
  // query; fails on a target that is neither origin-form nor absolute-form,
  // or on a bad escape in the path.
  Error setRequestLine(std::string method, std::string_view target, std::string hostHeader);
  void setRemote(const platform::SocketAddress& remote) { remote_ = remote; }

 private:
  std::string method_, target_, path_, host_;
  platform::SocketAddress remote_;
  std::vector<std::pair<std::string, std::string>> query_;
};

struct ServerResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body instead of `body`: exactly `streamLength` bytes,
  // pulled in large pieces while they are sent. A source that fails or ends
  // early ends the connection.
  std::shared_ptr<Reader> stream;
  int64_t streamLength = 0;

  // Sets a header, replacing earlier values of the same name.
  void setHeader(const std::string& name, std::string value);
  std::string header(std::string_view name) const;
};

using Handler = std::function<void(ServerRequest&, ServerResponse&)>;

class Router {
 public:
  // `method` empty: every method. Paths match exactly.
  void handle(std::string method, std::string path, Handler handler);
  // The handler for requests that no route takes.
  void fallback(Handler handler) { fallback_ = std::move(handler); }
  const Handler& route(const std::string& method, const std::string& path) const;

 private:
  struct Route {
    std::string method;
    Handler handler;
  };
  std::map<std::string, std::vector<Route>, std::less<>> routes_;
  Handler fallback_;
};

// A listening TCP socket.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual int port() const = 0;
};

// Listens on `address` ("127.0.0.1:47821"; port 0 picks a free one). The
// error reads "listen tcp <address>: <reason>".
Result<std::unique_ptr<Listener>> listenTCP(const std::string& address);

// The limits that keep a peer from holding the server's threads and memory
// for ever; docs/architecture.md gives the reasons for the defaults.
struct ServeOptions {
  // Longest wait for the peer to send the next bytes of a request body, or
  // to take the next bytes of an answer, before the connection ends: a
  // transfer that keeps flowing is never cut. Zero waits for ever.
  std::chrono::milliseconds readTimeout{std::chrono::minutes(2)};
  std::chrono::milliseconds writeTimeout{std::chrono::minutes(2)};
  // The whole headers of a request must have arrived this long after the
  // connection was taken, or after the first byte of a later request.
  std::chrono::milliseconds headerTimeout{std::chrono::seconds(10)};
  // A kept-alive connection on which no next request starts within this
  // is closed.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(60)};
  // When set, asked for each connection before anything is read from it;
  // a connection it refuses is closed at once.
  std::function<bool(const platform::SocketAddress& local, const platform::SocketAddress& remote)>
      admit;
  // Called with each request once its answer has been sent (or failed to).
  std::function<void(const ServerRequest&, const ServerResponse&)> onAnswer;
};

// Request headers longer than this are answered with 431 and the
// connection ends.
inline constexpr size_t maxRequestHeaderBytes = 64 * 1024;

// Serves the listener's connections with the router on a thread of its own
// until the process ends; returns at once.
void serve(std::unique_ptr<Listener> listener, std::shared_ptr<const Router> router,
           ServeOptions options = {});

// Serving that ends on request, for servers that come and go within a
// process (the tests' fakes): `stop` takes no further connection, shuts the
// open ones down and returns once the listener is closed.
class Serving {
 public:
  virtual ~Serving() = default;  // stops
  virtual void stop() = 0;
};

// As `serve`, until the answer's `stop`.
std::unique_ptr<Serving> serveUntilStopped(std::unique_ptr<Listener> listener,
                                           std::shared_ptr<const Router> router,
                                           ServeOptions options = {});

// Serves one connection that is already open (`socket`: the descriptor of a
// connected stream socket, which it takes over) on the calling thread until
// it ends. The fuzz target feeds the server through it without threads.
void serveSocket(int socket, const Router& router, const ServeOptions& options);

}  // namespace vq::server
