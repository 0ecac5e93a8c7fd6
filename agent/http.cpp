#include "http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

#include "crypto.h"
#include "encoding.h"

namespace vq {
namespace {

// Idle connection pools kept per transport; more concurrent transfers open
// pools of their own and drop them afterwards.
constexpr size_t maxIdlePools = 8;
// Longest wait inside one poll, so that the response-header limit is checked
// even while nothing moves.
constexpr int pollSliceMs = 200;
// The default transport gives up on a connection (TCP and TLS) after this.
constexpr std::chrono::seconds defaultConnectLimit{30};

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// "Get", "Post": the method as transport errors name it.
std::string methodWord(const std::string& method) {
  std::string w;
  for (size_t i = 0; i < method.size(); ++i) {
    const auto c = static_cast<unsigned char>(method[i]);
    w += static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return w;
}

}  // namespace

// A pool of multi handles. libcurl keeps connections (and the DNS cache) in
// the multi handle, and a multi handle must not be used by two threads at
// once, so each transfer takes one for itself and hands it back when done:
// connections are reused without sharing a handle across threads.
struct HttpClient::Pool {
  std::mutex mu;
  std::vector<CURLM*> idle;

  ~Pool() {
    for (CURLM* m : idle) curl_multi_cleanup(m);
  }
  CURLM* take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        CURLM* m = idle.back();
        idle.pop_back();
        return m;
      }
    }
    return curl_multi_init();
  }
  void give(CURLM* m) {
    {
      std::lock_guard lock(mu);
      if (idle.size() < maxIdlePools) {
        idle.push_back(m);
        return;
      }
    }
    curl_multi_cleanup(m);
  }
};

namespace {

std::shared_ptr<HttpClient::Pool> defaultPool() {
  static std::shared_ptr<HttpClient::Pool> pool = std::make_shared<HttpClient::Pool>();
  return pool;
}

}  // namespace

std::string escapePathSegment(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || (c != 0 && std::strchr("-_.~$&+:=@", ch) != nullptr)) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Multipart form

