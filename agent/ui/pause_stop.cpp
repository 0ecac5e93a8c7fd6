// The pause and stop commands: backups paused for a while or until resumed,
// and a running pass or restore stopped.
#include "../pause.h"
#include "../restore.h"
#include "../sync.h"
#include "control.h"
#include "handlers.h"

namespace vq::ui {

void handlePause(ServerRequest& req, ServerResponse& res) {
  std::string length;
  if (!decodeInto(req, res, [&](JsonFields& f) { f.text("for", length); })) return;
  const auto chosen = pauseLengthNamed(length);
  if (!chosen) return writeErr(res, 400, "Pick how long to pause backups.");
  if (Error err = pauseBackups(*chosen)) {
    return writeErr(res, 500, "Couldn't save your settings: " + err.message());
  }
  writeOK(res);
}

void handleResume(ServerRequest&, ServerResponse& res) {
  if (Error err = resumeBackups()) {
    return writeErr(res, 500, "Couldn't save your settings: " + err.message());
  }
  // What fell due meanwhile goes now.
  startPass(false);
  writeOK(res);
}

void handleStopSync(ServerRequest&, ServerResponse& res) {
  writeJSON(res, 200, objectFromMap({{"ok", true}, {"stopping", status.requestStop()}}));
}

void handleStopRestore(ServerRequest&, ServerResponse& res) {
  writeJSON(res, 200, objectFromMap({{"ok", true}, {"stopping", restore.requestStop()}}));
}

}  // namespace vq::ui
