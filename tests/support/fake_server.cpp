/*
 * Provides HTTP servers for tests at two levels. FakeServer runs the program's own HTTP server
 * with a single fallback handler: State::handle reads the body, splits forms into parts, logs the
 * request, asks the matching route for a reply and sends it whole, repeated, cut short or stalled.
 * LengthServer and DroppingServer work on raw sockets instead, each with an AcceptLoop thread that
 * serves one connection at a time. Tests read the logs from their own thread, so mutexes guard
 * them and the getters return copies.
 */
#include "fake_server.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <condition_variable>
#include <stdexcept>
#include <thread>

#include "platform/net.h"
#include "server/http_server.h"
#include "settings.h"
#include "testutil.h"

namespace vqtest {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

bool equalFold(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::tolower is undefined for negative values, which bytes above 127 have where char
           // is signed; hence the casts.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool lessFold(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) <
           std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

std::string RecordedRequest::header(const std::string& name) const {
  // The first match wins. An absent header and an empty one both give "", and hasHeader() tells
  // them apart.
  for (const auto& [n, v] : headers) {
    if (equalFold(n, name)) return v;
  }
  return "";
}

bool RecordedRequest::hasHeader(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return equalFold(h.first, name); });
}

const RecordedPart* RecordedRequest::part(const std::string& name) const {
  for (const auto& p : parts) {
    // Part names are compared exactly, unlike header names. The pointer refers into `parts`, so it
    // is good only as long as this request is neither destroyed nor changed.
    if (p.name == name) return &p;
  }
  return nullptr;
}

namespace {

// The boundary of a "multipart/form-data" Content-Type; empty for another type.
std::string formBoundary(const std::string& contentType) {
  std::string lower = contentType;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower.rfind("multipart/form-data", 0) != 0) return "";
  const size_t at = lower.find("boundary=");
  if (at == std::string::npos) return "";
  // The position comes from the lower-case copy but the text from the original, because boundaries
  // are case-sensitive. Both strings have the same length, so the position fits both; 9 is the
  // length of "boundary=".
  std::string b = contentType.substr(at + 9);
  // Further parameters are cut off before the quotes are removed: "AbC"; charset=x becomes AbC.
  // Without a semicolon, find gives npos and the whole rest is kept.
  b = b.substr(0, b.find(';'));
  if (b.size() >= 2 && b.front() == '"' && b.back() == '"') b = b.substr(1, b.size() - 2);
  return b;
}

