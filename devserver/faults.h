// Faults a test asks of `serve`, so that the real agent can meet a server
// that refuses or sheds load at a chosen moment. None is on unless asked
// for on the command line; when none is, requests never pass through here.
//
// - a failing upload (`failCompleteOf` N): every completion report that
//   names the N-th upload token the server minted (counting both mint
//   routes from the server's start) answers 500 without completing it, and
//   so does the next upload through the server after such a report (the
//   way an agent sends that file instead), so that one file fails on both
//   ways while the others go straight;
// - a busy spell (`busyFrom` F, `busyCount` C): requests that begin an
//   upload (upload tokens and uploads through the server), numbered from 1
//   with the server's start, F to F + C - 1 answer 429 with
//   "Retry-After: 1" and do nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "server.h"

namespace vqd {

struct FaultOptions {
  int64_t failCompleteOf = 0;  // 0: off
  int64_t busyFrom = 0;        // 0: off
  int64_t busyCount = 0;
  bool any() const { return failCompleteOf > 0 || busyFrom > 0; }
};

class Faults {
 public:
  using Route = std::function<void(Request&, Response&)>;
  explicit Faults(FaultOptions opts) : opts_(opts) {}

  // Answers the request with its fault, or passes it to `route`.
  void apply(Request& req, Response& res, const Route& route);

 private:
  bool busy();
  void mint(Request& req, Response& res, const Route& route);
  void complete(Request& req, Response& res, const Route& route);
  void uploadThroughServer(Request& req, Response& res, const Route& route);

  const FaultOptions opts_;
  std::atomic<int64_t> uploadsBegun_{0};
  std::mutex mu_;
  int64_t minted_ = 0;
  std::string doomedToken_;
  bool failNextThroughServer_ = false;
};

}  // namespace vqd
