// Small steps that several handlers share.
#include <functional>
#include <mutex>
#include <new>
#include <thread>

#include "../app.h"
#include "../log.h"
#include "../pause.h"
#include "../platform/files.h"
#include "../sync.h"
#include "handlers.h"

namespace vq::ui {

// Gives handlers brief reads of the shared configuration, each under its own hold of `cfgMu`, so
// an answer can be outdated once returned; also checks folders and starts detached work.
std::shared_ptr<const Client> currentClient() {
  std::lock_guard lock(cfgMu);
  return app.client;
}

bool keyReady() {
  std::lock_guard lock(cfgMu);
  return app.cfg.encryptionReady();
}

bool paused() {
  std::lock_guard lock(cfgMu);
  return pausedAt(app.cfg, Time::now());
}

bool isFolder(const std::string& path) {
  auto info = platform::fileInfo(path);
  return info && info->isDir;
}

std::optional<std::string> chosenFolder(const std::string& asked) {
  if (asked.empty()) return std::nullopt;
  std::string path = platform::cleanPath(asked);
  // Checks the cleaned path, so the path returned is the very one looked up.
  if (!isFolder(path)) return std::nullopt;
  return path;
}

void inTask(const char* what, std::function<void()> task) {
  // `what` is kept as a bare pointer and must outlive the detached thread, as a string literal
  // does; any exception other than `bad_alloc` leaving `task` terminates the process.
  std::thread([what, task = std::move(task)] {
    try {
      task();
    } catch (const std::bad_alloc&) {
      // One task that ran out of memory must not end the whole agent.
      logLine(std::string(what) + " stopped: out of memory");
    }
  }).detach();
}

void startPass(bool force) {
  inTask("backup pass", [force] { runSync(force); });
}

}  // namespace vq::ui
