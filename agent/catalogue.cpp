/*
 * Builds the list of an account's backups with the path, time and size that each encrypted head
 * holds, and picks from it what a restore fetches. `openCatalogue` lists the files, fills in the
 * heads a sealed cache on disk already has, and downloads the others several at once through
 * `forEachAtOnce`. Each task writes its own slot of the result, so the entries keep the listing's
 * order and need no lock. The selection functions then group entries by path, newest first, and
 * hand out pointers into the caller's vector, which must outlive them unchanged.
 */
#include "catalogue.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

#include "crypto.h"
#include "encoding.h"
#include "json.h"
#include "log.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "restore.h"
#include "transfer_watch.h"

namespace vq {

// ---------------------------------------------------------------------------
// Heads

namespace {

// Ends a head's read once its metadata is known; never shown.
const Error errHeadRead = Error::make("the head of a backup was read");

// The most a head can take: a metadata frame of the largest length a reader
// accepts.
constexpr int64_t longestHead = 20 + 4 + maxFrameLength;

CatalogueEntry failedEntry(CatalogueEntry e, EntryState state, const Error& why) {
  e.state = state;
  e.problem = why.message();
  return e;
}

}  // namespace

// A failed transfer makes the entry `unreadable`, a state that is not cached, so the next open
// tries again. A verdict on the bytes themselves, damaged or sealed under another key, is final
// and is cached.
CatalogueEntry readEntry(const Client& client, std::span<const uint8_t> master,
                         const RemoteFile& file, size_t position) {
  CatalogueEntry e;
  e.listed = file;
  e.position = position;
  if (!file.Encrypted) {
    e.state = EntryState::legacy;
    e.path = std::string(legacyFolder) + "/" + file.Title;
    e.name = file.Title;
    e.size = file.SizeBytes;
    return e;
  }
  for (int64_t length = headLength;; length = longestHead) {
    auto body = client.DownloadHead(file.ID, length);
    if (!body) {
      return failedEntry(std::move(e), EntryState::unreadable,
                         Error::prefixed("couldn't download a backup", body.error()));
    }
    // Counts what really arrived, to tell a head cut by the range from a backup that is shorter
    // than the range.
    int64_t got = 0;
    CountingReader counted(**body, [&](int64_t n) { got += n; });
    // A whole file that a server sent in spite of the range is cut off
    // when `body` goes.
    if (Error err = readHead(counted, master, e)) {
      return failedEntry(std::move(e), EntryState::unreadable,
                         Error::prefixed("couldn't download a backup", err));
    }
    // A range that ended where it was cut may hold part of a metadata frame
    // longer than a writer makes: that frame is asked for whole, once.
    const bool cutByRange = (*body)->status() == 206 && got == length;
    const bool truncated = e.state == EntryState::damaged && e.problem == errTruncated.message();
    // Fewer bytes than asked for mean that the backup itself ends there, so its damage is real. A
    // head still truncated at `longestHead` is not asked for again either, which ends the loop
    // after two rounds at most.
    if (!truncated || !cutByRange || length == longestHead) return e;
    // The next round reads into the same entry. A successful `readHead` sets the state but leaves
    // `problem` alone, so the old text has to go here.
    e.state = EntryState::ok;
    e.problem.clear();
  }
}

// Decrypts until the metadata is known, then has the callback refuse to give a writer, which stops
// the stream before any content. `errHeadRead` is therefore the success case. An error is returned
// only when the source failed; a verdict on the bytes goes into `e` and the return value is empty.
Error readHead(Reader& src, std::span<const uint8_t> master, CatalogueEntry& e) {
  CountingReader counted(src, nullptr);
  const DecryptResult r = decryptStream(
      counted, master, [](const FileMeta&) -> Result<Writer*> { return errHeadRead; });
  if (r.err.is(errHeadRead)) {
    e.state = EntryState::ok;
    // A head without a path is filed under its bare name.
    e.path = r.meta.Path.empty() ? r.meta.Name : r.meta.Path;
    e.name = r.meta.Name;
    e.mtime = r.meta.MTime;
    e.size = r.meta.Size;
    return {};
  }
  // Comes before the verdict: a connection that broke off can look like a truncated backup, which
  // would then be cached as damage.
  if (counted.failure()) return counted.failure();
  e.state = r.err.is(errBadKey) ? EntryState::otherKey : EntryState::damaged;
  e.problem = r.err.message();
  return {};
}

// Runs `each` for 0 to `count` - 1 on up to `width` threads, the caller's own among them, and
// returns when all are done. A `count` of 3 with a `width` of 8 starts two helpers. `each` runs on
// several threads at once and must guard whatever its calls share.
void forEachAtOnce(size_t count, int width, const std::function<void(size_t)>& each) {
  std::atomic<size_t> next{0};
  const auto work = [&] {
    // The atomic increment hands every index to a single thread, and a slow item holds up just the
    // thread that runs it.
    for (size_t i = next++; i < count; i = next++) each(i);
  };
  std::vector<std::thread> helpers;
  // The helpers work for the caller's run: its stop reaches their transfers.
  TransferWatch* watch = currentTransferWatch();
  for (int k = 1; k < width && static_cast<size_t>(k) < count; ++k) {
    helpers.emplace_back([&work, watch] {
      TransferScope scope(watch);
      work();
    });
  }
  work();
  // The helpers use `next` and `work` on this stack frame, so they must have ended before it goes.
  for (std::thread& t : helpers) t.join();
}

namespace {

// The items of one `forEachInTurn`: handed out in order while the budget
// allows, their turns taken in order. The earliest item running always
// holds its cost and waits for no later one, so the run cannot stall.
class Turns {
 public:
  Turns(size_t count, int64_t budget, const std::function<int64_t(size_t)>& cost)
      : count_(count), budget_(budget), cost_(cost) {}