std::string trimmed(std::string s) {
  const auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && space(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t i = 0;
  while (i < s.size() && space(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

// A parameter's value, without its quotes and backslash escapes.
std::string unquoted(const std::string& v) {
  if (v.size() < 2 || v.front() != '"') return v;
  std::string out;
  // The last character is taken to be the closing quote and left out. The six characters "a\"b"
  // give a"b: the backslash is skipped and the quote after it is copied.
  for (size_t i = 1; i + 1 < v.size(); ++i) {
    if (v[i] == '\\' && i + 2 < v.size()) ++i;
    out += v[i];
  }
  return out;
}

// Splits a multipart/form-data body into the request's parts as it arrives.
class FormSplitter {
 public:
  FormSplitter(const std::string& boundary, RecordedRequest& rec, bool keep)
      : delimiter_("\r\n--" + boundary), pending_("\r\n"), rec_(rec), keep_(keep) {}

  // Input may be split at any byte, even inside a delimiter, since whatever a step cannot decide
  // yet stays in pending_ for the next call.
  void feed(const char* data, size_t n) {
    pending_.append(data, n);
    while (step()) {
    }
  }

 private:
  enum class State { preamble, afterDelimiter, headers, content, done };

  // One step on what is pending; false when it needs more bytes.
  bool step() {
    switch (state_) {
      case State::preamble:
      case State::content: {
        const size_t at = pending_.find(delimiter_);
        // Without a delimiter, its start may still be arriving: keep that much.
        const size_t safe = at != std::string::npos ? at
                            : pending_.size() >= delimiter_.size()
                                ? pending_.size() - delimiter_.size() + 1
                                : 0;
        // With a delimiter of 8 bytes and 20 bytes pending without a match, 13 bytes are passed on
        // and 7 kept, the longest start of a delimiter that the end could hold. Text before the
        // first delimiter is discarded, and so is content when keep_ is off, which keeps large
        // uploads out of memory.
        if (state_ == State::content && keep_) rec_.parts.back().content.append(pending_, 0, safe);
        pending_.erase(0, safe);
        if (at == std::string::npos) return false;
        pending_.erase(0, delimiter_.size());
        state_ = State::afterDelimiter;
        return true;
      }
      case State::afterDelimiter: {
        // Two bytes are needed to tell the closing "--" from the line end that introduces another
        // part.
        if (pending_.size() < 2) return false;
        if (pending_.compare(0, 2, "--") == 0) {
          state_ = State::done;
          return true;
        }
        const size_t eol = pending_.find("\r\n");
        if (eol == std::string::npos) return false;
        // Padding between the delimiter and its line end is dropped as well.
        pending_.erase(0, eol + 2);
        // The part is added here, so parts.back() is the part being read in the headers and
        // content states.
        rec_.parts.emplace_back();
        state_ = State::headers;
        return true;
      }
      case State::headers: {
        const size_t eol = pending_.find("\r\n");
        if (eol == std::string::npos) return false;
        const std::string line = pending_.substr(0, eol);
        pending_.erase(0, eol + 2);
        // An empty line ends the part's headers.
        if (line.empty()) {
          state_ = State::content;
        } else {
          headerLine(line);
        }
        return true;
      }
      case State::done:
        // Whatever follows the closing delimiter is ignored.
        pending_.clear();
        return false;
    }
    return false;
  }

  void headerLine(const std::string& line) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return;
    const std::string name = line.substr(0, colon);
    const std::string value = trimmed(line.substr(colon + 1));
    RecordedPart& part = rec_.parts.back();
    if (equalFold(name, "Content-Type")) part.contentType = value;
    if (!equalFold(name, "Content-Disposition")) return;
    // form-data; name="..."; filename="..."
    size_t pos = value.find(';');
    while (pos != std::string::npos) {
      // `pos` stays on the semicolon before the current parameter. For the last one `next` is
      // npos, and the huge count makes substr run to the end of the value.
      const size_t next = value.find(';', pos + 1);
      const std::string param = trimmed(value.substr(pos + 1, next - pos - 1));
      const size_t eq = param.find('=');
      if (eq != std::string::npos) {
        const std::string key = trimmed(param.substr(0, eq));
        if (equalFold(key, "name")) part.name = unquoted(trimmed(param.substr(eq + 1)));
        if (equalFold(key, "filename")) part.filename = unquoted(trimmed(param.substr(eq + 1)));
      }
      pos = next;
    }
  }

  std::string delimiter_;
  std::string pending_;  // the first delimiter needs no line end before it
  RecordedRequest& rec_;
  bool keep_;
  State state_ = State::preamble;
};

// An answer's body that stops after `cut` bytes, which ends the connection.
class CutBody final : public vq::Reader {
 public:
  CutBody(std::string body, size_t cut) : body_(std::move(body)), cut_(cut) {}
  vq::Result<size_t> read(std::span<uint8_t> out) override {
    const size_t end = std::min(cut_, body_.size());
    // The inner min keeps the subtraction from wrapping below zero. A body of 10 bytes with cut 4,
    // read into 16 bytes, gives 4 and then 0, which ends the stream short of its announced length.
    const size_t k = std::min(out.size(), end - std::min(pos_, end));
    std::copy_n(body_.data() + pos_, k, out.data());
    pos_ += k;
    return k;
  }

 private:
  std::string body_;
  size_t cut_, pos_ = 0;
};

// `head`, `unit` `count` times, then `tail`, made as it is read.
class RepeatedBody final : public vq::Reader {
 public:
  RepeatedBody(std::string head, std::string unit, uint64_t count, std::string tail)
      : head_(std::move(head)), unit_(std::move(unit)), tail_(std::move(tail)), count_(count) {}
  int64_t length() const {
    // This is announced as the stream's length, so it has to equal what read() delivers: a head of
    // 1 byte, a unit of 3 taken 1000 times and a tail of 2 make 3003.
    return static_cast<int64_t>(head_.size() + unit_.size() * count_ + tail_.size());
  }
  vq::Result<size_t> read(std::span<uint8_t> out) override {
    size_t n = 0;
    while (n < out.size()) {
      const std::string* piece = stage_ == 0 ? &head_ : stage_ == 1 ? &unit_ : &tail_;
      // Stage 3 means that head, units and tail are all out; from then on read() returns 0, the
      // end of the body.
      if (stage_ > 2) break;
      // This check lets a count of zero go straight from the head to the tail.
      if (stage_ == 1 && done_ == count_) {
        next();
        continue;
      }
      const size_t k = std::min(out.size() - n, piece->size() - pos_);
      std::copy_n(piece->data() + pos_, k, out.data() + n);
      n += k;
      pos_ += k;
      // An empty head or tail gets here with k = 0 and is passed over, so it cannot hold up the
      // loop.
      if (pos_ == piece->size()) {
        // done_ counts finished units. While some are left only the position is rewound; after the
        // last one the stage moves on to the tail.
        if (stage_ == 1 && ++done_ < count_) {
          pos_ = 0;
        } else {
          next();
        }
      }
    }
    return n;
  }

 private:
  void next() {
    ++stage_;
    pos_ = 0;
  }
  std::string head_, unit_, tail_;
  uint64_t count_, done_ = 0;
  int stage_ = 0;
  size_t pos_ = 0;
};

// Ends the waits of a server's stalled answers when it stops.
struct StopSignal {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;

  // Waits `d`, or less when the server stops meanwhile.
  void waitFor(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    // The predicate covers a stop that came before the wait began, as well as wakeups without a
    // cause.
    cv.wait_for(lock, d, [&] { return stopped; });
  }
  void stop() {
    std::lock_guard lock(mu);
    stopped = true;
    cv.notify_all();
  }
};

// `cut` bytes of the body, then no byte more until the server stops.
class StalledBody final : public vq::Reader {
 public:
  StalledBody(std::string body, size_t cut, std::shared_ptr<StopSignal> stop)
      : cut_(std::move(body), cut), stop_(std::move(stop)) {}
  vq::Result<size_t> read(std::span<uint8_t> out) override {
    auto n = cut_.read(out);
    // A count of 0 means the first `cut` bytes are out. The serving thread then waits here, at
    // most five minutes, and the 0 it returns ends the body early.
    if (n && *n == 0) stop_->waitFor(std::chrono::minutes(5));
    return n;
  }

 private:
  CutBody cut_;
  std::shared_ptr<StopSignal> stop_;
};

}  // namespace

// Shared by the FakeServer and the router's handler. `mu` guards routes and log; keepBodies is
// atomic, and the stop signal has a mutex of its own, so waiting on it does not block other
// requests.
struct FakeServer::State {
  std::shared_ptr<StopSignal> stop = std::make_shared<StopSignal>();
  std::atomic<bool> keepBodies{true};
  std::mutex mu;
  std::map<std::pair<std::string, std::string>, Handler> routes;
  std::vector<RecordedRequest> log;

  Reply dispatch(const RecordedRequest& rec) {
    Handler h;
    {
      std::lock_guard lock(mu);
      // Logged before the route is looked up, so unmatched requests are recorded too, and a client
      // that has its answer can already find its request in the log.
      log.push_back(rec);
      auto it = routes.find({rec.method, rec.path});
      if (it == routes.end()) return Reply::text(404, "404 page not found");
      // The handler is copied and then called without the lock, so it may itself use on() or
      // requests(), and a slow one does not hold up other requests.
      h = it->second;
    }
    return h(rec);
  }

  void handle(vq::server::ServerRequest& req, vq::server::ServerResponse& res) {
    RecordedRequest rec;
    rec.method = req.method();
    rec.target = req.target();
    rec.path = req.path();
    rec.remotePort = req.remote().port;
    if (auto q = rec.target.find('?'); q != std::string::npos) rec.query = rec.target.substr(q + 1);
    rec.headers = req.headers();
    // A stable sort keeps repeated headers in the order they arrived.
    std::stable_sort(rec.headers.begin(), rec.headers.end(),
                     [](const auto& a, const auto& b) { return lessFold(a.first, b.first); });
    // Read once, so a change by the test in the middle of a request does not leave a body half
    // kept.
    const bool keep = keepBodies;
    std::optional<FormSplitter> form;
    if (const std::string b = formBoundary(rec.header("Content-Type")); !b.empty()) {
      // The splitter holds a reference to `rec` and fills its parts directly.
      form.emplace(b, rec, keep);
    }
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
      auto n = req.body().read(buf);
      if (!n) {
        // A failed read does not drop the request: it is logged with what has arrived and still
        // gets a reply.
        rec.bodyComplete = false;
        break;
      }
      if (*n == 0) break;
      // Counts raw bytes, including a form's delimiters and part headers, whether or not the
      // content is kept.
      rec.bodySize += *n;
      const char* data = reinterpret_cast<const char*>(buf.data());
      if (form) {
        // A form's data goes to `parts`, and `body` stays empty.
        form->feed(data, *n);
      } else if (keep) {
        rec.body.append(data, *n);
      }
    }
    const Reply reply = dispatch(rec);
    // The request is in the log before the delay starts, so a test can see it while the client is
    // still waiting.
    if (reply.delay.count() > 0) stop->waitFor(reply.delay);
    res.status = reply.status;
    res.headers = reply.headers;
    // A Content-Type among the reply's own headers wins over its contentType field.
    const bool typed = std::any_of(res.headers.begin(), res.headers.end(), [](const auto& h) {
      return equalFold(h.first, "Content-Type");
    });
    if (!typed) res.headers.emplace_back("Content-Type", reply.contentType);
    // When a reply sets several of these, repetition comes before stalling and stalling before
    // dropping.
    if (reply.repeatCount > 0) {
      auto body =
          std::make_shared<RepeatedBody>(reply.body, reply.repeat, reply.repeatCount, reply.tail);
      res.streamLength = body->length();
      res.stream = std::move(body);
    } else if (reply.stallAfter) {
      res.stream = std::make_shared<StalledBody>(reply.body, *reply.stallAfter, stop);
      // The full size is announced although fewer bytes follow, so the client knows that the body
      // is incomplete.
      res.streamLength = static_cast<int64_t>(reply.body.size());
    } else if (reply.dropAfter) {
      res.stream = std::make_shared<CutBody>(reply.body, *reply.dropAfter);
      res.streamLength = static_cast<int64_t>(reply.body.size());
    } else {
      res.body = reply.body;
    }
  }
};

FakeServer::FakeServer() : state_(std::make_shared<State>()) {
  auto listener = vq::server::listenTCP("127.0.0.1:0");
  if (!listener) throw std::runtime_error("fake server: " + listener.error().message());
  port_ = (*listener)->port();
  auto router = std::make_shared<vq::server::Router>();
  // The handler holds the state itself and not the FakeServer, so the state lives as long as the
  // router does.
  router->fallback([state = state_](vq::server::ServerRequest& req,
                                    vq::server::ServerResponse& res) { state->handle(req, res); });
  vq::server::ServeOptions options;
  // Long uploads may pause; kept-alive connections of a pool wait a while.
  options.readTimeout = std::chrono::seconds(30);
  options.writeTimeout = std::chrono::seconds(30);
  options.idleTimeout = std::chrono::seconds(10);
  serving_ = vq::server::serveUntilStopped(std::move(*listener), router, std::move(options));
}

FakeServer::~FakeServer() {
  // Wakes delayed and stalled answers first, so that they do not sit out their waits while the
  // server is being stopped.
  state_->stop->stop();
  serving_->stop();
}

std::string FakeServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeServer::keepBodies(bool keep) { state_->keepBodies = keep; }

void FakeServer::on(const std::string& method, const std::string& path, Handler h) {
  std::lock_guard lock(state_->mu);
  // A later call for the same method and path replaces the earlier handler, also while the server
  // is running.
  state_->routes[{method, path}] = std::move(h);
}

void FakeServer::on(const std::string& method, const std::string& path, Reply r) {
  on(method, path, [r](const RecordedRequest&) { return r; });
}

void FakeServer::onSequence(const std::string& method, const std::string& path,
                            std::vector<Reply> replies) {
  // dispatch() copies the handler for each request. Held by shared pointers, the counter, the
  // replies and the mutex are the same for all copies.
  auto next = std::make_shared<size_t>(0);
  auto all = std::make_shared<std::vector<Reply>>(std::move(replies));
  auto mu = std::make_shared<std::mutex>();
  on(method, path, [next, all, mu](const RecordedRequest&) {
    std::lock_guard lock(*mu);
    // The last reply is repeated once the list is used up: with two replies, the third request
    // gets index 1 again. The list must not be empty, as size() - 1 would wrap around.
    const size_t i = std::min(*next, all->size() - 1);
    ++*next;
    return (*all)[i];
  });
}

std::vector<RecordedRequest> FakeServer::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->log;
}

