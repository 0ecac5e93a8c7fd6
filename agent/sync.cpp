#include "sync.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "app.h"
#include "backup_hold.h"
#include "crypto.h"
#include "encoding.h"
#include "keystore.h"
#include "log.h"
#include "notices.h"
#include "pass_summary.h"
#include "pause.h"
#include "plain_error.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/sync.h"
#include "rules.h"
#include "upload.h"
#include "walk.h"

namespace vq {

syncStatus status;

// ---------------------------------------------------------------------------
// Progress record

std::string newBatchID() {
  auto bytes = randomBytes(8);
  if (!bytes) return std::string(16, '0');
  return hexEncode(*bytes);
}

bool syncStatus::begin() {
  std::lock_guard lock(mu);
  if (running) return false;
  running = true;
  current.clear();
  lastError.clear();
  lastErrorKind.clear();
  lastErrorPath.clear();
  uploaded = failed = skipped = bytes = 0;
  dueFiles = dueBytes = 0;
  stopping = stopped = false;
  rate = RateEstimate();
  leftOut.clear();
  leftOutFolders = 0;
  batch = newBatchID();
  watch_.reset();
  return true;
}

void syncStatus::due(int64_t files, int64_t n) {
  std::lock_guard lock(mu);
  dueFiles += files;
  dueBytes += n;
}

bool syncStatus::requestStop() {
  {
    std::lock_guard lock(mu);
    if (!running) return false;
    stopping = true;
    watch_.stop();
  }
  // A pass held by the connection or the battery looks at the stop too.
  backupHold().poke();
  return true;
}

std::string syncStatus::batchID() const {
  std::lock_guard lock(mu);
  return batch;
}

void syncStatus::end(bool wasStopped) {
  std::lock_guard lock(mu);
  running = false;
  stopping = false;
  stopped = wasStopped;
  current.clear();
  lastRunAt = Time::now();
}

void syncStatus::file(const std::string& path) {
  std::lock_guard lock(mu);
  current = path;
}

void syncStatus::skip() {
  std::lock_guard lock(mu);
  ++skipped;
}

void syncStatus::leaveOut(const std::string& reason) {
  std::lock_guard lock(mu);
  ++leftOut[reason];
}

void syncStatus::leaveOutFolder() {
  std::lock_guard lock(mu);
  ++leftOutFolders;
}

void syncStatus::result(bool ok, const Error& err, const std::string& path) {
  std::lock_guard lock(mu);
  if (ok) {
    ++uploaded;
    return;
  }
  ++failed;
  if (lastError.empty() && err) {
    lastError = err.message();
    lastErrorKind = errorKindName(errorKind(err));
    lastErrorPath = path;
  }
}

void syncStatus::setBlocked(const std::string& why) {
  std::lock_guard lock(mu);
  blocked = why;
}

void syncStatus::setHeld(const std::string& why) {
  std::lock_guard lock(mu);
  held = why;
}

void syncStatus::sent(int64_t n) {
  std::lock_guard lock(mu);
  bytes += n;
}

syncStatus::Progress syncStatus::progress() const {
  // The watch is read before the record's lock is taken: never both at once.
  const auto now = TransferWatch::Clock::now();
  const TransferWatch::Figures moved = watch_.figures(now);
  const bool quiet = watch_.waitingForServer(now);
  std::lock_guard lock(mu);
  Progress p;
  p.running = running;
  p.current = current;
  p.uploaded = uploaded;
  p.failed = failed;
  p.skipped = skipped;
  // Bytes leave as uploads go, not only when each ends: what was sent
  // counts, up to what is due.
  p.bytes = std::min(dueBytes, std::max(bytes, moved.sent));
  p.filesTotal = dueFiles;
  p.bytesTotal = dueBytes;
  p.waiting = running && quiet;
  p.stopping = stopping;
  if (running) {
    rate.sample(p.bytes, now);
    p.secondsLeft = rate.secondsLeft(dueBytes - p.bytes);
  }
  return p;
}

ProgressFigures syncStatus::figuresOf(const Progress& p) {
  ProgressFigures f;
  f.what = "Backing up";
  f.filesDone = p.uploaded + p.failed;
  // Before the first walk has counted, only what is done.
  if (p.filesTotal > 0) f.filesTotal = p.filesTotal;
  f.bytesDone = p.bytes;
  f.bytesTotal = p.bytesTotal;
  f.current = p.current;
  f.secondsLeft = p.secondsLeft;
  f.waiting = p.waiting;
  return f;
}

Json syncStatus::snapshot() const {
  const Progress p = progress();
  std::lock_guard lock(mu);
  Json j = Json::object();
  j["running"] = running;
  j["current"] = current;
  j["uploaded"] = uploaded;
  j["failed"] = failed;
  j["last_error"] = lastError;
  j["last_run_at"] = lastRunAt.isZero() ? std::string()
                                        : formatRFC3339(Time::fromUnix(lastRunAt.unixSeconds(), 0));
  j["blocked"] = blocked;
  j["skipped"] = skipped;
  Json reasons = Json::object();
  int64_t total = 0;
  for (const auto& [reason, n] : leftOut) {
    reasons[reason] = n;
    total += n;
  }
  j["left_out"] = total;
  j["left_out_reasons"] = std::move(reasons);
  // Folders the user's rules leave out are not entered: their files are
  // not counted, the folders are.
  j["left_out_folders"] = leftOutFolders;
  // The first error's class, which the page shows a sentence for, and its file.
  j["last_error_kind"] = lastErrorKind;
  j["last_error_path"] = lastErrorPath;
  // What the pass found due and how far it is: files done are those
  // uploaded or failed.
  j["files_total"] = dueFiles;
  j["bytes_total"] = dueBytes;
  j["bytes_done"] = p.bytes;
  j["seconds_left"] = p.secondsLeft ? Json(*p.secondsLeft) : Json(nullptr);
  j["waiting"] = p.waiting;
  j["stopping"] = stopping;
  j["stopped"] = stopped;
  // What a held pass waits for (a metered connection, the battery).
  j["held"] = held;
  return j;
}

std::string backupPathOf(const std::string& folderPath, const std::string& filePath) {
  // The watched folder's parent; a root is its own.
  if (auto below = platform::pathBelow(platform::parentPath(folderPath), filePath)) {
    return platform::slashSeparated(*below);
  }
  return platform::slashSeparated(filePath.substr(platform::finalElementStart(filePath)));
}

namespace {

using platform::DirEntry;

// "Back up now" asked for and not yet ended: it lifts the hold for the pass
// that runs now or begins next, whichever that is; each pass's end clears it.
std::atomic<bool> passForced{false};

bool holdLifted() { return passForced; }

void showHold(const std::string& why) {
  status.setHeld(why);
  if (!why.empty()) logLine("stoweld: " + why);
}

WatchedFolder* findFolder(Config& cfg, const std::string& path) {
  if (!cfg.Folders) return nullptr;
  for (auto& f : *cfg.Folders) {
    if (f.Path == path) return &f;
  }
  return nullptr;
}

// Saves the configuration; a failure is logged. The caller holds `cfgMu`.
void saveConfigHeld() {
  if (Error err = app.cfg.save()) logLine("stoweld: could not save config: " + err.message());
}

// Whether `app` still holds what the pass started with. The key is compared
// by value, in constant time. The caller holds `cfgMu`.
bool stillBound(const PassBinding& pass) {
  return pass.client && app.client == pass.client && app.cfg.encryptionReady() && app.cfg.master &&
         *app.cfg.master == pass.master;
}

// The folder's record when the pass and the record are still the ones the
// run started with, else null. The caller holds `cfgMu`.
WatchedFolder* boundFolder(const PassBinding& pass, const std::string& path, uint64_t recordID) {
  if (!stillBound(pass)) return nullptr;
  WatchedFolder* folder = findFolder(app.cfg, path);
  return folder != nullptr && folder->recordID == recordID ? folder : nullptr;
}

// Where a run's stamps go: the folder's record as the run found it, the
// binding its journal lines carry and the journal; and what the folder's
// choices leave out of its walk.
struct StampPlace {
  const PassBinding& pass;
  std::string folderPath;
  uint64_t recordID = 0;
  std::string binding;
  std::string journal;
  LeaveOut leaveOut;
};

// The folder's record and journal for a run bound to `pass`; none when the
// pass no longer holds or the folder is not watched. Rules that cannot be
// used go to `unusable`.
std::optional<StampPlace> stampPlaceOf(const PassBinding& pass, const std::string& folderPath,
                                       std::vector<std::string>* unusable = nullptr) {
  StampPlace place{pass, folderPath, 0, {}, {}, {}};
  {
    std::lock_guard lock(cfgMu);
    if (!stillBound(pass)) return std::nullopt;
    const WatchedFolder* folder = findFolder(app.cfg, folderPath);
    if (folder == nullptr) return std::nullopt;
    place.recordID = folder->recordID;
    place.binding = stampBinding(app.cfg);
    place.leaveOut = LeaveOut::of(*folder, unusable);
  }
  // Without a place for the journal the stamps wait for the save at the end.
  auto file = configPath();
  place.journal = file ? stampJournalPath(*file) : "";
  return place;
}

FileIdentity identityOf(const DirEntry& entry) {
  return {entry.identity.changeTime, entry.identity.fileID};
}

// Stores the stamp of `entry` (the size and time the walk saw) under
// `path`. The journal line is written under `cfgMu` too: a save (which
// removes the journal) and a change of account, key or folder then fall
// wholly before or after it, so no line of a record outlives that record's
// save. False when the record is no longer the run's.
bool recordStamp(const StampPlace& place, const std::string& path, const DirEntry& entry) {
  std::lock_guard lock(cfgMu);
  WatchedFolder* folder = boundFolder(place.pass, place.folderPath, place.recordID);
  if (folder == nullptr) return false;
  // Kept in the local zone, as the file system's time is shown.
  FileStamp stamp{entry.size, entry.modTime.local()};
  if (entry.identity.known()) stamp.identity = identityOf(entry);
  folder->FileState[path] = stamp;
  // A line that cannot be written costs only a second upload after a
  // crash: the save at the end of the pass holds the stamp anyway.
  if (!place.journal.empty()) {
    (void)appendStamp(place.journal, place.binding, place.folderPath, path, stamp);
  }
  return true;
}

// Runs the uploads of one run on at most `uploadsInFlight` threads of its
// own, holding at most `uploadBytesInFlight` between them (each job says
// what it holds), started as needed and joined when it goes away. Only the
// walking thread starts uploads, so a place seen free stays free until it
// starts one.
class UploadSlots {
 public:
  UploadSlots() = default;
  UploadSlots(const UploadSlots&) = delete;
  UploadSlots& operator=(const UploadSlots&) = delete;
  ~UploadSlots() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    queuedJob_.notify_all();
    for (auto& w : workers_) w.join();
  }

