// The data folder DIR and every change made to it.
//
// Terms:
// - DIR holds "state.db" (an SQLite database with every record, in WAL mode
//   beside "state.db-wal" and "state.db-shm"), "blobs/<id>" (the bytes of
//   each blob) and "tmp/" (files still arriving). A "state.json" of an
//   earlier version is imported into a new database once and then renamed
//   to "state.json.imported".
// - transaction: one SQLite transaction (`Store::update` for changes,
//   `Store::read` for looks). The server runs one per request, except that
//   changes of requests that arrive together share one (each in a savepoint
//   of its own); the command-line tools run one per command. A busy timeout
//   makes a process wait for another's transaction instead of failing. A
//   committed change survives the end of the process at any moment (WAL,
//   synchronous NORMAL); indexes keep the work of a request independent of
//   how many records the account holds.
// - sweep: at the start of a change, at most once a second, tokens past
//   their time are forgotten (used tokens a day later, so a late reuse
//   still meets "already used"), and with them the pending blobs whose
//   token is gone. Token lookups check the time themselves, so one past its
//   time is never found, swept or not. Storage keys have no records (they
//   are signed, see storage_key.h).
// - incoming blob: a file written to "tmp/" while it arrives, hashed and
//   counted on the way, and moved under "blobs/" before the transaction
//   that records it (and outside it: directory changes are slow, and
//   changes wait for each other): a recorded blob is always whole. It is
//   removed when it is dropped before that, or not recorded after. Blob
//   files are not flushed one by one: like a committed transaction, a
//   stored blob survives the end of the process at any moment and reaches
//   the disk with the system's own write-back (a flush per upload cost
//   more than the rest of a small file's requests).
//
// - checkpoint: the WAL copied back into the database once it holds
//   `walCheckpointPages`, by a thread of the store's own beside the
//   requests, and started over (see `Checkpointer` in store.cpp).
//
// Nothing from a request ever becomes part of a path: blob files are named
// by identifiers this unit makes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto.h"
#include "error.h"
#include "state.h"

namespace vqd {

class Db;

// The records as one transaction sees them. Lookups give copies; a change
// goes back through a put. A failing statement makes the transaction fail
// (reported by the `Store`), and later lookups find nothing.
class Tx {
 public:
  // Runs on an open transaction of `db` (the `Store` makes them).
  explicit Tx(Db& db) : db_(db) {}

  Account account();
  void putAccount(const Account& a);
  int64_t usedBytes();

  // The active device with this code hash.
  std::optional<Device> deviceByCodeHash(const std::string& codeHash);
  // The active device of that name, or else any device of that name.
  std::optional<Device> deviceByName(const std::string& name, bool activeOnly);
  void putDevice(const Device& d);  // by id: added or replaced

  std::optional<Blob> blob(const std::string& id);
  void putBlob(const Blob& b);  // by id: added or replaced
  // Drops the record; its file goes once the transaction is committed.
  void eraseBlob(const std::string& id);
  std::vector<std::string> blobsOfToken(const std::string& tokenHash);
  // Whether a record has this blob id.
  bool blobIdTaken(const std::string& id);

  void addFile(const StoredFile& f);
  std::optional<StoredFile> file(const std::string& id);
  std::vector<StoredFile> files(const std::string& kind);  // oldest first

  std::optional<UploadToken> token(const std::string& hash);
  void putToken(const std::string& hash, const UploadToken& t);

  void addInboxItem(const InboxItem& i);
  std::vector<InboxItem> inbox(const std::string& deviceId);  // oldest first
  std::optional<InboxItem> inboxItem(const std::string& id);
  void eraseInboxItem(const std::string& id);
  void addAck(const Ack& a);

  // Every record (for `show`).
  State everything();

 private:
  friend class Store;
  void sweep(const vq::Time& now);
  Db& db_;
  std::vector<std::string> erasedBlobs_;
};

// The WAL's length, in pages of 4 KiB, that starts a checkpoint (32 MiB):
// fewer checkpoints copy the pages every change touches (the ends of
// indexes, the account) fewer times.
inline constexpr int walCheckpointPages = 8192;

class Store {
 public:
  // Creates DIR, its folders and the database when missing (importing the
  // state file of an earlier version), or opens them. A file that is not
  // this server's database, or is damaged, is an error naming it; nothing
  // is changed then.
  static vq::Result<Store> open(const std::string& dir);

  const std::string& dir() const { return dir_; }
  // The secret that signs storage keys, made with the database.
  const std::string& keySecret() const;
  std::string blobPath(const std::string& blobId) const;
  std::string tmpDir() const { return dir_ + "/tmp"; }

  // Runs `fn` in a transaction that only looks.
  vq::Error read(const std::function<void(Tx&)>& fn) const;
  // Runs `fn` in a transaction after the sweep when due, possibly on the
  // thread of another caller of `update` (this one waits meanwhile). `fn`
  // returns true to keep its changes; false undoes whatever it did. Returns
  // once they are committed; the files of blobs dropped are removed after the
  // commit.
  vq::Error update(const std::function<bool(Tx&)>& fn) const;

  // Removes the files of these blobs; missing ones are fine.
  void removeBlobFiles(const std::vector<std::string>& blobIds) const;

 private:
  struct Shared;
  struct Change;
  static std::vector<std::string> commitGroup(Db& db, const std::vector<Change*>& group,
                                              bool sweep);
  Store(std::string dir, std::shared_ptr<Shared> shared)
      : dir_(std::move(dir)), shared_(std::move(shared)) {}
  std::string dir_;
  std::shared_ptr<Shared> shared_;
};

// A new storage identifier: 10 random characters from [A-Za-z0-9] (what a
// public link names, so nothing about it is predictable).
std::string newBlobId();
// A new record identifier after `prefix`: 13 hex digits of a count that
// starts at the process's start in microseconds and grows by one per
// identifier, then 8 random hex digits. Records made one after another sit
// side by side in their indexes, so changes that share a commit share
// pages there, where random identifiers cost each change a page of its own.
std::string newRecordId(std::string_view prefix);

// The failure of a blob stored under an id that a record already has: one
// whose file was removed by hand.
vq::Error takenBlobIdError();

class IncomingBlob {
 public:
  static vq::Result<std::unique_ptr<IncomingBlob>> create(const Store& store);
  ~IncomingBlob();
  IncomingBlob(const IncomingBlob&) = delete;
  IncomingBlob& operator=(const IncomingBlob&) = delete;

  vq::Error write(const char* data, size_t n);
  int64_t size() const { return size_; }
  // Writes what is held and closes the file; the SHA-256 of every byte, in hex.
  vq::Result<std::string> finish();
  // Gives the finished file a new blob id: stores it under "blobs/",
  // never in place of a file there. The id's record is the caller's to
  // make (`blobIdTaken` first), and the file its to remove if it makes none.
  vq::Result<std::string> store(const Store& store);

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

}  // namespace vqd
