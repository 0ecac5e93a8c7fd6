// The loopback control server: binding (or handing over to a running
// instance), the control token, the route table with its access rules, the
// page and its scripts, and the answer helpers every handler uses.
//
// Terms:
// - control token: 16 random bytes as 32 lower-case hex characters, made
//   once per process, held in memory only; the page sends it back in
//   "X-VQ-Token".
// - allowed hosts: "127.0.0.1:<port>" and "localhost:<port>" for the port
//   actually bound, compared byte for byte with the request's Host.
// - control URL: "http://127.0.0.1:<port>/?k=<token>".
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "../error.h"
#include "../json.h"
#include "../server/http_server.h"

namespace vq::ui {

// The routes and handlers speak the shared server unit's types.
using server::Handler;
using server::Listener;
using server::Router;
using server::ServeOptions;
using server::ServerRequest;
using server::ServerResponse;

inline constexpr const char* instanceMarker = "velquin-desktop";
inline constexpr const char* errBadRequest = "bad request";

// A listener on the preferred port or a free one, or, when an instance of
// the agent already answers on the preferred port, its base address
// ("http://127.0.0.1:<port>/"). The error is the second bind's.
struct LocalListen {
  std::unique_ptr<Listener> listener;
  std::string existing;
};
Result<LocalListen> listenLocal();

// Asks the instance at `base` to show its window, telling it this
// program's version ("X-VQ-Version"); answers the version it runs (empty
// when it names none or did not answer). An instance older than this
// program shows nothing and quits instead, handing its port over.
std::string reopenRunning(const std::string& base);

// The preferred port once the instance that held it has quit after
// handing it over; the error of the last try when it is still held after
// `wait`.
Result<std::unique_ptr<Listener>> takeOverPort(std::chrono::milliseconds wait);

// Starts serving the control routes on the listener; returns the control URL.
std::string serveUI(std::unique_ptr<Listener> listener);

// The action "POST /reopen" runs; none until set.
void setReopenWindow(std::function<void()> open);

// What "POST /reopen" from a newer program runs instead: this agent quits
// so that the newer one takes over. None until set.
void setHandOver(std::function<void()> quit);

// What "POST /api/quit" and "POST /quit" run: the agent ends as after the
// tray's "Quit". None until set.
void setQuit(std::function<void()> quit);

// Asks this user's agent on the preferred port to quit ("POST /quit") and
// waits up to `wait` for it to free the port: true when one quit, false
// when none of this user's ran there.
bool quitRunning(std::chrono::milliseconds wait);

// The JSON answer of every route: the encoding and one line end.
void writeJSON(ServerResponse& res, int status, const Json& value);
// {"error": message}.
void writeErr(ServerResponse& res, int status, const std::string& message);
// The plain-text error form ("forbidden", "404 page not found").
void writePlain(ServerResponse& res, int status, const std::string& text);

// The request body as one JSON object: only its first value is read, the
// content type is ignored. Anything else gives `errBadRequest`. Read its
// members with `JsonFields`; a member of the wrong type is a bad request too.
Result<Json> decodeBody(ServerRequest& req);

// Decodes the body and reads its members with `read(JsonFields&)`; when the
// body is not such an object, answers 400 `errBadRequest` and gives false.
template <class Read>
bool decodeInto(ServerRequest& req, ServerResponse& res, Read read) {
  auto body = decodeBody(req);
  if (body) {
    JsonFields fields(*body);
    read(fields);
    if (!fields.error()) return true;
  }
  writeErr(res, 400, errBadRequest);
  return false;
}

// {"ok": true}.
void writeOK(ServerResponse& res);

// An object built from a map: members in the map's (alphabetical) order.
Json objectFromMap(std::map<std::string, Json> members);

}  // namespace vq::ui
