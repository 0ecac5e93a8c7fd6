// The data folder DIR and every change made to it.
//
// Terms:
// - DIR holds "state.json" (the `State`), "blobs/<id>" (the bytes of each
//   blob), "tmp/" (files still arriving) and "lock".
// - transaction: the state read fresh from "state.json" while holding an
//   flock on "lock", changed, and written back atomically (temporary file,
//   fsync, rename, fsync of DIR). The server and the command-line tools run
//   every read and change as a transaction, each with its own lock handle,
//   so threads and processes using the same DIR see each other's changes at
//   once and never lose one.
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

class Store {
 public:
  // Creates DIR and its folders when missing; a missing state file reads as
  // a new account.
  static vq::Result<Store> open(const std::string& dir);

  const std::string& dir() const { return dir_; }
  std::string blobPath(const std::string& blobId) const;
  std::string tmpDir() const { return dir_ + "/tmp"; }

  // The current state, read under a shared lock.
  vq::Result<State> load() const;
  // Runs `fn` on the current state under the exclusive lock. The state is
  // written back when `fn` returns true, or when records had expired; the
  // files of dropped blobs are removed afterwards.
  vq::Error update(const std::function<bool(State&)>& fn) const;

  // Removes the files of these blobs; missing ones are fine.
  void removeBlobFiles(const std::vector<std::string>& blobIds) const;

 private:
  explicit Store(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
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
  std::string path_;
  int fd_;
  int64_t size_ = 0;
  vq::Sha256 hash_;
  bool moved_ = false;
};

// Whether state and uploads are flushed to disk before an answer (default
// on; `serve --flush no` turns it off for benchmarks).
void setFlushToDisk(bool on);

}  // namespace vqd
