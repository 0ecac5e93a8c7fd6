// Restore: every backed-up file of the account brought back, decrypted, under
// a folder the user picks.
//
// Terms:
// - destination (dest): the chosen folder; nothing outside it is written.
// - stored path: a file's relative path as its container records it ("/"
//   between parts, beginning with the watched folder's name); it decides
//   where under the destination the file lands.
// - free name: the stored path's place, or when that is taken the first of
//   "<base> (restored)<ext>", "<base> (restored 2)<ext>", ... not taken.
//   Nothing that exists is ever replaced.
//
// Each file is written to a hidden ".velquin-restore-*" file in its final
// folder and only renamed to its free name once complete. Every folder and
// file is made relative to the open folder above it, never through a link. One restore runs
// at a time; `restore` is its progress record, with a mutex of its own that
// is never held together with `cfgMu` nor across network or disk work.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue.h"
#include "client.h"
#include "crypto.h"
#include "error.h"
#include "json.h"
#include "platform/files.h"
#include "progress_line.h"
#include "stream.h"
#include "transfer_watch.h"

namespace vq {

// The progress record of the latest restore.
class restoreStatus {
 public:
  struct Fields {
    bool running = false;
    int64_t total = 0;  // files in the server's list; 0 until it arrived
    int64_t done = 0;
    int64_t failed = 0;
    std::string current;  // display name of the file under way
    std::string dest;
    std::string lastError;  // the first error of the latest restore
    // errorKindName of it when the connection or the server failed (the
    // page's sentence), else empty.
    std::string lastErrorKind;
    bool finished = false;
    // Placed where they were: files found there as they are stored (same
    // size and time), left as they are. Counted in `total`.
    int64_t unchanged = 0;
    int64_t bytesTotal = 0;  // listed sizes of the files to restore
    int64_t bytesDone = 0;   // of those, read so far
    bool stopping = false;
    bool stopped = false;  // the latest restore ended by a stop
  };

  // Runs `f` on the record under its mutex.
  void set(const std::function<void(Fields&)>& f);
  // The JSON view; every key always present.
  Json snapshot() const;
  // The figures the progress views show, "Restoring" as what runs.
  ProgressFigures figures() const;
  // Asks the running restore to stop; false when none runs.
  bool requestStop();
  // The watch over the restore's transfers; reset when a restore begins.
  TransferWatch& watch() { return watch_; }

 private:
  mutable std::mutex mu;
  Fields fields;
  mutable RateEstimate rate;
  TransferWatch watch_;
};

extern restoreStatus restore;

// Prefix of the hidden files a restore writes before their final rename.
inline constexpr const char* restoreTempPrefix = ".velquin-restore-";
// How long a hidden file nothing writes must have stood unchanged before a
// later restore removes it.
inline constexpr std::chrono::seconds staleRestoreTempAge{60};
// Folder under the destination for backups made before encryption.
inline constexpr const char* legacyFolder = "Older unencrypted backups";
// How many names `freeName` tries before it gives up.
inline constexpr int freeNameLimit = 10000;
// Files a restore (or a verify) downloads and decrypts at once, each into
// its hidden file; they take their names and are counted in list order
// (`forEachInTurn`). Small files are bound by round trips, one each, so
// many go at once; with 32 in flight a 40 ms round trip costs a thousand
// files about 1.3 s. What they hold in memory is bounded, not only their
// count: a file holds its transfer's buffers and a frame as it arrives and
// as it opens (twice its listed size, at most twice a whole frame), so
// large files go about three at once.
// A file of at most `restoreHeldFileBytes` is kept in memory until its turn;
// a larger one waits for its turn to start and is written as it arrives.
inline constexpr int restoreInFlight = 32;
inline constexpr int64_t restoreBytesInFlight = 8 * 1048576;
inline constexpr int64_t restoreTransferBytes = 64 * 1024;
inline constexpr int64_t restoreHeldFileBytes = 256 * 1024;

// The restore into `dest` (an existing folder) of what `selection` takes of
// the account's catalogue (everything when empty), per stored path the
// newest version first so that it takes the real name. Reads the client and
// master key once under `cfgMu`; does nothing when not paired or the key is
// not ready, or when a restore already runs.
void runRestore(const std::string& dest, const Selection& selection = {});

// The bytes `file` holds in memory while it restores: what the budget of
// `restoreBytesInFlight` counts.
int64_t restoreBytesHeld(const RemoteFile& file);

// What `ContainersSeen::note` returns, wrapped, for a container that came
// for an earlier entry too.
extern const Error errSameContainer;

// The containers of one restore or verify, known by their random salt: a
// server that answers two list entries with one container (to hide a newer
// version behind an older one) is caught, as no two containers share a
// salt. Safe to use from several threads.
class ContainersSeen {
 public:
  // Records `header` (a container's first bytes, salt included) for the
  // entry `entry` at place `order` in its run's list; when an entry before
  // it (or noted before it, at equal places) came with the same container,
  // the error naming both. Files that restore at once note again in their
  // turn, when every entry before them has noted.
  Error note(std::string_view header, const std::string& entry,
             size_t order = std::numeric_limits<size_t>::max());

