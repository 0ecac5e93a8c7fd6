#include "app.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "client.h"
#include "inbox.h"
#include "log.h"
#include "platform/desktop.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/secret.h"
#include "sync.h"
#include "sync_progress.h"
#include "tray.h"
#include "ui/control.h"

namespace vq {

App app;

std::string installedExe() {
  auto exe = platform::selfExePath();
  if (!exe) return "";
  const std::string self = platform::resolveLinks(*exe);

  auto base = platform::userConfigDir();
  if (!base) return self;
  const std::string dir = *base + "/velquin-stoweld/bin";
  const std::string target = dir + "/" + platform::installedExeName();
  if (self == target) return self;

  // The copy is current when it has the same size and is not older.
  auto selfInfo = platform::fileInfo(self);
  auto targetInfo = platform::fileInfo(target);
  const bool targetExists = targetInfo.ok();
  if (selfInfo && targetInfo && selfInfo->size == targetInfo->size &&
      !selfInfo->modTime.after(targetInfo->modTime)) {
    return target;
  }

  if (platform::makeFolders(dir, 0700)) return self;
  const std::string temp = target + ".new";
  if (platform::copyFile(self, temp, 0755)) {
    platform::removeFile(temp);
    return self;
  }
  if (!platform::renameFile(temp, target)) return target;
  // The installed copy may be running; the older one stays in use.
  platform::removeFile(temp);
  return targetExists ? target : self;
}

int runHeadlessSyncOnce() {
  auto cfg = loadConfig();
  if (!cfg) {
    std::fprintf(stderr, "could not load config: %s\n", cfg.error().message().c_str());
    return 1;
  }
  if (!cfg->isConfigured()) {
    std::fputs(
        "not configured yet — run the app normally once to pair it with your Velquin account\n",
        stderr);
    return 1;
  }
  cfg->loadKey();
  if (cfg->keyErr.is(platform::errStoreUnreachable)) {
    std::fprintf(stderr,
                 "the key store that holds the recovery key could not be reached (%s) — run the "
                 "pass inside your desktop session, or set DBUS_SESSION_BUS_ADDRESS\n",
                 cfg->keyErr.message().c_str());
    return 1;
  }
  if (!cfg->encryptionReady()) {
    std::fputs("no recovery key yet — open the app once and create one before backing up\n",
               stderr);
    return 1;
  }
  app.cfg = std::move(*cfg);
  app.client = NewClient(app.cfg.ServerURL, app.cfg.DeviceToken);

  // Only for the batch identifier: nothing else runs in this process.
  (void)status.begin();
  int uploaded = 0, failed = 0;
  std::vector<std::string> due;
  const Time now = Time::now();
  if (app.cfg.Folders) {
    for (const auto& folder : *app.cfg.Folders) {
      if (dueForSync(folder, now)) due.push_back(folder.Path);
    }
  }
  SyncProgressLine line;
  for (const auto& path : due) {
    line.folder(path);
    const FolderRunResult r = syncFolder(*app.client, path);
    uploaded += r.uploaded;
    failed += r.failed;
    if (r.aborted) break;
  }
  line.stop();
  if (Error e = app.cfg.save()) {
    std::fprintf(stderr, "could not save config: %s\n", e.message().c_str());
    return 1;
  }
  std::printf("sync complete — %d file(s) uploaded, %d failed\n", uploaded, failed);
  return 0;
}

int runResident(bool background) {
  platform::prepareQuit();
  auto cfg = loadConfig();
  if (!cfg) {
    logLine("could not load config: " + cfg.error().message());
    return 1;
  }
  cfg->loadKey();
  app.cfg = std::move(*cfg);
  const bool configured = app.cfg.isConfigured();
  if (configured) app.client = NewClient(app.cfg.ServerURL, app.cfg.DeviceToken);

  auto local = ui::listenLocal();
  if (!local) {
    logLine(local.error().message());
    return 1;
  }
  if (!local->listener) {
    // Another instance serves this user: it shows its window instead.
    if (!background) ui::reopenRunning(local->existing);
    return 0;
  }
  const std::string controlURL = ui::serveUI(std::move(local->listener));
  std::thread([] { runSyncLoop(syncCheckInterval); }).detach();
  std::thread(runInboxLoop).detach();

  const auto openWindow = [controlURL] { platform::openApp(controlURL); };
  ui::setReopenWindow(openWindow);
  if (!background || !configured) std::thread(openWindow).detach();

  runTray(openWindow);
  platform::removeWindowPages();
  // Quit ends every task wherever it stands; each operation already saved
  // what it finished, so no destructor may run under a task still working.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace vq
