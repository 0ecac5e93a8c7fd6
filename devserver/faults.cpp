/*
 * Stands between the server and its routes and answers chosen upload requests with a failure.
 * `apply` sorts requests by method and path; those that match no fault go straight to `route`.
 * `mint` lets the route answer, then remembers the chosen token; `complete` compares reported
 * tokens with it and, on a match, arms a flag that the next `uploadThroughServer` uses up. That
 * token, the flag and the mint count are shared between requests under `mu_`, while the busy count
 * is atomic.
 */
#include "faults.h"

#include <optional>
#include <span>
#include <utility>

#include "encoding.h"
#include "stream.h"

namespace vqd {
namespace {

bool isMint(const Request& req) {
  return req.method() == "POST" && (req.path() == "/api/stoweld/direct-upload-token" ||
                                    req.path() == "/api/agent/direct-upload-token");
}

bool isUploadThroughServer(const Request& req) {
  return req.method() == "POST" && req.path() == "/api/stoweld/upload";
}

bool isCompletion(const Request& req) {
  return req.method() == "POST" && req.path() == "/api/files/direct-upload-complete";
}

// The request as it came, its body already read: the route reads it again.
class BodyRead final : public Request {
 public:
  // `reader_` reads from `body_`, so `body_` must stay declared before it. `inner` is held by
  // reference and must outlive this object.
  BodyRead(const Request& inner, std::string body)
      : inner_(inner), body_(std::move(body)), reader_(vq::bytesOf(body_)) {
    (void)setRequestLine(inner.method(), inner.target(), inner.header("Host"));
    setRemote(inner.remote());
  }
  std::string header(std::string_view name) const override { return inner_.header(name); }
  std::vector<std::pair<std::string, std::string>> headers() const override {
    return inner_.headers();
  }
  std::optional<int64_t> contentLength() const override {
    // Taken from the bytes held, so it is known even if the request declared no length.
    return static_cast<int64_t>(body_.size());
  }
  vq::Reader& body() override { return reader_; }

 private:
  const Request& inner_;
  const std::string body_;
  vq::SpanReader reader_;
};

void sendBusy(Response& res) {
  sendError(res, 429, "too many requests, try again shortly");
  res.setHeader("Retry-After", "1");
}

}  // namespace

void Faults::apply(Request& req, Response& res, const Route& route) {
  if (isMint(req)) return mint(req, res, route);
  if (isUploadThroughServer(req)) return uploadThroughServer(req, res, route);
  if (isCompletion(req) && opts_.failCompleteOf > 0) return complete(req, res, route);
  route(req, res);
}

bool Faults::busy() {
  // Each call takes a number, busy or not. With `busyFrom` 3 and `busyCount` 2, requests 3 and 4
  // are refused and 5 passes.
  const int64_t n = ++uploadsBegun_;
  return opts_.busyFrom > 0 && n >= opts_.busyFrom && n < opts_.busyFrom + opts_.busyCount;
}

void Faults::uploadThroughServer(Request& req, Response& res, const Route& route) {
  if (busy()) return sendBusy(res);
  {
    std::lock_guard lock(mu_);
    // Reading the flag also clears it, so one upload fails per arming. A busy answer returns
    // earlier and leaves it armed.
    if (std::exchange(failNextThroughServer_, false)) {
      return sendError(res, 500, "this upload fails on purpose");
    }
  }
  route(req, res);
}

void Faults::mint(Request& req, Response& res, const Route& route) {
  if (busy()) return sendBusy(res);
  route(req, res);
  if (opts_.failCompleteOf == 0 || res.status != 200) return;
  std::lock_guard lock(mu_);
  // Only mints answered with 200 get here, so refused ones don't shift the numbering.
  if (++minted_ != opts_.failCompleteOf) return;
  if (const auto j = parseObject(res.body)) doomedToken_ = stringField(*j, "token").value_or("");
}

void Faults::complete(Request& req, Response& res, const Route& route) {
  auto body = readSmallBody(req, res);
  if (!body) return;
  const auto j = parseObject(*body);
  const auto token = j ? stringField(*j, "token") : std::nullopt;
  bool doomed = false;
  {
    std::lock_guard lock(mu_);
    // Until a token is chosen `doomedToken_` is empty; the check keeps a report with an empty
    // token from matching it.
    doomed = token && !doomedToken_.empty() && *token == doomedToken_;
    // An armed flag stays armed when another file's completion comes in between.
    failNextThroughServer_ = failNextThroughServer_ || doomed;
  }
  if (doomed) return sendError(res, 500, "this completion report fails on purpose");
  BodyRead again(req, std::move(*body));
  route(again, res);
}

}  // namespace vqd
