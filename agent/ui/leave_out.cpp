// The commands of a folder's "Leave out…" dialog: saving the folder's
// leave-out choices, and the preview of what they would leave out, counted
// from a walk of the folder. Both refuse a rule that cannot be used with
// the sentence saying why.
#include <mutex>

#include "../app.h"
#include "../rules.h"
#include "control.h"
#include "handlers.h"

namespace vq::ui {
namespace {

constexpr const char* errBadSize = "Type the size in whole MB, or leave it empty for no limit.";

// What the dialog sends: the folder and its choices.
struct Choices {
  std::string path;
  std::vector<std::string> rules;
  bool caches = false;
  int64_t largerThanMB = 0;
  std::vector<LeaveOutRule> parsed;
};

// The choices of the request, or false once it is answered (a bad body, a
// rule that cannot be used, a size that is not one).
bool readChoices(ServerRequest& req, ServerResponse& res, Choices& c) {
  if (!decodeInto(req, res, [&](JsonFields& f) {
        f.text("path", c.path)
            .texts("rules", c.rules)
            .boolean("caches", c.caches)
            .integer("larger_than_mb", c.largerThanMB);
      })) {
    return false;
  }
  auto parsed = parseLeaveOutRules(c.rules);
  if (!parsed) {
    writeErr(res, 400, parsed.error().message());
    return false;
  }
  // Above this a size in bytes would no longer fit.
  if (c.largerThanMB < 0 || c.largerThanMB > (int64_t{1} << 40)) {
    writeErr(res, 400, errBadSize);
    return false;
  }
  c.parsed = std::move(*parsed);
  return true;
}

bool watched(const std::string& path) {
  std::lock_guard lock(cfgMu);
  if (!app.cfg.Folders) return false;
  for (const WatchedFolder& f : *app.cfg.Folders) {
    if (f.Path == path) return true;
  }
  return false;
}

}  // namespace

void handleLeaveOut(ServerRequest& req, ServerResponse& res) {
  Choices c;
  if (!readChoices(req, res, c)) return;
  bool found = false;
  Error saved;
  {
    std::lock_guard lock(cfgMu);
    if (app.cfg.Folders) {
      for (WatchedFolder& f : *app.cfg.Folders) {
        if (f.Path != c.path) continue;
        // What the rules leave out from now on is never stamped; what they
        // no longer leave out has no stamp, so the next pass sends it.
        f.LeaveOut = c.rules;
        f.LeaveOutCaches = c.caches;
        f.LeaveOutLargerThanMB = c.largerThanMB;
        found = true;
      }
    }
    if (found) saved = app.cfg.save();
  }
  if (!found) return writeErr(res, 404, errNotWatched);
  if (saved) return writeErr(res, 500, errCouldNotSave + saved.message());
  writeOK(res);
}

void handleLeaveOutPreview(ServerRequest& req, ServerResponse& res) {
  Choices c;
  if (!readChoices(req, res, c)) return;
  if (!watched(c.path)) return writeErr(res, 404, errNotWatched);
  const LeftOutCount n = countLeftOut(c.path, LeaveOut::of(c.parsed, c.caches, c.largerThanMB));
  writeJSON(res, 200, objectFromMap({{"bytes", n.bytes}, {"files", n.files}}));
}

}  // namespace vq::ui
