// The account and folder commands: pairing, folders and their intervals,
// "Back up now", the three desktop switches and the folder browser.
#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include "../app.h"
#include "../client.h"
#include "../platform/desktop.h"
#include "../platform/files.h"
#include "../platform/platform.h"
#include "../settings.h"
#include "../sync.h"
#include "control.h"
#include "handlers.h"

namespace vq::ui {
namespace {

constexpr const char* errPickInterval = "Pick how often to back up.";

// Besides limiting the choice, this keeps the value small enough for the later cast to int and the
// multiplication into hours.
bool validInterval(int64_t days) { return days == 2 || days == 5 || days == 10 || days == 15; }

void inBackground(void (*task)()) { inTask("background task", task); }

Json browseEntry(const std::string& name, const std::string& path) {
  return Json{{"name", name}, {"path", path}};
}

}  // namespace

// Tries the new server and code first and stores them only once the server has answered, so a
// mistyped code leaves the present pairing as it was.
void handlePair(ServerRequest& req, ServerResponse& res) {
  std::string server, token;
  if (!decodeInto(req, res,
                  [&](JsonFields& f) { f.text("server", server).text("token", token); })) {
    return;
  }
  server = trimSpace(server);
  token = trimSpace(token);
  if (server.empty()) server = defaultServer();
  if (token.empty()) return writeErr(res, 400, "Paste the device code shown on the website.");
  // An address without a scheme gets https. The loop below strips trailing slashes, as the website
  // bridge does with the website's address before comparing the two.
  std::string address = server.find("://") != std::string::npos ? server : "https://" + server;
  while (!address.empty() && address.back() == '/') address.pop_back();

  auto cl = NewClient(address, token);
  // The network call is made before the lock is taken, so a slow server doesn't hold up everyone
  // who needs the configuration.
  auto info = cl->Ping();
  if (!info) return writeErr(res, 400, info.error().message());
  Error saved;
  {
    // Configuration and client change under one lock, so whoever reads both under it gets a
    // matching pair.
    std::lock_guard lock(cfgMu);
    app.cfg.ServerURL = address;
    app.cfg.DeviceToken = token;
    app.cfg.Username = info->Username;
    app.client = cl;
    saved = app.cfg.save();
  }
  if (saved) return writeErr(res, 500, errCouldNotSave + saved.message());
  // The desktop entries are extras: their errors are ignored and the pairing stands without them.
  const std::string exe = installedExe();
  (void)platform::setAutostart(true, exe);
  (void)platform::setShortcut(true, exe);
  (void)platform::setSendTo(true, exe);
  inBackground(reportStatus);
  writeJSON(res, 200, objectFromMap({{"account", pingInfoJSON(*info)}, {"ok", true}}));
}

// Forgets the key and the folders along with the account, so the next pairing starts with neither.
// A request that already holds the old client can finish with it, as it shares ownership.
void handleUnpair(ServerRequest&, ServerResponse& res) {
  Error saved;
  {
    std::lock_guard lock(cfgMu);
    app.cfg.ServerURL.clear();
    app.cfg.DeviceToken.clear();
    app.cfg.Username.clear();
    app.cfg.clearKey();
    app.cfg.Folders.reset();
    app.client.reset();
    saved = app.cfg.save();
  }
  (void)platform::setAutostart(false, installedExe());
  if (saved) return writeErr(res, 500, saved.message());
  writeOK(res);
}

void handleAddFolder(ServerRequest& req, ServerResponse& res) {
  std::string path;
  int64_t interval = 0;
  bool startNow = true;  // absent or null
  if (!decodeInto(req, res, [&](JsonFields& f) {
        f.text("path", path).integer("interval_days", interval).boolean("start_now", startNow);
      })) {
    return;
  }
  if (!validInterval(interval)) return writeErr(res, 400, errPickInterval);
  auto chosen = chosenFolder(path);
  if (!chosen) return writeErr(res, 400, errNoSuchFolder);
  path = std::move(*chosen);
  Error saved;
  {
    std::lock_guard lock(cfgMu);
    if (!app.cfg.Folders) app.cfg.Folders.emplace();
    auto& folders = *app.cfg.Folders;
    // The comparison is exact, so it uses the path as `chosenFolder` gave it, the same form in
    // which it is stored. Check and insertion share one lock; two equal requests can't both add
    // the folder.
    if (std::any_of(folders.begin(), folders.end(),
                    [&](const WatchedFolder& f) { return f.Path == path; })) {
      return writeErr(res, 400, "That folder is already being backed up.");
    }
    WatchedFolder folder;
    folder.Path = path;
    folder.IntervalDays = static_cast<int>(interval);
    // Puts the first backup one full interval ahead: with 5 days, 120 hours from now. Otherwise
    // the field keeps its default.
    if (!startNow) folder.FirstAt = Time::now().add(std::chrono::hours(24 * interval));
    folders.push_back(std::move(folder));
    saved = app.cfg.save();
  }
  if (saved) return writeErr(res, 500, saved.message());
  // Files the account holds already (from another computer, or restored)
  // are stamped before the first pass, which then sends only the rest.
  inTask("stamp", [path, startNow] {
    // Runs after the handler may have returned, which is why the path and the flag are captured by
    // value.
    stampFromAccount({path});
    if (startNow) startPass(false);
  });
  inBackground(reportStatus);
  writeOK(res);
}

void handleFolderInterval(ServerRequest& req, ServerResponse& res) {
  std::string path;
  int64_t interval = 0;
  if (!decodeInto(req, res, [&](JsonFields& f) {
        f.text("path", path).integer("interval_days", interval);
      })) {
    return;
  }
  if (!validInterval(interval)) return writeErr(res, 400, errPickInterval);
  bool found = false;
  Error saved;
  {
    // Only the search, the change and the save happen under the lock; the answers are written
    // after it is released. An unknown path changes nothing and saves nothing.
    std::lock_guard lock(cfgMu);
    if (app.cfg.Folders) {
      for (WatchedFolder& f : *app.cfg.Folders) {
        if (f.Path != path) continue;
        f.IntervalDays = static_cast<int>(interval);
        found = true;
      }
    }
    if (found) saved = app.cfg.save();
  }
  if (!found) return writeErr(res, 404, errNotWatched);
  if (saved) return writeErr(res, 500, saved.message());
  // A shorter interval can make the folder due at once, so a pass that isn't forced is started
  // without waiting for the schedule.
  startPass(false);
  inBackground(reportStatus);
  writeOK(res);
}

void handleRemoveFolder(ServerRequest& req, ServerResponse& res) {
  std::string path;
  if (!decodeInto(req, res, [&](JsonFields& f) { f.text("path", path); })) return;
  Error saved;
  {
    std::lock_guard lock(cfgMu);
    if (app.cfg.Folders) {
      // A path that isn't watched erases nothing and still gets an OK, so repeating a removal does
      // no harm.
      std::erase_if(*app.cfg.Folders, [&](const WatchedFolder& f) { return f.Path == path; });
    }
    saved = app.cfg.save();
  }
  if (saved) return writeErr(res, 500, saved.message());
  inBackground(reportStatus);
  writeOK(res);
}

void handleSyncNow(ServerRequest&, ServerResponse& res) {
  // Both conditions are checked here so that the page can show the reason instead of a click that
  // seems to do nothing.
  if (!keyReady()) {
    return writeErr(res, 400, "Enter your recovery key first — nothing is backed up until then.");
  }
  if (paused()) return writeErr(res, 400, "Backups are paused — resume them first.");
  startPass(true);
  writeOK(res);
}

namespace {
// The shared body of the three desktop switches, which differ just in the platform function passed
// as `set`. A request without "enabled" leaves the default and so switches off.
void handleSwitch(ServerRequest& req, ServerResponse& res, Error (*set)(bool, const std::string&)) {
  bool enabled = false;
  if (!decodeInto(req, res, [&](JsonFields& f) { f.boolean("enabled", enabled); })) return;
  if (Error err = set(enabled, installedExe())) return writeErr(res, 500, err.message());
  writeOK(res);
}
}  // namespace

void handleAutostart(ServerRequest& req, ServerResponse& res) {
  handleSwitch(req, res, platform::setAutostart);
}
void handleShortcut(ServerRequest& req, ServerResponse& res) {
  handleSwitch(req, res, platform::setShortcut);
}
void handleSendTo(ServerRequest& req, ServerResponse& res) {
  handleSwitch(req, res, platform::setSendTo);
}

// Answers in two shapes. An empty path gives the starting view: the usual folders under home that
// exist, then the drive roots. Any other path gives that folder's subfolders and its parent.
void handleBrowse(ServerRequest& req, ServerResponse& res) {
  auto homeDir = platform::homeDir();
  const std::string home = homeDir ? *homeDir : "";
  const std::string path = req.query("path");
  std::map<std::string, Json> out;
  out["path"] = path;
  out["home"] = home;
  Json entries = Json::array();
  if (path.empty()) {
    Json shortcuts = Json::array();
    if (!home.empty()) {
      for (const char* name :
           {"Desktop", "Documents", "Pictures", "Videos", "Music", "Downloads"}) {
        const std::string full = platform::joinPath(home, name);
        if (isFolder(full)) shortcuts.push_back(browseEntry(name, full));
      }
    }
    out["shortcuts"] = shortcuts.empty() ? Json(nullptr) : std::move(shortcuts);
    for (const std::string& root : platform::driveRoots())
      entries.push_back(browseEntry(root, root));
    // Where no drive roots are reported, home takes their place so that there is somewhere to
    // start.
    if (entries.empty() && !home.empty()) entries.push_back(browseEntry(home, home));
  } else {
    const std::string clean = platform::cleanPath(path);
    bool failed = false;
    auto listing = platform::listDirectory(clean, [&](const std::string& where, const Error&) {
      // Errors can be reported for other places too; only one about the requested folder itself
      // makes the request fail.
      if (where == clean) failed = true;
    });
    if (failed) return writeErr(res, 400, errCantOpenFolder);
    out["path"] = clean;
    const std::string parent = platform::parentPath(clean);
    // A root is its own parent, and gets an empty one instead. Sent back as the path, that leads
    // to the starting view.
    out["parent"] = parent == clean ? "" : parent;
    std::vector<std::pair<std::string, std::string>> found;  // lower-cased name, name
    for (const auto& entry : listing) {
      // Files are left out, and so are folders whose name begins with a dot.
      if (entry.kind != platform::EntryKind::folder || entry.name.starts_with(".")) continue;
      std::string lower = entry.name;
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      found.emplace_back(std::move(lower), entry.name);
    }
    // Pairs sort by the lower-cased name first and the real name second, so case matters only
    // between otherwise equal names: "b", "a", "A" come out as "A", "a", "b".
    std::sort(found.begin(), found.end());
    for (const auto& [lower, name] : found) {
      entries.push_back(browseEntry(name, platform::joinPath(clean, name)));
    }
  }
  out["entries"] = std::move(entries);
  writeJSON(res, 200, objectFromMap(std::move(out)));
}

}  // namespace vq::ui
