// The backup engine: folder scan, scheduling and the live progress record.
//
// Terms:
// - pass: one run over the selected watched folders (`runSync`); only one
//   runs at a time, which `begin` of `status` decides.
// - run: one folder's part of a pass (`syncFolder`): walk, compare stamps,
//   upload what changed, set the folder's schedule fields.
// - stamp: size and modification time of a file when it was last uploaded,
//   and its identity (inode change time and number) where one was kept.
// - left out: a file the walk does not read (a placeholder of a file kept
//   online, a file the user's rules leave out), counted by reason in
//   `status`; a folder the rules leave out is not entered and is counted
//   as a folder.
// - batch: the identifier every upload of one pass carries.
// - due: what a run's walk found to upload (files and bytes), counted
//   before its first upload starts; the pass's totals grow by each run's.
// - stop: asked through `status`, it ends the uploads in flight through
//   the pass's transfer watch; nothing they sent is stamped, the run's
//   folder keeps its schedule fields, and the pass ends as stopped.
// - small file: one of at most `smallFileBytes`; a run keeps up to
//   `uploadsInFlight` of them uploading at once while what they hold stays
//   within `uploadBytesInFlight`: a container made whole (`sentWhole`) holds
//   its length, a streamed one `streamedUploadBytes`. Any other file
//   uploads alone, once those in flight have ended.
//
// `status` has its own mutex; `cfgMu` and that mutex are never held
// together, and neither is held across the network or a folder walk.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "catalogue.h"
#include "client.h"
#include "config.h"
#include "json.h"
#include "progress_line.h"
#include "timeutil.h"
#include "transfer_watch.h"

namespace vq {

inline constexpr std::chrono::hours retryDelay{3};
inline constexpr std::chrono::hours syncCheckInterval{1};
// Small files are bound by round trips, not bandwidth: each costs four
// (token, key, storage PUT, completion report), so many at once hide them;
// with 64 in flight a 40 ms round trip costs a thousand files about 2.5 s.
// The bytes they hold are bounded, not their kind: containers sent whole
// (at most 64 KiB each) hold their length, streamed ones a pipe piece and
// the transport's send buffer, and more than a few of those gain nothing.
inline constexpr int uploadsInFlight = 64;
inline constexpr int64_t uploadBytesInFlight = 4 * 1048576;
inline constexpr int64_t streamedUploadBytes = 1048576;
inline constexpr int streamsInFlight = static_cast<int>(uploadBytesInFlight / streamedUploadBytes);
// A server that answers 429 or 503 is asked less of: with each such answer
// the uploads a run lets start halve (down to one at a time), with each
// upload that ends well they grow by one again. The file waits as the
// answer's "Retry-After" says (`busyWaitDefault` when it says nothing, at
// most `busyWaitLongest`) and goes again, at most `busyTries` times in all.
inline constexpr std::chrono::seconds busyWaitDefault{2};
inline constexpr std::chrono::seconds busyWaitLongest{60};
inline constexpr int busyTries = 8;
// Up to this size a file's upload is mostly waiting; larger ones go alone.
inline constexpr int64_t smallFileBytes = 1048576;
inline constexpr const char* blockedWaitingForKey =
    "Waiting for your recovery key before backing anything up.";

// 16 lower-case hex characters from 8 random bytes.
std::string newBatchID();

// The live record of the backup pass, read by the window and the tray.
class syncStatus {
 public:
  // False, changing nothing, when a pass is already running.
  bool begin();
  std::string batchID() const;
  // `stopped`: the pass ended because a stop was asked.
  void end(bool stopped = false);
  // Files and bytes a run found due, before it uploads them.
  void due(int64_t files, int64_t bytes);
  // Asks the running pass to stop; false when none runs.
  bool requestStop();
  // The watch over the current pass's transfers; `begin` resets it.
  TransferWatch& watch() { return watch_; }
  void file(const std::string& path);
  void skip();
  // A file the walk does not read, for `reason` ("online only").
  void leaveOut(const std::string& reason);
  // A folder the user's rules leave out.
  void leaveOutFolder();
  // `path`: the file whose upload ended so.
  void result(bool ok, const Error& err, const std::string& path = {});
  // Bytes of a file whose upload ended well.
  void sent(int64_t bytes);
  void setBlocked(const std::string& why);
  // What a held pass waits for (`backupHold`), empty when it does not wait.
  void setHeld(const std::string& why);
  // The JSON view; every key always present.
  Json snapshot() const;
  // What the tray and a progress line show: whether a pass runs, its
  // current file and counts.
  struct Progress {
    bool running = false;
    std::string current;
    int64_t uploaded = 0;
    int64_t failed = 0;
    int64_t skipped = 0;
    int64_t bytes = 0;  // of the due bytes, those sent so far
    int64_t filesTotal = 0;
    int64_t bytesTotal = 0;
    std::optional<int64_t> secondsLeft;  // once the rate has settled
    bool waiting = false;                // the server has gone quiet
    bool stopping = false;
  };
  Progress progress() const;
  // The figures the progress views show, "Backing up" as what runs.
  static ProgressFigures figuresOf(const Progress& p);
  ProgressFigures figures() const { return figuresOf(progress()); }

