// The HTTP transport on libcurl: one multi handle per transfer, taken from
// the transport's pool, driven by the caller's thread only as far as the
// caller needs (headers, then one delivery of body bytes at a time).
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include "../http_transport.h"

namespace vq {
namespace {

// Idle connection pools kept per transport: as many as a backup pass keeps
// uploads in flight, so each of them reuses its kept-alive connection (and
// TLS session) for its next request. More concurrent transfers open pools
// of their own and drop them afterwards.
constexpr size_t maxIdlePools = 64;
// Longest wait inside one poll, so that the response-header limit is checked
// even while nothing moves.
constexpr int pollSliceMs = 200;
// libcurl's send buffer for streamed bodies.
constexpr long uploadPiece = 512L * 1024;
// libcurl sends a body in memory shorter than this in the same call as its
// headers.
constexpr int64_t shortBodyLimit = 64 * 1024;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// A pool of handles. libcurl keeps connections (and the DNS cache) in the
// multi handle, and a multi handle must not be used by two threads at once,
// so each transfer takes one for itself and hands it back when done:
// connections are reused without sharing a handle across threads. The easy
// handle goes with it, reset, so a request does not build one anew.
struct HttpClient::Pool {
  struct Handles {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
  };
  std::mutex mu;
  std::vector<Handles> idle;

  ~Pool() {
    for (const Handles& h : idle) close(h);
  }
  static void close(const Handles& h) {
    if (h.easy != nullptr) curl_easy_cleanup(h.easy);
    if (h.multi != nullptr) curl_multi_cleanup(h.multi);
  }
  Handles take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        Handles h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return {curl_multi_init(), curl_easy_init()};
  }
  // `h.easy` must no longer be part of `h.multi`.
  void give(Handles h) {
    if (h.easy != nullptr) curl_easy_reset(h.easy);
    {
      std::lock_guard lock(mu);
      if (h.multi != nullptr && h.easy != nullptr && idle.size() < maxIdlePools) {
        idle.push_back(h);
        return;
      }
    }
    close(h);
  }
};

namespace {

Error bodyEndedEarly(int64_t sent, int64_t length) {
  return Error::make("the body ended after " + std::to_string(sent) + " of its " +
                     std::to_string(length) + " bytes");
}

struct CurlTransfer final : Response::Impl {
  std::shared_ptr<HttpClient::Pool> pool;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  bool added = false;  // `easy` is part of `multi`
  curl_slist* headerList = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};

  std::string prefix;
  HttpLimits limits;
  bool hasBody = false;
  std::string body;          // in-memory body
  Reader* reader = nullptr;  // streamed body
  int64_t bodyLength = -1;
  int64_t streamed = 0;
  Error sourceErr;

  std::chrono::steady_clock::time_point startedAt = std::chrono::steady_clock::now();
  // Request fully handed to the transport; starts the response-header limit.
  bool sent = false;
  std::chrono::steady_clock::time_point sentAt;

  // The final header block (status 200 or more) is in `headers`.
  bool headersDone = false;

  // At most one delivery of body bytes is held; further deliveries pause
  // the transfer until this one is read.
  std::string buf;
  size_t bufPos = 0;
  bool paused = false;

  bool done = false;
  CURLcode result = CURLE_OK;
  Error failure;  // set once the transfer failed

  platform::WatchedTransfer watch;
  curl_off_t sentSeen = 0;
  curl_off_t receivedSeen = 0;

  ~CurlTransfer() override {
    if (added) curl_multi_remove_handle(multi, easy);
    pool->give({multi, easy});
    curl_slist_free_all(headerList);
  }

  void markSent() {
    if (!sent) {
      sent = true;
      sentAt = std::chrono::steady_clock::now();
    }
  }