  void waitForPlace(int64_t holds) {
    std::unique_lock lock(mu_);
    placeFreed_.wait(lock, [&] { return placeFree(holds); });
  }

  // After a busy answer: fewer start from now on.
  void slowDown() {
    std::lock_guard lock(mu_);
    limit_ = std::max(1, limit_ / 2);
  }
  // After an upload that ended well: one more may start again.
  void speedUp() {
    std::lock_guard lock(mu_);
    if (limit_ < uploadsInFlight) ++limit_;
    placeFreed_.notify_one();
  }

  void waitIdle() {
    std::unique_lock lock(mu_);
    placeFreed_.wait(lock, [&] { return inFlight_ == 0; });
  }

  // Waits for a free place, then hands `job`, which holds `holds` bytes
  // while it runs, to a worker.
  void start(std::function<void()> job, int64_t holds) {
    std::unique_lock lock(mu_);
    placeFreed_.wait(lock, [&] { return placeFree(holds); });
    ++inFlight_;
    held_ += holds;
    // The worker works for the run of the thread that starts the job.
    queued_.push_back({[watch = currentTransferWatch(), job = std::move(job)] {
                         TransferScope scope(watch);
                         job();
                       },
                       holds});
    // Each worker holds at most one job, so fewer workers than jobs means
    // none is idle.
    if (workers_.size() < static_cast<size_t>(inFlight_)) workers_.emplace_back([this] { work(); });
    queuedJob_.notify_one();
  }

