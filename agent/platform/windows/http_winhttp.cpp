// The HTTP transport on WinHTTP, in its synchronous mode.
//
// Each transfer has a worker thread that makes the blocking WinHTTP calls
// (send, write, receive, read) one at a time, while the caller waits for each
// with the time left of its limits. A call that overruns is abandoned, not
// cancelled: under Wine closing a handle does not end a blocked call on it,
// and a handle closed while the worker is between two calls could be handed
// to another transfer. So the caller never closes a handle the worker may
// still use; it leaves, and the worker closes the handles once its call has
// returned (WinHTTP's own timeouts, set a little beyond the limits, make sure
// it does). The worker touches only what the transfer's shared record owns:
// the caller's body reader is read on the caller's thread, and bytes cross in
// buffers of the record.
//
// WinHTTP adds to the caller's headers: "Host" (needed by HTTP/1.1),
// "Content-Length" of a body (set here explicitly, so a body that is empty
// declares it too) and "Connection: Keep-Alive", which WinHTTP only leaves
// out together with the reuse of connections, so it stays. "User-Agent"
// (the session has no agent name), "Accept" (no accept types), cookies,
// redirects and automatic logons are switched off.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "../../http_proxy.h"
#include "../http_transport.h"
#include "../platform.h"
#include "../sync.h"
#include "utf16_windows.h"

namespace vq {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Body bytes cross between the caller and the worker in pieces of this size.
constexpr size_t pieceBytes = 256 * 1024;
// WinHTTP's own timeouts sit this far beyond the caller's limits: the caller
// decides that a limit was hit (and says which), WinHTTP only ends a call
// that the caller has left.
constexpr milliseconds winhttpSlack{2000};
// How often a call waited for looks whether its watch was stopped.
constexpr milliseconds stopPoll{200};

struct HandleCloser {
  void operator()(void* h) const { ::WinHttpCloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

}  // namespace

// One WinHTTP session per proxy route: connections are kept per session, and
// the environment's proxy may differ from one request to the next.
struct HttpClient::Pool {
  std::mutex mu;
  std::map<std::wstring, Handle> sessions;  // by proxy ("" for none)

  // The session for `proxy` ("host:port"; empty for direct), made on first use.
  HINTERNET session(const std::wstring& proxy) {
    std::lock_guard lock(mu);
    Handle& h = sessions[proxy];
    if (!h) {
      // No agent name: no User-Agent header goes out.
      h.reset(proxy.empty() ? ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY,
                                            WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0)
                            : ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.c_str(),
                                            WINHTTP_NO_PROXY_BYPASS, 0));
    }
    return h.get();
  }
};

