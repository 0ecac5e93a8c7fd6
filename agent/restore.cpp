#include "restore.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "app.h"
#include "crypto.h"
#include "log.h"
#include "platform/files.h"

namespace vq {

restoreStatus restore;

// ---------------------------------------------------------------------------
// Progress record

void restoreStatus::set(const std::function<void(Fields&)>& f) {
  std::lock_guard lock(mu);
  f(fields);
}

Json restoreStatus::snapshot() const {
  std::lock_guard lock(mu);
  Json j = Json::object();
  j["running"] = fields.running;
  j["finished"] = fields.finished;
  j["total"] = fields.total;
  j["done"] = fields.done;
  j["failed"] = fields.failed;
  j["current"] = fields.current;
  j["dest"] = fields.dest;
  j["last_error"] = fields.lastError;
  return j;
}

// ---------------------------------------------------------------------------
// Names

namespace {

const Error errUnsafePath = Error::make("unsafe path in backup");
const Error errEmptyPath = Error::make("empty path in backup");

// The parts of `path` between "/" characters, empty ones included.
std::vector<std::string> splitAtSlashes(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = path.find('/', start);
    parts.push_back(path.substr(start, end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

}  // namespace

Result<std::string> safeJoin(const std::string& root, const std::string& rel) {
  std::string slashed = rel;
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  std::vector<std::string> pieces;
  for (auto& piece : splitAtSlashes(slashed)) {
    if (piece.empty() || piece == ".") continue;
    // A NUL byte would end the name early for the system, so what reaches
    // the disk would differ from what was checked.
    if (piece == ".." || piece.find('\0') != std::string::npos) return errUnsafePath;
    for (char& c : piece) {
      if (platform::unstorableInName(c)) c = '_';
    }
    pieces.push_back(std::move(piece));
  }
  if (pieces.empty()) return errEmptyPath;

  // The pieces hold no "/" now, and every system takes "/" between them.
  std::string below;
  for (const auto& piece : pieces) (below += '/') += piece;
  const std::string base = platform::cleanPath(root);
  std::string result = platform::joinPath(base, below);
  if (!platform::pathBelow(base, result)) return errUnsafePath;
  return result;
}

Result<std::string> restoreFolder(const std::string& dir) {
  auto absolute = platform::absolutePath(dir);
  if (!absolute) return Error::make("can't use " + dir + " as the folder to restore into");
  const std::string& abs = *absolute;
  if (Error e = platform::makeFolders(abs, 0755)) return e;
  auto info = platform::fileInfo(abs);
  if (!info) return info.error();
  if (!info->isDir) return Error::make(abs + " is not a folder");
  return abs;
}

Result<std::string> freeName(const std::string& path) {
  if (platform::nothingAt(path)) return path;
  // The extension runs from the last "." of the final element; a name whose
  // only dot leads (".profile") is all extension.
  const size_t nameStart = platform::finalElementStart(path);
  size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || dot < nameStart) dot = path.size();
  const std::string base = path.substr(0, dot);
  const std::string ext = path.substr(dot);
  for (int n = 1; n < freeNameLimit; ++n) {
    const std::string tag = n == 1 ? " (restored)" : " (restored " + std::to_string(n) + ")";
    std::string candidate = base + tag + ext;
    if (platform::nothingAt(candidate)) return candidate;
  }
  return Error::make("couldn't find a free name for " + path);
}

// ---------------------------------------------------------------------------
// One file

namespace {

// One file on its way to the disk: written to a hidden file beside its
// final place, then given the first free name without replacing anything.
class Placement {
 public:
  explicit Placement(const std::string& dest) : dest_(dest) {}
  ~Placement() {
    if (temp_) temp_->discard();
  }
  Placement(const Placement&) = delete;
  Placement& operator=(const Placement&) = delete;

  // Decides the final path for the stored path `rel` and opens the hidden
  // file in its folder.
  Error open(const std::string& rel) {
    auto joined = safeJoin(dest_, rel);
    if (!joined) return joined.error();
    joined_ = std::move(*joined);
    auto name = freeName(joined_);
    if (!name) return name.error();
    final_ = std::move(*name);
    const std::string dir = platform::parentPath(final_);
    if (Error e = platform::makeFolders(dir, 0755)) return e;
    auto temp = platform::NewFile::create(dir, restoreTempPrefix);
    if (!temp) return temp.error();
    temp_ = std::move(*temp);
    return {};
  }

  Writer& out() { return *temp_; }

  // Moves the complete file to its name; a name taken meanwhile is left
  // alone and the next free one is used. A time of 0 or less keeps the
  // time of writing.
  Error finish(int64_t mtime) {
    if (Error e = temp_->close()) return e;
    for (int tries = 0;; ++tries) {
      Error err = platform::renameNoReplace(temp_->path(), final_);
      if (!err) break;
      if (!err.is(platform::errNameTaken) || tries == freeNameLimit) return err;
      auto next = freeName(joined_);
      if (!next) return next.error();
      final_ = std::move(*next);
    }
    temp_.reset();
    platform::setMode(final_, 0644);
    if (mtime > 0) platform::setFileTimes(final_, mtime);
    return {};
  }

 private:
  std::string dest_;
  std::string joined_;  // the stored path's own place
  std::string final_;
  std::unique_ptr<platform::NewFile> temp_;
};

Error copyAll(Reader& src, Writer& dst) {
  std::vector<uint8_t> buf(256 * 1024);
  for (;;) {
    auto n = src.read(buf);
    if (!n) return n.error();
    if (*n == 0) return {};
    if (Error e = dst.write({buf.data(), *n})) return e;
  }
}

// Reads what is left of a body that should be at its end, up to a little,
// so that a finished transfer leaves its connection free for the next one.
void finishBody(Reader& body) {
  uint8_t buf[4096];
  for (int i = 0; i < 16; ++i) {
    auto n = body.read(buf);
    if (!n || *n == 0) return;
  }
}

void tellOpened(const RestoreWatch& watch, const FileMeta& meta) {
  if (watch.opened) watch.opened(meta);
}

void tellPlacing(const RestoreWatch& watch) {
  if (watch.placing) watch.placing();
}

// A backup from before encryption: its title is all that names it.
Error restoreLegacy(Reader& src, const std::string& dest, const std::string& title,
                    const RestoreWatch& watch) {
  Placement place(dest);
  const std::string rel = std::string(legacyFolder) + "/" + title;
  if (Error e = place.open(rel)) return e;
  tellOpened(watch, FileMeta{title, rel, 0, 0});
  if (Error e = copyAll(src, place.out())) return e;
  tellPlacing(watch);
  return place.finish(0);
}

}  // namespace

Result<size_t> CountingReader::read(std::span<uint8_t> buf) {
  auto n = src_.read(buf);
  if (!n && !failure_) failure_ = n.error();
  if (n && *n > 0 && read_) read_(static_cast<int64_t>(*n));
  return n;
}

Error restoreContainer(Reader& src, std::span<const uint8_t> master, const std::string& dest,
                       const RestoreWatch& watch, std::optional<int64_t> lengthHint) {
  Placement place(dest);
  const DecryptResult res = decryptStream(
      src, master,
      [&](const FileMeta& meta) -> Result<Writer*> {
        tellOpened(watch, meta);
        if (Error e = place.open(meta.Path.empty() ? meta.Name : meta.Path)) return e;
        return &place.out();
      },
      lengthHint);
  if (res.err) return res.err;
  tellPlacing(watch);
  return place.finish(res.meta.MTime);
}

Error restoreOne(const Client& client, std::span<const uint8_t> master, const std::string& dest,
                 const RemoteFile& file, const RestoreWatch& watch) {
  const auto downloadFailed = [](const Error& cause) {
    return Error::wrap("couldn't download a backup: " + cause.message(), cause);
  };
  auto body = client.DownloadFile(file.ID);
  if (!body) return downloadFailed(body.error());
  CountingReader counted(**body, watch.read);
  // The listed size is the stored container's.
  Error err = file.Encrypted ? restoreContainer(counted, master, dest, watch, file.SizeBytes)
                             : restoreLegacy(counted, dest, file.Title, watch);
  if (counted.failure()) return downloadFailed(counted.failure());
  if (err) return err;
  if (!file.Encrypted) return {};
  // The reader stops at the final frame, before the transfer has seen the
  // end of the body; a connection closed mid-transfer is not reused.
  finishBody(**body);
  return {};
}

// ---------------------------------------------------------------------------
// The whole restore

namespace {

struct RestoreInputs {
  std::shared_ptr<const Client> client;
  std::optional<SecretBytes> master;
};

std::optional<RestoreInputs> takeInputs() {
  std::lock_guard lock(cfgMu);
  if (!app.client || !app.cfg.encryptionReady()) return std::nullopt;
  RestoreInputs in{app.client, app.cfg.masterKey()};
  if (!in.master) return std::nullopt;
  return in;
}

// Starts the record for a new restore; false, changing nothing, while one runs.
bool beginRestore(const std::string& dest) {
  bool started = false;
  restore.set([&](restoreStatus::Fields& r) {
    if (r.running) return;
    r = restoreStatus::Fields{};
    r.running = true;
    r.dest = dest;
    started = true;
  });
  return started;
}

void endRestore() {
  restore.set([](restoreStatus::Fields& r) {
    r.running = false;
    r.current.clear();
    r.finished = true;
  });
}

void countResult(const RemoteFile& file, const Error& err) {
  restore.set([&](restoreStatus::Fields& r) {
    if (!err) {
      ++r.done;
      return;
    }
    ++r.failed;
    if (r.lastError.empty()) r.lastError = err.message();
  });
  if (err) logLine("stoweld: restore of " + file.ID + " failed: " + err.message());
}

// Files restore several at a time, each into its hidden file, and take
// their names and are counted in list order: the folder ends as one file at
// a time would leave it (the first of two backups of a path keeps its name).
class NamingTurns {
 public:
  void wait(size_t index) {
    std::unique_lock lock(mu_);
    turn_.wait(lock, [&] { return next_ == index; });
  }
  void pass() {
    {
      std::lock_guard lock(mu_);
      ++next_;
    }
    turn_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable turn_;
  size_t next_ = 0;
};

}  // namespace

void runRestore(const std::string& dest) {
  std::optional<RestoreInputs> in = takeInputs();
  if (!in || !beginRestore(dest)) return;
  struct EndGuard {
    ~EndGuard() { endRestore(); }
  } end;

  auto list = in->client->ListFiles();
  if (!list) {
    restore.set([&](restoreStatus::Fields& r) {
      r.lastError = "Couldn't get your list of backups: " + list.error().message();
    });
    return;
  }
  const auto total = static_cast<int64_t>(list->size());
  restore.set([&](restoreStatus::Fields& r) { r.total = total; });
  NamingTurns turns;
  std::atomic<size_t> nextFile{0};
  const auto restoreFiles = [&] {
    for (size_t i = nextFile++; i < list->size(); i = nextFile++) {
      const RemoteFile& file = (*list)[i];
      bool placed = false;
      RestoreWatch watch;
      watch.opened = [](const FileMeta& meta) {
        restore.set([&](restoreStatus::Fields& r) { r.current = meta.Name; });
      };
      watch.placing = [&] {
        turns.wait(i);
        placed = true;
      };
      const Error err = restoreOne(*in->client, in->master->span(), dest, file, watch);
      if (!placed) turns.wait(i);
      countResult(file, err);
      turns.pass();
    }
  };
  std::vector<std::thread> helpers;
  for (int k = 1; k < restoreInFlight && static_cast<size_t>(k) < list->size(); ++k) {
    helpers.emplace_back(restoreFiles);
  }
  restoreFiles();
  for (std::thread& t : helpers) t.join();
}

}  // namespace vq