 private:
  struct Job {
    std::function<void()> run;
    int64_t holds = 0;
  };

  bool placeFree(int64_t holds) const {
    return inFlight_ < limit_ && held_ + holds <= uploadBytesInFlight;
  }

  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      queuedJob_.wait(lock, [&] { return closing_ || !queued_.empty(); });
      if (queued_.empty()) return;
      Job job = std::move(queued_.front());
      queued_.pop_front();
      lock.unlock();
      job.run();
      job.run = nullptr;
      lock.lock();
      --inFlight_;
      held_ -= job.holds;
      placeFreed_.notify_one();
    }
  }

  platform::Mutex mu_;
  // Workers wait for a job, the walking thread for a place: each wake-up
  // goes to one thread that has something to do.
  platform::CondVar queuedJob_;
  platform::CondVar placeFreed_;
  std::deque<Job> queued_;
  int limit_ = uploadsInFlight;  // lowered while the server is busy
  int inFlight_ = 0;             // queued or running
  int64_t held_ = 0;             // bytes those hold
  bool closing_ = false;
  std::vector<std::thread> workers_;
};

class FolderRun : public WalkVisitor {
 public:
  FolderRun(StampPlace place, int64_t maxBytes, std::string batch)
      : place_(std::move(place)),
        pass_(place_.pass),
        folderPath_(place_.folderPath),
        recordID_(place_.recordID),
        maxBytes_(maxBytes),
        batch_(std::move(batch)) {}

