// The only translation unit that includes Boost.Beast and Boost.Asio.
#include "http_server.h"

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <chrono>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "../log.h"
#include "../platform/net.h"

namespace vq::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// What a handler left unread is drained up to this much to keep the
// connection; beyond it the connection is closed.
constexpr uint64_t maxDrainBytes = 1 << 20;
// Connections served at once; further ones are closed at once.
constexpr int maxConnections = 512;
// Per connection, the buffer of header reads holds the headers and the body
// bytes that come with them; it grows as they arrive, up to the header limit
// and one read more, so that many connections that send endless headers
// hold little memory each. Lingering reads go in pieces of this size too.
constexpr size_t readBufferBytes = 16 * 1024;
// Streamed response bodies go out in pieces of this size.
constexpr size_t writePieceBytes = 256 * 1024;
// The most one system call is asked to send of a file (what Linux's
// sendfile takes at once).
constexpr int64_t sendFileCallBytes = 0x7ffff000;
// After an answer to a request whose body is too long to drain, what the
// peer still sends is read and dropped until it stops, so the answer is not
// lost to a reset; for at most this long, and this long without a byte.
constexpr auto lingerTotal = std::chrono::seconds(30);
constexpr auto lingerIdle = std::chrono::seconds(2);

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes (and "+" as a space in query text); none on a bad escape.
std::optional<std::string> unescape(std::string_view s, bool query) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (query && c == '+') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!q.empty()) {
    const size_t amp = q.find('&');
    const std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    auto key = unescape(pair.substr(0, eq), true);
    auto value = unescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
    if (key && value) out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

// A non-blocking socket read and written with a limit on each wait, which
// blocking calls cannot have.
class TimedStream {
 public:
  TimedStream(tcp::socket& socket, const ServeOptions& options)
      : socket_(socket), readTimeout_(options.readTimeout), writeTimeout_(options.writeTimeout) {}

  void setReadTimeout(std::chrono::milliseconds t) { readTimeout_ = t; }
  // Every wait ends by `deadline` at the latest, whatever its own limit.
  void setDeadline(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; }
  void clearDeadline() { deadline_.reset(); }

  // Waits up to `timeout` for the peer to send something (or to close).
  bool waitReadable(std::chrono::milliseconds timeout) {
    beast::error_code ec;
    return wait(false, timeout, ec);
  }

  template <class Buffers>
  size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    for (;;) {
      // A peer that keeps sending is still cut at the deadline.
      if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) {
        ec = asio::error::timed_out;
        return 0;
      }
      const size_t n = socket_.read_some(buffers, ec);
      if (ec != asio::error::would_block && ec != asio::error::try_again) return n;
      if (!wait(false, readTimeout_, ec)) return 0;
    }
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers, beast::error_code& ec) {
    for (;;) {
      const size_t n = socket_.write_some(buffers, ec);
      if (ec != asio::error::would_block && ec != asio::error::try_again) return n;
      if (!wait(true, writeTimeout_, ec)) return 0;
    }
  }
  // The throwing forms the stream concepts ask for; unused.
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    const size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    beast::error_code ec;
    const size_t n = write_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  // Sends what the socket takes of up to `max` bytes of `file`, straight
  // from the system's file cache; nothing when the platform cannot.
  std::optional<size_t> sendFile(std::FILE* file, size_t max, beast::error_code& ec) {
    for (;;) {
      size_t sent = 0;
      std::error_code err;
      switch (platform::sendFileToSocket(
          static_cast<platform::NativeSocket>(socket_.native_handle()), file, max, sent, err)) {
        case platform::FileSend::sent:
          return sent;
        case platform::FileSend::unsupported:
          return std::nullopt;
        case platform::FileSend::wouldBlock:
          if (!wait(true, writeTimeout_, ec)) return 0;
          continue;
        case platform::FileSend::failed:
          ec = beast::error_code(err.value(), boost::system::system_category());
          return 0;
      }
    }
  }

 private:
  // The poll limit in milliseconds (-1: none): the wait's own limit or what
  // is left until the deadline, whichever is shorter.
  int pollLimit(std::chrono::milliseconds timeout) const {
    int64_t limit = timeout.count() > 0 ? timeout.count() : -1;
    if (deadline_) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *deadline_ - std::chrono::steady_clock::now());
      const int64_t leftMs = std::max<int64_t>(left.count(), 0);
      limit = limit < 0 ? leftMs : std::min(limit, leftMs);
    }
    return static_cast<int>(std::min<int64_t>(limit, std::numeric_limits<int>::max()));
  }

  bool wait(bool forWrite, std::chrono::milliseconds timeout, beast::error_code& ec) {
    std::error_code err;
    switch (platform::waitForSocket(static_cast<platform::NativeSocket>(socket_.native_handle()),
                                    forWrite, pollLimit(timeout), err)) {
      case platform::SocketWait::ready:
        ec = {};
        return true;
      case platform::SocketWait::timedOut:
        ec = asio::error::timed_out;
        return false;
      case platform::SocketWait::failed:
        break;
    }
    ec = beast::error_code(err.value(), boost::system::system_category());
    return false;
  }

  tcp::socket& socket_;
  std::chrono::milliseconds readTimeout_, writeTimeout_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// One request of a connection; its body is pulled from the connection. A
