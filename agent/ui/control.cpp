/*
 * Runs the HTTP server on the loopback address through which the page, and further starts of the
 * program, steer the agent. listenLocal binds the preferred port, finds this user's running
 * instance there, or falls back to a free port. serveUI then makes the token, fills one Guard and
 * shares it read-only with the routes of buildRouter, whose wrappers apply the cache, host and
 * token rules around the handlers. A second start reaches the running one over the same routes:
 * reopenRunning posts to serveReopen, quitRunning to serveQuit. The reopen actions are set from
 * outside under one mutex.
 */
#include "control.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "../crypto.h"
#include "../encoding.h"
#include "../http.h"
#include "../log.h"
#include "../platform/net.h"
#include "../platform/platform.h"
#include "../settings.h"
#include "../version.h"
#include "../web/assets.h"
#include "handlers.h"

namespace vq::ui {
namespace {

// Sent with the 403 when the page is opened without the right token or host, so it carries neither
// the token nor any setting.
constexpr const char* runningNotice =
    "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Velquin Backup</title></head>"
    "<body style=\"font-family: sans-serif; margin: 2em\"><p>Velquin Backup is running. Open it "
    "from its icon in the system tray, or start the app again.</p></body></html>\n";

// Guards the two actions below: they may be set while a request is reading them.
std::mutex reopenMu;
std::function<void()> reopenWindow;
std::function<void()> handOver;

// Values fixed before serving begins; read without a lock afterwards.
struct Guard {
  std::string token;
  std::string hostIP, hostName;  // the allowed-host set