  // The next item once its cost fits beside those running; none past the end.
  std::optional<size_t> take() {
    std::unique_lock lock(mu_);
    // An item costlier than the whole budget is let through once nothing is held, or it would wait
    // forever. With a budget of 100 and costs of 60, 30 and 50, the first two run together (90)
    // and the third waits until the first has passed (30 + 50 = 80).
    changed_.wait(lock, [&] { return next_ >= count_ || held_ == 0 || fits(cost_(next_)); });
    if (next_ >= count_) return std::nullopt;
    held_ += cost_(next_);
    return next_++;
  }
  void wait(size_t i) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return turn_ == i; });
  }
  // Item `i`, whose turn it is, is done.
  void pass(size_t i) {
    {
      std::lock_guard lock(mu_);
      ++turn_;
      held_ -= cost_(i);
    }
    // The new turn and the freed cost can each unblock a different thread, so all are woken, not
    // one.
    changed_.notify_all();
  }

 private:
  bool fits(int64_t cost) const { return held_ + cost <= budget_; }

  const size_t count_;
  const int64_t budget_;
  // Held by reference, so the callable must outlive this object. It is called under `mu_` and
  // several times for one item: it must give the same cost each time, or `held_` does not return
  // to zero.
  const std::function<int64_t(size_t)>& cost_;
  std::mutex mu_;
  std::condition_variable changed_;
  size_t next_ = 0, turn_ = 0;
  int64_t held_ = 0;
};

}  // namespace

// Items run side by side, but what each does after calling `waitTurn` happens in index order, one
// item at a time. The cost stays held until the item's turn has passed, so finished work waiting
// for its turn still counts against the budget.
void forEachInTurn(size_t count, int width, int64_t budget,
                   const std::function<int64_t(size_t)>& cost,
                   const std::function<void(size_t, const WaitTurn&)>& each) {
  Turns turns(count, budget, cost);
  // The count given here is one of workers, not items: twelve items at width 4 make four workers,
  // each drawing items from `turns` until none is left. That is why the index is ignored. A width
  // below 1 still gets one worker, on the caller's thread.
  forEachAtOnce(std::min<size_t>(count, static_cast<size_t>(std::max(width, 1))), width,
                [&](size_t) {
                  while (const std::optional<size_t> i = turns.take()) {
                    bool waited = false;
                    const WaitTurn waitTurn = [&] {
                      if (!waited) turns.wait(*i);
                      waited = true;
                    };
                    each(*i, waitTurn);
                    // An item that never asked for its turn waits for it here, because `pass`
                    // moves the turn on by one whichever item calls it.
                    waitTurn();
                    turns.pass(*i);
                  }
                });
}

