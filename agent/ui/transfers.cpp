// The transfer settings: the bandwidth limits of all uploads and all
// downloads, in bytes per second (0 is none), and the two switches that
// hold scheduled passes back on a metered connection and on battery. Kept
// in the configuration and in force at once, for transfers and passes
// already running too.
#include <mutex>

#include "../app.h"
#include "../backup_hold.h"
#include "../bandwidth.h"
#include "../config.h"
#include "handlers.h"

namespace vq::ui {
namespace {

struct TransferSettings {
  int64_t upload = 0, download = 0;
  bool waitOnMetered = true, waitOnBattery = false;
};

TransferSettings settingsOf(const Config& cfg) {
  return {cfg.UploadLimit, cfg.DownloadLimit, cfg.WaitOnMetered, cfg.WaitOnBattery};
}

}  // namespace

Json transfersView(const Config& cfg) {
  const TransferSettings t = settingsOf(cfg);
  return Json{{"upload_limit", t.upload},
              {"download_limit", t.download},
              {"wait_on_metered", t.waitOnMetered},
              {"wait_on_battery", t.waitOnBattery}};
}

Json conditionsView() {
  const platform::ConnectionFacts facts = backupHold().facts();
  return Json{{"metered", facts.metered}, {"on_battery", facts.onBattery}};
}

void handleTransfers(ServerRequest& req, ServerResponse& res) {
  TransferSettings t;
  {
    std::lock_guard lock(cfgMu);
    t = settingsOf(app.cfg);
  }
  // A member left out keeps its value.
  if (!decodeInto(req, res, [&](JsonFields& f) {
        f.integer("upload_limit", t.upload)
            .integer("download_limit", t.download)
            .boolean("wait_on_metered", t.waitOnMetered)
            .boolean("wait_on_battery", t.waitOnBattery);
      })) {
    return;
  }
  if (t.upload < 0 || t.download < 0) return writeErr(res, 400, "A limit can't be below zero.");
  Error saved;
  {
    std::lock_guard lock(cfgMu);
    app.cfg.UploadLimit = t.upload;
    app.cfg.DownloadLimit = t.download;
    app.cfg.WaitOnMetered = t.waitOnMetered;
    app.cfg.WaitOnBattery = t.waitOnBattery;
    saved = app.cfg.save();
  }
  setBandwidthLimits(t.upload, t.download);
  backupHold().setSwitches(t.waitOnMetered, t.waitOnBattery);
  if (saved) return writeErr(res, 500, errCouldNotSave + saved.message());
  writeOK(res);
}

}  // namespace vq::ui
