// Small steps that several handlers share.
#include <mutex>
#include <thread>

#include "../app.h"
#include "../platform/files.h"
#include "../sync.h"
#include "handlers.h"

namespace vq::ui {

std::shared_ptr<const Client> currentClient() {
  std::lock_guard lock(cfgMu);
  // The returned copy keeps the client alive after the lock is released, even if `app.client`
  // changes.
  return app.client;
}

bool keyReady() {
  std::lock_guard lock(cfgMu);
  return app.cfg.encryptionReady();
}

bool isFolder(const std::string& path) {
  auto info = platform::fileInfo(path);
  // A failed lookup counts as no folder.
  return info && info->isDir;
}

void startPass(bool force) {
  // Captured by value, since the thread can outlive this call.
  std::thread([force] { runSync(force); }).detach();
}

}  // namespace vq::ui
