// The configuration record and its file.
//
// `Config` holds everything the agent keeps between runs: the pairing, the
// master key in its stored form and the watched folders with the stamps of
// what was uploaded from each. It lives in "config.json" under
// "velquin-stoweld" in the per-user configuration folder. Every reader and
// writer of the record (and every `save`) holds `cfgMu` once the resident
// agent's tasks run.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "json.h"
#include "secret_bytes.h"
#include "timeutil.h"

namespace vq {

struct PingInfo;

// What tells a file rewritten with its size and modification time kept
// (`cp -p`, an archive unpacked over it): its inode change time and inode
// number (Windows: the change time and the file index).
struct FileIdentity {
  Time changeTime;
  uint64_t fileID = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct FileStamp {
  int64_t Size = 0;
  Time ModTime;
  // Not in "config.json" but in the state folder's identity file. Absent in
  // a stamp recorded before identities were kept: that one compares by size
  // and time alone until its next upload gives it one.
  std::optional<FileIdentity> identity = std::nullopt;
};

// A number no other folder record of this process has.
uint64_t newFolderRecordID();

struct WatchedFolder {
  std::string Path;
  int IntervalDays = 0;
  Time LastSyncAt;
  Time FirstAt;
  Time RetryAt;
  // Full path of each uploaded file → its stamp; byte order of keys.
  std::map<std::string, FileStamp> FileState;
  // What the user leaves out of the folder's backup (rules.h): rules in the
  // .gitignore form, folders marked as caches, files larger than a number of
  // MB (0: no limit). "leave_out", "leave_out_caches" and
  // "leave_out_larger_than_mb" in the file, each only when set.
  std::vector<std::string> LeaveOut = {};
  bool LeaveOutCaches = false;
  int64_t LeaveOutLargerThanMB = 0;

  // In memory only: which record this is. A folder removed and added again
  // is another record under the same path; a copy is the same record.
  uint64_t recordID = newFolderRecordID();
};

struct Config {
  std::string ServerURL;
  std::string DeviceToken;
  std::string Username;
  std::string MasterKey;
  std::string KeyStore;
  bool KeyConfirmed = false;
  // Absent: written as null (no folder added since created or unpaired).
  std::optional<std::vector<WatchedFolder>> Folders;
  // Bandwidth limits of all uploads and of all downloads, in bytes per
  // second; 0 is none. Written only when set.
  int64_t UploadLimit = 0;
  int64_t DownloadLimit = 0;
  // Whether scheduled passes wait while the connection is metered, and
  // while the computer runs on battery. Written only when not the default.
  bool WaitOnMetered = true;
  bool WaitOnBattery = false;
  // Backups paused by the user: until `PausedUntil`, or until resumed when
  // that is the zero time. Written only while paused ("paused",
  // "paused_until"), so a file without them reads as not paused.
  bool Paused = false;
  Time PausedUntil;

  // In memory only.
  std::optional<SecretBytes> master;
  Error keyErr;
  // Changes with every change of `master`; a ping answer may only judge the
  // key of the generation it was asked under.
  uint64_t keyGen = 0;
  // A stamp journal lay beside the file at load and is not folded in yet:
  // a save leaves it in place until it is.
  bool journalPending = false;

  bool isConfigured() const { return !ServerURL.empty() && !DeviceToken.empty(); }

  // Master key custody, in keystore.cpp. Callers hold `cfgMu` when other
  // tasks run, except for `dropStaleKey`, which takes it itself.
  // `dropStaleKey` acts only when `askedAtGen` (the `keyGen` read before the
  // ping was sent) is still the key's generation.
  void loadKey();
  void migrateKey();
  Error setMasterKey(SecretBytes k, bool confirmed);
  void clearKey();
  bool encryptionReady() const;
  // A key is held but no store sealed it: the file holds it as it is.
  bool keyUnprotected() const;
  // Logs, once per process, that the key is kept without protection, when it is.
  void tellIfKeyUnprotected() const;
  std::optional<SecretBytes> masterKey() const;
  void dropStaleKey(const PingInfo& info, uint64_t askedAtGen);

  // Writes the whole record to the file; the caller holds `cfgMu` when other
  // tasks run.
  Error save() const;
};

// Guards `app` and every `Config` reachable from it.
extern std::mutex cfgMu;

// The file's path; creates the "velquin-stoweld" folder (0700) on every call.
Result<std::string> configPath();
// A missing file gives an empty record.
Result<Config> loadConfig();
// Sets the process's upload and download budgets to the record's limits.
void applyBandwidthLimits(const Config& cfg);

// The stamp journal beside the file: one line per stamp recorded since the
// file was last saved, so that a pass cut short keeps what it uploaded
// without rewriting the whole file per file. Each line carries the binding
// it was recorded under (account, device token and master key); folding
// ignores lines of any other binding, lines of folders the record does not
// hold, and a torn last line. A save removes the journal, whose lines the
// saved record then holds.
std::string stampJournalPath(const std::string& configFile);
// The binding of a record's stamps: a digest of the server address, the
// device token and the master key, which it does not reveal. Empty without
// a key.
std::string stampBinding(const Config& cfg);
// Adds one line to the journal; one write, so lines of several processes
// never mix.
Error appendStamp(const std::string& journal, const std::string& binding, const std::string& folder,
                  const std::string& file, const FileStamp& stamp);
// Folds the journal into the record's folders; call once the key is loaded
// (lines are matched against `stampBinding`). Clears `journalPending`.
void foldStampJournal(Config& cfg);

// The identity file: the `FileIdentity` of each stamp, one line per stamp,
// in "velquin-stoweld" of the per-user state folder (created 0700), written
// 0600 whole or not at all with every save. A line names its stamp's size
// and time too and is used only while the stamp still holds them, so an
// identity never outlives the stamp it was recorded with.
Result<std::string> identityPath();
// The file `name` in "velquin-stoweld" of the per-user state folder (the
// folder created 0700): the identity file, the run history, the notices.
Result<std::string> stateFilePath(const char* name);
// A small file's whole text; `missing` is set (and the text empty) when
// there is no file.
Result<std::string> readWholeFile(const std::string& path, bool* missing);
// Gives the record's stamps the identities the file holds for them.
void attachIdentities(Config& cfg);
Error saveIdentities(const Config& cfg);

// The file's exact bytes for a record, and the record read from such bytes.
std::string encodeConfig(const Config& cfg);
Result<Config> decodeConfig(std::string_view text);

}  // namespace vq