namespace {

// The text of a WinHTTP (or system) error code.
std::string winhttpErrorText(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
      ::GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out;
  if (n > 0) out = platform::win::narrow({text, n});
  if (text != nullptr) ::LocalFree(text);
  while (!out.empty() &&
         (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) {
    out.pop_back();
  }
  if (!out.empty()) return out;
  if (code < WINHTTP_ERROR_BASE || code > WINHTTP_ERROR_BASE + 999) {
    return platform::win::errorText(code);
  }
  return "WinHTTP error " + std::to_string(code);
}

// An address split for WinHTTP.
struct Target {
  bool secure = true;
  std::string host;
  INTERNET_PORT port = 0;
  std::string object;  // path and query, as given
};

Result<Target> parseTarget(const std::string& url) {
  Target t;
  std::string_view rest = url;
  // An address without a scheme is https: never guess plain http.
  if (const size_t sep = rest.find("://"); sep != std::string_view::npos) {
    std::string scheme(rest.substr(0, sep));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (scheme != "http" && scheme != "https") {
      return Error::make("unsupported protocol scheme " + vq::quoted(scheme));
    }
    t.secure = scheme == "https";
    rest.remove_prefix(sep + 3);
  }
  rest = rest.substr(0, rest.find('#'));
  const size_t pathAt = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, pathAt);
  t.object = pathAt == std::string_view::npos ? "/" : std::string(rest.substr(pathAt));
  if (t.object.front() == '?') t.object.insert(0, "/");
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return Error::make("invalid address");
    t.host = std::string(authority.substr(1, close - 1));
    if (close + 1 < authority.size() && authority[close + 1] == ':') {
      port = authority.substr(close + 2);
    }
  } else {
    const size_t colon = authority.find(':');
    t.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (t.host.empty()) return Error::make("no host in the address");
  t.port = t.secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
  if (!port.empty()) {
    unsigned value = 0;
    for (const char c : port) {
      if (c < '0' || c > '9' || value > 65535) return Error::make("invalid port in the address");
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return Error::make("invalid port in the address");
    t.port = static_cast<INTERNET_PORT>(value);
  }
  return t;
}

// What the caller and the transfer's worker share; it lives as long as
// either of them needs it.
struct Shared {
  std::shared_ptr<HttpClient::Pool> pool;  // keeps the session open
  HINTERNET connect = nullptr;
  HINTERNET request = nullptr;

  platform::Mutex mu;
  platform::CondVar cv;
  std::function<DWORD()> job;  // the next call; 0 or the error it failed with
  bool running = false;        // a job is under way
  bool finished = false;       // the last job returned `result`
  DWORD result = 0;
  bool abandoned = false;  // the caller is gone; the worker closes the handles

  std::vector<uint8_t> buf = std::vector<uint8_t>(pieceBytes);
  DWORD count = 0;  // bytes the last write took or the last read gave

  // Closes what is still open; called with `mu` held.
  void closeHandles() {
    if (request != nullptr) ::WinHttpCloseHandle(request);
    if (connect != nullptr) ::WinHttpCloseHandle(connect);
    request = connect = nullptr;
  }

  static void work(const std::shared_ptr<Shared>& self) {
    std::unique_lock lock(self->mu);
    for (;;) {
      self->cv.wait(lock, [&] { return self->job || self->abandoned; });
      if (!self->job) break;
      auto job = std::move(self->job);
      self->job = nullptr;
      self->running = true;
      lock.unlock();
      const DWORD r = job();
      lock.lock();
      self->running = false;
      self->result = r;
      self->finished = true;
      self->cv.notify_all();
      if (self->abandoned) break;
    }
    // Under the lock: the caller's end may be closing them at the same time.
    self->closeHandles();
  }
};

struct WinHttpTransfer final : Response::Impl {
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  std::string prefix;
  HttpLimits limits;
  Clock::time_point started = Clock::now();
  bool worker = false;

  // Body still to come when the length is declared.
  int64_t expected = -1;
  int64_t received = 0;
  bool ended = false;
  Error failure;
  platform::WatchedTransfer watch;

  ~WinHttpTransfer() override {
    std::unique_lock lock(shared->mu);
    shared->abandoned = true;
    if (!shared->running) {
      // The worker is idle (or there is none): nothing uses the handles.
      shared->closeHandles();
    }
    shared->cv.notify_all();
  }

  std::optional<Clock::time_point> totalDeadline() const {
    if (limits.total.count() <= 0) return std::nullopt;
    return started + limits.total;
  }

  Error timedOut() const {
    return transportError(prefix + "timeout: the request took longer than its limit of " +
                              std::to_string(limits.total.count()) + " ms",
                          TransportFailure::timedOut);
  }

  Error callError(DWORD code) const {
    return transportError(prefix + winhttpErrorText(code), failureOf(code));
  }

  static TransportFailure failureOf(DWORD code) {
    switch (code) {
      case ERROR_WINHTTP_CANNOT_CONNECT:
      case ERROR_WINHTTP_NAME_NOT_RESOLVED:
        return TransportFailure::unreachable;
      case ERROR_WINHTTP_TIMEOUT:
        return TransportFailure::timedOut;
      case ERROR_WINHTTP_SECURE_FAILURE:
      case ERROR_WINHTTP_SECURE_INVALID_CA:
      case ERROR_WINHTTP_SECURE_INVALID_CERT:
      case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
        return TransportFailure::untrusted;
      default:
        return TransportFailure::other;
    }
  }

  // Runs `job` on the worker; nothing when `deadline` passed first, and then
  // the worker is left to finish on its own.
  std::optional<DWORD> run(std::function<DWORD()> job, std::optional<Clock::time_point> deadline) {
    if (!worker) {
      worker = true;
      std::thread([s = shared] { Shared::work(s); }).detach();
    }
    if (watch.stopped()) return std::nullopt;
    std::unique_lock lock(shared->mu);
    shared->finished = false;
    shared->job = std::move(job);
    shared->cv.notify_all();
    const auto done = [&] { return shared->finished; };
    // Woken now and then to see whether the transfer's watch was stopped.
    for (;;) {
      auto until = Clock::now() + stopPoll;
      if (deadline && *deadline < until) until = *deadline;
      if (shared->cv.wait_until(lock, until, done)) return shared->result;
      if (watch.stopped() || (deadline && Clock::now() >= *deadline)) {
        shared->abandoned = true;
        shared->cv.notify_all();
        return std::nullopt;
      }
    }
  }

  // The earlier of the total deadline and `at`.
  std::optional<Clock::time_point> before(std::optional<Clock::time_point> at) const {
    const auto total = totalDeadline();
    if (!total) return at;
    if (!at) return total;
    return std::min(*total, *at);
  }

  // WinHTTP's own limit for a call that the caller waits for until `deadline`.
  static int winhttpTimeout(std::optional<Clock::time_point> deadline) {
    if (!deadline) return -1;  // none
    const auto left = std::chrono::duration_cast<milliseconds>(*deadline - Clock::now());
    return static_cast<int>(std::max<int64_t>(left.count(), 0) + winhttpSlack.count());
  }

  Error open(const std::shared_ptr<HttpClient::Pool>& pool, const platform::HttpSend& send,
             const Target& target, const std::optional<HttpProxy>& proxy) {
    shared->pool = pool;
    const std::wstring proxyName =
        proxy ? platform::win::widen((proxy->host.find(':') != std::string::npos
                                          ? "[" + proxy->host + "]"
                                          : proxy->host) +
                                     ":" + std::to_string(proxy->port))
              : std::wstring();
    HINTERNET session = pool->session(proxyName);
    if (session == nullptr) return callError(::GetLastError());
    shared->connect =
        ::WinHttpConnect(session, platform::win::widen(target.host).c_str(), target.port, 0);
    if (shared->connect == nullptr) return callError(::GetLastError());
    const DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY |
                        (target.secure ? WINHTTP_FLAG_SECURE : 0);
    shared->request =
        ::WinHttpOpenRequest(shared->connect, platform::win::widen(send.req.method).c_str(),
                             platform::win::widen(target.object).c_str(), nullptr,
                             WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
    if (shared->request == nullptr) return callError(::GetLastError());
    HINTERNET r = shared->request;

    DWORD features = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS;
    ::WinHttpSetOption(r, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
    DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
    ::WinHttpSetOption(r, WINHTTP_OPTION_AUTOLOGON_POLICY, &logon, sizeof logon);
    if (proxy && !proxy->user.empty()) {
      const std::wstring user = platform::win::widen(proxy->user);
      const std::wstring password = platform::win::widen(proxy->password);
      ::WinHttpSetOption(r, WINHTTP_OPTION_PROXY_USERNAME, const_cast<wchar_t*>(user.c_str()),
                         static_cast<DWORD>(user.size()));
      ::WinHttpSetOption(r, WINHTTP_OPTION_PROXY_PASSWORD, const_cast<wchar_t*>(password.c_str()),
                         static_cast<DWORD>(password.size()));
    }

    // Name lookup and TCP connect are bounded by the connect limit, as
    // WinHTTP's own and without slack (the caller cannot always tell
    // connecting from waiting for the answer); the TLS handshake by the
    // caller's wait when a body follows the head. Sending and receiving by
    // the overall limit, the wait for the response headers by its own; these
    // with the slack described at the top.
    const int connectMs = limits.connect.count() > 0 ? static_cast<int>(limits.connect.count())
                                                     : winhttpTimeout(totalDeadline());
    // Without an overall limit, sending and receiving are bounded by the
    // idle limit (WinHTTP's send and receive time-outs), with the slack.
    int ioMs = winhttpTimeout(totalDeadline());
    if (limits.idle.count() > 0) {
      const int idleMs = static_cast<int>(limits.idle.count() + winhttpSlack.count());
      ioMs = ioMs < 0 ? idleMs : std::min(ioMs, idleMs);
    }
    if (!::WinHttpSetTimeouts(r, connectMs, connectMs, ioMs, ioMs)) {
      return callError(::GetLastError());
    }
    // Wine waits for ever for the response headers unless this is set.
    int headersMs = ioMs;
    if (limits.responseHeaders.count() > 0) {
      const int own = static_cast<int>(limits.responseHeaders.count() + winhttpSlack.count());
      headersMs = headersMs < 0 ? own : std::min(headersMs, own);
    }
    DWORD headersTimeout = static_cast<DWORD>(headersMs);
    ::WinHttpSetOption(r, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headersTimeout,
                       sizeof headersTimeout);

    for (const auto& [name, value] : send.req.headers) {
      const std::wstring line = platform::win::widen(name + ": " + value);
      if (!::WinHttpAddRequestHeaders(r, line.c_str(), static_cast<DWORD>(line.size()),
                                      WINHTTP_ADDREQ_FLAG_ADD)) {
        return callError(::GetLastError());
      }
    }
    return {};
  }

  Error addContentLength(const Request& req, uint64_t length) {
    for (const auto& h : req.headers) {
      if (_stricmp(h.first.c_str(), "Content-Length") == 0) return {};
    }
    const std::wstring line = L"Content-Length: " + std::to_wstring(length);
    if (!::WinHttpAddRequestHeaders(shared->request, line.c_str(), static_cast<DWORD>(line.size()),
                                    WINHTTP_ADDREQ_FLAG_ADD)) {
      return callError(::GetLastError());
    }
    return {};
  }

  // The response-header and idle limits for a call that hands over the rest
  // of the request: Wine may wait for the answer inside the call that sends the last
  // bytes, not only in the receive call.
  std::optional<Clock::time_point> headersFrom(Clock::time_point at) const {
    return soonest(limits.responseHeaders.count() > 0 ? std::optional(at + limits.responseHeaders)
                                                      : std::nullopt,
                   idleFrom(at));
  }

  // The end of the idle limit for a call that starts at `at`.
  std::optional<Clock::time_point> idleFrom(Clock::time_point at) const {
    if (limits.idle.count() <= 0) return std::nullopt;
    return at + limits.idle;
  }

  static std::optional<Clock::time_point> soonest(std::optional<Clock::time_point> a,
                                                  std::optional<Clock::time_point> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
  }

  // What a wait that began at `since` and ended at its deadline was: the
  // overall limit, the idle limit, the wait for the answer, or the
  // connection.
  Error overrun(bool awaitingAnswer, Clock::time_point since) const {
    if (watch.stopped()) return platform::stoppedByWatch(prefix);
    const auto now = Clock::now();
    if (totalDeadline() && now >= *totalDeadline()) return timedOut();
    if (idleFrom(since) && now >= *idleFrom(since)) return platform::stoppedAnswering(prefix);
    if (awaitingAnswer) {
      return transportError(prefix + "timeout awaiting response headers",
                            TransportFailure::timedOut);
    }
    return transportError(
        prefix + "timeout: no connection within " + std::to_string(limits.connect.count()) + " ms",
        TransportFailure::timedOut);
  }

  // Sends the request line and headers (connecting first).
  Error sendHead(uint64_t length) {
    // With a body, this call ends once the head is out: the connect limit
    // holds. Without one the whole request goes out here, so it waits as
    // the answer does (after the connect limit, which WinHTTP enforces
    // itself, set exactly).
    const bool whole = length == 0;
    const auto connectBy =
        whole ? before(headersFrom(started + limits.connect))
              : before(limits.connect.count() > 0 ? std::optional(started + limits.connect)
                                                  : std::nullopt);
    // A body of 4 GiB or more is declared by its Content-Length header alone.
    const DWORD total =
        length > MAXDWORD ? WINHTTP_IGNORE_REQUEST_TOTAL_LENGTH : static_cast<DWORD>(length);
    auto s = shared;
    auto r = run(
        [s, total]() -> DWORD {
          return ::WinHttpSendRequest(s->request, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                      WINHTTP_NO_REQUEST_DATA, 0, total, 0)
                     ? 0
                     : ::GetLastError();
        },
        connectBy);
    if (!r) return overrun(whole, started + limits.connect);
    if (*r != 0) return callError(*r);
    return {};
  }

  // Hands `n` bytes of the shared buffer to WinHTTP; `last`: the request's
  // final bytes.
  Error writePiece(size_t n, bool last) {
    const auto since = Clock::now();
    auto s = shared;
    const DWORD len = static_cast<DWORD>(n);
    auto r = run(
        [s, len]() -> DWORD {
          DWORD off = 0;
          while (off < len) {
            DWORD wrote = 0;
            if (!::WinHttpWriteData(s->request, s->buf.data() + off, len - off, &wrote)) {
              return ::GetLastError();
            }
            off += wrote;
          }
          return 0;
        },
        before(last ? headersFrom(since) : idleFrom(since)));
    if (!r) return overrun(last, since);
    if (*r != 0) return callError(*r);
    watch.moved(static_cast<int64_t>(n), 0);
    return {};
  }

  // The body: exactly `length` bytes, from memory or pulled from the reader.
  Error sendBody(const Request& req, uint64_t length) {
    uint64_t sent = 0;
    while (sent < length) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(length - sent, pieceBytes));
      size_t n = want;
      if (req.bodyReader == nullptr) {
        std::memcpy(shared->buf.data(), req.body.data() + sent, n);
      } else {
        auto got = req.bodyReader->read(std::span<uint8_t>(shared->buf.data(), want));
        if (!got) return Error::wrap(prefix + got.error().message(), got.error());
        if (*got == 0) {
          // A declared length is a promise: the peer must not take a short
          // body for a whole one.
          return Error::make(prefix + "the body ended after " + std::to_string(sent) + " of its " +
                             std::to_string(length) + " bytes");
        }
        n = *got;
      }
      if (Error e = writePiece(n, sent + n == length)) return e;
      sent += n;
    }
    return {};
  }

  Error receiveHead() {
    const auto sentAt = Clock::now();
    const auto headersBy = limits.responseHeaders.count() > 0
                               ? std::optional(sentAt + limits.responseHeaders)
                               : std::nullopt;
    auto s = shared;
    auto r = run(
        [s]() -> DWORD {
          return ::WinHttpReceiveResponse(s->request, nullptr) ? 0 : ::GetLastError();
        },
        before(soonest(headersBy, idleFrom(sentAt))));
    if (!r) return overrun(true, sentAt);
    if (*r != 0) return callError(*r);

    DWORD code = 0;
    DWORD size = sizeof code;
    if (!::WinHttpQueryHeaders(
            shared->request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
            WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX)) {
      return callError(::GetLastError());
    }
    status = static_cast<int>(code);
    size = 0;
    ::WinHttpQueryHeaders(shared->request, WINHTTP_QUERY_RAW_HEADERS_CRLF,
                          WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                          WINHTTP_NO_HEADER_INDEX);
    std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
    if (!::WinHttpQueryHeaders(shared->request, WINHTTP_QUERY_RAW_HEADERS_CRLF,
                               WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &size,
                               WINHTTP_NO_HEADER_INDEX)) {
      return callError(::GetLastError());
    }
    raw.resize(size / sizeof(wchar_t));
    parseHeaders(platform::win::narrow(raw));
    return {};
  }

  // The raw header block: the status line, then "Name: value" lines.
  void parseHeaders(std::string_view block) {
    bool first = true;
    bool chunked = false;
    while (!block.empty()) {
      const size_t eol = block.find("\r\n");
      std::string_view line = block.substr(0, eol);
      block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 2);
      if (first) {
        first = false;
        continue;
      }
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
      }
      std::string name(line.substr(0, colon));
      if (_stricmp(name.c_str(), "Content-Length") == 0) {
        expected = 0;
        for (const char c : value) {
          if (c < '0' || c > '9') {
            expected = -1;
            break;
          }
          expected = expected * 10 + (c - '0');
        }
      }
      if (_stricmp(name.c_str(), "Transfer-Encoding") == 0) chunked = true;
      headers.emplace_back(std::move(name), std::string(value));
    }
    if (chunked || status == 204 || status == 304 || status < 200) expected = -1;
  }

