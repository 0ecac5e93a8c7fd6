// The HTTP client: the one wrapper around the platform's HTTP stack.
//
// Terms:
// - request: method, address, headers and a body, either bytes in memory or
//   a pulled `Reader`. A streamed body of known length goes out with a
//   Content-Length, one of unknown length in chunked encoding.
// - transport: a pool of connections (with DNS and TLS session caches) that
//   requests on it share. The process has one default transport; every
//   `HttpClient` has one of its own. Proxies come from the usual environment
//   variables (http_proxy, https_proxy, all_proxy, no_proxy).
// - short call: `send` on the default transport with an overall time limit
//   covering the headers and the body.
// - long transfer: `HttpClient::send`, no overall limit, with a connect
//   (TCP and TLS handshake) limit and a limit on the wait between the end of
//   the request and the response headers.
// - budgets: every body byte sent or received passes the bandwidth limits
//   (`uploadBudget`, `downloadBudget`), shared by all transfers.
// - response: the answer once its headers arrived. Its body is pulled with
//   `read`, so a caller takes exactly as much as it needs and nothing beyond
//   a size limit is consumed. Destroying it closes the connection's transfer.
//
// Everything here is safe to use from several threads at once; a single
// `Response` belongs to one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "json.h"
#include "stream.h"

namespace vq {

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent as given, in this order.
  std::vector<std::pair<std::string, std::string>> headers;
  // The body when `bodyReader` is null; POST and PUT always send one (maybe empty).
  std::string body;
  // A streamed body, pulled while the request is sent; not owned. It must
  // outlive the response: a server may answer before the body is all sent.
  Reader* bodyReader = nullptr;
  // With `bodyReader`: the exact length (Content-Length) when 0 or more,
  // otherwise unknown (chunked). Exactly that many bytes are taken from the
  // reader; one that ends sooner fails the request.
  int64_t bodyLength = -1;

  void setHeader(std::string name, std::string value);
  // "Authorization: Basic base64(user:password)".
  void setBasicAuth(std::string_view user, std::string_view password);
  // "Authorization: Bearer <token>".
  void setBearerAuth(std::string_view token);
  // A compact JSON body with "Content-Type: application/json".
  void setJSONBody(const Json& value);
};

// `s` escaped as one URL path segment: letters, digits, "-", "_", ".", "~",
// "$", "&", "+", ":", "=" and "@" stay, every other byte becomes %XX.
std::string escapePathSegment(std::string_view s);

// A multipart/form-data body written part by part to a `Writer` (usually a
// pipe that a request body drains), so a file part streams through. Field
// and file names go out as one quoted header value each: `"` and `\`
// escaped with a backslash, control characters (CR and LF among them)
// percent-encoded.
class MultipartWriter {
 public:
  // A writer with a fresh random boundary; fails only when the random
  // source does.
  static Result<MultipartWriter> make(Writer& w);

  const std::string& boundary() const { return boundary_; }
  // "multipart/form-data; boundary=<boundary>".
  std::string contentType() const;
  // Starts a file part; its content is then written to `out()`.
  Error beginFile(std::string_view field, std::string_view filename, std::string_view contentType);
  Error field(std::string_view name, std::string_view value);
  // The closing boundary.
  Error close();
  Writer& out() { return *w_; }

  // How many bytes `parts` writes on a form of this boundary that goes
  // nowhere. A body's length is known before it is sent when its parts are
  // written once here, with the file's content (of known length) left out,
  // and once for real.
  int64_t measure(const std::function<Error(MultipartWriter&)>& parts) const;

 private:
  MultipartWriter(Writer& w, std::string boundary) : w_(&w), boundary_(std::move(boundary)) {}
  Error beginPart(const std::string& headers);
  Writer* w_;
  std::string boundary_;
  bool first_ = true;
};

// Bodies read whole into memory stop at this many bytes, so a hostile or
// broken peer cannot exhaust memory; callers with a smaller limit pass it.
inline constexpr size_t maxWholeBody = 64u << 20;

class Response : public Reader {
 public:
  ~Response() override;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  int status() const;
  // The first value of a response header, case-insensitive; empty when absent.
  std::string header(std::string_view name) const;

  // Pulls the next body bytes; 0 at the end. A transport failure or time
  // limit while reading is returned as an error.
  Result<size_t> read(std::span<uint8_t> buf) override;
  // The body up to `limit` bytes; what lies beyond is never read.
  Result<std::string> readUpTo(size_t limit);
  // The whole body (up to `maxWholeBody`).
  Result<std::string> readAll() { return readUpTo(maxWholeBody); }

  struct Impl;
  // `body`: the request's streamed body as the transfer pulls it, kept as
  // long as the transfer.
  explicit Response(std::unique_ptr<Impl> impl, std::unique_ptr<Reader> body = nullptr);

 private:
  std::unique_ptr<Reader> body_;  // declared first: it outlives the transfer
  std::unique_ptr<Impl> impl_;
};

using ResponsePtr = std::unique_ptr<Response>;

// Time limits of one transfer; zero means none (or the stack's default for `connect`).
struct HttpLimits {
  std::chrono::milliseconds total{0};
  std::chrono::milliseconds connect{0};
  std::chrono::milliseconds responseHeaders{0};
  // No byte moved either way for this long, the wait for the response
  // headers included, ends the transfer with `errStoppedAnswering` in its
  // chain. A transfer without an overall limit gets `transferIdle()`.
  std::chrono::milliseconds idle{0};
};

// The idle limit of every long transfer (uploads, downloads, the inbox, the
// send mode, the website bridge): a transfer that keeps moving, however
// slowly, is never cut.
inline constexpr std::chrono::minutes transferIdleLimit{2};
// `transferIdleLimit`, or a shorter one that tests set in
// VELQUIN_TEST_TRANSFER_IDLE_MS (it can only shorten the limit).
std::chrono::milliseconds transferIdle();
// Text "the server stopped answering": in the chain of every transfer that
// its idle limit ended.
extern const Error errStoppedAnswering;

// What ended a transfer without an answer, as far as the stack tells it:
// kept in the chain of its error so that a person is shown the class
// ("cannot be reached") rather than the stack's own text.
enum class TransportFailure { unreachable, timedOut, untrusted, other };

class TransportError : public ErrorRep {
 public:
  TransportError(std::string message, TransportFailure kind);
  TransportFailure failure;
};

// A transport's error with `message` (which starts with the error prefix).
Error transportError(std::string message, TransportFailure failure);

// A short call on the default transport with an overall time limit. Returns
// once the response headers arrived; a transport failure is the error.
Result<ResponsePtr> send(const Request& req, std::chrono::milliseconds total);
// A call on the default transport with the given limits (downloads and
// uploads of the storage API use no overall limit).
Result<ResponsePtr> sendWithLimits(const Request& req, const HttpLimits& limits);

// A long-transfer client with a connection pool of its own, shared by every
// call through it. Responses may outlive the client.
class HttpClient {
 public:
  explicit HttpClient(HttpLimits limits);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const HttpLimits& limits() const { return limits_; }
  Result<ResponsePtr> send(const Request& req) const;

  struct Pool;

 private:
  HttpLimits limits_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace vq