// body of declared length is read past the parser: what came with the
// headers from the buffer, the rest from the socket straight into the
// caller's buffer, as much as it holds. A chunked body goes through the
// parser.
class BeastRequest final : public ServerRequest, private Reader {
 public:
  BeastRequest(TimedStream& stream, beast::flat_buffer& buffer,
               http::request_parser<http::buffer_body>& parser)
      : stream_(stream), buffer_(buffer), parser_(parser) {
    fixed_ = !parser_.chunked();
    if (fixed_) remaining_ = parser_.content_length().value_or(0);
  }

  Error start(const platform::SocketAddress& remote) {
    setRemote(remote);
    const auto& h = parser_.get();
    std::string host;
    if (auto it = h.find(http::field::host); it != h.end()) host = std::string(it->value());
    return setRequestLine(std::string(h.method_string()), h.target(), std::move(host));
  }

  std::string header(std::string_view name) const override {
    const auto& h = parser_.get();
    auto it = h.find(beast::string_view(name.data(), name.size()));
    return it == h.end() ? std::string() : std::string(it->value());
  }
  std::vector<std::pair<std::string, std::string>> headers() const override {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& field : parser_.get()) {
      out.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    return out;
  }
  std::optional<int64_t> contentLength() const override {
    auto n = parser_.content_length();
    if (!n) return std::nullopt;
    return static_cast<int64_t>(*n);
  }
  Reader& body() override { return *this; }

  bool bodyDone() const { return fixed_ ? remaining_ == 0 : parser_.is_done(); }
  // A body read failed (cut short, timed out, malformed): the connection
  // cannot go on.
  bool broken() const { return broken_; }
  // A client that waits for "100 Continue" and never got it has not sent
  // its body, so the connection cannot carry another request.
  bool awaitingContinue() const { return expectsContinue() && !continued_; }

  // Reads and drops what is left of the body, up to `limit` bytes; true when
  // the body ended within it.
  bool drain(uint64_t limit) {
    uint8_t scratch[16384];
    uint64_t total = 0;
    if (broken_) return false;
    while (!bodyDone()) {
      auto n = read(scratch);
      if (!n) return false;
      total += *n;
      if (total > limit) return false;
    }
    return true;
  }

 private:
  bool expectsContinue() const {
    return equalsIgnoringCase(header("Expect"), "100-continue") && !bodyDone();
  }

