#include "restore.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "app.h"
#include "crypto.h"
#include "history.h"
#include "log.h"
#include "plain_error.h"
#include "platform/files.h"
#include "sync.h"

namespace vq {

restoreStatus restore;

// ---------------------------------------------------------------------------
// Progress record

void restoreStatus::set(const std::function<void(Fields&)>& f) {
  std::lock_guard lock(mu);
  f(fields);
}

ProgressFigures restoreStatus::figures() const {
  // The watch is read before the record's lock is taken: never both at once.
  const auto now = TransferWatch::Clock::now();
  const bool quiet = watch_.waitingForServer(now);
  std::lock_guard lock(mu);
  ProgressFigures f;
  f.what = "Restoring";
  // Files found in place count as done from the start.
  f.filesDone = fields.done + fields.failed + fields.unchanged;
  f.filesTotal = fields.total;
  f.bytesTotal = fields.bytesTotal;
  f.bytesDone = std::min(fields.bytesDone, fields.bytesTotal);
  f.current = fields.current;
  f.waiting = fields.running && quiet;
  if (fields.running) {
    rate.sample(f.bytesDone, now);
    f.secondsLeft = rate.secondsLeft(f.bytesTotal - f.bytesDone);
  }
  return f;
}

bool restoreStatus::requestStop() {
  std::lock_guard lock(mu);
  if (!fields.running) return false;
  fields.stopping = true;
  watch_.stop();
  return true;
}

Json restoreStatus::snapshot() const {
  const ProgressFigures f = figures();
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
  j["unchanged"] = fields.unchanged;
  j["bytes_total"] = fields.bytesTotal;
  j["bytes_done"] = f.bytesDone;
  j["seconds_left"] = f.secondsLeft ? Json(*f.secondsLeft) : Json(nullptr);
  j["waiting"] = f.waiting;
  j["stopping"] = fields.stopping;
  j["stopped"] = fields.stopped;
  j["last_error_kind"] = fields.lastErrorKind;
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

Result<std::vector<std::string>> storedPieces(const std::string& rel) {
  // Only "/" separates: a stored path is written so on every system, and a
  // "\" in a Linux name is a character of that name.
  std::vector<std::string> pieces;
  for (auto& piece : splitAtSlashes(rel)) {
    if (piece.empty() || piece == ".") continue;
    // A NUL byte would end the name early for the system, so what reaches
    // the disk would differ from what was checked.
    if (piece == ".." || piece.find('\0') != std::string::npos) return errUnsafePath;
    pieces.push_back(platform::storableName(piece));
  }
  if (pieces.empty()) return errEmptyPath;
  return pieces;
}

Result<std::string> safeJoin(const std::string& root, const std::string& rel) {
  auto pieces = storedPieces(rel);
  if (!pieces) return pieces.error();
  // The pieces hold no separator now, and every system takes "/" between them.
  std::string below;
  for (const auto& piece : *pieces) (below += '/') += piece;
  const std::string base = platform::cleanPath(root);
  std::string result = platform::joinPath(base, below);
  if (!platform::pathBelow(base, result)) return errUnsafePath;
  return result;
}

Result<std::unique_ptr<RestoreTarget>> restoreFolder(const std::string& dir) {
  auto absolute = platform::absolutePath(dir);
  if (!absolute) return Error::make("can't use " + dir + " as the folder to restore into");
  auto held = platform::HeldFolder::open(*absolute, true);
  if (!held) return held.error();
  return std::make_unique<RestoreTarget>(std::move(*held));
}

Result<std::string> freeName(const platform::HeldFolder& folder, const std::string& name,
                             const NameIsFree& free) {
  const auto isFree = [&](const std::string& candidate) {
    const auto holds = folder.holds(candidate);
    return free ? free(holds) : holds == platform::HeldFolder::Holds::nothing;
  };
  if (isFree(name)) return name;
  // The extension runs from the last "."; a name whose only dot leads
  // (".profile") is all extension.
  size_t dot = name.find_last_of('.');
  if (dot == std::string::npos) dot = name.size();
  const std::string base = name.substr(0, dot);
  const std::string ext = name.substr(dot);
  for (int n = 1; n < freeNameLimit; ++n) {
    const std::string tag = n == 1 ? " (restored)" : " (restored " + std::to_string(n) + ")";
    std::string candidate = base + tag + ext;
    if (isFree(candidate)) return candidate;
  }
  return Error::make("couldn't find a free name for " + platform::childPath(folder.path(), name));
}

const std::string& RestoreTarget::path() const {
  static const std::string none;
  return root_ ? root_->path() : none;
}

const Error errNoPlaceForRoot =
    Error::make("Choose a folder for each backed-up folder that isn't on this computer.");

Result<std::pair<const platform::HeldFolder*, size_t>> RestoreTarget::start(
    const std::vector<std::string>& pieces) const {
  using Start = std::pair<const platform::HeldFolder*, size_t>;
  if (root_) return Start{root_.get(), 0};
  const auto it = roots_.find(pieces.front());
  if (it == roots_.end() || pieces.size() < 2) return errNoPlaceForRoot;
  return Start{it->second.get(), 1};
}

std::string storedRoot(std::string_view path) {
  std::vector<std::string> pieces;
  for (auto& piece : splitAtSlashes(std::string(path))) {
    if (!piece.empty() && piece != ".") pieces.push_back(std::move(piece));
  }
  return pieces.size() < 2 ? std::string() : pieces.front();
}

RootPlaces rootPlaces(const std::vector<const CatalogueEntry*>& chosen, const Selection& selection,
                      const std::vector<std::string>& watched) {
  RootPlaces out;
  std::set<std::string> seen;
  for (const CatalogueEntry* e : chosen) {
    const std::string root = storedRoot(e->path);
    if (!seen.insert(root).second) continue;
    if (const auto named = selection.places.find(root); named != selection.places.end()) {
      out.folders[root] = named->second;
      continue;
    }
    // Two watched folders of one name would both claim the root.
    std::vector<std::string> named;
    for (const std::string& w : watched) {
      if (!root.empty() && platform::baseName(platform::cleanPath(w)) == root) named.push_back(w);
    }
    if (named.size() == 1) {
      out.folders[root] = named.front();
    } else if (e->state != EntryState::legacy) {
      out.missing.push_back(root);
    }
  }
  return out;
}

std::vector<std::string> watchedFolderPaths() {
  std::vector<std::string> out;
  std::lock_guard lock(cfgMu);
  if (app.cfg.Folders) {
    for (const WatchedFolder& f : *app.cfg.Folders) out.push_back(f.Path);
  }
  return out;
}

void RestoreTarget::sweepOnce(const platform::HeldFolder& folder) {
  {
    std::lock_guard lock(mu_);
    if (!swept_.insert(folder.path()).second) return;
  }
  folder.sweep(restoreTempPrefix, staleRestoreTempAge);
}

const Error errSameContainer = Error::make("the same container came for two backups");

Error ContainersSeen::note(std::string_view header, const std::string& entry, size_t order) {
  std::lock_guard lock(mu_);
  const auto [it, first] = entries_.try_emplace(std::string(header), Noted{order, entry});
  if (first || it->second.entry == entry) return {};
  if (order < it->second.order) {
    // A later entry noted first: this one is the first of the two.
    it->second = Noted{order, entry};
    return {};
  }
  return Error::wrap(
      entry + " came with the same container as " + it->second.entry + ", so both are suspect",
      errSameContainer);
}

std::string entryName(const RemoteFile& file) { return "backup " + file.ID; }

const Error errLongerThanListed = Error::make("the backup is longer than the server lists");

Error copyListedSize(Reader& src, Writer& dst, int64_t size) {
  // A small file's buffer is its size, as `restoreBytesHeld` counts it.
  std::vector<uint8_t> buf(static_cast<size_t>(std::clamp<int64_t>(size + 1, 1, 256 * 1024)));
  int64_t left = size;
  for (;;) {
    // Never more than one byte past the size is asked for.
    const auto want =
        static_cast<size_t>(std::min<int64_t>(left + 1, static_cast<int64_t>(buf.size())));
    auto n = src.read({buf.data(), want});
    if (!n) return n.error();
    if (*n == 0) return {};
    if (static_cast<int64_t>(*n) > left) {
      return Error::wrap("the backup is longer than the " + std::to_string(size) +
                             " bytes the server lists, so it was skipped",
                         errLongerThanListed);
    }
    left -= static_cast<int64_t>(*n);
    if (Error e = dst.write({buf.data(), *n})) return e;
  }
}

// ---------------------------------------------------------------------------
// One file

namespace {

// A folder piece goes where nothing or a folder is, and to a link only to
// be refused there; a file or anything else takes the name, and the pieces
// below go into a free one beside it.
bool folderCanGoThere(platform::HeldFolder::Holds holds) {
  using Holds = platform::HeldFolder::Holds;
  return holds == Holds::nothing || holds == Holds::folder || holds == Holds::link;
}

// One file on its way to the disk: written to a hidden file beside its
// final place, then given the first free name without replacing anything.
// Each folder on the way is entered from the one above, held open. A file
// that waits for its turn (`holdUntil`) is kept in memory until then, up to
// `restoreHeldFileBytes`, so that its folders are entered and its name taken
// just as when files go one after the other.
class Placement final : public Writer {
 public:
  explicit Placement(RestoreTarget& dest, WaitTurn holdUntil = {})
      : dest_(dest), holdUntil_(std::move(holdUntil)) {}
  ~Placement() override {
    if (temp_) temp_->discard();
  }
  Placement(const Placement&) = delete;
  Placement& operator=(const Placement&) = delete;

  // Enters the folders of the stored path `rel` and opens the hidden file
  // in the last one; a file held until its turn does so in `settle`.
  Error open(const std::string& rel) {
    if (!holdUntil_) return openNow(rel);
    auto pieces = storedPieces(rel);
    if (!pieces) return pieces.error();
    rel_ = rel;
    return {};
  }

  Writer& out() { return *this; }

  Error write(std::span<const uint8_t> data) override {
    if (temp_) return temp_->write(data);
    held_.insert(held_.end(), data.begin(), data.end());
    if (static_cast<int64_t>(held_.size()) <= restoreHeldFileBytes) return {};
    // Longer than listed: its turn is waited for here.
    return settle();
  }

  // For a file held until its turn, once `open` was called: waits for the
  // turn, enters the folders and writes what is held.
  Error settle() {
    if (settled_ || temp_ || rel_.empty()) return settleErr_;
    settled_ = true;
    holdUntil_();
    settleErr_ = openNow(rel_);
    if (!settleErr_) settleErr_ = temp_->write(held_);
    held_ = {};
    return settleErr_;
  }

  // Sets the file's time (when above 0), then what of its stored
  // attributes this system keeps, through the open file, and gives it the
  // first free name; a name taken meanwhile is left alone and the next free
  // one is used. Like the time, attributes that cannot be set are let go.
  Error finish(int64_t mtime, const platform::FileAttributes& attrs = {}) {
    if (Error e = settle()) return e;
    if (mtime > 0) (void)temp_->setTimes(mtime);
    (void)temp_->applyAttributes(attrs);
    const platform::HeldFolder& folder = *folder_;
    for (int tries = 0;; ++tries) {
      auto name = freeName(folder, name_);
      if (!name) return name.error();
      Error err = folder.place(*temp_, *name);
      if (!err) break;
      if (!err.is(platform::errNameTaken) || tries == freeNameLimit) return err;
    }
    temp_.reset();
    return {};
  }

 private:
  Error openNow(const std::string& rel) {
    auto pieces = storedPieces(rel);
    if (!pieces) return pieces.error();
    auto start = dest_.start(*pieces);
    if (!start) return start.error();
    const platform::HeldFolder* folder = start->first;
    for (size_t i = start->second; i + 1 < pieces->size(); ++i) {
      auto entered = enterFreeFolder(*folder, (*pieces)[i]);
      if (!entered) return entered.error();
      // The chain stays held: on Windows that keeps each folder in place.
      folders_.push_back(std::move(*entered));
      folder = folders_.back().get();
    }
    dest_.sweepOnce(*folder);
    folder_ = folder;
    name_ = pieces->back();
    auto temp = folder->createUnique(restoreTempPrefix);
    if (!temp) return temp.error();
    temp_ = std::move(*temp);
    return {};
  }

  // The folder `name` in `parent`, or when a file has that name the first
  // free one beside it; a link on the way fails the file.
  static Result<std::unique_ptr<platform::HeldFolder>> enterFreeFolder(
      const platform::HeldFolder& parent, const std::string& name) {
    for (int tries = 0;; ++tries) {
      auto free = freeName(parent, name, folderCanGoThere);
      if (!free) return free.error();
      auto entered = parent.enter(*free);
      // Taken by a file between the look and the entering: look again.
      if (entered || !entered.error().is(platform::errNotAFolder) || tries == freeNameLimit) {
        return entered;
      }
    }
  }

  RestoreTarget& dest_;
  WaitTurn holdUntil_;
  std::string rel_;            // held until the turn: the stored path
  std::vector<uint8_t> held_;  // held until the turn: the bytes so far
  bool settled_ = false;
  Error settleErr_;
  std::vector<std::unique_ptr<platform::HeldFolder>> folders_;
  const platform::HeldFolder* folder_ = nullptr;  // where the file takes its name
  std::string name_;                              // the stored path's own name, before any tag
  std::unique_ptr<platform::NewFile> temp_;
};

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

// A backup from before encryption: its title is all that names it, and its
// listed size all that bounds it.
Error restoreLegacy(Reader& src, RestoreTarget& dest, const RemoteFile& file,
                    const RestoreWatch& watch) {
  Placement place(dest, watch.holdUntil);
  const std::string rel = std::string(legacyFolder) + "/" + file.Title;
  if (Error e = place.open(rel)) return e;
  tellOpened(watch, FileMeta{file.Title, rel, 0, 0});
  const Error copied = copyListedSize(src, place.out(), file.SizeBytes);
  tellPlacing(watch);
  // In the order of one file after the other: the folders, then the copy.
  if (Error e = place.settle()) return e;
  if (copied) return copied;
  return place.finish(0);
}

}  // namespace

Result<size_t> CountingReader::read(std::span<uint8_t> buf) {
  auto n = src_.read(buf);
  if (!n && !failure_) failure_ = n.error();
  if (n && *n > 0) {
    // Magic and salt: what tells one container from every other.
    const size_t keep = std::min(*n, headerSize - std::min(header_.size(), headerSize));
    header_.append(reinterpret_cast<const char*>(buf.data()), keep);
    if (read_) read_(static_cast<int64_t>(*n));
  }
  return n;
}

Error restoreContainer(CountingReader& src, std::span<const uint8_t> master, RestoreTarget& dest,
                       const std::string& entry, const RestoreWatch& watch,
                       std::optional<int64_t> lengthHint) {
  Placement place(dest, watch.holdUntil);
  bool noted = false;
  const DecryptResult res = decryptStream(
      src, master,
      [&](const FileMeta& meta) -> Result<Writer*> {
        tellOpened(watch, meta);
        if (!entry.empty()) {
          noted = true;
          if (Error e = dest.seen().note(src.header(), entry, watch.order)) return e;
        }
        if (Error e = place.open(meta.Path.empty() ? meta.Name : meta.Path)) return e;
        return &place.out();
      },
      lengthHint);
  tellPlacing(watch);
  // Every entry before this one has noted its container by now.
  if (noted) {
    if (Error e = dest.seen().note(src.header(), entry, watch.order)) return e;
  }
  // In the order of one file after the other: the folders, then the frames.
  if (Error e = place.settle()) return e;
  if (res.err) return res.err;
  return place.finish(res.meta.MTime, res.meta.Attrs);
}

Error restoreOne(const Client& client, std::span<const uint8_t> master, RestoreTarget& dest,
                 const RemoteFile& file, const RestoreWatch& watch) {
  const auto downloadFailed = [](const Error& cause) {
    return Error::wrap("couldn't download a backup: " + cause.message(), cause);
  };
  auto body = client.DownloadFile(file.ID);
  if (!body) return downloadFailed(body.error());
  CountingReader counted(**body, watch.read);
  // The listed size is the stored container's.
  Error err = file.Encrypted
                  ? restoreContainer(counted, master, dest, entryName(file), watch, file.SizeBytes)
                  : restoreLegacy(counted, dest, file, watch);
  // A container that came for an earlier entry is suspect however its
  // transfer went on, as it is when the files go one after the other.
  if (counted.failure() && !err.is(errSameContainer)) return downloadFailed(counted.failure());
  if (err) return err;
  if (!file.Encrypted) return {};
  // The reader stops at the final frame, before the transfer has seen the
  // end of the body; a connection closed mid-transfer is not reused.
  finishBody(**body);
  return {};
}

namespace {

bool heldUntilTurn(const RemoteFile& file) { return file.SizeBytes <= restoreHeldFileBytes; }

}  // namespace

int64_t restoreBytesHeld(const RemoteFile& file) {
  // A held file's bytes are kept besides the frame that brings them.
  const int64_t frame = std::clamp<int64_t>(file.SizeBytes, 0, maxFrameLength);
  return restoreTransferBytes + (heldUntilTurn(file) ? 3 : 2) * frame;
}

void restoreInTurn(const Client& client, std::span<const uint8_t> master, RestoreTarget& dest,
                   const std::vector<RemoteFile>& list,
                   const std::function<void(size_t, RestoreWatch&)>& watchFor,
                   const std::function<void(size_t, const Error&)>& done) {
  forEachInTurn(
      list.size(), restoreInFlight, restoreBytesInFlight,
      [&](size_t i) { return restoreBytesHeld(list[i]); },
      [&](size_t i, const WaitTurn& waitTurn) {
        // Once stopped, the files still to come are not started.
        if (stopRequested()) {
          waitTurn();
          return done(i, errStopped);
        }
        const RemoteFile& file = list[i];
        RestoreWatch watch;
        watchFor(i, watch);
        watch.order = i;
        watch.placing = waitTurn;
        // A large file goes to the disk as it arrives, so it starts in its
        // turn; the small ones after it arrive meanwhile.
        if (heldUntilTurn(file)) {
          watch.holdUntil = waitTurn;
        } else {
          waitTurn();
        }
        const Error err = restoreOne(client, master, dest, file, watch);
        waitTurn();
        done(i, err);
      });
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
  if (started) restore.watch().reset();
  return started;
}

void endRestore() {
  const bool stopped = restore.watch().stopped();
  restore.set([&](restoreStatus::Fields& r) {
    r.running = false;
    r.stopping = false;
    r.stopped = stopped;
    r.current.clear();
    r.finished = true;
  });
}

// The kind's name when the connection or the server failed, for the page's
// plain sentence; "" for a file's own trouble, whose text is shown.
std::string connectionKindName(const Error& err) {
  const ErrorKind kind = errorKind(err);
  return kind == ErrorKind::unreadable ? "" : errorKindName(kind);
}

void countResult(const RemoteFile& file, const Error& err, HistoryRun& run) {
  // A file a stop cut off (its hidden file removed) neither failed nor came back.
  if (err.is(errStopped)) return;
  restore.set([&](restoreStatus::Fields& r) {
    if (!err) {
      ++r.done;
      ++run.uploaded;
      return;
    }
    ++r.failed;
    if (r.lastError.empty()) {
      r.lastError = err.message();
      r.lastErrorKind = connectionKindName(err);
    }
    run.addFailed(file.Title, err);
  });
  if (err) logLine("stoweld: restore of " + file.ID + " failed: " + err.message());
}

// What a restore "where they were" brings back: the folders of its stored
// roots held open, the backups to restore there in the order they are
// placed, and how many of the chosen files are there already as stored.
struct PlacedWhereTheyWere {
  std::unique_ptr<RestoreTarget> target;
  std::vector<RemoteFile> list;
  int64_t unchanged = 0;
  std::vector<std::string> folders;
};

// A file at the place of `e` (the stored path below its root's folder)
// with the size and time the backup holds.
bool sameFileThere(const std::string& folder, const CatalogueEntry& e) {
  const size_t below = e.path.find(storedRoot(e.path)) + storedRoot(e.path).size();
  auto there = safeJoin(folder, e.path.substr(below));
  if (!there) return false;
  auto info = platform::fileInfo(*there);
  return info && !info->isDir && info->size == e.size && info->modTime.unixSeconds() == e.mtime;
}

Result<PlacedWhereTheyWere> placeWhereTheyWere(const std::vector<CatalogueEntry>& entries,
                                               const Selection& selection) {
  const auto chosen = selectEntries(entries, selection);
  const RootPlaces places = rootPlaces(chosen, selection, watchedFolderPaths());
  if (!places.missing.empty()) return errNoPlaceForRoot;
  PlacedWhereTheyWere out;
  RestoreTarget::Roots roots;
  for (const auto& [root, folder] : places.folders) {
    auto absolute = platform::absolutePath(folder);
    if (!absolute) return Error::make("can't use " + folder + " as the folder to restore into");
    auto held = platform::HeldFolder::open(*absolute, true);
    if (!held) return held.error();
    roots[platform::storableName(root)] = std::move(*held);
    out.folders.push_back(*absolute);
  }
  out.target = std::make_unique<RestoreTarget>(std::move(roots));
  for (const CatalogueEntry* e : chosen) {
    const auto place = places.folders.find(storedRoot(e->path));
    if (place == places.folders.end()) continue;
    if (sameFileThere(place->second, *e)) {
      ++out.unchanged;
    } else {
      out.list.push_back(e->listed);
    }
  }
  // The whole account: the backups that could not be opened fail with their reasons.
  if (selection.whole()) {
    for (const CatalogueEntry& e : entries) {
      if (!e.restorable()) out.list.push_back(e.listed);
    }
  }
  return out;
}

void setError(const std::string& text) {
  restore.set([&](restoreStatus::Fields& r) { r.lastError = text; });
}

void setListError(const Error& err) {
  restore.set([&](restoreStatus::Fields& r) {
    r.lastError = errNoBackupList + err.message();
    r.lastErrorKind = connectionKindName(err);
  });
}

}  // namespace

void runRestore(const std::string& dest, const Selection& selection) {
  std::optional<RestoreInputs> in = takeInputs();
  if (!in || !beginRestore(dest)) return;
  // Every way out ends the record and adds the run to the history.
  struct EndGuard {
    HistoryRun run;
    ~EndGuard() {
      restore.set([&](restoreStatus::Fields& r) {
        if (run.firstError.empty() && !r.lastError.empty()) {
          run.firstError = r.lastError;
          run.outcome = outcomeCouldNotRun;
        }
        // The record says so only once `endRestore` has run.
        if (restore.watch().stopped()) run.outcome = outcomeStopped;
      });
      run.finish();
      recordRun(run);
      endRestore();
    }
  } end{restoreRun("restore", Time::now(), dest)};
  TransferScope scope(&restore.watch());

  std::unique_ptr<RestoreTarget> target;
  if (!selection.whereTheyWere) {
    auto folder = restoreFolder(dest);
    if (!folder) return setError(folder.error().message());
    target = std::move(*folder);
  }
  // The catalogue chooses the backups and their order.
  auto catalogue = openCatalogue(*in->client, in->master->span());
  if (!catalogue) return setListError(catalogue.error());
  std::vector<RemoteFile> list;
  std::vector<std::string> touched{dest};
  int64_t unchanged = 0;
  if (selection.whereTheyWere) {
    auto placed = placeWhereTheyWere(*catalogue, selection);
    if (!placed) return setError(placed.error().message());
    target = std::move(placed->target);
    list = std::move(placed->list);
    touched = std::move(placed->folders);
    unchanged = placed->unchanged;
  } else {
    list = restoreOrder(*catalogue, selection);
  }
  const auto total = static_cast<int64_t>(list.size()) + unchanged;
  int64_t bytes = 0;
  for (const RemoteFile& f : list) bytes += std::max<int64_t>(f.SizeBytes, 0);
  restore.set([&](restoreStatus::Fields& r) {
    r.total = total;
    r.unchanged = unchanged;
    r.bytesTotal = bytes;
  });
  end.run.unchanged = unchanged;
  restoreInTurn(
      *in->client, in->master->span(), *target, list,
      [](size_t, RestoreWatch& watch) {
        watch.opened = [](const FileMeta& meta) {
          restore.set([&](restoreStatus::Fields& r) { r.current = meta.Name; });
        };
        watch.read = [](int64_t n) {
          restore.set([&](restoreStatus::Fields& r) { r.bytesDone += n; });
        };
      },
      [&](size_t i, const Error& err) { countResult(list[i], err, end.run); });
  // What came back into a watched folder is not sent again.
  stampFromAccount(touched, &*catalogue);
}

}  // namespace vq