namespace {

// ---------------------------------------------------------------------------
// Cache

constexpr std::string_view cacheMagic = "VQC1";
// Separate labels derive independent values from one master key, so the file name visible on disk
// gives away nothing of the sealing key. Changing either label leaves existing caches unread, and
// the heads are downloaded again.
constexpr std::string_view cacheKeyLabel = "velquin-stoweld catalogue cache";
constexpr std::string_view cacheNameLabel = "velquin-stoweld catalogue name";

// The entries whose heads were read and will read the same again: a
// backup's bytes never change under its identifier.
bool worthKeeping(const CatalogueEntry& e) {
  return e.state == EntryState::ok || e.state == EntryState::damaged ||
         e.state == EntryState::otherKey;
}

// These names are part of the cache format, read back by `stateNamed`: entries under a changed
// name are skipped and their heads read anew. The two states that are not kept have no name.
const char* stateName(EntryState s) {
  switch (s) {
    case EntryState::ok:
      return "ok";
    case EntryState::damaged:
      return "damaged";
    case EntryState::otherKey:
      return "other_key";
    case EntryState::legacy:
    case EntryState::unreadable:
      break;
  }
  return "";
}

std::optional<EntryState> stateNamed(const std::string& name) {
  // A state that `worthKeeping` accepts has to be in this list, or its entries are saved and then
  // skipped at every load.
  for (EntryState s : {EntryState::ok, EntryState::damaged, EntryState::otherKey}) {
    if (name == stateName(s)) return s;
  }
  return std::nullopt;
}

// One sealed file for each pair of master key and server: the magic, a nonce, then AES-GCM output
// over JSON, with the magic as authenticated data. Whatever fails in loading gives an empty or
// smaller map, so the cost is a download and not an error.
class CatalogueCache {
 public:
  // The cache of the account at `serverURL` under `master`, in `dir`.
  static std::optional<CatalogueCache> of(const std::string& dir, const std::string& serverURL,
                                          std::span<const uint8_t> master) {
    auto key = hkdfSha256(master, {}, bytesOf(cacheKeyLabel), gcmKeySize);
    // The server's address salts the name, so two servers under one master key get two files. The
    // 16 bytes become 32 hexadecimal digits.
    auto name = hkdfSha256(master, bytesOf(serverURL), bytesOf(cacheNameLabel), 16);
    if (!key || !name) return std::nullopt;
    return CatalogueCache(dir, platform::joinPath(dir, hexEncode(name->span()) + ".cache"),
                          std::move(*key));
  }