namespace {

std::string escapeQuotes(std::string_view s) {
  std::string out;
  for (const char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

Error writeText(Writer& w, std::string_view text) { return w.write(bytesOf(text)); }

}  // namespace

Result<MultipartWriter> MultipartWriter::make(Writer& w) {
  auto random = randomBytes(30);
  if (!random) return random.error();
  return MultipartWriter(w, hexEncode(*random));
}

std::string MultipartWriter::contentType() const {
  return "multipart/form-data; boundary=" + boundary_;
}

Error MultipartWriter::beginPart(const std::string& headers) {
  std::string head = (first_ ? "--" : "\r\n--") + boundary_ + "\r\n" + headers + "\r\n";
  first_ = false;
  return writeText(*w_, head);
}

Error MultipartWriter::beginFile(std::string_view field, std::string_view filename,
                                 std::string_view contentType) {
  return beginPart("Content-Disposition: form-data; name=\"" + escapeQuotes(field) +
                   "\"; filename=\"" + escapeQuotes(filename) +
                   "\"\r\nContent-Type: " + std::string(contentType) + "\r\n");
}

Error MultipartWriter::field(std::string_view name, std::string_view value) {
  if (Error e =
          beginPart("Content-Disposition: form-data; name=\"" + escapeQuotes(name) + "\"\r\n")) {
    return e;
  }
  return writeText(*w_, value);
}

Error MultipartWriter::close() {
  return writeText(*w_, (first_ ? "--" : "\r\n--") + boundary_ + "--\r\n");
}

// ---------------------------------------------------------------------------
// Request

void Request::setHeader(std::string name, std::string value) {
  for (auto& [n, v] : headers) {
    if (equalFold(n, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

void Request::setBasicAuth(std::string_view user, std::string_view password) {
  std::string pair;
  pair.reserve(user.size() + 1 + password.size());
  pair.append(user).append(":").append(password);
  setHeader("Authorization", "Basic " + base64Encode(bytesOf(pair)));
  std::fill(pair.begin(), pair.end(), '\0');
}

void Request::setBearerAuth(std::string_view token) {
  setHeader("Authorization", "Bearer " + std::string(token));
}

void Request::setJSONBody(const Json& value) {
  body = writeJSON(value);
  bodyReader = nullptr;
  setHeader("Content-Type", "application/json");
}

// ---------------------------------------------------------------------------
// Response

struct Response::Impl {
  std::shared_ptr<HttpClient::Pool> pool;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};

  std::string method, url;
  HttpLimits limits;
  bool hasBody = false;
  std::string body;  // in-memory body
  size_t bodyPos = 0;
  Reader* reader = nullptr;  // streamed body
  int64_t bodyLength = -1;
  int64_t streamed = 0;
  Error sourceErr;

  // Request fully handed to the transport; starts the response-header limit.
  bool sent = false;
  std::chrono::steady_clock::time_point sentAt;

  // Current header block; the final one (status 200 or more) is kept.
  std::vector<std::pair<std::string, std::string>> respHeaders;
  bool headersDone = false;
  int status = 0;

  // At most one delivery of body bytes is held; further deliveries pause
  // the transfer until this one is read.
  std::string buf;
  size_t bufPos = 0;
  bool paused = false;

  bool done = false;
  CURLcode result = CURLE_OK;
  Error failure;  // set once the transfer failed

  ~Impl() {
    if (easy != nullptr) {
      if (multi != nullptr) curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
    }
    if (multi != nullptr) pool->give(multi);
    curl_slist_free_all(headerList);
  }

  std::string prefix() const { return methodWord(method) + " " + vq::quoted(url) + ": "; }

  void markSent() {
    if (!sent) {
      sent = true;
      sentAt = std::chrono::steady_clock::now();
    }
  }

  static size_t onRead(char* out, size_t size, size_t n, void* p) {
    auto* self = static_cast<Impl*>(p);
    const size_t want = size * n;
    if (self->reader == nullptr) {
      const size_t k = std::min(want, self->body.size() - self->bodyPos);
      std::memcpy(out, self->body.data() + self->bodyPos, k);
      self->bodyPos += k;
      if (self->bodyPos == self->body.size()) self->markSent();
      return k;
    }
    auto r = self->reader->read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out), want));
    if (!r) {
      self->sourceErr = r.error();
      return CURL_READFUNC_ABORT;
    }
    self->streamed += static_cast<int64_t>(*r);
    if (*r == 0 || self->streamed == self->bodyLength) self->markSent();
    return *r;
  }

  static size_t onHeader(char* data, size_t size, size_t n, void* p) {
    auto* self = static_cast<Impl*>(p);
    const size_t len = size * n;
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      self->respHeaders.clear();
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
      self->respHeaders.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return len;
  }

  static size_t onWrite(char* data, size_t size, size_t n, void* p) {
    auto* self = static_cast<Impl*>(p);
    if (self->bufPos < self->buf.size()) {
      self->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    self->buf.assign(data, size * n);
    self->bufPos = 0;
    return size * n;
  }

  bool bufferedBody() const { return bufPos < buf.size(); }

  // Whether the transport has all of the body (an empty one needs no reads).
  bool bodyHandedOver() const {
    if (!hasBody) return true;
    if (reader == nullptr) return bodyPos == body.size();
    return streamed == bodyLength;
  }

  void fail(Error err) {
    if (!failure) failure = std::move(err);
    done = true;
  }

  Error transferError() const {
    if (sourceErr) return Error::wrap(prefix() + sourceErr.message(), sourceErr);
    const char* detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(result);
    return Error::make(prefix() + detail);
  }

  // Moves the transfer on until the headers are in (`untilHeaders`) or body
  // bytes are buffered, or the transfer ended.
  void pump(bool untilHeaders) {
    while (!done) {
      if (untilHeaders ? headersDone : bufferedBody()) return;
      if (paused && !bufferedBody()) {
        paused = false;
        curl_easy_pause(easy, CURLPAUSE_CONT);
        continue;
      }
      int running = 0;
      const CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        fail(Error::make(prefix() + curl_multi_strerror(mc)));
        return;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
          done = true;
          result = msg->data.result;
          if (result != CURLE_OK) failure = transferError();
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
        fail(Error::make(prefix() + "timeout awaiting response headers"));
        return;
      }
      curl_multi_poll(multi, nullptr, 0, pollSliceMs, nullptr);
    }
  }
};

Response::Response(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Response::~Response() = default;

int Response::status() const { return impl_->status; }

std::string Response::header(std::string_view name) const {
  for (const auto& [n, v] : impl_->respHeaders) {
    if (equalFold(n, name)) return v;
  }
  return "";
}

Result<size_t> Response::read(std::span<uint8_t> out) {
  Impl& s = *impl_;
  if (out.empty()) return size_t{0};
  if (!s.bufferedBody()) {
    s.buf.clear();
    s.bufPos = 0;
    s.pump(false);
  }
  if (s.bufferedBody()) {
    const size_t k = std::min(out.size(), s.buf.size() - s.bufPos);
    std::memcpy(out.data(), s.buf.data() + s.bufPos, k);
    s.bufPos += k;
    return k;
  }
  if (s.failure) return s.failure;
  return size_t{0};
}

Result<std::string> Response::readUpTo(size_t limit) {
  std::string out;
  uint8_t chunk[16384];
  while (out.size() < limit) {
    const size_t want = std::min(sizeof chunk, limit - out.size());
    auto r = read(std::span<uint8_t>(chunk, want));
    if (!r) return r.error();
    if (*r == 0) break;
    out.append(reinterpret_cast<const char*>(chunk), *r);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Sending

namespace {

Result<ResponsePtr> perform(const std::shared_ptr<HttpClient::Pool>& pool, const Request& req,
                            const HttpLimits& limits) {
  globalInit();
  auto s = std::make_unique<Response::Impl>();
  s->pool = pool;
  s->method = req.method;
  s->url = req.url;
  s->limits = limits;
  s->reader = req.bodyReader;
  s->bodyLength = req.bodyLength;
  s->hasBody = req.bodyReader != nullptr || !req.body.empty() || req.method == "POST" ||
               req.method == "PUT" || req.method == "PATCH";
  if (s->hasBody && s->reader == nullptr) s->body = req.body;

  // A line break in a header would let a value (a pasted device code, say)
  // add headers of its own; such a request is not sent at all.
  for (const auto& [name, value] : req.headers) {
    const auto bad = [](const std::string& t) {
      return t.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
    };
    if (name.empty() || bad(name) || name.find(':') != std::string::npos) {
      return Error::make(s->prefix() + "invalid header field name " + vq::quoted(name));
    }
    if (bad(value)) {
      return Error::make(s->prefix() + "invalid header field value for " + vq::quoted(name));
    }
  }

  s->multi = pool->take();
  s->easy = curl_easy_init();
  if (s->multi == nullptr || s->easy == nullptr) {
    return Error::make(s->prefix() + "could not start a transfer");
  }
  CURL* e = s->easy;
  Response::Impl* self = s.get();
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // An address without a scheme (a hand-edited server address) must never
  // be guessed as plain http: that would send the credentials in the clear.
  curl_easy_setopt(e, CURLOPT_DEFAULT_PROTOCOL, "https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s->errbuf);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Response::Impl::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, self);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Response::Impl::onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, self);
  if (limits.total.count() > 0) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  }
  if (limits.connect.count() > 0) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  }
  if (req.method == "HEAD") curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  if (s->hasBody) {
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &Response::Impl::onRead);
    curl_easy_setopt(e, CURLOPT_READDATA, self);
    if (s->reader == nullptr) {
      curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(s->body.size()));
    } else if (req.bodyLength >= 0) {
      curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.bodyLength));
    }
  }
  // Only the caller's headers: no default Accept, no Expect handshake.
  s->headerList = curl_slist_append(s->headerList, "Accept:");
  s->headerList = curl_slist_append(s->headerList, "Expect:");
  for (const auto& [name, value] : req.headers) {
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    s->headerList = curl_slist_append(s->headerList, line.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, s->headerList);

  if (curl_multi_add_handle(s->multi, e) != CURLM_OK) {
    return Error::make(s->prefix() + "could not start a transfer");
  }
  s->pump(true);
  if (!s->headersDone) {
    if (s->failure) return s->failure;
    return Error::make(s->prefix() + "connection closed before the response headers");
  }
  return std::make_unique<Response>(std::move(s));
}

}  // namespace

Result<ResponsePtr> send(const Request& req, std::chrono::milliseconds total) {
  HttpLimits limits;
  limits.total = total;
  return sendWithLimits(req, limits);
}

Result<ResponsePtr> sendWithLimits(const Request& req, const HttpLimits& limits) {
  HttpLimits l = limits;
  if (l.connect.count() == 0) l.connect = defaultConnectLimit;
  return perform(defaultPool(), req, l);
}

HttpClient::HttpClient(HttpLimits limits) : limits_(limits), pool_(std::make_shared<Pool>()) {}

HttpClient::~HttpClient() = default;

Result<ResponsePtr> HttpClient::send(const Request& req) const {
  return perform(pool_, req, limits_);
}

}  // namespace vq
