// The seam between `http` and the platform's HTTP stack: libcurl in
// linux/http_curl.cpp; a WinHTTP sibling provides the same on Windows.
//
// `http` keeps what does not depend on the stack: the requests and their
// header checks, the error prefix, the default transport's connect limit,
// the multipart writer and reading a body up to a limit. A transport
// provides:
// - `HttpClient::Pool`: connections (with DNS and TLS session caches) shared
//   by the transfers on it, safe to use from several threads at once, with
//   proxies from the environment (http_proxy, https_proxy, all_proxy,
//   no_proxy);
// - `startHttpTransfer`: sends one request and returns once the final
//   response headers (status 200 or more) arrived; the body is then pulled
//   through `Response::Impl::read`.
//
// What every transport does alike:
// - headers go out as given, in their order, and nothing is added (no Accept,
//   no Expect handshake); Basic and Bearer authorization are such headers;
//   a header with an empty value is sent with an empty value;
// - an address without a scheme is https; only http and https are spoken;
// - the body: in-memory bytes with their Content-Length; a streamed body of
//   known length with that Content-Length, taking exactly that many bytes
//   from its reader (a reader that ends sooner fails the transfer); a
//   streamed body of unknown length chunked;
// - limits: `total` covers the whole transfer, headers and body; `connect`
//   the TCP and TLS handshakes; `responseHeaders` the wait from the moment
//   the whole request was handed over to the final response headers; `idle`
//   any stretch after the connection without a byte sent or received, the
//   wait for the answer included, and ends the transfer with
//   `stoppedAnswering`;
// - the watch (`transfer_watch.h`) of the thread that sent the request, when
//   there is one: the transfer counts as open on it while it lives, reports
//   every byte it moves, and ends with `stoppedByWatch` within a poll once
//   the watch is stopped, at any stage (connecting, sending, waiting,
//   reading);
// - errors: every text starts with the request's error prefix; a reader's
//   error is wrapped, so it stays in the chain;
// - destroying the transfer ends it, also half-way, without harm to the pool.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "../http.h"
#include "../transfer_watch.h"

namespace vq {

// A transfer whose final response headers arrived.
struct Response::Impl {
  virtual ~Impl() = default;
  // The next body bytes; 0 at the end. A transport failure or time limit
  // while reading is the error.
  virtual Result<size_t> read(std::span<uint8_t> out) = 0;

  int status = 0;
  // The final response's headers, in the order they came.
  std::vector<std::pair<std::string, std::string>> headers;
};

namespace platform {

// One request as the transport sends it; its headers have been checked.
struct HttpSend {
  const Request& req;
  // Whether a body goes out (maybe empty); POST, PUT and PATCH always send one.
  bool hasBody = false;
  // "Get \"<url>\": ", the start of every error text.
  std::string errorPrefix;
  HttpLimits limits;
  TransferWatch* watch = nullptr;
};

// The error of a transfer that its watch stopped.
inline Error stoppedByWatch(const std::string& errorPrefix) {
  return Error::wrap(errorPrefix + errStopped.message(), errStopped);
}

// A transfer's place on its watch: open from `attach` to the end of its
// life. Without a watch it does nothing.
class WatchedTransfer {
 public:
  WatchedTransfer() = default;
  WatchedTransfer(const WatchedTransfer&) = delete;
  WatchedTransfer& operator=(const WatchedTransfer&) = delete;
  ~WatchedTransfer() {
    if (watch_ != nullptr) watch_->closed();
  }
  void attach(TransferWatch* watch) {
    watch_ = watch;
    if (watch_ != nullptr) watch_->opened();
  }
  bool stopped() const { return watch_ != nullptr && watch_->stopped(); }
  void moved(int64_t sent, int64_t received) {
    if (watch_ != nullptr) watch_->moved(sent, received);
  }
  bool watched() const { return watch_ != nullptr; }

 private:
  TransferWatch* watch_ = nullptr;
};

// The error of a transfer that its idle limit ended.
inline Error stoppedAnswering(const std::string& errorPrefix) {
  return Error::wrap(errorPrefix + errStoppedAnswering.message(), errStoppedAnswering);
}

std::shared_ptr<HttpClient::Pool> newHttpPool();

Result<std::unique_ptr<Response::Impl>> startHttpTransfer(
    const std::shared_ptr<HttpClient::Pool>& pool, const HttpSend& send);

}  // namespace platform
}  // namespace vq