  void failure(const std::string& path, const Error& err) override {
    logLine("stoweld: skipping " + path + ": " + err.message());
    if (path != folderPath_) return;
    std::lock_guard lock(resultMu_);
    result_.folderError = err;
  }

  void leftOut(const std::string& path, const char* reason) override {
    logLine("stoweld: leaving out " + path + ": " + reason);
    status.leaveOut(reason);
    if (std::string_view(reason) != leftOutByRules) return;
    std::lock_guard lock(resultMu_);
    ++result_.leftOut;
  }

  void leftOutFolder(const std::string& path) override {
    logLine("stoweld: leaving out the folder " + path + ": " + leftOutByRules);
    status.leaveOutFolder();
    std::lock_guard lock(resultMu_);
    ++result_.leftOutFolders;
  }

  // Collects what is due; the uploads start once the walk has ended
  // (`uploadDue`), so the pass knows its totals first.
  bool file(const std::string& path, const DirEntry& entry) override {
    if (stopRequested()) return false;
    switch (stampOf(path, entry)) {
      case Stamp::unchanged:
        countUnchanged();
        return true;
      case Stamp::unbound:
        return false;
      case Stamp::changed:
        break;
    }
    if (maxBytes_ > 0 && maxBytes_ < encryptedSize(entry.size)) {
      logLine("stoweld: skipping " + path + " — larger than the server's " +
              std::to_string(maxBytes_ / 1048576) + " MB limit");
      status.skip();
      countSkipped();
      return true;
    }
    due_.push_back({path, entry});
    return true;
  }

  // Uploads what the walk found due, in its order, after telling the
  // totals.
  void uploadDue() {
    int64_t bytes = 0;
    for (const auto& [path, entry] : due_) bytes += entry.size;
    status.due(static_cast<int64_t>(due_.size()), bytes);
    for (const auto& [path, entry] : due_) {
      waitWhileHeld();
      const bool goOn =
          entry.size <= smallFileBytes ? startSmall(path, entry) : uploadLarge(path, entry);
      if (!goOn) break;
    }
    due_.clear();
  }

  // Waits for the uploads still in flight; the run's results are whole then.
  FolderRunResult finish() {
    slots_.waitIdle();
    std::lock_guard lock(resultMu_);
    result_.stopped = stopRequested();
    return result_;
  }

 private:
  enum class Stamp { unchanged, changed, unbound };

  // Before each upload: the ones in flight go on, no new one starts while
  // the pass is held.
  void waitWhileHeld() {
    if (pass_.forced) return;
    backupHold().waitWhileHeld([this] { return holdLifted() || aborted() || stopRequested(); },
                               showHold);
  }

  bool startSmall(const std::string& path, const DirEntry& entry) {
    FileMeta meta = metaOf(path, entry);
    const int64_t holds =
        sentWhole(meta, entry.size) ? containerLength(meta, entry.size) : streamedUploadBytes;
    slots_.waitForPlace(holds);
    if (!mayStart()) return false;
    status.file(path);
    slots_.start([this, path, entry, meta = std::move(meta)] { upload(path, entry, meta); }, holds);
    return true;
  }