std::vector<RecordedRequest> FakeServer::requests(const std::string& path) const {
  std::lock_guard lock(state_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : state_->log) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

void FakeServer::clear() {
  std::lock_guard lock(state_->mu);
  // The routes stay in place; only the log is emptied.
  state_->log.clear();
}

FakeServer& storageFake() {
  // Built by the first call, and once even if several threads call at the same time. That call has
  // to come before anything reads the storage address.
  static FakeServer* fake = [] {
    auto* f = new FakeServer();  // lives until the process ends
    // Never restored; held where the leak checker sees it.
    static ScopedEnv* const storageURL = new ScopedEnv("VELQUIN_PIXELDRAIN_URL", f->url());
    (void)storageURL;
    // Turns a first call that came too late into an error, where tests would otherwise talk to
    // another address.
    if (vq::pixeldrainBaseURL() != f->url()) {
      throw std::runtime_error("the storage address was read before the storage fake started");
    }
    return f;
  }();
  return *fake;
}

// ---------------------------------------------------------------------------

class AcceptLoop {
 public:
  // Serves each connection on the loop's thread with `serve`, which is told
  // when the loop is stopping.
  using Serve = std::function<void(tcp::socket&, const std::atomic<bool>& stopping)>;

  explicit AcceptLoop(Serve serve) : serve_(std::move(serve)) {
    const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor_.open(at.protocol());
    acceptor_.bind(at);
    acceptor_.listen(16);
    port_ = acceptor_.local_endpoint().port();
    // Started last, when the acceptor is listening and port_ is set. Clients that connect before
    // the first accept wait in the listen queue.
    thread_ = std::thread([this] { run(); });
  }
  ~AcceptLoop() {
    // run() looks at the flag at least every 100 ms between connections. A connection being served
    // has to finish first, so join() can take as long as the serve function does.
    stop_ = true;
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void run() {
    while (!stop_) {
      // A plain accept would block without a limit and the loop would not notice stop_.
      if (!waitReadable(acceptor_.native_handle(), 100)) continue;
      tcp::socket c(io_);
      boost::system::error_code ec;
      acceptor_.accept(c, ec);
      if (ec) continue;
      // The next connection is accepted after this returns; until then it waits in the queue.
      serve_(c, stop_);
      c.close(ec);
    }
  }

 public:
  static bool waitReadable(tcp::socket::native_handle_type s, int ms) {
    std::error_code err;
    return vq::platform::waitForSocket(static_cast<vq::platform::NativeSocket>(s), false, ms,
                                       err) == vq::platform::SocketWait::ready;
  }

 private:
  Serve serve_;
  asio::io_context io_;
  // Built from io_, so it has to be declared after it.
  tcp::acceptor acceptor_{io_};
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

namespace {

// Reads what the peer sent within `ms` into `buf`; 0 at its end, on a
// failure or when nothing came.
size_t readWithin(tcp::socket& c, char* buf, size_t n, int ms) {
  if (!AcceptLoop::waitReadable(c.native_handle(), ms)) return 0;
  boost::system::error_code ec;
  const size_t got = c.read_some(asio::buffer(buf, n), ec);
  return ec ? 0 : got;
}

void sendAll(tcp::socket& c, const std::string& bytes) {
  boost::system::error_code ec;
  // write() goes on until everything is sent or an error occurs. The error is dropped because the
  // peer may have closed already.
  asio::write(c, asio::buffer(bytes), ec);
}

RawRequest readLengthRequest(tcp::socket& c) {
  RawRequest req;
  std::string got;
  std::vector<char> buf(65536);
  // Reads more into `got`; false at the end of the connection or when it
  // stays quiet for 30 s.
  const auto more = [&] {
    // The 30 s apply to each wait, so a slow upload that keeps sending is not cut off.
    const size_t n = readWithin(c, buf.data(), buf.size(), 30000);
    got.append(buf.data(), n);
    return n > 0;
  };
  size_t headEnd = std::string::npos;
  // The search covers all that has arrived, so an empty line split over two reads is still found.
  while ((headEnd = got.find("\r\n\r\n")) == std::string::npos) {
    if (!more()) return req;
  }
  // The head keeps the line end of its last header; the body starts after all four bytes of the
  // separator.
  req.head = got.substr(0, headEnd + 2);
  got.erase(0, headEnd + 4);
  std::string lower = req.head;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  // The leading line end makes the match start at the beginning of a header line. The search text
  // is 17 characters long, so the number is read from at + 17, and stoull skips the space before
  // it.
  const auto at = lower.find("\r\ncontent-length:");
  // contentLength stays unset here, which LengthServer answers with 411.
  if (at == std::string::npos) return req;
  req.contentLength = std::stoull(req.head.substr(at + 17));
  while (got.size() < *req.contentLength && more()) {
  }
  req.complete = got.size() >= *req.contentLength;
  req.body = std::move(got);
  return req;
}

}  // namespace

LengthServer::LengthServer(std::string answer) : answer_(std::move(answer)) {
  loop_ = std::make_unique<AcceptLoop>([this](tcp::socket& c, const std::atomic<bool>&) {
    const RawRequest req = readLengthRequest(c);
    // Recorded before the answer, which lets the client go on.
    {
      std::lock_guard lock(mu_);
      received_.push_back(req);
    }
    // There are three outcomes: 411 without a length, 201 for a whole body, and for a body that
    // stopped short a closed connection with no answer.
    if (!req.contentLength) {
      sendAll(c, "HTTP/1.1 411 Length Required\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    } else if (req.complete) {
      sendAll(c, "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(answer_.size()) + "\r\nConnection: close\r\n\r\n" + answer_);
    }
  });
}

// Defined here because deleting loop_ needs the full AcceptLoop type, which this file holds.
// Deleting it joins the thread.
LengthServer::~LengthServer() = default;

std::string LengthServer::url() const { return loop_->url(); }

std::vector<RawRequest> LengthServer::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

DroppingServer::DroppingServer(size_t readLimit, std::string answer)
    : readLimit_(readLimit), answer_(std::move(answer)) {
  loop_ = std::make_unique<AcceptLoop>([this](tcp::socket& c, const std::atomic<bool>& stopping) {
    std::string got;
    char buf[4096];
    // A client that went quiet (waiting for an answer) is dropped too.
    int idle = 0;
    // Reading ends at the limit, at a stop, at the end of the connection or after three quiet
    // waits of 100 ms in a row; arriving data resets that count.
    while (!stopping && got.size() < readLimit_ && idle < 3) {
      if (!AcceptLoop::waitReadable(c.native_handle(), 100)) {
        ++idle;
        continue;
      }
      idle = 0;
      // The min keeps `got` within the limit: with a limit of 5000, a first read takes up to 4096
      // bytes and, if it was full, the next at most 904. The wait is 0 because the socket was just
      // found readable.
      const size_t n = readWithin(c, buf, std::min(sizeof buf, readLimit_ - got.size()), 0);
      if (n == 0) break;
      got.append(buf, n);
    }
    // AcceptLoop closes the socket once this function returns, and what the client sent beyond the
    // limit stays unread.
    sendAll(c, answer_);
    std::lock_guard lock(mu_);
    received_.push_back(std::move(got));
  });
}

DroppingServer::~DroppingServer() = default;

std::string DroppingServer::url() const { return loop_->url(); }

std::vector<std::string> DroppingServer::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

}  // namespace vqtest
