// A TCP proxy on 127.0.0.1 in front of a server of the test, that can go
// quiet: once the bytes it has passed on (both ways, every connection
// together) reach its allowance, it passes nothing more and holds every
// connection open, the way a server that hangs mid-transfer does.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vqtest {

class StallingProxy {
 public:
  // Forwards to 127.0.0.1:`upstreamPort`, allowing everything at first.
  explicit StallingProxy(int upstreamPort);
  ~StallingProxy();
  StallingProxy(const StallingProxy&) = delete;
  StallingProxy& operator=(const StallingProxy&) = delete;

  // "http://127.0.0.1:<port>".
  const std::string& url() const { return url_; }
  // Bytes passed on so far.
  int64_t passed() const { return passed_.load(); }
  // From now on, at most `bytes` more are passed on.
  void allow(int64_t bytes) { limit_ = passed_.load() + bytes; }
  void allowAll() { limit_ = std::numeric_limits<int64_t>::max(); }

 private:
  void acceptLoop();
  void pump(int from, int to);

  int upstreamPort_;
  int listener_ = -1;
  std::string url_;
  std::atomic<bool> closing_{false};
  std::atomic<int64_t> passed_{0};
  std::atomic<int64_t> limit_{std::numeric_limits<int64_t>::max()};
  std::mutex mu_;
  std::vector<int> sockets_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace vqtest
