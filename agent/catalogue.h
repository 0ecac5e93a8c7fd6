// The catalogue: what the account's backups are, read from the backups
// themselves, so that a restore can choose among them.
//
// Terms:
// - head: a container's first bytes, up to and including its metadata
//   frame; its `FileMeta` says which file the backup holds. The server's
//   list says nothing of paths, so every backup's head is read once, with
//   a ranged download (`Client::DownloadHead`).
// - entry: one listed backup as the catalogue knows it: the server's
//   identifier, its place in the list, and the stored path, name,
//   modification time and size of the file it holds. A backup from before
//   encryption is known by its title, under `legacyFolder` as a restore
//   places it. A backup whose head does not open is still an entry, marked
//   damaged, under another key, or unreadable (its head could not be
//   fetched), so that a damaged one never hides the rest.
// - versions: the entries of one stored path (compared byte for byte, so
//   "Photo.jpg" and "photo.jpg" are two paths). The newest is the one with
//   the latest modification time, ties going to the later list position.
// - as of a day: per path, the newest version modified before the end of
//   that local day; a path with none is left out.
// - cache: the entries already read, kept per account and key in the
//   user's cache folder, sealed with a key derived from the master key (the
//   paths are as private as the files). A later open reads only the heads
//   of identifiers not seen before and forgets those no longer listed. A
//   cache that is missing, unreadable or sealed under another key counts as
//   empty.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client.h"
#include "error.h"

namespace vq {

enum class EntryState {
  ok,          // an encrypted backup whose metadata opened
  legacy,      // a backup from before encryption, known by its title
  damaged,     // not a container, or its head is cut short or altered
  otherKey,    // sealed under another recovery key
  unreadable,  // its head could not be fetched this time
};

struct CatalogueEntry {
  RemoteFile listed;    // as the server lists it (its identifier, title, size)
  size_t position = 0;  // in the server's list
  EntryState state = EntryState::ok;
  std::string path;  // stored path; empty unless ok or legacy
  std::string name;
  int64_t mtime = 0;    // Unix seconds; 0 when unknown (legacy)
  int64_t size = 0;     // the file's size (legacy: the listed size)
  std::string problem;  // why the entry is not ok or legacy

  bool restorable() const { return state == EntryState::ok || state == EntryState::legacy; }
};

// The bytes asked for a head: magic and salt, the metadata frame's length,
// and a metadata frame of the largest metadata a writer makes (8,192 bytes)
// with its tag. A larger frame is fetched whole on a second request.
inline constexpr int64_t headLength = 20 + 4 + 8192 + 16;
// Heads fetched at once. A head is one round trip and 8 KiB, and a restore
// reads every head before its first download: with 64 at once, 10,000 heads
// over a 40 ms round trip take about 6 s.
inline constexpr int headsInFlight = 64;
// The cache's folder under the user's cache folder.
inline constexpr const char* cacheFolderName = "velquin-stoweld";

// What a failure to have the account's list begins with, before its cause.
inline constexpr const char* errNoBackupList = "Couldn't get your list of backups: ";

// Called as heads arrive: entries known so far (cached ones at once) of all.
using CatalogueProgress = std::function<void(size_t known, size_t total)>;

struct CatalogueOptions {
  // The cache folder; empty: `cacheFolderName` in the user's cache folder.
  // A folder that cannot be made or written leaves the catalogue uncached.
  std::string cacheDir;
  CatalogueProgress progress;
};

// Runs `each(i)` for every i below `count`, at most `width` at once.
void forEachAtOnce(size_t count, int width, const std::function<void(size_t)>& each);

// Blocks until every earlier item of a run is done; calling it again
// returns at once.
using WaitTurn = std::function<void()>;

// Runs `each(i, waitTurn)` for every i below `count`, at most `width` at
// once and, started in order of i, with the `cost(i)` of those running
// within `budget` (one alone may exceed it). `each` calls `waitTurn` before
// what must happen as if the items went one after the other (a name taken,
// a count, a line printed); it is called for `each` once it returns.
void forEachInTurn(size_t count, int width, int64_t budget,
                   const std::function<int64_t(size_t)>& cost,
                   const std::function<void(size_t, const WaitTurn&)>& each);

// Every listed backup of the account as an entry, in list order. Fails only
// when the list cannot be had.
Result<std::vector<CatalogueEntry>> openCatalogue(const Client& client,
                                                  std::span<const uint8_t> master,
                                                  const CatalogueOptions& options = {});

// The entry of one listed backup, its head read when it is encrypted.
CatalogueEntry readEntry(const Client& client, std::span<const uint8_t> master,
                         const RemoteFile& file, size_t position);

// Fills `e` from the container head that `src` begins with: its metadata,
// or the state and problem of a head that does not open. Reads nothing
// past the metadata frame. The source's own failure is returned (and `e`
// left as it was); the container's faults are not errors here.
Error readHead(Reader& src, std::span<const uint8_t> master, CatalogueEntry& e);

// ---------------------------------------------------------------------------
// Versions and time

// `a` is newer than `b`: a later modification time, or the same and a later
// list position.
bool newerThan(const CatalogueEntry& a, const CatalogueEntry& b);

// One stored path with its versions, newest first.
struct PathVersions {
  std::string path;
  std::vector<const CatalogueEntry*> versions;

  const CatalogueEntry& newest() const { return *versions.front(); }
};

// The restorable entries grouped by stored path, paths in byte order; the
// pointers point into `entries`.
std::vector<PathVersions> versionsByPath(const std::vector<CatalogueEntry>& entries);

// Whether the stored path `path` is `under` or lies below it ("/" between
// parts; an empty `under` holds everything, a trailing "/" is ignored).
bool pathUnder(std::string_view path, std::string_view under);

// What a restore takes of the catalogue. Without paths and versions, it
// takes everything.
struct Selection {
  std::vector<std::string> paths;     // stored paths or folders
  std::optional<int64_t> before;      // only versions modified before this (`endOfLocalDay`)
  bool newestOnly = false;            // of each path, only its newest version
  std::vector<std::string> versions;  // single versions, by server identifier
  // Each entry back under the folder its stored root (the first piece of
  // its path, the watched folder's name) stands for on this computer:
  // the folder `places` names for it, else the one watched folder of that
  // name; instead of under one destination (`rootPlaces`).
  bool whereTheyWere = false;
  std::map<std::string, std::string> places = {};  // stored root → local folder

  bool whole() const { return paths.empty() && versions.empty(); }
};

// The entries a selection takes, in the order a restore places them: per
// stored path (in byte order) the newest first, then the older ones newest
// first. With a day, each chosen path gives only its newest version before
// it (paths with none are left out); with `newestOnly`, its newest. A
// version chosen by itself is taken whatever the day, in its place.
std::vector<const CatalogueEntry*> selectEntries(const std::vector<CatalogueEntry>& entries,
                                                 const Selection& selection);

// The listed backups a restore of `selection` brings back, in the order it
// places them (`selectEntries`). A selection of no paths takes the whole
// account, so the backups that could not be opened come last, in list
// order, to fail with their reasons.
std::vector<RemoteFile> restoreOrder(const std::vector<CatalogueEntry>& entries,
                                     const Selection& selection);

}  // namespace vq