  Result<size_t> read(std::span<uint8_t> buf) override {
    if (broken_) return Error::make("read request body: the connection failed earlier");
    if (buf.empty() || bodyDone()) return size_t{0};
    if (expectsContinue() && !continued_) {
      continued_ = true;
      http::response<http::empty_body> cont{http::status::continue_, 11};
      beast::error_code ec;
      http::write(stream_, cont, ec);
      if (ec) return fail("write: " + ec.message());
    }
    if (fixed_) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), remaining_));
      size_t n = 0;
      if (buffer_.size() > 0) {
        n = asio::buffer_copy(asio::buffer(buf.data(), want), buffer_.data());
        buffer_.consume(n);
      } else {
        beast::error_code ec;
        n = stream_.read_some(asio::buffer(buf.data(), want), ec);
        if (ec) return fail("read request body: " + ec.message());
      }
      remaining_ -= n;
      return n;
    }
    while (!parser_.is_done()) {
      auto& body = parser_.get().body();
      body.data = buf.data();
      body.size = buf.size();
      beast::error_code ec;
      http::read_some(stream_, buffer_, parser_, ec);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return fail("read request body: " + ec.message());
      const size_t n = buf.size() - parser_.get().body().size;
      if (n > 0) return n;
    }
    return size_t{0};
  }

  Error fail(const std::string& why) {
    broken_ = true;
    return Error::make(why);
  }

  TimedStream& stream_;
  beast::flat_buffer& buffer_;
  http::request_parser<http::buffer_body>& parser_;
  bool fixed_ = false;
  uint64_t remaining_ = 0;
  bool continued_ = false;
  bool broken_ = false;
};

std::atomic<int> openConnections{0};

template <class Body>
void setHeaders(http::response<Body>& out, const ServerResponse& res, bool keepAlive) {
  for (const auto& [name, value] : res.headers) {
    out.insert(beast::string_view(name.data(), name.size()),
               beast::string_view(value.data(), value.size()));
  }
  out.keep_alive(keepAlive);
}

// Sends a file's bytes without copying them through this process, while
// the platform can; returns how many of `length` are left to send.
int64_t sendFromFile(TimedStream& stream, FileReader& file, int64_t length, beast::error_code& ec) {
  while (length > 0) {
    const auto max = static_cast<size_t>(std::min<int64_t>(length, sendFileCallBytes));
    const auto sent = stream.sendFile(file.file(), max, ec);
    if (!sent || ec) return length;
    if (*sent == 0) {
      ec = asio::error::broken_pipe;  // the file ended early
      return length;
    }
    length -= static_cast<int64_t>(*sent);
  }
  return 0;
}

// Sends exactly `length` bytes of `source`; a failing or short source is an
// error, since the peer was promised the length.
void writeStream(TimedStream& stream, Reader& source, int64_t length, beast::error_code& ec) {
  if (auto* file = dynamic_cast<FileReader*>(&source)) {
    length = sendFromFile(stream, *file, length, ec);
    if (ec || length == 0) return;
  }
  std::vector<uint8_t> piece(static_cast<size_t>(std::min<int64_t>(length, writePieceBytes)));
  while (length > 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(length, writePieceBytes));
    auto n = source.read(std::span(piece.data(), want));
    if (!n || *n == 0) {
      if (!n) logLine("http server: response body failed: " + n.error().message());
      ec = asio::error::broken_pipe;
      return;
    }
    asio::write(stream, asio::buffer(piece.data(), *n), ec);
    if (ec) return;
    length -= static_cast<int64_t>(*n);
  }
}

void writeResponse(TimedStream& stream, const ServerResponse& res, bool head, bool keepAlive,
                   beast::error_code& ec) {
  if (res.stream) {
    http::response<http::empty_body> out{static_cast<http::status>(res.status), 11};
    setHeaders(out, res, keepAlive);
    out.content_length(static_cast<uint64_t>(res.streamLength));
    http::response_serializer<http::empty_body> sr{out};
    http::write_header(stream, sr, ec);
    if (!ec && !head) writeStream(stream, *res.stream, res.streamLength, ec);
    return;
  }
  http::response<http::string_body> out{static_cast<http::status>(res.status), 11};
  setHeaders(out, res, keepAlive);
  out.body() = res.body;
  out.prepare_payload();
  if (head) {
    http::response_serializer<http::string_body> sr{out};
    http::write_header(stream, sr, ec);
    return;
  }
  http::write(stream, out, ec);
}

// Reads and drops what the peer still sends after the last answer, until it
// closes or stops sending; then the connection can close without a reset.
void linger(TimedStream& stream) {
  stream.setReadTimeout(lingerIdle);
  const auto end = std::chrono::steady_clock::now() + lingerTotal;
  std::vector<uint8_t> scratch(readBufferBytes);
  beast::error_code ec;
  while (!ec && std::chrono::steady_clock::now() < end) {
    stream.read_some(asio::buffer(scratch), ec);
  }
}