  // The entries kept, by identifier; empty when there is no usable cache.
  std::unordered_map<std::string, CatalogueEntry> load() const {
    std::unordered_map<std::string, CatalogueEntry> out;
    bool missing = false;
    auto file = platform::openRegularFile(path_, &missing);
    if (!file || missing) return out;
    FileReader reader(file->stream, path_);
    std::vector<uint8_t> sealed;
    MemoryWriter sink(sealed);
    if (!copyStream(sink, reader)) return out;
    // The length is checked first, since the spans below are cut at fixed offsets that must lie
    // within the data.
    if (sealed.size() < cacheMagic.size() + gcmNonceSize ||
        !std::equal(cacheMagic.begin(), cacheMagic.end(), sealed.begin())) {
      return out;
    }
    const std::span<const uint8_t> bytes(sealed);
    auto plain = aesGcmOpen(key_.span(), bytes.subspan(cacheMagic.size(), gcmNonceSize),
                            bytesOf(cacheMagic), bytes.subspan(cacheMagic.size() + gcmNonceSize));
    // Opening fails under another key or when a byte was changed; the file then counts as no
    // cache.
    if (!plain) return out;
    auto doc =
        parseJSON(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
    if (!doc || !doc->is_object() || !(*doc)["entries"].is_array()) return out;
    for (const Json& j : (*doc)["entries"]) {
      if (!j.is_object()) continue;
      CatalogueEntry e;
      std::string state;
      JsonFields f(j);
      f.text("id", e.listed.ID)
          .text("state", state)
          .text("path", e.path)
          .text("name", e.name)
          .integer("mtime", e.mtime)
          .integer("size", e.size)
          .text("problem", e.problem);
      const auto s = stateNamed(state);
      // A bad record is dropped alone: its backup counts as not kept and its head is read again.
      if (f.error() || !s || e.listed.ID.empty()) continue;
      e.state = *s;
      // The key is a copy, as the entry keeps its own identifier when it is moved into the map.
      std::string id = e.listed.ID;
      out.emplace(std::move(id), std::move(e));
    }
    return out;
  }

  // Keeps what is worth keeping of `entries`, user-only; a failure is logged
  // and costs only the next open's time.
  void save(const std::vector<CatalogueEntry>& entries) const {
    Json list = Json::array();
    for (const CatalogueEntry& e : entries) {
      if (!worthKeeping(e)) continue;
      list.push_back({{"id", e.listed.ID},
                      {"state", stateName(e.state)},
                      {"path", e.path},
                      {"name", e.name},
                      {"mtime", e.mtime},
                      {"size", e.size},
                      {"problem", e.problem}});
    }
    const std::string plain = writeJSON(Json{{"entries", std::move(list)}});
    // The key is the same for every save, and AES-GCM must not use a nonce twice under one key, so
    // each save draws a fresh one.
    auto nonce = randomBytes(gcmNonceSize);
    if (!nonce) return;
    auto sealed = aesGcmSeal(key_.span(), *nonce, bytesOf(cacheMagic), bytesOf(plain));
    if (!sealed) return;
    std::string out(cacheMagic);
    out.append(nonce->begin(), nonce->end());
    out.append(sealed->begin(), sealed->end());
    Error err = platform::makeFolders(dir_, 0700);
    if (!err) err = platform::writeFileAtomically(path_, out, 0600);
    if (err) logLine("stoweld: couldn't keep the catalogue of your backups: " + err.message());
  }

 private:
  CatalogueCache(std::string dir, std::string path, SecretBytes key)
      : dir_(std::move(dir)), path_(std::move(path)), key_(std::move(key)) {}
  std::string dir_, path_;
  SecretBytes key_;
};

// Empty when the platform names no cache folder; `openCatalogue` then reads every encrypted head
// without a cache.
std::string defaultCacheDir() {
  auto base = platform::userCacheDir();
  return base ? platform::joinPath(*base, cacheFolderName) : std::string();
}

}  // namespace

// Fails only when the listing does; a head that could not be read shows in its entry's state. With
// ten files, seven of them known without a download, progress is told as 7 of 10, then 8, 9 and
// 10.
Result<std::vector<CatalogueEntry>> openCatalogue(const Client& client,
                                                  std::span<const uint8_t> master,
                                                  const CatalogueOptions& options) {
  auto list = client.ListFiles();
  if (!list) return list.error();
  const std::string dir = options.cacheDir.empty() ? defaultCacheDir() : options.cacheDir;
  std::optional<CatalogueCache> cache;
  if (!dir.empty()) cache = CatalogueCache::of(dir, client.serverURL(), master);
  auto kept = cache ? cache->load() : std::unordered_map<std::string, CatalogueEntry>{};

  std::vector<CatalogueEntry> entries(list->size());
  std::vector<size_t> toRead;
  // Kept entries that are still listed. With five kept and four counted, one backup has left the
  // account, and the cache is rewritten without it even when no head was read.
  size_t keptListed = 0;
  for (size_t i = 0; i < list->size(); ++i) {
    const RemoteFile& file = (*list)[i];
    const auto it = file.Encrypted ? kept.find(file.ID) : kept.end();
    if (it == kept.end()) {
      // An unencrypted file needs no request, so it is filled in on the spot and only encrypted
      // ones go to the threads.
      if (file.Encrypted)
        toRead.push_back(i);
      else
        entries[i] = readEntry(client, master, file, i);
      continue;
    }
    entries[i] = it->second;
    // The cache stores no more of the listed file than its identifier, so the other fields and the
    // position come from the present listing.
    entries[i].listed = file;
    entries[i].position = i;
    ++keptListed;
  }

  // Guards `known` and lets one thread at a time report, so the counts reach `progress` in rising
  // order.
  std::mutex mu;
  size_t known = list->size() - toRead.size();
  if (options.progress) options.progress(known, list->size());
  forEachAtOnce(toRead.size(), headsInFlight, [&](size_t k) {
    const size_t i = toRead[k];
    entries[i] = readEntry(client, master, (*list)[i], i);
    if (!options.progress) return;
    std::lock_guard lock(mu);
    options.progress(++known, list->size());
  });

  // Unchanged when nothing was read and nothing kept has left the list.
  if (cache && (!toRead.empty() || keptListed != kept.size())) cache->save(entries);
  return entries;
}

// ---------------------------------------------------------------------------
// Versions and time

bool newerThan(const CatalogueEntry& a, const CatalogueEntry& b) {
  // At equal times the greater position in the listing counts as newer. Positions differ within
  // one catalogue, so no two of its entries tie and sorting gives the same order each time.
  if (a.mtime != b.mtime) return a.mtime > b.mtime;
  return a.position > b.position;
}

std::vector<PathVersions> versionsByPath(const std::vector<CatalogueEntry>& entries) {
  // The keys are views of the entries' own paths, so grouping copies no text. The ordered map also
  // makes the result sorted by path.
  std::map<std::string_view, std::vector<const CatalogueEntry*>> byPath;
  for (const CatalogueEntry& e : entries) {
    if (e.restorable()) byPath[e.path].push_back(&e);
  }
  std::vector<PathVersions> out;
  out.reserve(byPath.size());
  for (auto& [path, versions] : byPath) {
    std::sort(versions.begin(), versions.end(),
              [](const CatalogueEntry* a, const CatalogueEntry* b) { return newerThan(*a, *b); });
    out.push_back({std::string(path), std::move(versions)});
  }
  return out;
}

// Compares whole path components: "docs/a" is under "docs" and under "docs/", but "docs2/a" is
// not, because a slash must follow the prefix. An `under` that is empty or only slashes covers
// every path.
bool pathUnder(std::string_view path, std::string_view under) {
  while (!under.empty() && under.back() == '/') under.remove_suffix(1);
  if (under.empty()) return true;
  if (path.substr(0, under.size()) != under) return false;
  return path.size() == under.size() || path[under.size()] == '/';
}

std::vector<const CatalogueEntry*> selectEntries(const std::vector<CatalogueEntry>& entries,
                                                 const Selection& selection) {
  const auto chosen = [&](const std::string& path) {
    if (selection.whole()) return true;
    return std::any_of(selection.paths.begin(), selection.paths.end(),
                       [&](const std::string& p) { return pathUnder(path, p); });
  };
  // Versions picked by identifier are added to the choice by path, whatever the date limit or
  // `newestOnly` says.
  const std::set<std::string_view> picked(selection.versions.begin(), selection.versions.end());
  // As of a day a path is what it was then: its one newest version.
  const bool onePerPath = selection.before || selection.newestOnly;
  std::vector<const CatalogueEntry*> out;
  for (const PathVersions& pv : versionsByPath(entries)) {
    bool byPath = chosen(pv.path);
    for (const CatalogueEntry* v : pv.versions) {
      const bool inTime = !selection.before || v->mtime < *selection.before;
      const bool take = (byPath && inTime) || picked.contains(v->listed.ID);
      if (!take) continue;
      out.push_back(v);
      // Versions come newest first, so the first one taken by path is the newest in time, and
      // clearing `byPath` leaves out the older ones unless they were picked. With times 30, 20 and
      // 10 and `before` at 25, 30 is too late, 20 is taken and 10 is not.
      if (byPath && inTime && onePerPath) byPath = false;
    }
  }
  return out;
}

// The selected versions come first, by path and newest first within a path. Entries that cannot be
// restored follow in listing order, but only for a whole selection, since a narrower one did not
// ask for them.
std::vector<RemoteFile> restoreOrder(const std::vector<CatalogueEntry>& entries,
                                     const Selection& selection) {
  std::vector<RemoteFile> out;
  for (const CatalogueEntry* e : selectEntries(entries, selection)) out.push_back(e->listed);
  if (!selection.whole()) return out;
  for (const CatalogueEntry& e : entries) {
    if (!e.restorable()) out.push_back(e.listed);
  }
  return out;
}

}  // namespace vq
