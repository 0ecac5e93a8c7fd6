// A recording HTTP server on 127.0.0.1 for tests.
//
// `FakeServer` listens on a free port in a thread of its own, records every
// request (method, raw target, decoded path, query, headers, body; the parts
// of a multipart form in order) and answers as the test scripted it per
// method and exact path. Requests to an unscripted route are recorded and
// answered 404. Bodies are read through a streaming reader, so a test can
// also count a large body without keeping it (`keepBodies(false)`).
//
// `DroppingServer` accepts connections, reads up to a given number of bytes
// of each request (less when the client goes quiet for 300 ms), writes an
// optional raw answer and closes the connection:
// a peer that breaks off (or answers early) in the middle of a transfer.
//
// `LengthServer` (below) shows the exact bytes of requests whose length is
// declared.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vq::server {
class Serving;
}

namespace vqtest {

// A loopback listener and the thread that takes its connections.
class AcceptLoop;

struct RecordedPart {
  std::string name, filename, contentType, content;
};

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: path and query, still escaped
  std::string path;    // decoded
  std::string query;   // raw text after "?", empty when none
  std::vector<std::pair<std::string, std::string>> headers;  // sorted by name
  std::string body;                 // raw body (empty for a multipart form; see `parts`)
  uint64_t bodySize = 0;            // bytes of body received, also when not kept
  std::vector<RecordedPart> parts;  // a multipart form's parts, in order
  bool bodyComplete = true;         // false when the client broke off
  int remotePort = 0;               // the client's port: equal ports, same connection

  // First value, case-insensitive; empty when absent.
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
  // The part with this name, or null.
  const RecordedPart* part(const std::string& name) const;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  // Wait this long before answering (less when the server stops meanwhile).
  std::chrono::milliseconds delay{0};
  // When set: declare the whole body's length, send only this many bytes of
  // it, then close the connection.
  std::optional<size_t> dropAfter;
  // When set: declare the whole body's length, send only this many bytes of
  // it, then send nothing more while the server runs (a peer that stalls).
  std::optional<size_t> stallAfter;
  // When `repeatCount` is set: the body is `body`, then `repeat` that many
  // times, then `tail`, made while it is sent (answers far larger than
  // memory).
  std::string repeat, tail;
  uint64_t repeatCount = 0;

  static Reply json(int status, std::string body) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  static Reply text(int status, std::string body, std::string type = "text/plain") {
    Reply r = json(status, std::move(body));
    r.contentType = std::move(type);
    return r;
  }
};

class FakeServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  FakeServer();
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>".
  std::string url() const;

  // Scripts a route (exact method and decoded path); a later call replaces it.
  void on(const std::string& method, const std::string& path, Handler h);
  void on(const std::string& method, const std::string& path, Reply r);
  // Answers in this order; the last answer repeats.
  void onSequence(const std::string& method, const std::string& path, std::vector<Reply> replies);

  // Whether request bodies are kept (default) or only counted.
  void keepBodies(bool keep);

  std::vector<RecordedRequest> requests() const;
  // The requests to one decoded path.
  std::vector<RecordedRequest> requests(const std::string& path) const;
  size_t count(const std::string& path) const { return requests(path).size(); }
  void clear();

 private:
  // The routes and the log, shared with the connections being served.
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<vq::server::Serving> serving_;
  int port_ = 0;
};

// The process-wide fake standing in for the storage API. Its first use sets
// VELQUIN_PIXELDRAIN_URL to it; it fails loudly when the agent's setting was
// already read before that. Tests script it and `clear` it as they need.
FakeServer& storageFake();

// `LengthServer` reads each request as a server that needs its length does:
// the head, then exactly the bytes its Content-Length declares; it records
// both as they arrived and answers `answer` (status 201, JSON), closing the
// connection. A request without a Content-Length is answered 411 at once,
// and one whose body stops short is recorded incomplete.
struct RawRequest {
  std::string head;  // request line and headers, up to the blank line
  std::string body;
  std::optional<uint64_t> contentLength;
  bool complete = false;  // the whole declared body arrived
};

class LengthServer {
 public:
  explicit LengthServer(std::string answer);
  ~LengthServer();
  LengthServer(const LengthServer&) = delete;
  LengthServer& operator=(const LengthServer&) = delete;

  std::string url() const;
  std::vector<RawRequest> received() const;

 private:
  std::string answer_;
  mutable std::mutex mu_;
  std::vector<RawRequest> received_;
  std::unique_ptr<AcceptLoop> loop_;  // last: stopped before the rest goes
};

class DroppingServer {
 public:
  // Reads up to `readLimit` bytes of each connection, writes `answer` (raw
  // bytes, maybe none), then closes it.
  explicit DroppingServer(size_t readLimit, std::string answer = "");
  ~DroppingServer();
  DroppingServer(const DroppingServer&) = delete;
  DroppingServer& operator=(const DroppingServer&) = delete;

  std::string url() const;
  // Bytes read from each connection so far, in order of arrival.
  std::vector<std::string> received() const;

 private:
  size_t readLimit_;
  std::string answer_;
  mutable std::mutex mu_;
  std::vector<std::string> received_;
  std::unique_ptr<AcceptLoop> loop_;  // last: stopped before the rest goes
};

}  // namespace vqtest