ServerResponse plainError(int status, const char* text) {
  ServerResponse res;
  res.status = status;
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.body = std::string(text) + "\n";
  return res;
}

void runHandler(const Handler& handler, ServerRequest& req, ServerResponse& res) {
  try {
    handler(req, res);
  } catch (const std::exception& e) {
    // A handler's fault must not end the process or leave the peer waiting.
    logLine(std::string("control server: request failed: ") + e.what());
    res = plainError(500, "internal error");
  }
}

// Reads the headers of the next request into `parser`. The first request
// must be whole within the header limit of the connection's start; on a
// kept-alive connection the next one has the idle limit to begin and then
// the header limit.
void readRequestHeaders(TimedStream& stream, beast::flat_buffer& buffer,
                        http::request_parser<http::buffer_body>& parser,
                        const ServeOptions& options, bool first, beast::error_code& ec) {
  if (!first && buffer.size() == 0 && !stream.waitReadable(options.idleTimeout)) {
    ec = asio::error::timed_out;
    return;
  }
  if (options.headerTimeout.count() > 0) {
    stream.setDeadline(std::chrono::steady_clock::now() + options.headerTimeout);
  }
  try {
    http::read_header(stream, buffer, parser, ec);
  } catch (const std::length_error&) {
    // Beast keeps a single field to 64 KiB whatever the header limit.
    ec = http::error::header_limit;
  }
  if (ec == http::error::buffer_overflow) ec = http::error::header_limit;
  stream.clearDeadline();
}

platform::SocketAddress socketAddress(const tcp::endpoint& endpoint) {
  platform::SocketAddress out;
  out.port = endpoint.port();
  auto ip = endpoint.address();
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  }
  if (ip.is_v4()) {
    const auto bytes = ip.to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), out.bytes.begin());
  } else {
    out.v6 = true;
    const auto bytes = ip.to_v6().to_bytes();
    std::copy(bytes.begin(), bytes.end(), out.bytes.begin());
  }
  return out;
}

// The open connections of a serving that can be stopped.
struct StopControl {
  std::atomic<bool> stopped{false};
  std::mutex mu;
  std::set<tcp::socket*> open;

  // False once stopped: the connection is not served.
  bool add(tcp::socket* socket) {
    std::lock_guard lock(mu);
    if (stopped) return false;
    open.insert(socket);
    return true;
  }
  void remove(tcp::socket* socket) {
    std::lock_guard lock(mu);
    open.erase(socket);
  }
  // Shutting a socket down wakes its thread out of any wait on it.
  void stopAll() {
    std::lock_guard lock(mu);
    stopped = true;
    beast::error_code ec;
    for (tcp::socket* socket : open) socket->shutdown(tcp::socket::shutdown_both, ec);
  }
};

