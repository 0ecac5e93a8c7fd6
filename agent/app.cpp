#include "app.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "backup_hold.h"
#include "client.h"
#include "exit_status.h"
#include "history.h"
#include "inbox.h"
#include "log.h"
#include "notices.h"
#include "pass_summary.h"
#include "pause.h"
#include "plain_error.h"
#include "platform/desktop.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/secret.h"
#include "rules.h"
#include "sync.h"
#include "sync_progress.h"
#include "tray.h"
#include "ui/control.h"
#include "ui/handlers.h"
#include "version.h"

namespace vq {

App app;

namespace {

// How long a newer program waits for an older agent to quit and free the
// port it hands over.
constexpr std::chrono::seconds handOverWait{15};
// How long `--quit` waits for the agent to end.
constexpr std::chrono::seconds quitWait{15};

}  // namespace

namespace {

// Where the private copy goes: "velquin-stoweld/bin/Velquin-Backup" (".exe"
// on Windows) under the configuration folder.
std::optional<std::string> privateCopyPath() {
  auto base = platform::userConfigDir();
  if (!base) return std::nullopt;
  const std::string dir = platform::joinPath(platform::joinPath(*base, "velquin-stoweld"), "bin");
  return platform::joinPath(dir, platform::installedExeName());
}

// Makes `target` a current copy of `self` (same size, not older), through
// a ".new" file; the path the entries are to start.
std::string refreshPrivateCopy(const std::string& self, const std::string& target) {
  if (self == target) return self;
  // The copy is current when it has the same size and is not older.
  auto selfInfo = platform::fileInfo(self);
  auto targetInfo = platform::fileInfo(target);
  const bool targetExists = targetInfo.ok();
  if (selfInfo && targetInfo && selfInfo->size == targetInfo->size &&
      !selfInfo->modTime.after(targetInfo->modTime)) {
    return target;
  }

  if (platform::makeFolders(platform::parentPath(target), 0700)) return self;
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

}  // namespace

std::string installedExe() {
  auto exe = platform::selfExePath();
  if (!exe) return "";
  const std::string self = platform::resolveLinks(*exe);
  // A packaged program's own path is stable: an upgrade replaces it there.
  if (platform::isPackagedProgram(self)) return self;
  const auto target = privateCopyPath();
  if (!target) return self;
  return refreshPrivateCopy(self, *target);
}

namespace {

// The entries that an earlier private copy wrote are pointed at the packaged
// program, so an upgrade of the package is what they start.
void pointEntriesAtPackagedProgram(const std::string& exe) {
  if (exe.empty() || !platform::isPackagedProgram(exe)) return;
  if (platform::autostartEnabled()) (void)platform::setAutostart(true, exe);
  if (platform::shortcutEnabled()) (void)platform::setShortcut(true, exe);
  if (platform::sendToEnabled()) (void)platform::setSendTo(true, exe);
}

// The file as this process last saw it: a save by another process replaces
// it, so its size or time differs then.
std::optional<platform::FileInfo> configFileNow() {
  auto path = configPath();
  if (!path) return std::nullopt;
  auto info = platform::fileInfo(platform::resolveLinks(*path));
  if (!info) return std::nullopt;
  return *info;
}

bool sameFile(const std::optional<platform::FileInfo>& a,
              const std::optional<platform::FileInfo>& b) {
  return a && b && a->size == b->size && a->modTime == b->modTime;
}

// The account, device token and key a record stands for.
bool sameBinding(const Config& a, const Config& b) {
  return a.ServerURL == b.ServerURL && a.DeviceToken == b.DeviceToken &&
         a.MasterKey == b.MasterKey && a.KeyStore == b.KeyStore;
}

// The headless pass saves its whole record over whatever a resident agent
// saved meanwhile (the last save wins), except over a record of another
// account, device token or key: its stamps belong to the one it started
// with. The caller holds `cfgMu`.
Error saveHeadlessPass(const std::optional<platform::FileInfo>& loadedAs) {
  if (!sameFile(loadedAs, configFileNow())) {
    auto onDisk = loadConfig();
    if (onDisk && !sameBinding(*onDisk, app.cfg)) {
      logLine("stoweld: not saving this pass: another account or key was set up meanwhile");
      return {};
    }
  }
  return app.cfg.save();
}

std::vector<std::string> foldersToBackUp(const Config& cfg, bool force, const Time& now) {
  std::vector<std::string> out;
  if (!cfg.Folders) return out;
  for (const auto& folder : *cfg.Folders) {
    if (force || dueForSync(folder, now)) out.push_back(folder.Path);
  }
  return out;
}

void printNextDue(const Config& cfg, const Time& now) {
  if (!cfg.Folders || cfg.Folders->empty()) return;
  for (const auto& folder : *cfg.Folders) {
    printMessage(stdout, folder.Path + " — next backup " + formatLogStamp(nextSyncAt(folder, now)));
  }
  printMessage(stdout, "nothing is due — --sync-once --force backs up every folder now");
}

// Each kept failure in a plain sentence (a file's own reason after it),
// and why the pass stopped when it could not run.
void printFailures(const PassSummary& t) {
  for (const FileFailure& f : t.failures) {
    std::string line = "failed: " + f.path + ": " + plainSentence(f.err, "");
    if (errorKind(f.err) == ErrorKind::unreadable) line += " (" + f.err.message() + ")";
    printMessage(stderr, line);
  }
  if (t.couldNotRun()) {
    printMessage(stderr, "the pass could not be carried out: " + plainSentence(t.whyNotRun(), ""));
  }
}

// Said only when the user's rules left something out.
void printLeftOut(const PassSummary& t) {
  if (t.leftOut == 0 && t.leftOutFolders == 0) return;
  printMessage(stdout, std::to_string(t.leftOut) + " file(s) and " +
                           std::to_string(t.leftOutFolders) + " folder(s) " + leftOutByRules);
}

}  // namespace

int runHeadlessSyncOnce(const std::vector<std::string>& args) {
  bool force = false;
  for (const std::string& arg : args) {
    // Other words after the mode are ignored, as they always were.
    if (arg == "--force") {
      force = true;
    } else if (arg.starts_with("-")) {
      printMessage(stderr, "usage: velquin-backup --sync-once [--force]");
      return exitUsage;
    }
  }
  platform::prepareQuit();
  auto cfg = loadConfig();
  if (!cfg) {
    printMessage(stderr, "could not load config: " + cfg.error().message());
    return exitNotReady;
  }
  if (!cfg->isConfigured()) {
    printMessage(
        stderr,
        "not configured yet — run the app normally once to pair it with your Velquin account");
    return 1;
  }
  cfg->loadKey();
  if (cfg->keyErr.is(platform::errStoreUnreachable)) {
    printMessage(stderr, "the key store that holds the recovery key could not be reached (" +
                             cfg->keyErr.message() + ") — " + platform::unreachableStoreAdvice());
    tellKeyUnusable();
    return 1;
  }
  if (!cfg->encryptionReady()) {
    printMessage(stderr,
                 "no recovery key yet — open the app once and create one before backing up");
    return 1;
  }
  if (!force && pausedAt(*cfg, Time::now())) {
    const std::string until = cfg->PausedUntil.isZero()
                                  ? "until they are resumed"
                                  : "until " + formatLogStamp(cfg->PausedUntil);
    printMessage(stdout, "backups are paused " + until +
                             " — --sync-once --force backs up every folder anyway");
    return exitOK;
  }
  foldStampJournal(*cfg);
  applyBandwidthLimits(*cfg);
  applyHoldSwitches(*cfg);
  watchHoldFacts();
  // A run from a timer would otherwise wait for the connection or the
  // charger, however long that takes.
  if (const std::string held = backupHold().reason(); !force && !held.empty()) {
    printMessage(stdout,
                 std::string(held == waitingForUnmetered ? "not backing up on a metered connection"
                                                         : "not backing up on battery") +
                     " — --sync-once --force backs up every folder anyway");
    return exitOK;
  }
  app.cfg = std::move(*cfg);
  app.client = NewClient(app.cfg.ServerURL, app.cfg.DeviceToken);
  std::optional<PassBinding> pass = currentBinding();
  if (pass) pass->forced = force;
  const auto loadedAs = configFileNow();
  // Stopped (a timer, the user, the end of the session): what was stamped
  // is saved; uploads still in flight are not stamped, as the lock is kept.
  std::thread([loadedAs] {
    const int stopped = platform::waitForQuit();
    cfgMu.lock();
    if (Error e = saveHeadlessPass(loadedAs)) {
      printMessage(stderr, "could not save config: " + e.message());
    }
    std::fflush(nullptr);
    std::_Exit(stopped);
  }).detach();

  // Only for the batch identifier: nothing else runs in this process.
  (void)status.begin();
  const Time now = Time::now();
  const std::vector<std::string> chosen = foldersToBackUp(app.cfg, force, now);
  PassSummary totals;
  totals.trigger = "sync_once";
  SyncProgressLine line;
  {
    TransferScope scope(&status.watch());
    for (const auto& path : chosen) {
      line.folder(path);
      totals.add(path, syncFolder(*pass, path));
      if (totals.aborted) break;
    }
  }
  line.stop();
  // Kept to the end: a quit request from now on ends the process without
  // a second save.
  cfgMu.lock();
  if (Error e = saveHeadlessPass(loadedAs)) {
    printMessage(stderr, "could not save config: " + e.message());
    return exitNotReady;
  }
  if (chosen.empty()) printNextDue(app.cfg, now);
  if (!chosen.empty()) tellPass(totals, passContextOf(app.cfg, app.client), recordPass(totals));
  printFailures(totals);
  printLeftOut(totals);
  printMessage(stdout, "sync complete — " + std::to_string(totals.uploaded) +
                           " file(s) uploaded, " + std::to_string(totals.failed) + " failed");
  return totals.exitStatus();
}

int runHistory() {
  auto path = historyPath();
  const std::vector<HistoryRun> runs = path ? loadHistory(*path) : std::vector<HistoryRun>{};
  std::string text = historyText(runs, ui::recentRunsShown);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  printMessage(stdout, text);
  return exitOK;
}

int runQuit() {
  if (ui::quitRunning(quitWait)) {
    printMessage(stdout, "Velquin Backup quit");
    return exitOK;
  }
  printMessage(stderr, "no Velquin Backup of yours was running");
  return exitNotReady;
}

void stampAfterHeadlessRestore(const std::string& dest, const std::vector<CatalogueEntry>& entries,
                               const SecretBytes& key) {
  // Read now, not at the restore's start, so a resident agent's saves
  // meanwhile are kept.
  auto cfg = loadConfig();
  if (!cfg || !cfg->isConfigured()) return;
  cfg->loadKey();
  const std::optional<SecretBytes> own = cfg->masterKey();
  if (!cfg->encryptionReady() || !own || !(*own == key)) return;
  foldStampJournal(*cfg);
  app.cfg = std::move(*cfg);
  app.client = NewClient(app.cfg.ServerURL, app.cfg.DeviceToken);
  const auto loadedAs = configFileNow();
  std::optional<PassBinding> pass;
  {
    std::lock_guard lock(cfgMu);
    pass = currentBinding();
  }
  if (!pass || stampTouched(*pass, {dest}, &entries) == 0) return;
  std::lock_guard lock(cfgMu);
  if (Error e = saveHeadlessPass(loadedAs)) {
    printMessage(stderr, "could not save config: " + e.message());
  }
}

int runResident(bool background) {
  platform::prepareQuit();
  auto cfg = loadConfig();
  if (!cfg) {
    logLine("could not load config: " + cfg.error().message());
    return 1;
  }
  cfg->loadKey();
  cfg->tellIfKeyUnprotected();
  foldStampJournal(*cfg);
  applyBandwidthLimits(*cfg);
  applyHoldSwitches(*cfg);
  watchHoldFacts();
  app.cfg = std::move(*cfg);
  const bool configured = app.cfg.isConfigured();
  if (configured) app.client = NewClient(app.cfg.ServerURL, app.cfg.DeviceToken);

  auto local = ui::listenLocal();
  if (!local) {
    logLine(local.error().message());
    return 1;
  }
  if (!local->listener) {
    // Another instance serves this user: it shows its window instead, or,
    // when it is an older build, quits and hands its port over.
    if (background) return 0;
    const std::string running = ui::reopenRunning(local->existing);
    if (running.empty() || !versionNewer(programVersion(), running)) return 0;
    auto taken = ui::takeOverPort(handOverWait);
    if (!taken) {
      logLine("control server: version " + running +
              " did not hand over its port: " + taken.error().message());
      return 1;
    }
    local->listener = std::move(*taken);
  }
  // A program newer than the installed copy that the entries start
  // refreshes it, once an older agent running from it has quit.
  const std::string installed = installedExe();
  const std::string controlURL = ui::serveUI(std::move(local->listener));
  std::thread(pointEntriesAtPackagedProgram, installed).detach();
  std::thread([] { runSyncLoop(syncCheckInterval); }).detach();
  std::thread(runInboxLoop).detach();

  const auto openWindow = [controlURL] { platform::openApp(controlURL); };
  ui::setReopenWindow(openWindow);
  ui::setHandOver(platform::quitTray);
  ui::setQuit(platform::quitTray);
  platform::setNoticeActivation(openWindow);
  if (!background || !configured) std::thread(openWindow).detach();

  runTray(openWindow);
  platform::removeWindowPages();
  // Quit ends every task wherever it stands, so no destructor may run under
  // a task still working. The stamps of the pass are saved first; the lock
  // is kept, so uploads still in flight are not stamped.
  cfgMu.lock();
  if (app.cfg.isConfigured()) {
    if (Error err = app.cfg.save()) logLine("stoweld: could not save config: " + err.message());
  }
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace vq