  // The port is part of the comparison: with port 5000 bound, "localhost:5000" passes and
  // "localhost:5001" does not.
  bool allowedHost(const ServerRequest& req) const {
    return req.host() == hostIP || req.host() == hostName;
  }
  // Compared in constant time, so that the time taken does not tell how much of a guess was right.
  bool tokenMatches(const std::string& given) const { return constantTimeEqual(given, token); }
};

std::string makeControlToken() {
  auto bytes = randomBytes(16);
  if (!bytes) {
    // Without a random source no token can be trusted; nothing may be served.
    std::fprintf(stderr, "control token: %s\n", bytes.error().message().c_str());
    std::abort();
  }
  return hexEncode(*bytes);
}

// Leaves the text as it is when the placeholder is absent; a second occurrence stays untouched.
void replaceFirst(std::string& text, std::string_view placeholder, std::string_view value) {
  if (const size_t at = text.find(placeholder); at != std::string::npos) {
    text.replace(at, placeholder.size(), value);
  }
}

// `text` safe inside a quoted script string of either kind: the default
// server comes from the environment, and a quote in it must not end the
// string the page keeps it in.
std::string scriptStringContent(std::string_view text) {
  std::string quoted;
  appendJSONString(quoted, text);
  std::string out;
  for (const char c : std::string_view(quoted).substr(1, quoted.size() - 2)) {
    if (c == '\'') {
      out += "\\u0027";
    } else {
      out += c;
    }
  }
  return out;
}

// Sets its own Cache-Control, so the script routes do without the noStore wrapper.
void serveScript(ServerResponse& res, std::string_view script) {
  res.setHeader("Content-Type", "text/javascript; charset=utf-8");
  res.setHeader("Cache-Control", "no-store");
  res.body = std::string(script);
}

void servePage(const Guard& guard, ServerRequest& req, ServerResponse& res) {
  // This is also the router's fallback, so a path that is not the root ends here as a 404.
  if (req.path() != "/") return writePlain(res, 404, "404 page not found");
  res.setHeader("Cache-Control", "no-store");
  // No other site may show the page in a frame, and the page's address, which holds the token in
  // "k", is not passed on as a referrer.
  res.setHeader("X-Frame-Options", "DENY");
  res.setHeader("Referrer-Policy", "no-referrer");
  res.setHeader("Content-Type", "text/html; charset=utf-8");
  // A wrong host and a wrong token get the same answer, before the page with the token in it is
  // built.
  if (!guard.allowedHost(req) || !guard.tokenMatches(req.query("k"))) {
    res.status = 403;
    res.body = runningNotice;
    return;
  }
  std::string page(web::uiPage);
  // The token goes in first, so a default server that happened to contain this placeholder would
  // not have the token written into it.
  replaceFirst(page, "__TOKEN__", guard.token);
  replaceFirst(page, "__DEFAULT_SERVER__", scriptStringContent(defaultServer()));
  res.status = 200;
  res.body = std::move(page);
}

void serveReopen(const Guard& guard, ServerRequest& req, ServerResponse& res) {
  // The caller is another process that does not know the token, so a custom header stands in for
  // it: a browser does not let a foreign page send one without a preflight.
  if (!guard.allowedHost(req) || req.header("X-VQ-Reopen") != "1") {
    return writePlain(res, 403, "forbidden");
  }
  // A newer program takes over rather than show this one's window.
  const bool newer = versionNewer(req.header("X-VQ-Version"), programVersion());
  std::function<void()> action;
  {
    // The action is copied under the lock and run after it is released, so it may take its time or
    // call the setters without blocking on this mutex.
    std::lock_guard lock(reopenMu);
    action = newer ? handOver : reopenWindow;
  }
  if (newer && action) {
    logLine("control server: handing over to version " + req.header("X-VQ-Version"));
  }
  // Runs on its own thread so the answer does not wait for the window or the hand-over. An
  // exception leaving the action would end the process, so actions must handle their own.
  if (action) std::thread(action).detach();
  // Sent whichever action ran, and also when none was set; reopenRunning returns this value to the
  // newly started program.
  res.setHeader("X-VQ-Version", std::string(programVersion()));
  res.status = 204;
}

// "POST /quit" from `velquin-backup --quit`: as "/reopen", only from an
// allowed host with a header no page can send without asking first.
void serveQuit(const Guard& guard, ServerRequest& req, ServerResponse& res) {
  if (!guard.allowedHost(req) || req.header("X-VQ-Quit") != "1") {
    return writePlain(res, 403, "forbidden");
  }
  // quitRunning takes only this 204 as consent and then waits for the port to come free.
  res.status = 204;
  quitSoon();
}

// Only from an allowed host: a page that rebinds its own name to 127.0.0.1
// must not read what a route answers.
Handler hostChecked(std::shared_ptr<const Guard> guard, Handler handler) {
  return [guard = std::move(guard), handler = std::move(handler)](ServerRequest& req,
                                                                  ServerResponse& res) {
    if (!guard->allowedHost(req)) return writePlain(res, 403, "forbidden");
    handler(req, res);
  };
}

// No answer of the control server but its scripts (which set their own) may
// be kept in the browser's cache: they carry the recovery key, the token,
// the account.
Handler noStore(Handler handler) {
  return [handler = std::move(handler)](ServerRequest& req, ServerResponse& res) {
    handler(req, res);
    // Looked at after the handler has run, so a value the handler chose itself is kept. As the
    // outermost wrapper it also covers the 403 answers of the checks inside it.
    if (res.header("Cache-Control").empty()) res.setHeader("Cache-Control", "no-store");
  };
}

// The strictest wrapper: allowed host first, then the token from the request header. The handler
// does not run unless both hold.
Handler guarded(std::shared_ptr<const Guard> guard,
                void (*handler)(ServerRequest&, ServerResponse&)) {
  return [guard = std::move(guard), handler](ServerRequest& req, ServerResponse& res) {
    if (!guard->allowedHost(req) || !guard->tokenMatches(req.header("X-VQ-Token"))) {
      return writePlain(res, 403, "forbidden");
    }
    handler(req, res);
  };
}

std::shared_ptr<Router> buildRouter(const std::shared_ptr<const Guard>& guard) {
  auto r = std::make_shared<Router>();
  // Needs no token, as the program that probes for a running instance has none; instanceAnswers
  // compares this body with the marker.
  r->handle("", "/hello", noStore(hostChecked(guard, [](ServerRequest&, ServerResponse& res) {
              res.status = 200;
              res.body = instanceMarker;
            })));
  // These routes check the host but not the control token. OPTIONS goes to the same handler as the
  // real method, so that handler must answer a browser's preflight as well.
  const std::tuple<const char*, const char*, Handler> bridge[] = {
      {"GET", "/api/ping", handlePing},
      {"OPTIONS", "/api/ping", handlePing},
      {"POST", "/api/direct-upload", handleDirectUpload},
      {"OPTIONS", "/api/direct-upload", handleDirectUpload},
      {"POST", "/api/direct-download", handleDirectDownload},
      {"OPTIONS", "/api/direct-download", handleDirectDownload},
  };
  for (const auto& [method, path, handler] : bridge) {
    r->handle(method, path, noStore(hostChecked(guard, handler)));
  }
  const std::pair<const char*, std::string_view> scripts[] = {
      {"/i18n.js", web::i18nJS},          {"/i18n-fr.js", web::i18nFrJS},
      {"/i18n-es.js", web::i18nEsJS},     {"/i18n-de.js", web::i18nDeJS},
      {"/i18n-zh.js", web::i18nZhJS},     {"/restore-sheet.js", web::restoreSheetJS},
      {"/leave-out.js", web::leaveOutJS}, {"/format.js", web::formatJS},
      {"/recent.js", web::recentJS},
  };
  for (const auto& [path, script] : scripts) {
    // The view is copied into the lambda, which outlives this loop; the script text it points to
    // must last as long as the router.
    r->handle("GET", path,
              [script = script](ServerRequest&, ServerResponse& res) { serveScript(res, script); });
  }
  r->handle("POST", "/reopen", noStore([guard](ServerRequest& req, ServerResponse& res) {
              serveReopen(*guard, req, res);
            }));
  r->handle("POST", "/quit", noStore([guard](ServerRequest& req, ServerResponse& res) {
              serveQuit(*guard, req, res);
            }));
  // One handler serves both the root and the fallback; servePage tells them apart by the path.
  const auto page =
      noStore([guard](ServerRequest& req, ServerResponse& res) { servePage(*guard, req, res); });
  r->handle("", "/", page);
  r->fallback(page);

  // Everything in this table gets the token check, the host check and the no-store rule from the
  // loop below, so a new command for the page belongs here.
  const std::tuple<const char*, const char*, void (*)(ServerRequest&, ServerResponse&)> api[] = {
      {"GET", "/api/state", handleState},
      {"POST", "/api/pair", handlePair},
      {"POST", "/api/unpair", handleUnpair},
      {"POST", "/api/folders", handleAddFolder},
      {"POST", "/api/folders/remove", handleRemoveFolder},
      {"POST", "/api/folders/interval", handleFolderInterval},
      {"POST", "/api/folders/leave-out", handleLeaveOut},
      {"POST", "/api/folders/leave-out/preview", handleLeaveOutPreview},
      {"POST", "/api/sync", handleSyncNow},
      {"POST", "/api/sync/stop", handleStopSync},
      {"POST", "/api/pause", handlePause},
      {"POST", "/api/resume", handleResume},
      {"POST", "/api/autostart", handleAutostart},
      {"POST", "/api/shortcut", handleShortcut},
      {"POST", "/api/sendto", handleSendTo},
      {"POST", "/api/transfers", handleTransfers},
      {"POST", "/api/encryption/create", handleEncryptionCreate},
      {"GET", "/api/encryption/key", handleEncryptionShowKey},
      {"POST", "/api/encryption/confirm", handleEncryptionConfirm},
      {"POST", "/api/encryption/import", handleEncryptionImport},
      {"POST", "/api/restore", handleRestore},
      {"POST", "/api/restore/stop", handleStopRestore},
      {"GET", "/api/browse", handleBrowse},
      {"POST", "/api/browse/new-folder", handleNewFolder},
      {"GET", "/api/space", handleFreeSpace},
      {"POST", "/api/catalogue", handleCatalogueRead},
      {"GET", "/api/catalogue", handleCatalogueState},
      {"GET", "/api/catalogue/folder", handleCatalogueFolder},
      {"GET", "/api/catalogue/search", handleCatalogueSearch},
      {"GET", "/api/catalogue/versions", handleCatalogueVersions},
      {"POST", "/api/catalogue/size", handleCatalogueSize},
      {"GET", "/api/history", handleHistory},
      {"POST", "/api/notices", handleNotices},
      {"POST", "/api/quit", handleQuit},
  };
  for (const auto& [method, path, handler] : api) {
    r->handle(method, path, noStore(guarded(guard, handler)));
  }
  return r;
}

bool heldByOwnUser(const std::string& port) {
  unsigned value = 0;
  auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The whole text must be a port number: "80a" and an empty text are refused. Without the range
  // check, 70000 would be cut to 4464 in the cast and a different port would be asked about.
  if (err != std::errc() || end != port.data() + port.size() || value > 65535) return false;
  return platform::loopbackListenerIsOwnUser(static_cast<uint16_t>(value));
}

// Tests shorten the server's time limits with
// VELQUIN_TEST_SERVER_LIMITS="header=MS,idle=MS,stall=MS" (any of them);
// a value can only make a limit shorter.
void applyTestLimits(ServeOptions& options) {
  const auto text = platform::environmentVariable("VELQUIN_TEST_SERVER_LIMITS");
  if (!text) return;
  // "stall" shortens reading and writing together; the other names set one limit each.
  const std::pair<std::string_view, std::vector<std::chrono::milliseconds*>> names[] = {
      {"header", {&options.headerTimeout}},
      {"idle", {&options.idleTimeout}},
      {"stall", {&options.readTimeout, &options.writeTimeout}},
  };
  std::string_view rest(*text);
  while (!rest.empty()) {
    const std::string_view item = rest.substr(0, rest.find(','));
    // Cuts the item and its comma before any check can skip it, so a malformed item cannot keep
    // the loop going. From "header=200,idle=50" the first round removes 11 characters; the last
    // item has no comma, and min keeps the cut within the 7 that are left.
    rest.remove_prefix(std::min(rest.size(), item.size() + 1));
    const size_t eq = item.find('=');
    int64_t ms = 0;
    if (eq == std::string_view::npos) continue;
    const std::string_view number = item.substr(eq + 1);
    auto [end, err] = std::from_chars(number.data(), number.data() + number.size(), ms);
    // Zero and negative limits are skipped, as min would otherwise accept them as the shortest.
    if (err != std::errc() || ms <= 0) continue;
    for (const auto& [name, limits] : names) {
      if (item.substr(0, eq) != name) continue;
      for (auto* limit : limits) {
        *limit = std::min(*limit, std::chrono::milliseconds(ms));
      }
    }
  }
}

// Whether the instance at `base` answers "/hello" with the marker.
bool instanceAnswers(const std::string& base) {
  Request probe;
  probe.url = base + "hello";
  auto resp = send(probe, std::chrono::seconds(2));
  if (!resp) return false;
  const std::string marker = instanceMarker;
  // Asks for no more than the marker's 15 bytes, so a long answer from some unrelated program is
  // not read in full.
  auto body = (*resp)->readUpTo(marker.size());
  return body && *body == marker;
}

}  // namespace

// On success either `listener` is set and the caller serves on it, or `existing` is set and the
// listener is null. Only a failed second bind gives an error.
Result<LocalListen> listenLocal() {
  auto preferred = server::listenTCP("127.0.0.1:" + preferredPort());
  if (preferred) return LocalListen{std::move(*preferred), ""};
  const std::string base = "http://127.0.0.1:" + preferredPort() + "/";
  // Another user's program may hold the port first; it is never handed the
  // window or this user's start.
  const bool ownListener = heldByOwnUser(preferredPort());
  // The owner check comes first and short-circuits, so no request is sent to another user's
  // program.
  if (ownListener && instanceAnswers(base)) return LocalListen{nullptr, base};
  // Port 0 lets the system pick a free port; the real number is read back from the listener.
  auto any = server::listenTCP("127.0.0.1:0");
  if (!any) return any.error();
  logLine("control server: port " + preferredPort() + " is held by another " +
          (ownListener ? "program" : "user's program") + "; serving on port " +
          std::to_string((*any)->port()));
  return LocalListen{std::move(*any), ""};
}

Result<std::unique_ptr<Listener>> takeOverPort(std::chrono::milliseconds wait) {
  const auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto taken = server::listenTCP("127.0.0.1:" + preferredPort());
    // The deadline is checked after the bind, so there is at least one try, even with a wait of
    // zero, and one more once the time is up. The steady clock keeps the wait right when the
    // system time is changed.
    if (taken || std::chrono::steady_clock::now() >= end) return taken;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::string reopenRunning(const std::string& base) {
  Request req;
  req.method = "POST";
  req.url = base + "reopen";
  req.setHeader("X-VQ-Reopen", "1");
  req.setHeader("X-VQ-Version", std::string(programVersion()));
  auto resp = send(req, std::chrono::seconds(3));
  // No answer within the limit and an answer without the version header look the same to the
  // caller: an empty text.
  if (!resp) return "";
  return (*resp)->header("X-VQ-Version");
}

std::string serveUI(std::unique_ptr<Listener> listener) {
  auto guard = std::make_shared<Guard>();
  guard->token = makeControlToken();
  // Read before the listener is moved into serve, since the allowed hosts and the returned URL
  // need the port actually bound.
  const std::string port = std::to_string(listener->port());
  guard->hostIP = "127.0.0.1:" + port;
  guard->hostName = "localhost:" + port;
  ServeOptions options;
  // Another user on this computer may reach the loopback port too; nothing
  // of theirs reaches a route.
  options.admit = platform::peerIsOwnUser;
  applyTestLimits(options);
  // The guard must be complete by now: the routes share it and read it without a lock from here
  // on.
  server::serve(std::move(listener), buildRouter(guard), std::move(options));
  return "http://127.0.0.1:" + port + "/?k=" + guard->token;
}

// False also covers a refused request and an agent that still holds the port after `wait`, so it
// does not prove that nothing is running.
bool quitRunning(std::chrono::milliseconds wait) {
  const std::string port = preferredPort();
  const std::string base = "http://127.0.0.1:" + port + "/";
  // Another user's program on the port is never asked.
  if (!heldByOwnUser(port) || !instanceAnswers(base)) return false;
  Request req;
  req.method = "POST";
  req.url = base + "quit";
  req.setHeader("X-VQ-Quit", "1");
  auto resp = send(req, std::chrono::seconds(3));
  if (!resp || (*resp)->status() != 204) return false;
  const auto end = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < end) {
    // Success is judged by the port, not by the process: it counts as free once this user no
    // longer listens on it, even if another user's program has taken it since.
    if (!heldByOwnUser(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A request that has already copied the earlier action still runs that one; the new one applies
// from the next request.
void setReopenWindow(std::function<void()> open) {
  std::lock_guard lock(reopenMu);
  reopenWindow = std::move(open);
}

void setHandOver(std::function<void()> quit) {
  std::lock_guard lock(reopenMu);
  handOver = std::move(quit);
}

void writeJSON(ServerResponse& res, int status, const Json& value) {
  res.setHeader("Content-Type", "application/json");
  res.status = status;
  // The qualified name is needed: inside this namespace a plain writeJSON means the function being
  // defined, not the encoder.
  res.body = vq::writeJSON(value) + "\n";
}

void writeErr(ServerResponse& res, int status, const std::string& message) {
  Json body = Json::object();
  body["error"] = message;
  writeJSON(res, status, body);
}

void writeOK(ServerResponse& res) { writeJSON(res, 200, Json{{"ok", true}}); }

Json objectFromMap(std::map<std::string, Json> members) {
  Json out = Json::object();
  // A map holds each key once, so every member is new to the object and can be appended without
  // looking for an earlier one.
  for (auto& [key, value] : members) appendNewMember(out, key, std::move(value));
  return out;
}

void writePlain(ServerResponse& res, int status, const std::string& text) {
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  // Keeps a browser from guessing another type, such as HTML, from the text.
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.status = status;
  res.body = text + "\n";
}

Result<Json> decodeBody(ServerRequest& req) {
  // Commands carry a few short members; a larger body is not one of them.
  constexpr size_t maxCommandBody = 1 << 20;
  auto text = req.readBody(maxCommandBody);
  // An unreadable or oversized body gives the same error as malformed JSON, so callers have one
  // case to answer.
  if (!text) return Error::make(errBadRequest);
  auto value = parseFirstJSONValue(*text);
  // Valid JSON that is not an object, such as [1] or "x", is refused here, so callers can read
  // members without checking the type again.
  if (!value || !value->is_object()) return Error::make(errBadRequest);
  return std::move(*value);
}

}  // namespace vq::ui