void serveConnection(tcp::socket socket, const Router& router, const ServeOptions& options,
                     StopControl* control = nullptr) {
  beast::flat_buffer buffer(maxRequestHeaderBytes + readBufferBytes);
  beast::error_code ec;
  socket.non_blocking(true, ec);
  if (ec) return;
  if (control != nullptr && !control->add(&socket)) return;
  const platform::SocketAddress remote = socketAddress(socket.remote_endpoint(ec));
  TimedStream stream(socket, options);
  bool lingering = false;
  for (bool first = true;; first = false) {
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(maxRequestHeaderBytes);
    // No body can be longer than a signed 64-bit length; a declared length
    // past it is refused with the headers, before any route sees it.
    parser.body_limit(static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
    readRequestHeaders(stream, buffer, parser, options, first, ec);
    if (ec) {
      if (ec == http::error::body_limit) {
        writeResponse(stream, plainError(413, "413 Request Entity Too Large"), false, false, ec);
        lingering = true;
      } else if (ec == http::error::header_limit) {
        writeResponse(stream, plainError(431, "431 Request Header Fields Too Large"), false, false,
                      ec);
        // The peer is most likely still sending the rest of its headers.
        lingering = true;
      } else if (ec != http::error::end_of_stream && ec != asio::error::eof &&
                 ec != asio::error::connection_reset && ec != asio::error::timed_out) {
        writeResponse(stream, plainError(400, "400 Bad Request"), false, false, ec);
      }
      break;
    }
    BeastRequest req(stream, buffer, parser);
    ServerResponse res;
    bool keepAlive = parser.get().keep_alive();
    if (Error err = req.start(remote)) {
      res = plainError(400, "400 Bad Request");
      keepAlive = false;
    } else {
      runHandler(router.route(req.method(), req.path()), req, res);
    }
    if (!req.bodyDone() && (req.awaitingContinue() || !req.drain(maxDrainBytes))) {
      keepAlive = false;
      lingering = !req.broken();
    }
    writeResponse(stream, res, req.method() == "HEAD", keepAlive, ec);
    if (options.onAnswer) options.onAnswer(req, res);
    if (ec || !keepAlive) break;
  }
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (lingering && !ec) linger(stream);
  if (control != nullptr) control->remove(&socket);
  socket.close(ec);
}

class AsioListener final : public Listener {
 public:
  int port() const override { return acceptor.local_endpoint().port(); }

  asio::io_context io;
  tcp::acceptor acceptor{io};
};

// How often a stoppable accept loop looks at its stop flag.
constexpr int stopCheckMs = 50;
// The longest single wait for a connection otherwise; waiting in slices
// costs nothing and bounds what a missed wake-up could delay.
constexpr int acceptSliceMs = 1000;

// `owner` keeps the listener, whose I/O context the connections' sockets
// use, until the last connection has ended. The listener does not block:
// each connection is waited for, then taken. Under Wine a blocking accept
// can stay pending while the connection it waits for sits accepted in the
// wineserver, so the connection is never served.
void acceptLoop(const std::shared_ptr<Listener>& owner, const std::shared_ptr<const Router>& router,
                const std::shared_ptr<const ServeOptions>& options,
                const std::shared_ptr<StopControl>& control = nullptr) {
  auto& listener = static_cast<AsioListener&>(*owner);
  const auto handle = static_cast<platform::NativeSocket>(listener.acceptor.native_handle());
  for (;;) {
    std::error_code waitErr;
    const auto waited = platform::waitForSocket(
        handle, false, control != nullptr ? stopCheckMs : acceptSliceMs, waitErr);
    if (control != nullptr && control->stopped) return;
    if (waited == platform::SocketWait::timedOut) continue;
    tcp::socket socket(listener.io);
    beast::error_code ec;
    if (waited == platform::SocketWait::ready) listener.acceptor.accept(socket, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (waited == platform::SocketWait::failed || ec) {
      // Out of descriptors or a connection aborted before it was taken.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (options->admit && !options->admit(socketAddress(socket.local_endpoint(ec)),
                                          socketAddress(socket.remote_endpoint(ec)))) {
      socket.close(ec);
      continue;
    }
    if (openConnections.fetch_add(1) >= maxConnections) {
      openConnections.fetch_sub(1);
      socket.close(ec);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    std::thread([socket = std::move(socket), owner, router, options, control]() mutable {
      serveConnection(std::move(socket), *router, *options, control.get());
      openConnections.fetch_sub(1);
    }).detach();
  }
}

}  // namespace

std::string ServerRequest::query(std::string_view name) const {
  for (const auto& [key, value] : query_) {
    if (key == name) return value;
  }
  return "";
}

Result<std::string> ServerRequest::readBody(size_t limit) {
  std::string out;
  uint8_t chunk[16384];
  for (;;) {
    auto n = body().read(chunk);
    if (!n) return n.error();
    if (*n == 0) return out;
    if (out.size() + *n > limit) return Error::make("request body too large");
    out.append(reinterpret_cast<const char*>(chunk), *n);
  }
}

Error ServerRequest::setRequestLine(std::string method, std::string_view target,
                                    std::string hostHeader) {
  method_ = std::move(method);
  target_ = std::string(target);
  host_ = std::move(hostHeader);
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() &&
        equalsIgnoringCase(target.substr(0, scheme.size()), scheme)) {
      // An absolute-form target names the host itself; it wins over the header.
      target.remove_prefix(scheme.size());
      const size_t end = target.find_first_of("/?");
      host_ = std::string(target.substr(0, end));
      target = end == std::string_view::npos ? std::string_view("/") : target.substr(end);
      break;
    }
  }
  if (target.empty() || (target.front() != '/' && target != "*")) {
    return Error::make("malformed request target");
  }
  const size_t q = target.find('?');
  auto path = unescape(target.substr(0, q), false);
  if (!path) return Error::make("malformed request target");
  path_ = std::move(*path);
  if (q != std::string_view::npos) query_ = parseQuery(target.substr(q + 1));
  return {};
}