  // A large file streams alone, on the walking thread.
  bool uploadLarge(const std::string& path, const DirEntry& entry) {
    slots_.waitIdle();
    if (!mayStart()) return false;
    status.file(path);
    upload(path, entry, metaOf(path, entry));
    return !aborted();
  }

  FileMeta metaOf(const std::string& path, const DirEntry& entry) const {
    return {entry.name, backupPathOf(folderPath_, path), entry.modTime.unixSeconds(), entry.size,
            entry.attributes};
  }

  void upload(const std::string& path, const DirEntry& entry, const FileMeta& meta) {
    bool grew = false;
    const Error err = uploadUnlessBusy(path, meta, grew);
    // Its stamp holds the size the walk saw, so the next pass sends it again.
    if (!err && grew) {
      logLine("stoweld: " + path + " grew while it was read; its first " +
              std::to_string(entry.size) + " bytes are stored, the rest goes next pass");
    }
    if (!err && grew) noteGrowth();
    if (!err) (void)recordStamp(place_, path, entry);
    if (!err) status.sent(entry.size);
    // A file a stop cut off neither failed nor was stored.
    if (err && err.is(errStopped)) return;
    count(path, err, entry.size);
    if (err) logLine("stoweld: upload failed for " + path + ": " + err.message());
    status.result(!err, err, path);
  }

  // Goes again while the server answers that it is busy, the run slowed
  // down and the file waiting as the answer asks.
  Error uploadUnlessBusy(const std::string& path, const FileMeta& meta, bool& grew) {
    for (int tries = 1;; ++tries) {
      grew = false;
      Error err = UploadEncrypted(*pass_.client, path, meta, pass_.master, batch_, &grew);
      const auto* refusal = errorAs<UploadError>(err);
      if (refusal == nullptr || !refusal->Busy() || tries == busyTries || aborted() ||
          stopRequested()) {
        if (!err) slots_.speedUp();
        return err;
      }
      slots_.slowDown();
      const auto wait = refusal->RetryAfter.count() > 0
                            ? std::min(refusal->RetryAfter, busyWaitLongest)
                            : busyWaitDefault;
      logLine("stoweld: the server is busy (" + std::to_string(refusal->Code) + "); " + path +
              " goes again in " + std::to_string(wait.count()) + " s");
      sleepUnlessStopped(wait);
    }
  }

  // A final refusal is counted (and so stops new uploads) before it is told.
  void count(const std::string& path, const Error& err, int64_t size) {
    std::lock_guard lock(resultMu_);
    if (!err) {
      ++result_.uploaded;
      result_.bytes += size;
      return;
    }
    ++result_.failed;
    if (unreachableKind(errorKind(err))) ++result_.unreachable;
    if (result_.failures.size() < failuresKept) result_.failures.push_back({path, err});
    const auto* refusal = errorAs<UploadError>(err);
    if (refusal != nullptr && refusal->Fatal() && !result_.aborted) {
      result_.aborted = true;
      result_.refusal = err;
    }
  }

  void noteGrowth() {
    std::lock_guard lock(resultMu_);
    result_.grew = true;
  }

  void countUnchanged() {
    std::lock_guard lock(resultMu_);
    ++result_.unchanged;
  }

  void countSkipped() {
    std::lock_guard lock(resultMu_);
    ++result_.skipped;
  }

  bool aborted() const {
    std::lock_guard lock(resultMu_);
    return result_.aborted;
  }

  // Asked again after waiting for uploads in flight: what they brought (a
  // final refusal) or what came meanwhile (the folder removed, another
  // account or key) ends the run.
  bool mayStart() const {
    if (aborted() || stopRequested()) return false;
    std::lock_guard lock(cfgMu);
    return boundFolder(pass_, folderPath_, recordID_) != nullptr;
  }

