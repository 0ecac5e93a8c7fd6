// The transfer settings: the bandwidth limits of all uploads and all
// downloads, in bytes per second (0 is none), kept in the configuration
// and in force for transfers in flight at once.
#include <mutex>

#include "../app.h"
#include "../config.h"
#include "handlers.h"

namespace vq::ui {

Json transfersView(const Config& cfg) {
  return Json{{"upload_limit", cfg.UploadLimit}, {"download_limit", cfg.DownloadLimit}};
}

void handleTransfers(ServerRequest& req, ServerResponse& res) {
  int64_t up = 0, down = 0;
  {
    std::lock_guard lock(cfgMu);
    up = app.cfg.UploadLimit;
    down = app.cfg.DownloadLimit;
  }
  // A member left out keeps its value.
  if (!decodeInto(req, res, [&](JsonFields& f) {
        f.integer("upload_limit", up).integer("download_limit", down);
      })) {
    return;
  }
  if (up < 0 || down < 0) return writeErr(res, 400, "A limit can't be below zero.");
  Error saved;
  {
    std::lock_guard lock(cfgMu);
    app.cfg.UploadLimit = up;
    app.cfg.DownloadLimit = down;
    applyBandwidthLimits(app.cfg);
    saved = app.cfg.save();
  }
  if (saved) return writeErr(res, 500, errCouldNotSave + saved.message());
  writeOK(res);
}

}  // namespace vq::ui