void ServerResponse::setHeader(const std::string& name, std::string value) {
  std::erase_if(headers, [&](const auto& h) { return equalsIgnoringCase(h.first, name); });
  headers.emplace_back(name, std::move(value));
}

std::string ServerResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) return value;
  }
  return "";
}

void Router::handle(std::string method, std::string path, Handler handler) {
  routes_[std::move(path)].push_back(Route{std::move(method), std::move(handler)});
}

const Handler& Router::route(const std::string& method, const std::string& path) const {
  if (auto it = routes_.find(path); it != routes_.end()) {
    for (const Route& r : it->second) {
      if (r.method.empty() || r.method == method || (r.method == "GET" && method == "HEAD")) {
        return r.handler;
      }
    }
  }
  return fallback_;
}

Result<std::unique_ptr<Listener>> listenTCP(const std::string& address) {
  const auto fail = [&](const std::string& why) {
    return Error::make("listen tcp " + address + ": " + why);
  };
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  const std::string host = address.substr(0, colon);
  const std::string portText = address.substr(colon + 1);
  unsigned port = 0;
  auto [end, perr] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (perr != std::errc() || end != portText.data() + portText.size() || port > 65535) {
    return fail("unknown port");
  }
  beast::error_code ec;
  const auto ip = asio::ip::make_address(host, ec);
  if (ec) return fail("invalid address");
  auto listener = std::make_unique<AsioListener>();
  const tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
  listener->acceptor.open(endpoint.protocol(), ec);
  if (!ec) {
    std::error_code err;
    platform::prepareListener(
        static_cast<platform::NativeSocket>(listener->acceptor.native_handle()), err);
    if (err) return fail(err.message());
  }
  if (!ec) listener->acceptor.bind(endpoint, ec);
  if (!ec) listener->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) listener->acceptor.non_blocking(true, ec);
  if (ec) return fail(ec.message());
  return std::unique_ptr<Listener>(std::move(listener));
}

void serve(std::unique_ptr<Listener> listener, std::shared_ptr<const Router> router,
           ServeOptions options) {
  std::shared_ptr<Listener> owned(std::move(listener));
  auto shared = std::make_shared<const ServeOptions>(std::move(options));
  std::thread([owned, router, shared] { acceptLoop(owned, router, shared); }).detach();
}

namespace {

class StoppableServing final : public Serving {
 public:
  StoppableServing(std::unique_ptr<Listener> listener, std::shared_ptr<const Router> router,
                   ServeOptions options)
      : listener_(std::move(listener)) {
    auto shared = std::make_shared<const ServeOptions>(std::move(options));
    thread_ =
        std::thread([this, router, shared] { acceptLoop(listener_, router, shared, control_); });
  }
  ~StoppableServing() override { stop(); }

  void stop() override {
    control_->stopAll();
    if (thread_.joinable()) thread_.join();
    // The port is free from here; the listener itself lives on while a
    // connection ends.
    beast::error_code ec;
    static_cast<AsioListener&>(*listener_).acceptor.close(ec);
  }

 private:
  std::shared_ptr<Listener> listener_;
  std::shared_ptr<StopControl> control_ = std::make_shared<StopControl>();
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Serving> serveUntilStopped(std::unique_ptr<Listener> listener,
                                           std::shared_ptr<const Router> router,
                                           ServeOptions options) {
  return std::make_unique<StoppableServing>(std::move(listener), std::move(router),
                                            std::move(options));
}

void serveSocket(int socket, const Router& router, const ServeOptions& options) {
  asio::io_context io;
  tcp::socket connection(io);
  beast::error_code ec;
  connection.assign(tcp::v4(), socket, ec);
  if (ec) {
    platform::closeSocket(socket);
    return;
  }
  serveConnection(std::move(connection), router, options);
}

}  // namespace vq::server