 private:
  mutable std::mutex mu;
  bool running = false;
  std::string current;
  int64_t uploaded = 0;
  int64_t failed = 0;
  std::string lastError;
  std::string lastErrorKind;  // errorKindName of its kind
  std::string lastErrorPath;
  Time lastRunAt;
  std::string batch;
  std::string blocked;
  std::string held;
  int64_t skipped = 0;
  int64_t bytes = 0;
  std::map<std::string, int64_t> leftOut;  // reason → files
  int64_t leftOutFolders = 0;
  int64_t dueFiles = 0;
  int64_t dueBytes = 0;
  bool stopping = false;
  bool stopped = false;  // the last pass ended by a stop
  mutable RateEstimate rate;
  TransferWatch watch_;
};

extern syncStatus status;

// A file that failed in a run, with its error.
struct FileFailure {
  std::string path;
  Error err;
};
// Failed files a run keeps for its report; the count goes on beyond them.
inline constexpr size_t failuresKept = 100;

struct FolderRunResult {
  int uploaded = 0;
  int failed = 0;
  int unchanged = 0;
  int skipped = 0;    // larger than the server takes
  int64_t bytes = 0;  // of the files uploaded
  // The folder itself could not be read (missing, access refused).
  Error folderError;
  // Failures because the server could not be reached at all.
  int unreachable = 0;
  // The first `failuresKept` failures, in the order they ended.
  std::vector<FileFailure> failures;
  bool aborted = false;  // a final refusal: the caller stops the whole pass
  Error refusal;         // the final refusal when aborted
  // Files and folders the user's rules left out.
  int leftOut = 0;
  int leftOutFolders = 0;
  // A file grew while it was read: only its first bytes are stored, so the
  // folder is due again as after a failure.
  bool grew = false;
  // A stop ended the run: the folder's schedule fields are left as they were.
  bool stopped = false;
};

// What a pass started with. Its stamps and schedule fields reach the
// configuration only while all of it still holds: the same client (account
// and device token), the same master key and, per folder, the same record.
// A run whose binding breaks stops at its next file; its uploads in flight
// end, but nothing of them is recorded.
struct PassBinding {
  std::shared_ptr<const Client> client;
  SecretBytes master;
  // "Back up now" (or `--sync-once --force`): never held by a metered
  // connection or the battery.
  bool forced = false;
};

// The binding of the paired account and its key as they are now; none when
// not paired or the key is not ready. The caller holds `cfgMu`.
std::optional<PassBinding> currentBinding();

// Backs up the watched folder whose path is `folderPath` in `app.cfg` once,
// bound to `pass` and to the folder's record as the run finds it. Takes
// `cfgMu` only for short steps.
FolderRunResult syncFolder(const PassBinding& pass, const std::string& folderPath);

// A file's path as its container records it: relative to the folder that
// holds the watched folder (so it begins with the watched folder's name,
// unless that is a root), "/" between the parts.
std::string backupPathOf(const std::string& folderPath, const std::string& filePath);

// The size and modification time of the newest version of each stored
// path among the account's backups (`versionsByPath`); backups from before
// encryption have no time and are not among them.
struct StoredVersion {
  int64_t size = 0;
  int64_t mtime = 0;  // whole seconds
};
using NewestVersions = std::map<std::string, StoredVersion, std::less<>>;
NewestVersions newestVersions(const std::vector<CatalogueEntry>& entries);

// Stamps the files of the watched folder `folderPath` whose stored path,
// size and modification time (whole seconds) are those of the newest
// version in `newest`, exactly as their upload would have: the account
// holds them already (restored files, or the same files backed up from
// another computer). Bound to `pass` as a run is; the caller saves the
// configuration. Returns how many files it stamped.
int stampBackedUp(const PassBinding& pass, const std::string& folderPath,
                  const NewestVersions& newest);

// `stampBackedUp`, bound to `pass`, for every watched folder that one of
// `touched` lies in or holds, with the account's catalogue (`entries`, or
// opened here when null); a catalogue that can't be had leaves the files
// to upload as before. The caller saves the configuration. Returns how
// many files it stamped.
int stampTouched(const PassBinding& pass, const std::vector<std::string>& touched,
                 const std::vector<CatalogueEntry>* entries);

// `stampTouched` with the account and key as they are now, then the
// configuration saved. Does nothing when not paired or the key is not
// ready.
void stampFromAccount(const std::vector<std::string>& touched,
                      const std::vector<CatalogueEntry>* entries = nullptr);

bool dueForSync(const WatchedFolder& folder, const Time& now);
Time nextSyncAt(const WatchedFolder& folder, const Time& now);

// One pass; `force` backs up every folder, otherwise only the due ones.
void runSync(bool force);
// Sends the device's status report; silent on failure.
void reportStatus();
// A pass at once, then one every `checkEvery`; never returns.
[[noreturn]] void runSyncLoop(std::chrono::nanoseconds checkEvery);

// The report for a configuration (the caller holds `cfgMu` when needed).
StatusReport buildStatusReport(const Config& cfg, const Time& now);

}  // namespace vq