 private:
  struct Noted {
    size_t order;
    std::string entry;
  };
  std::mutex mu_;
  std::map<std::string, Noted, std::less<>> entries_;  // salt → first entry
};

// The folder a restore writes into, held open for the whole run. Every
// file is placed below it one piece at a time without following a link
// (platform::HeldFolder); each folder a file enters is first swept of the
// hidden files of earlier restores that nothing writes any more.
class RestoreTarget {
 public:
  using Roots = std::map<std::string, std::unique_ptr<platform::HeldFolder>, std::less<>>;
  explicit RestoreTarget(std::unique_ptr<platform::HeldFolder> root) : root_(std::move(root)) {}
  // Each stored path below the folder of its first piece (`roots`, keyed by
  // that piece as `storedPieces` gives it), its other pieces below that.
  explicit RestoreTarget(Roots roots) : roots_(std::move(roots)) {}
  // The destination; empty when placing by stored root.
  const std::string& path() const;
  // The folder the pieces of a stored path go below, and how many of the
  // first pieces it stands for: the destination and none, or the folder
  // of the stored root and one (a path of the root alone has no place).
  Result<std::pair<const platform::HeldFolder*, size_t>> start(
      const std::vector<std::string>& pieces) const;
  // Sweeps `folder` unless this run did already.
  void sweepOnce(const platform::HeldFolder& folder);
  ContainersSeen& seen() { return seen_; }