  Stamp stampOf(const std::string& path, const DirEntry& entry) {
    std::lock_guard lock(cfgMu);
    WatchedFolder* folder = boundFolder(pass_, folderPath_, recordID_);
    // The folder removed, or the account or key changed, while the run goes
    // on: its results would not be kept, so nothing more is uploaded.
    if (folder == nullptr) return Stamp::unbound;
    auto it = folder->FileState.find(path);
    if (it != folder->FileState.end() && it->second.Size == entry.size &&
        it->second.ModTime == entry.modTime && sameIdentity(it->second, entry)) {
      return Stamp::unchanged;
    }
    return Stamp::changed;
  }

  // A stamp recorded before identities were kept has none and compares by
  // size and time alone; so does an entry the system gave none for.
  static bool sameIdentity(const FileStamp& stamp, const DirEntry& entry) {
    return !stamp.identity || !entry.identity.known() || *stamp.identity == identityOf(entry);
  }

  const StampPlace place_;
  const PassBinding& pass_;
  const std::string& folderPath_;
  const uint64_t recordID_;
  const int64_t maxBytes_;
  const std::string batch_;
  std::vector<std::pair<std::string, DirEntry>> due_;
  mutable std::mutex resultMu_;
  FolderRunResult result_;
  // Last, so that its workers are joined before what they use goes.
  UploadSlots slots_;
};

}  // namespace

std::optional<PassBinding> currentBinding() {
  if (!app.client || !app.cfg.encryptionReady()) return std::nullopt;
  auto master = app.cfg.masterKey();
  if (!master) return std::nullopt;
  return PassBinding{app.client, std::move(*master)};
}

FolderRunResult syncFolder(const PassBinding& pass, const std::string& folderPath) {
  std::vector<std::string> unusable;
  auto place = stampPlaceOf(pass, folderPath, &unusable);
  if (!place) return {};
  const uint64_t recordID = place->recordID;
  for (const auto& rule : unusable) {
    logLine("stoweld: " + folderPath + ": the rule \"" + rule +
            "\" cannot be used; it is passed over");
  }

  auto ping = pass.client->Ping();
  const int64_t maxBytes = ping ? ping->MaxFileBytes : 0;

  const LeaveOut leaveOut = place->leaveOut;
  FolderRun run(std::move(*place), maxBytes, status.batchID());
  walkTree(folderPath, leaveOut, run);
  run.uploadDue();
  const FolderRunResult result = run.finish();
  if (result.stopped) return result;

  std::lock_guard lock(cfgMu);
  if (WatchedFolder* folder = boundFolder(pass, folderPath, recordID)) {
    const Time now = Time::now();
    folder->LastSyncAt = now;
    folder->RetryAt = result.failed > 0 || result.grew ? now.add(retryDelay) : Time();
  }
  return result;
}

// ---------------------------------------------------------------------------
// Files the account holds already

namespace {

// Stamps each file whose stored path, size and time are the newest
// version's; the walk's failures are the next run's to tell.
class BackedUpStamper final : public WalkVisitor {
 public:
  BackedUpStamper(StampPlace place, const NewestVersions& newest)
      : place_(std::move(place)), newest_(newest) {}
  void failure(const std::string&, const Error&) override {}
  void leftOut(const std::string&, const char*) override {}
  void leftOutFolder(const std::string&) override {}
  bool file(const std::string& path, const DirEntry& entry) override {
    const auto it = newest_.find(backupPathOf(place_.folderPath, path));
    if (it == newest_.end() || it->second.size != entry.size ||
        it->second.mtime != entry.modTime.unixSeconds()) {
      return true;
    }
    if (!recordStamp(place_, path, entry)) return false;
    ++stamped_;
    return true;
  }
  int stamped() const { return stamped_; }

 private:
  const StampPlace place_;
  const NewestVersions& newest_;
  int stamped_ = 0;
};

// One folder lies in the other, or they are the same.
bool overlap(const std::string& a, const std::string& b) {
  const std::string ca = platform::cleanPath(a), cb = platform::cleanPath(b);
  return ca == cb || platform::pathBelow(ca, cb) || platform::pathBelow(cb, ca);
}

}  // namespace

NewestVersions newestVersions(const std::vector<CatalogueEntry>& entries) {
  NewestVersions out;
  for (const PathVersions& pv : versionsByPath(entries)) {
    const CatalogueEntry& e = pv.newest();
    if (e.state == EntryState::ok) out.emplace(pv.path, StoredVersion{e.size, e.mtime});
  }
  return out;
}

