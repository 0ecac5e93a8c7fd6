/*
 * Labels the figures of `status` with the current folder's base name, which `mu_` guards against
 * the ticker's thread; until a folder is set, the label stays as it came.
 */
#include "sync_progress.h"

#include "platform/files.h"
#include "sync.h"

namespace vq {

SyncProgressLine::SyncProgressLine() : ticker_([this] { return figures(); }) {}

void SyncProgressLine::folder(const std::string& path) {
  std::lock_guard lock(mu_);
  name_ = platform::baseName(path);
}

ProgressFigures SyncProgressLine::figures() {
  ProgressFigures f = status.figures();
  std::lock_guard lock(mu_);
  if (!name_.empty()) f.what = "Backing up " + name_ + ":";
  return f;
}

}  // namespace vq
