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
// folder and only renamed to its free name once complete. One restore runs
// at a time; `restore` is its progress record, with a mutex of its own that
// is never held together with `cfgMu` nor across network or disk work.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "client.h"
#include "crypto.h"
#include "error.h"
#include "json.h"
#include "stream.h"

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
    bool finished = false;
  };

  // Runs `f` on the record under its mutex.
  void set(const std::function<void(Fields&)>& f);
  // The JSON view; every key always present.
  Json snapshot() const;

 private:
  mutable std::mutex mu;
  Fields fields;
};

extern restoreStatus restore;

// Prefix of the hidden files a restore writes before their final rename.
inline constexpr const char* restoreTempPrefix = ".velquin-restore-";
// Folder under the destination for backups made before encryption.
inline constexpr const char* legacyFolder = "Older unencrypted backups";
// How many names `freeName` tries before it gives up.
inline constexpr int freeNameLimit = 10000;
// Files a restore downloads and decrypts at once: one decrypts while the
// next arrives and the one before is written.
inline constexpr int restoreInFlight = 3;

// The whole restore into `dest` (an existing folder). Reads the client and
// master key once under `cfgMu`; does nothing when not paired or the key is
// not ready, or when a restore already runs.
void runRestore(const std::string& dest);

// What a file's restore tells as it goes; any part may be empty.
struct RestoreWatch {
  // The file's metadata once it is known; a file from before encryption
  // has its title as name and its place under `legacyFolder` as path.
  std::function<void(const FileMeta&)> opened;
  // Bytes of the backup read since the last call.
  std::function<void(int64_t)> read;
  // The file is complete in its hidden file and about to take its name; it
  // may wait here for files listed before it.
  std::function<void()> placing;
};

// Restores one listed file under `dest`.
Error restoreOne(const Client& client, std::span<const uint8_t> master, const std::string& dest,
                 const RemoteFile& file, const RestoreWatch& watch = {});

// Restores the container read from `src` under `dest`, placed by the path
// its metadata holds. `lengthHint` is passed to `decryptStream`.
Error restoreContainer(Reader& src, std::span<const uint8_t> master, const std::string& dest,
                       const RestoreWatch& watch = {},
                       std::optional<int64_t> lengthHint = std::nullopt);

// `src` with every read counted to `read` (which may be empty). The
// container's reader answers a broken transfer as a damaged backup; the
// source's own error is kept here to tell the two apart.
class CountingReader final : public Reader {
 public:
  CountingReader(Reader& src, std::function<void(int64_t)> read)
      : src_(src), read_(std::move(read)) {}
  Result<size_t> read(std::span<uint8_t> buf) override;
  // The first error the source returned; absent when none.
  const Error& failure() const { return failure_; }

 private:
  Reader& src_;
  std::function<void(int64_t)> read_;
  Error failure_;
};

// `dir` as the absolute path of a folder to restore into, created with its
// parents when missing; an error when something else is there.
Result<std::string> restoreFolder(const std::string& dir);

// `rel` (a stored path) as a path under `root`: backslashes read as "/",
// empty and "." parts dropped, characters the system cannot keep in a name
// replaced by "_" (`platform::unstorableInName`). A ".." part,
// a NUL byte or a result outside `root` is "unsafe path in backup"; nothing
// left is "empty path in backup".
Result<std::string> safeJoin(const std::string& root, const std::string& rel);

// The first free name at or next to `path`; an error after `freeNameLimit`
// names were all taken or could not be checked.
Result<std::string> freeName(const std::string& path);

}  // namespace vq
