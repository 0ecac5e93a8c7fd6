#include "fake_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "settings.h"

namespace vqtest {
namespace {

bool equalFold(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::string RecordedRequest::header(const std::string& name) const {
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
    if (p.name == name) return &p;
  }
  return nullptr;
}

FakeServer::FakeServer() {
  // Long uploads and pooled keep-alive connections each hold a thread.
  server_.new_task_queue = [] { return new httplib::ThreadPool(32); };
  server_.set_keep_alive_timeout(1);
  server_.set_read_timeout(30);
  server_.set_write_timeout(30);
  server_.Get(".*",
              [this](const httplib::Request& q, httplib::Response& r) { handle(q, r, nullptr); });
  const auto withBody = [this](const httplib::Request& q, httplib::Response& r,
                               const httplib::ContentReader& reader) { handle(q, r, &reader); };
  server_.Post(".*", withBody);
  server_.Put(".*", withBody);
  server_.Patch(".*", withBody);
  server_.Delete(".*", withBody);
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake server: cannot bind");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeServer::~FakeServer() {
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeServer::on(const std::string& method, const std::string& path, Handler h) {
  std::lock_guard lock(mu_);
  routes_[{method, path}] = std::move(h);
}

void FakeServer::on(const std::string& method, const std::string& path, Reply r) {
  on(method, path, [r](const RecordedRequest&) { return r; });
}

void FakeServer::onSequence(const std::string& method, const std::string& path,
                            std::vector<Reply> replies) {
  auto next = std::make_shared<size_t>(0);
  auto all = std::make_shared<std::vector<Reply>>(std::move(replies));
  auto mu = std::make_shared<std::mutex>();
  on(method, path, [next, all, mu](const RecordedRequest&) {
    std::lock_guard lock(*mu);
    const size_t i = std::min(*next, all->size() - 1);
    ++*next;
    return (*all)[i];
  });
}

std::vector<RecordedRequest> FakeServer::requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::vector<RecordedRequest> FakeServer::requests(const std::string& path) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : log_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

void FakeServer::clear() {
  std::lock_guard lock(mu_);
  log_.clear();
}

Reply FakeServer::dispatch(const RecordedRequest& rec) {
  Handler h;
  {
    std::lock_guard lock(mu_);
    log_.push_back(rec);
    auto it = routes_.find({rec.method, rec.path});
    if (it == routes_.end()) return Reply::text(404, "404 page not found");
    h = it->second;
  }
  return h(rec);
}

void FakeServer::handle(const httplib::Request& req, httplib::Response& res,
                        const httplib::ContentReader* reader) {
  RecordedRequest rec;
  rec.method = req.method;
  rec.target = req.target;
  rec.path = req.path;
  rec.remotePort = req.remote_port;
  if (auto q = req.target.find('?'); q != std::string::npos) rec.query = req.target.substr(q + 1);
  for (const auto& [n, v] : req.headers) rec.headers.emplace_back(n, v);
  const bool keep = keepBodies_;
  if (reader != nullptr) {
    if (req.is_multipart_form_data()) {
      rec.bodyComplete = (*reader)(
          [&](const httplib::MultipartFormData& f) {
            rec.parts.push_back({f.name, f.filename, f.content_type, ""});
            return true;
          },
          [&](const char* d, size_t n) {
            rec.bodySize += n;
            if (keep && !rec.parts.empty()) rec.parts.back().content.append(d, n);
            return true;
          });
    } else {
      rec.bodyComplete = (*reader)([&](const char* d, size_t n) {
        rec.bodySize += n;
        if (keep) rec.body.append(d, n);
        return true;
      });
    }
  }
  const Reply reply = dispatch(rec);
  if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
  res.status = reply.status;
  for (const auto& [n, v] : reply.headers) res.set_header(n, v);
  if (reply.dropAfter) {
    const size_t cut = *reply.dropAfter;
    auto body = std::make_shared<std::string>(reply.body);
    res.set_content_provider(body->size(), reply.contentType,
                             [body, cut](size_t offset, size_t length, httplib::DataSink& sink) {
                               if (offset >= cut) return false;
                               sink.write(body->data() + offset, std::min(length, cut - offset));
                               return true;
                             });
  } else {
    res.set_content(reply.body, reply.contentType);
  }
}

FakeServer& storageFake() {
  static FakeServer* fake = [] {
    auto* f = new FakeServer();  // lives until the process ends
    ::setenv("VELQUIN_PIXELDRAIN_URL", f->url().c_str(), 1);
    if (vq::pixeldrainBaseURL() != f->url()) {
      throw std::runtime_error("the storage address was read before the storage fake started");
    }
    return f;
  }();
  return *fake;
}

// ---------------------------------------------------------------------------

namespace {

// A listening socket on 127.0.0.1 and a free port; throws when it cannot.
int listenOnLoopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 16) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("test server: cannot listen");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// The next connection, or -1 after 100 ms without one.
int acceptWithin100ms(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 100) <= 0) return -1;
  return ::accept(fd, nullptr, nullptr);
}

void sendAll(int c, const std::string& bytes) {
  for (size_t off = 0; off < bytes.size();) {
    const ssize_t n = ::send(c, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

LengthServer::LengthServer(std::string answer) : answer_(std::move(answer)) {
  fd_ = listenOnLoopback(port_);
  thread_ = std::thread([this] {
    while (!stop_) {
      const int c = acceptWithin100ms(fd_);
      if (c < 0) continue;
      const RawRequest req = readRequest(c);
      // Recorded before the answer, which lets the client go on.
      {
        std::lock_guard lock(mu_);
        received_.push_back(req);
      }
      if (!req.contentLength) {
        sendAll(c,
                "HTTP/1.1 411 Length Required\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      } else if (req.complete) {
        sendAll(c, "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(answer_.size()) + "\r\nConnection: close\r\n\r\n" + answer_);
      }
      ::close(c);
    }
  });
}

LengthServer::~LengthServer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::string LengthServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<RawRequest> LengthServer::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

RawRequest LengthServer::readRequest(int c) const {
  RawRequest req;
  std::string got;
  char buf[65536];
  // Reads more into `got`; false at the end of the connection or when it
  // stays quiet for 30 s.
  const auto more = [&] {
    pollfd q{c, POLLIN, 0};
    if (::poll(&q, 1, 30000) <= 0) return false;
    const ssize_t n = ::read(c, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
    return true;
  };
  size_t headEnd = std::string::npos;
  while ((headEnd = got.find("\r\n\r\n")) == std::string::npos) {
    if (!more()) return req;
  }
  req.head = got.substr(0, headEnd + 2);
  got.erase(0, headEnd + 4);
  std::string lower = req.head;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  const auto at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return req;
  req.contentLength = std::stoull(req.head.substr(at + 17));
  while (got.size() < *req.contentLength && more()) {
  }
  req.complete = got.size() >= *req.contentLength;
  req.body = std::move(got);
  return req;
}

DroppingServer::DroppingServer(size_t readLimit, std::string answer)
    : readLimit_(readLimit), answer_(std::move(answer)) {
  fd_ = listenOnLoopback(port_);
  thread_ = std::thread([this] {
    while (!stop_) {
      const int c = acceptWithin100ms(fd_);
      if (c < 0) continue;
      std::string got;
      char buf[4096];
      // A client that went quiet (waiting for an answer) is dropped too.
      int idle = 0;
      while (!stop_ && got.size() < readLimit_ && idle < 3) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 100) <= 0) {
          ++idle;
          continue;
        }
        idle = 0;
        const ssize_t n = ::read(c, buf, std::min(sizeof buf, readLimit_ - got.size()));
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      sendAll(c, answer_);
      ::close(c);
      std::lock_guard lock(mu_);
      received_.push_back(std::move(got));
    }
  });
}

DroppingServer::~DroppingServer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::string DroppingServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> DroppingServer::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

}  // namespace vqtest
