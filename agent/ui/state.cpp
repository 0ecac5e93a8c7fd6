// "GET /api/state": everything the page shows, gathered in one answer, and
// the short-lived cache of the server's ping answer.
#include <chrono>
#include <map>
#include <mutex>
#include <optional>

#include "../app.h"
#include "../client.h"
#include "../platform/desktop.h"
#include "../platform/files.h"
#include "../platform/platform.h"
#include "../restore.h"
#include "../sync.h"
#include "control.h"
#include "handlers.h"

namespace vq::ui {
namespace {

constexpr std::chrono::seconds pingFreshness{20};

// The last good ping answer and the client it belongs to. Holding the
// client keeps its identity: a new pairing is a new object.
struct PingCache {
  std::mutex mu;
  std::shared_ptr<const Client> cl;
  std::optional<PingInfo> info;
  std::chrono::steady_clock::time_point at;
} pingCache;

std::string utcSeconds(const Time& t) { return formatRFC3339(Time::fromUnix(t.unixSeconds(), 0)); }

Json folderView(const WatchedFolder& f, const Time& now) {
  Json v = Json::object();
  v["path"] = f.Path;
  v["name"] = platform::baseName(f.Path);
  v["interval_days"] = f.IntervalDays;
  v["last_sync_at"] = f.LastSyncAt.isZero() ? "" : utcSeconds(f.LastSyncAt);
  v["next_sync_at"] = utcSeconds(nextSyncAt(f, now));
  v["files"] = f.FileState.size();
  v["missing"] = !platform::fileInfo(f.Path).ok();
  return v;
}

Json encryptionView(const Config& cfg, const PingInfo& p) {
  std::map<std::string, Json> e;
  e["ready"] = cfg.encryptionReady();
  e["has_key"] = cfg.master.has_value();
  e["server_has_key"] = !p.KeyCheck.empty();
  e["key_device"] = p.KeyDevice;
  if (cfg.keyErr) e["key_error"] = cfg.keyErr.message();
  return objectFromMap(std::move(e));
}

// The server's ping answer for `cl`, at most 20 seconds old while the server
// answers, and the last good one while it does not. The lock is held across
// the ping, so concurrent reads wait for one request instead of each sending
// their own.
std::optional<PingInfo> cachedPing(const std::shared_ptr<const Client>& cl) {
  std::lock_guard lock(pingCache.mu);
  const auto now = std::chrono::steady_clock::now();
  const bool same = pingCache.cl == cl;
  if (same && pingCache.info && now - pingCache.at < pingFreshness) return pingCache.info;
  auto answer = cl->Ping();
  if (!answer) return same ? pingCache.info : std::nullopt;
  pingCache.cl = cl;
  pingCache.info = *answer;
  pingCache.at = now;
  return pingCache.info;
}

}  // namespace

void invalidatePing() {
  std::lock_guard lock(pingCache.mu);
  pingCache.info.reset();
}

void handleState(ServerRequest&, ServerResponse& res) {
  std::map<std::string, Json> out;
  std::shared_ptr<const Client> cl;
  {
    std::lock_guard lock(cfgMu);
    const Config& cfg = app.cfg;
    out["configured"] = cfg.isConfigured();
    out["server"] = cfg.ServerURL;
    out["username"] = cfg.Username;
    out["autostart"] = platform::autostartEnabled();
    out["shortcut"] = platform::shortcutEnabled();
    out["send_to"] = platform::sendToEnabled();
    out["os"] = platform::osName();
    Json folders = Json::array();
    const Time now = Time::now();
    if (cfg.Folders) {
      for (const WatchedFolder& f : *cfg.Folders) folders.push_back(folderView(f, now));
    }
    out["folders"] = std::move(folders);
    cl = app.client;
  }
  out["sync"] = status.snapshot();
  out["restore"] = restore.snapshot();
  if (cl) {
    if (auto info = cachedPing(cl)) {
      app.cfg.dropStaleKey(*info);
      out["account"] = pingInfoJSON(*info);
      std::lock_guard lock(cfgMu);
      out["encryption"] = encryptionView(app.cfg, *info);
    }
  }
  writeJSON(res, 200, objectFromMap(std::move(out)));
}

}  // namespace vq::ui
