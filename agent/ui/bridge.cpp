// The website bridge: the three routes through which the Velquin website,
// open in the user's browser, finds the agent, uploads a file to storage
// through it and has it download a file into the inbox folder. The guards:
// the Host (checked where the routes are registered), the browser's Origin,
// which must be the website's exactly, and a pairing with the website's own
// server.
#include <mutex>

#include "../app.h"
#include "../client.h"
#include "../config.h"
#include "../direct_download.h"
#include "../pixeldrain.h"
#include "../settings.h"
#include "control.h"
#include "handlers.h"

namespace vq::ui {
namespace {

// A download request names one file: a larger body is not one.
constexpr size_t maxDownloadBody = 2048;

bool fromWebsite(const ServerRequest& req) { return req.header("Origin") == defaultServer(); }

// The bridge acts only for an account of the website's own server: paired
// through "Use another server", the website could otherwise move files of
// that other account.
bool pairedElsewhere(const std::shared_ptr<const Client>& c) {
  if (!c) return false;
  std::string website = defaultServer();
  while (!website.empty() && website.back() == '/') website.pop_back();
  return c->serverURL() != website;
}

// The first `limit` bytes of the body (fewer when it is shorter).
Result<std::string> readPrefix(ServerRequest& req, size_t limit) {
  std::string out(limit, '\0');
  size_t got = 0;
  while (got < limit) {
    auto n = req.body().read({reinterpret_cast<uint8_t*>(out.data()) + got, limit - got});
    if (!n) return n.error();
    if (*n == 0) break;
    got += *n;
  }
  out.resize(got);
  return out;
}

// What both upload and download answers begin with: the cross-origin
// headers, 204 for a preflight, then the Origin and the pairing. Gives the
// client of the paired account, or null when an answer was written.
std::shared_ptr<const Client> admit(ServerRequest& req, ServerResponse& res) {
  setDirectUploadCORS(res);
  if (req.method() == "OPTIONS") {
    res.status = 204;
    return nullptr;
  }
  if (!fromWebsite(req)) {
    writeErr(res, 403, "forbidden");
    return nullptr;
  }
  auto c = currentClient();
  if (pairedElsewhere(c)) {
    writeErr(res, 403, "forbidden");
    return nullptr;
  }
  if (!c) writeErr(res, 503, "not paired");
  return c;
}

}  // namespace

void setDirectUploadCORS(ServerResponse& res) {
  res.setHeader("Access-Control-Allow-Origin", defaultServer());
  res.setHeader("Access-Control-Allow-Methods", "POST, OPTIONS");
  res.setHeader("Access-Control-Allow-Headers",
                "X-VQ-Upload-Token, X-VQ-Filename, X-VQ-Mime-Type, Content-Type");
  res.setHeader("Access-Control-Allow-Private-Network", "true");
}

void handlePing(ServerRequest& req, ServerResponse& res) {
  setDirectUploadCORS(res);
  if (req.method() != "OPTIONS" && pairedElsewhere(currentClient())) {
    return writeErr(res, 403, "forbidden");
  }
  Json body = Json::object();
  body["device_id"] = thisDeviceID.get();
  body["download"] = true;
  res.setHeader("Content-Type", "application/json");
  res.status = 200;
  res.body = vq::writeJSON(body);
}

void handleDirectUpload(ServerRequest& req, ServerResponse& res) {
  auto c = admit(req, res);
  if (!c) return;
  const std::string token = req.header("X-VQ-Upload-Token");
  const std::string name = req.header("X-VQ-Filename");
  if (token.empty() || name.empty()) return writeErr(res, 400, "missing token or filename");
  auto key = c->FetchDirectUploadKey(token);
  if (!key || key->empty()) return writeErr(res, 502, "could not fetch the upload key");

  auto up = uploadToPixeldrain(*key, name, req.body(), req.contentLength().value_or(0));
  if (!up) return writeErr(res, 502, "upload to pixeldrain failed: " + up.error().message());

  auto done = c->ReportDirectUploadComplete(token, up->id, up->sha256Hex,
                                            req.header("X-VQ-Mime-Type"), 0, 0);
  if (done.err) return writeErr(res, 502, "could not report completion");
  // The website decides what the server's answer means.
  res.setHeader("Content-Type", "application/json");
  res.status = done.status;
  res.body = std::move(done.body);
}

void handleDirectDownload(ServerRequest& req, ServerResponse& res) {
  auto c = admit(req, res);
  if (!c) return;
  std::string id, name;
  auto text = readPrefix(req, maxDownloadBody);
  auto body = text ? parseFirstJSONValue(*text) : Result<Json>(text.error());
  if (!body || !body->is_object() ||
      JsonFields(*body).text("pixeldrain_id", id).text("name", name).error() || id.empty()) {
    return writeErr(res, 400, "invalid body");
  }
  auto key = c->FetchDownloadKey(id);
  if (!key) return writeErr(res, 502, key.error().message());
  auto path = startKeyedDownload(*key, id, name);
  if (!path) return writeErr(res, 502, path.error().message());
  writeJSON(res, 200, Json{{"ok", true}, {"path", *path}});
}

}  // namespace vq::ui
