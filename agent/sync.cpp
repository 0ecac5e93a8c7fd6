#include "sync.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "app.h"
#include "crypto.h"
#include "encoding.h"
#include "keystore.h"
#include "log.h"
#include "platform/platform.h"
#include "upload.h"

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
  uploaded = failed = skipped = 0;
  batch = newBatchID();
  return true;
}

std::string syncStatus::batchID() const {
  std::lock_guard lock(mu);
  return batch;
}

void syncStatus::end() {
  std::lock_guard lock(mu);
  running = false;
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

void syncStatus::result(bool ok, const Error& err) {
  std::lock_guard lock(mu);
  if (ok) {
    ++uploaded;
    return;
  }
  ++failed;
  if (lastError.empty() && err) lastError = err.message();
}

void syncStatus::setBlocked(const std::string& why) {
  std::lock_guard lock(mu);
  blocked = why;
}

Json syncStatus::snapshot() const {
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
  return j;
}

// ---------------------------------------------------------------------------
// Folder walk

namespace {

struct Entry {
  std::string name;
  bool isDir = false;
  int64_t size = 0;
  Time modTime;
};

Error pathError(const char* op, const std::string& path, int err) {
  return Error::make(std::string(op) + " " + path + ": " + std::strerror(err));
}

Time modTimeOf(const struct stat& st) {
  // The file system's time in the local zone, as the stamp keeps it.
  return Time::fromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec)).local();
}

std::string joinPath(const std::string& dir, const std::string& name) {
  return dir.ends_with('/') ? dir + name : dir + "/" + name;
}

// Reacts to each entry the walk meets; false ends the walk.
struct WalkVisitor {
  virtual ~WalkVisitor() = default;
  virtual void failure(const std::string& path, const Error& err) = 0;
  virtual bool file(const std::string& path, const Entry& entry) = 0;
};

// The entries of one directory in byte order of their names, with the size,
// kind and time each listing entry reports. Entries that vanish between the
// listing and their lookup are reported as failures.
std::vector<Entry> listDirectory(const std::string& path, WalkVisitor& visitor) {
  std::vector<Entry> entries;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) {
    visitor.failure(path, pathError("open", path, errno));
    return entries;
  }
  const int fd = ::dirfd(dir);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* d = ::readdir(dir);
    if (d == nullptr) {
      // The names read so far are still visited.
      if (errno != 0) visitor.failure(path, pathError("readdirent", path, errno));
      break;
    }
    if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
    names.emplace_back(d->d_name);
  }
  std::sort(names.begin(), names.end());
  entries.reserve(names.size());
  for (auto& name : names) {
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      visitor.failure(joinPath(path, name), pathError("lstat", joinPath(path, name), errno));
      continue;
    }
    entries.push_back(
        {std::move(name), S_ISDIR(st.st_mode), static_cast<int64_t>(st.st_size), modTimeOf(st)});
  }
  ::closedir(dir);
  return entries;
}

// Visits `root`, then depth first the entries of each directory in byte
// order of names. Only entries the listing reports as directories are
// entered; links and everything else count as files. Iterative, so depth
// costs no stack.
void walkTree(const std::string& root, WalkVisitor& visitor) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) {
    visitor.failure(root, pathError("lstat", root, errno));
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    const size_t slash = root.find_last_of('/');
    visitor.file(root, {slash == std::string::npos ? root : root.substr(slash + 1), false,
                        static_cast<int64_t>(st.st_size), modTimeOf(st)});
    return;
  }
  struct Frame {
    std::string path;
    std::vector<Entry> entries;
    size_t next = 0;
  };
  std::vector<Frame> stack;
  stack.push_back({root, listDirectory(root, visitor)});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.entries.size()) {
      stack.pop_back();
      continue;
    }
    const Entry& entry = top.entries[top.next++];
    std::string path = joinPath(top.path, entry.name);
    if (entry.isDir) {
      auto children = listDirectory(path, visitor);
      stack.push_back({std::move(path), std::move(children)});  // invalidates `top`
      continue;
    }
    if (!visitor.file(path, entry)) return;
  }
}

// The folder that holds the watched folder; a root is its own parent.
std::string parentOf(const std::string& folder) {
  const size_t slash = folder.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return folder.substr(0, slash);
}

// `path` relative to `parent`, or the file's own name when it is not below it.
std::string relativeTo(const std::string& parent, const std::string& path,
                       const std::string& name) {
  const std::string prefix = parent.ends_with('/') ? parent : parent + "/";
  if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0) {
    return path.substr(prefix.size());
  }
  return name;
}

WatchedFolder* findFolder(Config& cfg, const std::string& path) {
  if (!cfg.Folders) return nullptr;
  for (auto& f : *cfg.Folders) {
    if (f.Path == path) return &f;
  }
  return nullptr;
}

class FolderRun : public WalkVisitor {
 public:
  FolderRun(const Client& client, std::string folderPath, SecretBytes master, int64_t maxBytes,
            std::string batch)
      : client_(client),
        folderPath_(std::move(folderPath)),
        parent_(parentOf(folderPath_)),
        master_(std::move(master)),
        maxBytes_(maxBytes),
        batch_(std::move(batch)) {}

