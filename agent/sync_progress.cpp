/*
 * Feeds the ticker the pass's running totals, labelled with the current folder's name, which
 * folder() sets from outside under mu_.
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
  // Taken before mu_, so the two locks are not nested.
  const syncStatus::Progress p = status.progress();
  std::lock_guard lock(mu_);
  ProgressFigures f;
  f.what = name_.empty() ? "Backing up" : "Backing up " + name_ + ":";
  f.filesDone = p.uploaded + p.failed + p.skipped;
  f.bytesDone = p.bytes;
  f.current = p.current;
  return f;
}

}  // namespace vq