 private:
  std::unique_ptr<platform::HeldFolder> root_;
  Roots roots_;
  std::mutex mu_;
  std::set<std::string> swept_;
  ContainersSeen seen_;
};

// `dir` held as the folder to restore into (made absolute), created with its
// parents when missing. A file there, or a link to one, is refused before
// anything is changed: "That is a file, not a folder".
Result<std::unique_ptr<RestoreTarget>> restoreFolder(const std::string& dir);

// "Where they were": a stored root with no folder on this computer.
extern const Error errNoPlaceForRoot;

// The first piece of a stored path (empty and "." pieces passed over): the
// name of the watched folder it was backed up from. Empty for a path of
// one piece, which names no folder.
std::string storedRoot(std::string_view path);

// Where a restore "where they were" puts each stored root of `chosen`: the
// folder `selection.places` names for it, else the one folder of `watched`
// (this computer's watched folders) with that name. A root of backups from
// before encryption with neither is left out, as they were never anywhere
// known; any other root with neither is `missing`.
struct RootPlaces {
  std::map<std::string, std::string> folders;  // stored root → local folder
  std::vector<std::string> missing;
};
RootPlaces rootPlaces(const std::vector<const CatalogueEntry*>& chosen, const Selection& selection,
                      const std::vector<std::string>& watched);

// The paths of this computer's watched folders (under `cfgMu`).
std::vector<std::string> watchedFolderPaths();

// What a file's restore tells as it goes; any part may be empty.
struct RestoreWatch {
  // The file's metadata once it is known; a file from before encryption
  // has its title as name and its place under `legacyFolder` as path.
  std::function<void(const FileMeta&)> opened;
  // Bytes of the backup read since the last call.
  std::function<void(int64_t)> read;
  // The file is complete in its hidden file (or failed) and about to take
  // its name; it may wait here for files listed before it.
  std::function<void()> placing;
  // The file's place in its run's list (`ContainersSeen::note`).
  size_t order = std::numeric_limits<size_t>::max();
  // When set, the file is kept in memory and its folders entered only once
  // this returned (its turn).
  WaitTurn holdUntil;
};

// What `copyListedSize` returns, wrapped, for a body longer than listed.
extern const Error errLongerThanListed;
// Copies `src` to `dst` unless it holds more than `size` bytes (a backup
// from before encryption, bounded only by its listed size): reading stops
// one byte past the size, so an endless body fills no disk.
Error copyListedSize(Reader& src, Writer& dst, int64_t size);

// How a list entry is named when the server's answers are compared.
std::string entryName(const RemoteFile& file);

// Restores the files of `list` under the target several at once
// (`restoreInFlight`, `restoreBytesInFlight`) so that the folder ends as
// one file after the other would leave it: each takes its name, and
// `done(i, err)` is called, in list order. `watchFor(i, watch)` sets what
// file i tells as it goes.
void restoreInTurn(const Client& client, std::span<const uint8_t> master, RestoreTarget& dest,
                   const std::vector<RemoteFile>& list,
                   const std::function<void(size_t, RestoreWatch&)>& watchFor,
                   const std::function<void(size_t, const Error&)>& done);

// Restores one listed file under the target.
Error restoreOne(const Client& client, std::span<const uint8_t> master, RestoreTarget& dest,
                 const RemoteFile& file, const RestoreWatch& watch = {});

// `src` with every read counted to `read` (which may be empty), and the
// first bytes kept (a container's header). The container's reader answers a
// broken transfer as a damaged backup; the source's own error is kept here
// to tell the two apart.
class CountingReader final : public Reader {
 public:
  CountingReader(Reader& src, std::function<void(int64_t)> read)
      : src_(src), read_(std::move(read)) {}
  Result<size_t> read(std::span<uint8_t> buf) override;
  // The first error the source returned; absent when none.
  const Error& failure() const { return failure_; }
  // The first bytes read: a container's magic and salt.
  std::string_view header() const { return header_; }

 private:
  Reader& src_;
  std::function<void(int64_t)> read_;
  Error failure_;
  std::string header_;
};

// Restores the container read from `src` under the target, placed by the
// path its metadata holds. `entry` names it among the list entries of the
// run, whose containers are compared; empty for one that comes from no
// list. `lengthHint` is passed to `decryptStream`.
Error restoreContainer(CountingReader& src, std::span<const uint8_t> master, RestoreTarget& dest,
                       const std::string& entry, const RestoreWatch& watch = {},
                       std::optional<int64_t> lengthHint = std::nullopt);

// The pieces of `rel` (a stored path, "/" between them; a "\" is part of a
// name) as this system stores them: empty and "." pieces dropped, each
// piece through `platform::storableName`. A ".." piece or a NUL byte is
// "unsafe path in backup"; nothing left is "empty path in backup".
Result<std::vector<std::string>> storedPieces(const std::string& rel);

// `rel` as a path under `root` from its `storedPieces`; a result outside
// `root` is "unsafe path in backup".
Result<std::string> safeJoin(const std::string& root, const std::string& rel);

// The first name at or next to `name` in `folder` that `free` accepts (by
// default: nothing there): `name`, then "<base> (restored)<ext>",
// "<base> (restored 2)<ext>", ...; an error after `freeNameLimit` names.
using NameIsFree = std::function<bool(platform::HeldFolder::Holds)>;
Result<std::string> freeName(const platform::HeldFolder& folder, const std::string& name,
                             const NameIsFree& free = {});

}  // namespace vq
