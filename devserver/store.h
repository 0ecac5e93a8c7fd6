// The data folder DIR and every change made to it.
//
// Terms:
// - DIR holds "state.json" (the `State`), "blobs/<id>" (the bytes of each
//   blob), "tmp/" (files still arriving) and "lock".
// - transaction: a read or change of the state while holding an flock on
//   "lock" (shared to read, exclusive to change). A change is written back
//   atomically (temporary file, fsync, rename, fsync of DIR). The server and
//   the command-line tools run every read and change as a transaction, so
//   threads and processes using the same DIR see each other's changes at
//   once and never lose one.
// - cached state: the state a `Store` (and its copies) last read or wrote,
//   kept with the identity of "state.json" (device, inode, size, time). A
//   transaction that finds the file unchanged uses it instead of reading
//   and decoding the file again; threads of one process share it, and
//   readers keep an immutable snapshot while a change works on a copy.
// - write-behind (`setFlushToDisk(false)`, for benchmarks): a change is
//   answered before it reaches the file. The store then keeps the
//   exclusive lock until a background writer has written the state (within
//   `writeBehindDelay`, without fsync), so other processes wait for it and
//   still never read a stale file.
// - incoming blob: a file written to "tmp/" while it arrives, hashed and
//   counted on the way, and moved under "blobs/" once it is complete. It is
//   removed when it is dropped before that.
//
// Nothing from a request ever becomes part of a path: blob files are named
// by identifiers this unit makes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "crypto.h"
#include "error.h"
#include "state.h"

namespace vqd {

using StateSnapshot = std::shared_ptr<const State>;

class Store {
 public:
  // Creates DIR and its folders when missing; a missing state file reads as
  // a new account.
  static vq::Result<Store> open(const std::string& dir);

  const std::string& dir() const { return dir_; }
  std::string blobPath(const std::string& blobId) const;
  std::string tmpDir() const { return dir_ + "/tmp"; }

  // The current state, read under a shared lock. The snapshot never changes.
  vq::Result<StateSnapshot> load() const;
  // Runs `fn` on the current state under the exclusive lock. `fn` returns
  // true when it changed the state and must not change it otherwise. The
  // state is written back when `fn` returns true, or when records had
  // expired; the files of dropped blobs are removed afterwards.
  vq::Error update(const std::function<bool(State&)>& fn) const;
  // Writes what write-behind still holds and stops its writer.
  vq::Error close() const;

  // Removes the files of these blobs; missing ones are fine.
  void removeBlobFiles(const std::vector<std::string>& blobIds) const;

 private:
  struct Shared;
  Store(std::string dir, std::shared_ptr<Shared> shared)
      : dir_(std::move(dir)), shared_(std::move(shared)) {}
  std::string dir_;
  std::shared_ptr<Shared> shared_;
};

// A new identifier of `n` characters from [A-Za-z0-9] (storage identifiers)
// or lowercase hex (everything else), with an optional prefix.
std::string newBlobId();
std::string newRecordId(std::string_view prefix);

class IncomingBlob {
 public:
  static vq::Result<std::unique_ptr<IncomingBlob>> create(const Store& store);
  ~IncomingBlob();
  IncomingBlob(const IncomingBlob&) = delete;
  IncomingBlob& operator=(const IncomingBlob&) = delete;

  vq::Error write(const char* data, size_t n);
  int64_t size() const { return size_; }
  // Flushes the file to disk; the SHA-256 of every byte, in hex.
  vq::Result<std::string> finish();
  // Moves the finished file to `path`.
  vq::Error moveTo(const std::string& path);

 private:
  IncomingBlob(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  vq::Error writeBuffered();
  std::string path_;
  int fd_;
  // Network reads come in odd sizes; the file gets whole blocks.
  std::vector<char> buffer_;
  int64_t size_ = 0;
  vq::Sha256 hash_;
  bool moved_ = false;
};

// Whether state and uploads are flushed to disk before an answer (default
// on; `serve --flush no` turns it off for benchmarks and makes state changes
// write-behind). Set before the first `Store` opens.
void setFlushToDisk(bool on);

}  // namespace vqd