  Result<size_t> read(std::span<uint8_t> out) override {
    if (failure) return failure;
    if (out.empty() || ended) return size_t{0};
    const auto since = Clock::now();
    auto s = shared;
    const DWORD want = static_cast<DWORD>(std::min(out.size(), pieceBytes));
    auto r = run(
        [s, want]() -> DWORD {
          s->count = 0;
          return ::WinHttpReadData(s->request, s->buf.data(), want, &s->count) ? 0
                                                                               : ::GetLastError();
        },
        before(idleFrom(since)));
    if (!r) return failure = overrun(false, since);
    if (*r != 0) return failure = callError(*r);
    const size_t n = shared->count;
    if (n == 0) {
      ended = true;
      if (expected >= 0 && received < expected) {
        return failure =
                   Error::make(prefix + "the connection ended after " + std::to_string(received) +
                               " of the answer's " + std::to_string(expected) + " bytes");
      }
      return size_t{0};
    }
    std::memcpy(out.data(), shared->buf.data(), n);
    received += static_cast<int64_t>(n);
    watch.moved(0, static_cast<int64_t>(n));
    return n;
  }
};

std::optional<std::string> environment(const char* name) {
  return platform::environmentVariable(name);
}

}  // namespace

namespace platform {

std::shared_ptr<HttpClient::Pool> newHttpPool() { return std::make_shared<HttpClient::Pool>(); }

Result<std::unique_ptr<Response::Impl>> startHttpTransfer(
    const std::shared_ptr<HttpClient::Pool>& pool, const HttpSend& send) {
  const Request& req = send.req;
  auto t = std::make_unique<WinHttpTransfer>();
  t->prefix = send.errorPrefix;
  t->limits = send.limits;
  t->watch.attach(send.watch);

  auto target = parseTarget(req.url);
  if (!target) return Error::make(t->prefix + target.error().message());
  auto proxy = proxyFromEnvironment(target->secure ? "https" : "http", target->host, environment);
  if (!proxy) return Error::make(t->prefix + proxy.error().message());

  uint64_t length = 0;
  if (send.hasBody) {
    if (req.bodyReader == nullptr) {
      length = req.body.size();
    } else if (req.bodyLength >= 0) {
      length = static_cast<uint64_t>(req.bodyLength);
    } else {
      // WinHTTP (under Wine) sends no chunked body; every body the agent
      // streams has a length known in advance.
      return Error::make(t->prefix + "a streamed body of unknown length cannot be sent");
    }
  }

  if (Error e = t->open(pool, send, *target, *proxy)) return e;
  if (send.hasBody) {
    if (Error e = t->addContentLength(req, length)) return e;
  }
  if (Error e = t->sendHead(length)) return e;
  if (Error e = t->sendBody(req, length)) return e;
  if (Error e = t->receiveHead()) return e;
  return std::unique_ptr<Response::Impl>(std::move(t));
}

}  // namespace platform
}  // namespace vq