  static size_t onRead(char* out, size_t size, size_t n, void* p) {
    auto* self = static_cast<CurlTransfer*>(p);
    size_t want = size * n;
    // A declared length is a promise: nothing beyond it is taken, and a
    // source that ends sooner fails the transfer instead of leaving the
    // peer waiting for the rest.
    if (self->bodyLength >= 0) {
      want = static_cast<size_t>(
          std::min<int64_t>(static_cast<int64_t>(want), self->bodyLength - self->streamed));
      if (want == 0) return 0;
    }
    auto r = self->reader->read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out), want));
    if (!r) {
      self->sourceErr = r.error();
      return CURL_READFUNC_ABORT;
    }
    if (*r == 0 && self->bodyLength >= 0) {
      self->sourceErr = bodyEndedEarly(self->streamed, self->bodyLength);
      return CURL_READFUNC_ABORT;
    }
    self->streamed += static_cast<int64_t>(*r);
    if (*r == 0 || self->streamed == self->bodyLength) self->markSent();
    return *r;
  }

  static size_t onHeader(char* data, size_t size, size_t n, void* p) {
    auto* self = static_cast<CurlTransfer*>(p);
    const size_t len = size * n;
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      self->headers.clear();
    } else if (line.empty()) {
      long code = 0;
      curl_easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200) {
        self->status = static_cast<int>(code);
        self->headersDone = true;
      }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
      }
      self->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return len;
  }

  static size_t onWrite(char* data, size_t size, size_t n, void* p) {
    auto* self = static_cast<CurlTransfer*>(p);
    if (self->bufPos < self->buf.size()) {
      self->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    self->buf.assign(data, size * n);
    self->bufPos = 0;
    return size * n;
  }

  // Reports what moved since the last call; a stopped watch aborts the
  // transfer (`CURLE_ABORTED_BY_CALLBACK`).
  static int onProgress(void* p, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
    auto* self = static_cast<CurlTransfer*>(p);
    self->watch.moved(sent - self->sentSeen, received - self->receivedSeen);
    self->sentSeen = std::max(self->sentSeen, sent);
    self->receivedSeen = std::max(self->receivedSeen, received);
    return self->watch.stopped() ? 1 : 0;
  }

  bool bufferedBody() const { return bufPos < buf.size(); }

  // Whether the transport has all of the body (one in memory it has from
  // the start).
  bool bodyHandedOver() const {
    if (!hasBody || reader == nullptr) return true;
    return streamed == bodyLength;
  }

  void fail(Error err) {
    if (!failure) failure = std::move(err);
    done = true;
  }

  // Whether libcurl's time-out was the idle limit (its low-speed limit)
  // rather than the overall one.
  bool endedIdle() const {
    return result == CURLE_OPERATION_TIMEDOUT && limits.idle.count() > 0 &&
           (limits.total.count() == 0 ||
            std::chrono::steady_clock::now() - startedAt < limits.total);
  }

  Error transferError() const {
    if (sourceErr) return Error::wrap(prefix + sourceErr.message(), sourceErr);
    const char* detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(result);
    return transportError(prefix + detail, failureOf(result));
  }

  static TransportFailure failureOf(CURLcode code) {
    switch (code) {
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_COULDNT_CONNECT:
        return TransportFailure::unreachable;
      case CURLE_OPERATION_TIMEDOUT:
        return TransportFailure::timedOut;
      case CURLE_PEER_FAILED_VERIFICATION:
        return TransportFailure::untrusted;
      default:
        return TransportFailure::other;
    }
  }

  // Moves the transfer on until the headers are in (`untilHeaders`) or body
  // bytes are buffered, or the transfer ended.
  void pump(bool untilHeaders) {
    while (!done) {
      if (untilHeaders ? headersDone : bufferedBody()) return;
      if (watch.stopped()) {
        fail(platform::stoppedByWatch(prefix));
        return;
      }
      if (paused && !bufferedBody()) {
        paused = false;
        curl_easy_pause(easy, CURLPAUSE_CONT);
        continue;
      }
      int running = 0;
      const CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        fail(Error::make(prefix + curl_multi_strerror(mc)));
        return;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
          done = true;
          result = msg->data.result;
          if (result == CURLE_ABORTED_BY_CALLBACK && watch.stopped()) {
            failure = platform::stoppedByWatch(prefix);
          } else if (result != CURLE_OK) {
            failure = endedIdle() ? platform::stoppedAnswering(prefix) : transferError();
          }
        }
      }
      if (done) return;
      if (untilHeaders ? headersDone : bufferedBody()) return;
      if (!sent && bodyHandedOver()) {
        curl_off_t pre = 0;
        if (curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pre) == CURLE_OK && pre > 0) {
          markSent();
        }
      }
      if (!headersDone && sent && limits.responseHeaders.count() > 0 &&
          std::chrono::steady_clock::now() - sentAt > limits.responseHeaders) {
        fail(transportError(prefix + "timeout awaiting response headers",
                            TransportFailure::timedOut));
        return;
      }
      curl_multi_poll(multi, nullptr, 0, pollSliceMs, nullptr);
    }
  }

  Result<size_t> read(std::span<uint8_t> out) override {
    if (out.empty()) return size_t{0};
    if (!bufferedBody()) {
      buf.clear();
      bufPos = 0;
      pump(false);
    }
    if (bufferedBody()) {
      const size_t k = std::min(out.size(), buf.size() - bufPos);
      std::memcpy(out.data(), buf.data() + bufPos, k);
      bufPos += k;
      return k;
    }
    if (failure) return failure;
    return size_t{0};
  }

  // A short streamed body of known length is taken whole before the
  // request starts and goes out as a body in memory: one send with the
  // headers instead of two, a small upload's every time.
  Error takeShortBody() {
    if (reader == nullptr || bodyLength < 0 || bodyLength >= shortBodyLimit) return {};
    body.resize(static_cast<size_t>(bodyLength));
    for (size_t got = 0; got < body.size();) {
      auto r = reader->read(
          std::span<uint8_t>(reinterpret_cast<uint8_t*>(body.data()) + got, body.size() - got));
      if (r && *r == 0) r = bodyEndedEarly(static_cast<int64_t>(got), bodyLength);
      if (!r) return Error::wrap(prefix + r.error().message(), r.error());
      got += *r;
    }
    reader = nullptr;
    return {};
  }

  // Sets up the easy handle for `req`; false when libcurl could not start it.
  bool configure(const Request& req) {
    CURL* e = easy;
    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // An address without a scheme (a hand-edited server address) must never
    // be guessed as plain http: that would send the credentials in the clear.
    curl_easy_setopt(e, CURLOPT_DEFAULT_PROTOCOL, "https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &CurlTransfer::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlTransfer::onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    if (limits.total.count() > 0) {
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
    }
    if (limits.connect.count() > 0) {
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
    }
    if (limits.idle.count() > 0) {
      // Less than a byte a second for the whole stretch: nothing moved.
      const auto seconds = std::chrono::ceil<std::chrono::seconds>(limits.idle);
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(seconds.count()));
    }
    if (req.method == "HEAD") curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    if (watch.watched()) {
      curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &CurlTransfer::onProgress);
      curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);
    }
    // Long streamed bodies go out in large pieces: libcurl's own 64 KiB make
    // a gigabyte some 16,000 reads from the pipe and sends. Short ones keep
    // that default, so uploads of small files in flight together stay small.
    if (reader != nullptr && (bodyLength < 0 || bodyLength > uploadPiece)) {
      curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, uploadPiece);
    }
    if (hasBody && reader == nullptr) {
      // A body in memory goes out with the request, a small one in the same
      // send as its headers.
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    } else if (hasBody) {
      curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &CurlTransfer::onRead);
      curl_easy_setopt(e, CURLOPT_READDATA, this);
      if (bodyLength >= 0) {
        curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(bodyLength));
      }
    }
    // Only the caller's headers: no default Accept, no Expect handshake, no
    // form type for a body in memory.
    headerList = curl_slist_append(headerList, "Accept:");
    headerList = curl_slist_append(headerList, "Expect:");
    headerList = curl_slist_append(headerList, "Content-Type:");
    for (const auto& [name, value] : req.headers) {
      // "Name;" sends a header with an empty value; "Name:" would remove it.
      const std::string line = value.empty() ? name + ";" : name + ": " + value;
      headerList = curl_slist_append(headerList, line.c_str());
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headerList);
    added = curl_multi_add_handle(multi, e) == CURLM_OK;
    return added;
  }
};

}  // namespace

