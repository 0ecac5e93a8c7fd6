// "GET /api/state": everything the page shows, gathered in one answer, and
// the short-lived cache of the server's ping answer.
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../app.h"
#include "../client.h"
#include "../pause.h"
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

// The last good ping answer, the client it belongs to and the key
// generation it was asked under. Holding the client keeps its identity: a
// new pairing is a new object.
struct PingCache {
  std::mutex mu;
  std::shared_ptr<const Client> cl;
  std::optional<PingInfo> info;
  uint64_t keyGen = 0;
  std::chrono::steady_clock::time_point at;
} pingCache;

struct CachedPing {
  std::optional<PingInfo> info;
  uint64_t keyGen = 0;  // the key generation `info` was asked under
  bool unreachable = false;
};

std::string utcSeconds(const Time& t) { return formatRFC3339(Time::fromUnix(t.unixSeconds(), 0)); }

// What a folder's row shows from the record; "missing" is filled from the
// disk after `cfgMu` is released, since a hung mount may block the query.
Json folderView(const WatchedFolder& f, const Time& now) {
  Json v = Json::object();
  v["path"] = f.Path;
  v["name"] = platform::baseName(f.Path);
  v["interval_days"] = f.IntervalDays;
  v["last_sync_at"] = f.LastSyncAt.isZero() ? "" : utcSeconds(f.LastSyncAt);
  v["next_sync_at"] = utcSeconds(nextSyncAt(f, now));
  v["files"] = f.FileState.size();
  v["missing"] = false;
  v["leave_out"] = f.LeaveOut;
  v["leave_out_caches"] = f.LeaveOutCaches;
  v["leave_out_larger_than_mb"] = f.LeaveOutLargerThanMB;
  return v;
}

void markMissing(Json& folders, const std::vector<std::string>& paths) {
  for (std::size_t i = 0; i < paths.size(); ++i) {
    folders[i]["missing"] = !platform::fileInfo(paths[i]).ok();
  }
}

// `p` is none while the account has never answered this process; a key
// held on this computer was registered with the account before it was kept,
// so the account has one.
Json encryptionView(const Config& cfg, const PingInfo* p) {
  std::map<std::string, Json> e;
  e["ready"] = cfg.encryptionReady();
  e["has_key"] = cfg.master.has_value();
  e["server_has_key"] = p ? !p->KeyCheck.empty() : true;
  e["key_device"] = p ? p->KeyDevice : "";
  if (cfg.keyErr) e["key_error"] = cfg.keyErr.message();
  if (cfg.keyUnprotected()) e["key_unprotected"] = true;
  return objectFromMap(std::move(e));
}

bool holdsKey(const Config& cfg) { return cfg.master.has_value() || !cfg.MasterKey.empty(); }

// The server's ping answer for `cl`, at most 20 seconds old while the server
// answers, and the last good one while it does not. The lock is held across
// the ping, so concurrent reads wait for one request instead of each sending
// their own. An answer asked under another key generation is not fresh.
CachedPing cachedPing(const std::shared_ptr<const Client>& cl, uint64_t keyGen) {
  std::lock_guard lock(pingCache.mu);
  const auto now = std::chrono::steady_clock::now();
  const bool same = pingCache.cl == cl;
  if (same && pingCache.info && pingCache.keyGen == keyGen && now - pingCache.at < pingFreshness) {
    return {pingCache.info, pingCache.keyGen, false};
  }
  auto answer = cl->Ping();
  if (!answer) {
    if (!same) return {std::nullopt, 0, true};
    return {pingCache.info, pingCache.keyGen, true};
  }
  pingCache.cl = cl;
  pingCache.info = *answer;
  pingCache.keyGen = keyGen;
  pingCache.at = now;
  return {pingCache.info, keyGen, false};
}

}  // namespace

void invalidatePing() {
  std::lock_guard lock(pingCache.mu);
  pingCache.info.reset();
}

void handleState(ServerRequest&, ServerResponse& res) {
  std::map<std::string, Json> out;
  std::shared_ptr<const Client> cl;
  uint64_t keyGen = 0;
  Json folders = Json::array();
  std::vector<std::string> paths;
  {
    std::lock_guard lock(cfgMu);
    const Config& cfg = app.cfg;
    out["configured"] = cfg.isConfigured();
    out["server"] = cfg.ServerURL;
    out["username"] = cfg.Username;
    out["transfers"] = transfersView(cfg);
    const Time now = Time::now();
    // A pause whose time has passed reads as none; "paused_until" is ""
    // for a pause until resumed.
    const bool paused = pausedAt(cfg, now);
    out["paused"] = paused;
    out["paused_until"] = paused && !cfg.PausedUntil.isZero()
                              ? formatRFC3339(Time::fromUnix(cfg.PausedUntil.unixSeconds(), 0))
                              : std::string();
    if (cfg.Folders) {
      for (const WatchedFolder& f : *cfg.Folders) {
        folders.push_back(folderView(f, now));
        paths.push_back(f.Path);
      }
    }
    cl = app.client;
    keyGen = cfg.keyGen;
  }
  markMissing(folders, paths);
  out["folders"] = std::move(folders);
  out["autostart"] = platform::autostartEnabled();
  out["shortcut"] = platform::shortcutEnabled();
  out["send_to"] = platform::sendToEnabled();
  out["os"] = platform::osName();
  out["conditions"] = conditionsView();
  out["sync"] = status.snapshot();
  out["restore"] = restore.snapshot();
  if (cl) {
    const CachedPing ping = cachedPing(cl, keyGen);
    if (ping.unreachable) out["server_unreachable"] = true;
    if (ping.info) {
      app.cfg.dropStaleKey(*ping.info, ping.keyGen);
      out["account"] = pingInfoJSON(*ping.info);
    }
    std::lock_guard lock(cfgMu);
    if (ping.info) {
      out["encryption"] = encryptionView(app.cfg, &*ping.info);
    } else if (holdsKey(app.cfg)) {
      out["encryption"] = encryptionView(app.cfg, nullptr);
    }
  }
  writeJSON(res, 200, objectFromMap(std::move(out)));
}

}  // namespace vq::ui