int stampBackedUp(const PassBinding& pass, const std::string& folderPath,
                  const NewestVersions& newest) {
  auto place = stampPlaceOf(pass, folderPath);
  if (!place || newest.empty()) return 0;
  const LeaveOut leaveOut = place->leaveOut;
  BackedUpStamper stamper(std::move(*place), newest);
  walkTree(folderPath, leaveOut, stamper);
  return stamper.stamped();
}

int stampTouched(const PassBinding& pass, const std::vector<std::string>& touched,
                 const std::vector<CatalogueEntry>* entries) {
  std::vector<std::string> folders;
  {
    std::lock_guard lock(cfgMu);
    if (!stillBound(pass) || !app.cfg.Folders) return 0;
    for (const WatchedFolder& f : *app.cfg.Folders) {
      if (std::any_of(touched.begin(), touched.end(),
                      [&](const std::string& t) { return overlap(f.Path, t); })) {
        folders.push_back(f.Path);
      }
    }
  }
  if (folders.empty()) return 0;
  std::vector<CatalogueEntry> opened;
  if (entries == nullptr) {
    auto catalogue = openCatalogue(*pass.client, pass.master.span());
    if (!catalogue) {
      logLine("stoweld: couldn't read the list of your backups: " + catalogue.error().message());
      return 0;
    }
    opened = std::move(*catalogue);
    entries = &opened;
  }
  const NewestVersions newest = newestVersions(*entries);
  int stamped = 0;
  for (const std::string& folder : folders) stamped += stampBackedUp(pass, folder, newest);
  if (stamped > 0) {
    logLine("stoweld: " + std::to_string(stamped) +
            " file(s) the account holds already are counted as backed up");
  }
  return stamped;
}

void stampFromAccount(const std::vector<std::string>& touched,
                      const std::vector<CatalogueEntry>* entries) {
  std::optional<PassBinding> pass;
  {
    std::lock_guard lock(cfgMu);
    pass = currentBinding();
  }
  if (!pass || stampTouched(*pass, touched, entries) == 0) return;
  std::lock_guard lock(cfgMu);
  if (stillBound(*pass)) saveConfigHeld();
}

// ---------------------------------------------------------------------------
// Scheduling

namespace {

std::chrono::nanoseconds intervalOf(const WatchedFolder& f) {
  return std::chrono::hours(24) * f.IntervalDays;
}

}  // namespace

bool dueForSync(const WatchedFolder& f, const Time& now) {
  if (!f.LastSyncAt.isZero()) {
    if (!f.RetryAt.isZero()) return !now.before(f.RetryAt);
    return now.since(f.LastSyncAt) >= intervalOf(f);
  }
  return !now.before(f.FirstAt);
}

Time nextSyncAt(const WatchedFolder& f, const Time& now) {
  if (!f.LastSyncAt.isZero()) {
    return f.RetryAt.isZero() ? f.LastSyncAt.add(intervalOf(f)) : f.RetryAt;
  }
  return f.FirstAt.after(now) ? f.FirstAt : now;
}

StatusReport buildStatusReport(const Config& cfg, const Time& now) {
  StatusReport r;
  r.OS = platform::osName();
  if (!cfg.Folders) return r;
  std::set<int64_t> intervals;
  for (const auto& f : *cfg.Folders) {
    ++r.Folders;
    r.Files += static_cast<int64_t>(f.FileState.size());
    intervals.insert(f.IntervalDays);
    const Time next = nextSyncAt(f, now);
    if (!r.NextSyncAt || next.before(*r.NextSyncAt)) r.NextSyncAt = next;
  }
  r.Intervals.assign(intervals.begin(), intervals.end());
  if (r.NextSyncAt) r.NextSyncAt = r.NextSyncAt->utc();
  return r;
}

void reportStatus() {
  std::shared_ptr<const Client> client;
  StatusReport report;
  {
    std::lock_guard lock(cfgMu);
    if (!app.client) return;
    client = app.client;
    report = buildStatusReport(app.cfg, Time::now());
  }
  (void)client->Report(report);
}