namespace platform {

std::shared_ptr<HttpClient::Pool> newHttpPool() { return std::make_shared<HttpClient::Pool>(); }

Result<std::unique_ptr<Response::Impl>> startHttpTransfer(
    const std::shared_ptr<HttpClient::Pool>& pool, const HttpSend& send) {
  globalInit();
  const Request& req = send.req;
  auto s = std::make_unique<CurlTransfer>();
  s->pool = pool;
  s->prefix = send.errorPrefix;
  s->limits = send.limits;
  s->hasBody = send.hasBody;
  s->reader = req.bodyReader;
  s->bodyLength = req.bodyLength;
  s->watch.attach(send.watch);
  if (s->watch.stopped()) return platform::stoppedByWatch(s->prefix);
  if (s->hasBody && s->reader == nullptr) s->body = req.body;
  if (s->hasBody) {
    if (auto err = s->takeShortBody()) return err;
  }

  const HttpClient::Pool::Handles handles = pool->take();
  s->multi = handles.multi;
  s->easy = handles.easy;
  if (s->multi == nullptr || s->easy == nullptr || !s->configure(req)) {
    return Error::make(s->prefix + "could not start a transfer");
  }
  s->pump(true);
  if (!s->headersDone) {
    if (s->failure) return s->failure;
    return Error::make(s->prefix + "connection closed before the response headers");
  }
  return std::unique_ptr<Response::Impl>(std::move(s));
}

}  // namespace platform
}  // namespace vq