  void failure(const std::string& path, const Error& err) override {
    logLine("stoweld: skipping " + path + ": " + err.message());
  }

  bool file(const std::string& path, const Entry& entry) override {
    switch (stampOf(path, entry)) {
      case Stamp::unchanged:
        return true;
      case Stamp::folderGone:
        return false;
      case Stamp::changed:
        break;
    }
    if (maxBytes_ > 0 && maxBytes_ < encryptedSize(entry.size)) {
      logLine("stoweld: skipping " + path + " — larger than the server's " +
              std::to_string(maxBytes_ / 1048576) + " MB limit");
      status.skip();
      return true;
    }
    status.file(path);
    const FileMeta meta{entry.name, relativeTo(parent_, path, entry.name),
                        entry.modTime.unixSeconds(), entry.size};
    if (Error err = UploadEncrypted(client_, path, meta, master_, batch_)) {
      logLine("stoweld: upload failed for " + path + ": " + err.message());
      status.result(false, err);
      ++result.failed;
      const auto* refusal = errorAs<UploadError>(err);
      if (refusal != nullptr && refusal->Fatal()) {
        result.aborted = true;
        return false;
      }
      return true;
    }
    recordStamp(path, entry);
    status.result(true, {});
    ++result.uploaded;
    return true;
  }

  FolderRunResult result;

 private:
  enum class Stamp { unchanged, changed, folderGone };

  Stamp stampOf(const std::string& path, const Entry& entry) {
    std::lock_guard lock(cfgMu);
    WatchedFolder* folder = findFolder(app.cfg, folderPath_);
    // A folder removed while its run goes on: its results would not be
    // saved, so nothing more is uploaded for it.
    if (folder == nullptr) return Stamp::folderGone;
    auto it = folder->FileState.find(path);
    if (it != folder->FileState.end() && it->second.Size == entry.size &&
        it->second.ModTime == entry.modTime) {
      return Stamp::unchanged;
    }
    return Stamp::changed;
  }

  void recordStamp(const std::string& path, const Entry& entry) {
    std::lock_guard lock(cfgMu);
    if (WatchedFolder* folder = findFolder(app.cfg, folderPath_)) {
      folder->FileState[path] = FileStamp{entry.size, entry.modTime};
    }
  }

  const Client& client_;
  const std::string folderPath_;
  const std::string parent_;
  const SecretBytes master_;
  const int64_t maxBytes_;
  const std::string batch_;
};

}  // namespace

FolderRunResult syncFolder(const Client& client, const std::string& folderPath) {
  std::optional<SecretBytes> master;
  {
    std::lock_guard lock(cfgMu);
    if (!app.cfg.encryptionReady()) return {};
    master = app.cfg.masterKey();
  }
  if (!master) return {};

  auto ping = client.Ping();
  const int64_t maxBytes = ping ? ping->MaxFileBytes : 0;

  FolderRun run(client, folderPath, std::move(*master), maxBytes, status.batchID());
  walkTree(folderPath, run);

  std::lock_guard lock(cfgMu);
  if (WatchedFolder* folder = findFolder(app.cfg, folderPath)) {
    const Time now = Time::now();
    folder->LastSyncAt = now;
    folder->RetryAt = run.result.failed > 0 ? now.add(retryDelay) : Time();
  }
  return run.result;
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

struct Selection {
  std::shared_ptr<const Client> client;
  std::vector<std::string> folders;
  bool ready = false;
  bool hasFolders = false;
};

Selection selectFolders(bool force) {
  std::lock_guard lock(cfgMu);
  Selection s;
  s.client = app.client;
  s.ready = app.cfg.encryptionReady();
  s.hasFolders = app.cfg.Folders && !app.cfg.Folders->empty();
  if (!s.client || !s.ready || !app.cfg.Folders) return s;
  const Time now = Time::now();
  for (const auto& f : *app.cfg.Folders) {
    if (force || dueForSync(f, now)) s.folders.push_back(f.Path);
  }
  return s;
}

// Pings the account and forgets a key that no longer matches it. An
// unreachable server does not hold a pass back.
bool keyStillMatches(const Selection& s) {
  if (!s.ready || !s.client) return false;
  auto info = s.client->Ping();
  if (!info) return true;
  app.cfg.dropStaleKey(*info);
  std::lock_guard lock(cfgMu);
  return app.cfg.encryptionReady();
}

void saveAfterPass() {
  std::lock_guard lock(cfgMu);
  if (Error err = app.cfg.save()) logLine("stoweld: could not save config: " + err.message());
}

}  // namespace

void runSync(bool force) {
  Selection s = selectFolders(force);
  const bool keyOK = keyStillMatches(s);
  if (!keyOK) s.folders.clear();
  status.setBlocked(s.client && !keyOK && s.hasFolders ? blockedWaitingForKey : "");
  if (s.folders.empty() || !status.begin()) return;

  for (const auto& path : s.folders) {
    const FolderRunResult r = syncFolder(*s.client, path);
    if (r.uploaded > 0 || r.failed > 0) {
      logLine("stoweld: " + path + " — " + std::to_string(r.uploaded) + " uploaded, " +
              std::to_string(r.failed) + " failed");
    }
    if (r.aborted) break;
  }
  saveAfterPass();
  std::thread(reportStatus).detach();
  status.end();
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