namespace {

struct DueFolders {
  std::shared_ptr<const Client> client;
  std::optional<PassBinding> pass;
  std::vector<std::string> folders;
  bool ready = false;
  bool hasFolders = false;
  bool keyUnusable = false;  // a stored key could not be opened
};

DueFolders selectFolders(bool force) {
  std::lock_guard lock(cfgMu);
  DueFolders s;
  s.client = app.client;
  s.ready = app.cfg.encryptionReady();
  s.hasFolders = app.cfg.Folders && !app.cfg.Folders->empty();
  s.keyUnusable = static_cast<bool>(app.cfg.keyErr);
  if (!s.client || !s.ready || !app.cfg.Folders) return s;
  const Time now = Time::now();
  // Paused: no pass starts, "Back up now" included.
  if (pausedAt(app.cfg, now)) return s;
  s.pass = currentBinding();
  if (!s.pass) return s;
  for (const auto& f : *app.cfg.Folders) {
    if (force || dueForSync(f, now)) s.folders.push_back(f.Path);
  }
  return s;
}

// Pings the account and forgets a key that no longer matches it. An
// unreachable server does not hold a pass back.
bool keyStillMatches(const DueFolders& s) {
  if (!s.ready || !s.client) return false;
  uint64_t keyGen = 0;
  {
    std::lock_guard lock(cfgMu);
    keyGen = app.cfg.keyGen;
  }
  auto info = s.client->Ping();
  if (!info) return true;
  app.cfg.dropStaleKey(*info, keyGen);
  std::lock_guard lock(cfgMu);
  return app.cfg.encryptionReady();
}

void saveAfterPass() {
  std::lock_guard lock(cfgMu);
  saveConfigHeld();
}

}  // namespace

void runSync(bool force) {
  if (force) {
    passForced = true;
    backupHold().poke();
  }
  DueFolders s = selectFolders(force);
  const bool keyOK = keyStillMatches(s);
  if (!keyOK) s.folders.clear();
  status.setBlocked(s.client && !keyOK && s.hasFolders ? blockedWaitingForKey : "");
  if (s.client && s.hasFolders && s.keyUnusable) tellKeyUnusable();
  if (s.folders.empty()) {
    if (force) passForced = false;  // nothing to back up: nothing to lift either
    return;
  }
  if (!force) {
    bool waited = false;
    backupHold().waitWhileHeld(holdLifted, [&](const std::string& why) {
      waited = true;
      showHold(why);
    });
    // "Back up now" runs every folder in this pass's place; otherwise what
    // is due, and the key, may have changed meanwhile.
    if (waited && holdLifted()) return;
    if (waited) return runSync(false);
  }
  if (!status.begin()) return;
  s.pass->forced = force;

  PassSummary summary;
  summary.trigger = force ? "now" : "scheduled";
  bool stopped = false;
  {
    TransferScope scope(&status.watch());
    for (const auto& path : s.folders) {
      FolderRunResult r = syncFolder(*s.pass, path);
      if (r.uploaded > 0 || r.failed > 0) {
        logLine("stoweld: " + path + " — " + std::to_string(r.uploaded) + " uploaded, " +
                std::to_string(r.failed) + " failed");
      }
      stopped = r.stopped;
      if (stopped) logLine("stoweld: the pass was stopped during " + path);
      const bool aborted = r.aborted;
      summary.add(path, std::move(r));
      if (aborted || stopped) break;
    }
  }
  saveAfterPass();
  PassContext context;
  {
    std::lock_guard lock(cfgMu);
    context = passContextOf(app.cfg, s.client);
  }
  const std::vector<HistoryRun> history = recordPass(summary);
  std::thread(reportStatus).detach();
  passForced = false;
  status.end(stopped);
  tellPass(summary, context, history);
}

void runSyncLoop(std::chrono::nanoseconds checkEvery) {
  using Clock = std::chrono::steady_clock;
  auto next = Clock::now() + checkEvery;
  for (;;) {
    runSync(false);
    reportStatus();
    const auto now = Clock::now();
    if (now < next) {
      std::this_thread::sleep_until(next);
      next += checkEvery;
    } else {
      // A tick came during a long pass: run again at once; the ticks beyond
      // that one are dropped and the rhythm continues.
      while (next <= now) next += checkEvery;
    }
  }
}

}  // namespace vq
