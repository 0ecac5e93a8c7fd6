#include "store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>

#include "db.h"
#include "encoding.h"
#include "log.h"

namespace vqd {
namespace {

namespace fs = std::filesystem;

constexpr size_t incomingBufferSize = 256 * 1024;
// Marks the database as this server's ("VQBS"), with the version of its
// schema beside it.
constexpr int64_t applicationId = 0x56514253;
// Version 2 signs storage keys with a secret of the data folder instead of
// keeping a record of each (version 1's "keys" table).
constexpr int64_t schemaVersion = 2;
constexpr size_t keySecretBytes = 32;
// How long a transaction waits for another process's.
constexpr int busyTimeoutMs = 30'000;
// Pages SQLite keeps in memory, in KiB: the records of an account with tens
// of thousands of files, instead of the library's 2 MiB, so that a request
// rarely reads a page back from the files. Deleted records need not be
// overwritten (secure_delete): nothing stored is a secret in the clear.
constexpr int cacheKiB = 32 * 1024;
// Forgetting what is past its time is no request's business (lookups check
// the time), so it need not cost every change two statements.
constexpr auto sweepInterval = std::chrono::seconds(1);

// Devices are never deleted (a revoked one keeps its id and inbox), so
// references to them need no index; the rest are indexed both ways, so that
// a lookup or a delete never scans a table.
constexpr const char* schema = R"sql(
CREATE TABLE account (
  only INTEGER PRIMARY KEY CHECK (only = 1),
  username TEXT NOT NULL,
  premium INTEGER NOT NULL,
  total_bytes INTEGER NOT NULL,
  max_file_bytes INTEGER NOT NULL,
  key_check TEXT NOT NULL,
  key_device TEXT NOT NULL,
  direct_upload INTEGER NOT NULL,
  used_bytes INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE devices (
  seq INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  code_sha256 TEXT,
  revoked INTEGER NOT NULL,
  created_at INTEGER,
  report TEXT,
  report_at INTEGER
);
CREATE INDEX devices_by_code ON devices (code_sha256);
CREATE INDEX devices_by_name ON devices (name);
CREATE TABLE blobs (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  size INTEGER NOT NULL,
  sha256 TEXT NOT NULL,
  in_account INTEGER NOT NULL,
  public INTEGER NOT NULL,
  public_until INTEGER,
  token_sha256 TEXT,
  created_at INTEGER
) WITHOUT ROWID;
CREATE INDEX blobs_pending ON blobs (token_sha256) WHERE token_sha256 IS NOT NULL;
CREATE TABLE files (
  seq INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  kind TEXT NOT NULL,
  blob_id TEXT NOT NULL REFERENCES blobs (id),
  title TEXT NOT NULL,
  size INTEGER NOT NULL,
  encrypted INTEGER NOT NULL,
  mime_type TEXT NOT NULL,
  batch TEXT NOT NULL,
  device_id TEXT NOT NULL REFERENCES devices (id),
  created_at INTEGER
);
CREATE INDEX files_by_kind ON files (kind, seq);
CREATE INDEX files_by_blob ON files (blob_id);
CREATE TABLE tokens (
  hash TEXT PRIMARY KEY,
  device_id TEXT NOT NULL REFERENCES devices (id),
  purpose TEXT NOT NULL,
  size INTEGER NOT NULL,
  filename TEXT NOT NULL,
  batch TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  used INTEGER NOT NULL,
  uploads INTEGER NOT NULL,
  forget_at INTEGER NOT NULL
) WITHOUT ROWID;
CREATE INDEX tokens_by_end ON tokens (forget_at);
CREATE TABLE inbox (
  seq INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  kind TEXT NOT NULL,
  device_id TEXT NOT NULL REFERENCES devices (id),
  name TEXT NOT NULL,
  size INTEGER NOT NULL,
  blob_id TEXT NOT NULL REFERENCES blobs (id),
  created_at INTEGER
);
CREATE INDEX inbox_by_device ON inbox (device_id, seq);
CREATE INDEX inbox_by_blob ON inbox (blob_id);
CREATE TABLE acks (
  seq INTEGER PRIMARY KEY,
  id TEXT NOT NULL,
  kind TEXT NOT NULL,
  device_id TEXT NOT NULL REFERENCES devices (id),
  name TEXT NOT NULL,
  ok INTEGER NOT NULL,
  error TEXT NOT NULL,
  at INTEGER
);
-- The account's used bytes follow its blobs.
CREATE TRIGGER blob_added AFTER INSERT ON blobs WHEN NEW.in_account BEGIN
  UPDATE account SET used_bytes = used_bytes + NEW.size;
END;
CREATE TRIGGER blob_dropped AFTER DELETE ON blobs WHEN OLD.in_account BEGIN
  UPDATE account SET used_bytes = used_bytes - OLD.size;
END;
CREATE TRIGGER blob_changed AFTER UPDATE OF in_account, size ON blobs BEGIN
  UPDATE account SET used_bytes = used_bytes - OLD.in_account * OLD.size
                                             + NEW.in_account * NEW.size;
END;
)sql";

// Added by version 2: the secret that signs storage keys.
constexpr const char* secretsSchema = R"sql(
CREATE TABLE secrets (
  only INTEGER PRIMARY KEY CHECK (only = 1),
  storage_keys TEXT NOT NULL
);
)sql";

vq::Error sysError(const std::string& what) {
  return vq::Error::make(what + ": " + std::strerror(errno));
}

vq::Error writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return sysError("write failed");
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// The state file of an earlier version, or nothing when there is none.
vq::Result<std::optional<State>> readOldState(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::optional<State>();
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("cannot open " + path);
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return sysError("cannot read " + path);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  auto j = vq::parseJSON(text);
  auto state =
      j ? decodeState(*j) : vq::Error::make("the state file is damaged: " + j.error().message());
  if (!state) return vq::Error::make("cannot import " + path + ": " + state.error().message());
  return std::optional<State>(std::move(*state));
}

void importState(Tx& tx, const State& s) {
  tx.putAccount(s.account);
  for (const auto& d : s.devices) tx.putDevice(d);
  for (const auto& [id, b] : s.blobs) tx.putBlob(b);
  for (const auto& f : s.files) tx.addFile(f);
  for (const auto& [hash, t] : s.tokens) tx.putToken(hash, t);
  for (const auto& i : s.inbox) tx.addInboxItem(i);
  for (const auto& a : s.acks) tx.addAck(a);
}

std::string randomFrom(std::string_view alphabet, size_t n) {
  // Rejection keeps every character equally likely.
  const size_t limit = 256 - 256 % alphabet.size();
  std::string out;
  while (out.size() < n) {
    auto bytes = vq::randomBytes(n * 2);
    if (!bytes) std::abort();  // no random source: nothing safe to hand out
    for (uint8_t b : *bytes) {
      if (b < limit && out.size() < n) out += alphabet[b % alphabet.size()];
    }
  }
  return out;
}

}  // namespace

// One caller's change, waiting for the transaction that runs it.
struct Store::Change {
  explicit Change(const std::function<bool(Tx&)>& f) : fn(f) {}
  const std::function<bool(Tx&)>& fn;
  vq::Error result;
  bool done = false;  // written and read under `Shared::mu`
};

// Copies the WAL back into the database on a thread and a connection of
// its own, once a commit leaves the WAL at `walCheckpointPages`: a
// checkpoint waits for two flushes to the disk, and inside a request's
// commit every other request would wait with it. The bulk is copied beside
// the requests; then, with the store's connection held (`storeMu`), what
// they added meanwhile, so that the copy is whole and the next change
// starts the WAL from its beginning again.
class Checkpointer {
 public:
  Checkpointer(std::unique_ptr<Db> db, std::mutex& storeMu)
      : db_(std::move(db)), storeMu_(storeMu), thread_([this] { run(); }) {}
  ~Checkpointer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Called after each commit of the store's connection.
  void committed(int walPages) {
    if (walPages < walCheckpointPages) return;
    {
      std::lock_guard lock(mu_);
      due_ = true;
    }
    wake_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return due_ || stopping_; });
      if (stopping_) return;
      lock.unlock();
      if (const vq::Error err = checkpoint()) vq::logLine("devserver: " + err.message());
      lock.lock();
      // Commits during the checkpoint saw the WAL it was copying; one after
      // it asks again if the WAL did not start over.
      due_ = false;
    }
  }

  // The requests go on adding to the WAL while it is copied: what they
  // added is copied again beside them (a few times at most) until it is
  // under a twentieth of what starts a checkpoint, and the rest with the
  // connection held. SQLite flushes the database only once a checkpoint
  // is whole, so each round's pages are flushed beside the requests too:
  // the last step, with the connection held, then has little to copy and
  // little to flush.
  vq::Error checkpoint() {
    constexpr int rounds = 4;
    int seen = 0;
    for (int round = 0; round < rounds; ++round) {
      auto walPages = db_->checkpoint();
      if (!walPages) return walPages.error();
      flushDatabaseFile();
      const int added = *walPages - std::exchange(seen, *walPages);
      if (added < walCheckpointPages / 20) break;
    }
    std::lock_guard store(storeMu_);
    return db_->checkpoint().error();
  }

  // A failure here only leaves more for the checkpoint's own flush.
  void flushDatabaseFile() const {
    const int fd = ::open(db_->path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fdatasync(fd);
    ::close(fd);
  }

  std::unique_ptr<Db> db_;
  std::mutex& storeMu_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool due_ = false;
  bool stopping_ = false;
  std::thread thread_;  // last: it starts with everything above in place
};

// What copies of one `Store` share: the connection, used by one
// transaction at a time, and the changes waiting for it.
struct Store::Shared {
  std::string keySecret;
  std::mutex mu;
  std::unique_ptr<Db> db;
  std::chrono::steady_clock::time_point nextSweep;  // under `mu`
  std::mutex queueMu;
  std::vector<Change*> queued;
  // Last: gone first, while the connection it checkpoints for is open.
  std::unique_ptr<Checkpointer> checkpointer;
};

namespace {

// Checks that the database is this server's (or empty) and readable, before
// anything is written to it; `version` is its schema's.
vq::Error checkDatabase(Db& db, bool& empty, int64_t& version) {
  const std::string& path = db.path();
  if (auto err = db.script(("PRAGMA busy_timeout = " + std::to_string(busyTimeoutMs)).c_str())) {
    return err;
  }
  const int64_t app = db.integer("PRAGMA application_id");
  version = db.integer("PRAGMA user_version");
  const int64_t objects = db.integer("SELECT count(*) FROM sqlite_master");
  if (auto err = db.takeError()) return err;
  empty = app == 0 && version == 0 && objects == 0;
  if (empty) return {};
  if (app != applicationId) return vq::Error::make(path + " is not a Velquin server database");
  if (version > schemaVersion) {
    return vq::Error::make(path + " was written by a newer version of this server");
  }
  std::string verdict;
  for (Query q = db.query("PRAGMA quick_check"); q.next();) verdict += q.text(0);
  if (auto err = db.takeError()) return err;
  if (verdict != "ok") return vq::Error::make(path + " is damaged: " + verdict);
  return {};
}

// Makes the secret that signs storage keys (with its table).
vq::Error addSecrets(Db& db) {
  if (auto err = db.script(secretsSchema)) return err;
  auto secret = vq::randomBytes(keySecretBytes);
  if (!secret) return secret.error();
  db.run("INSERT INTO secrets (only, storage_keys) VALUES (1, ?1)", {vq::hexEncode(*secret)});
  return db.takeError();
}

vq::Error setVersion(Db& db) {
  // Constants of this unit; pragmas take no parameters.
  return db.script(("PRAGMA application_id = " + std::to_string(applicationId) +
                    "; PRAGMA user_version = " + std::to_string(schemaVersion))
                       .c_str());
}

// Brings a database of version 1 up to this one, unless another process has
// just done so. Storage keys handed out before are no longer valid then
// (they last an hour at most).
vq::Error upgradeSchema(Db& db) {
  if (auto err = db.script("BEGIN EXCLUSIVE")) return err;
  if (db.integer("PRAGMA user_version") == schemaVersion) return db.script("COMMIT");
  vq::Error err = db.script("DROP TABLE keys");
  if (!err) err = addSecrets(db);
  if (!err) err = setVersion(db);
  if (!err) err = db.script("COMMIT");
  if (err) db.rollback();
  return err;
}

// Creates the schema (and imports the earlier state) unless another process
// has just done so.
vq::Error createSchema(Db& db, const std::optional<State>& old) {
  if (auto err = db.script("BEGIN EXCLUSIVE")) return err;
  if (db.integer("PRAGMA application_id") == applicationId) return db.script("COMMIT");
  vq::Error err = db.script(schema);
  if (!err) {
    const Account a = old ? old->account : Account{};
    db.run(
        "INSERT INTO account (only, username, premium, total_bytes, max_file_bytes, key_check, "
        "key_device, direct_upload) VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        {a.username, int64_t{a.premium}, a.totalBytes, a.maxFileBytes, a.keyCheck, a.keyDevice,
         int64_t{a.directUpload}});
    if (old) {
      Tx tx = Tx(db);
      importState(tx, *old);
    }
    err = db.takeError();
  }
  if (!err) err = addSecrets(db);
  if (!err) err = setVersion(db);
  if (!err) err = db.script("COMMIT");
  if (err) db.rollback();
  return err;
}

}  // namespace

vq::Result<Store> Store::open(const std::string& dir) {
  std::error_code ec;
  const bool existed = fs::exists(dir, ec);
  for (const char* sub : {"", "/blobs", "/tmp"}) {
    fs::create_directories(dir + sub, ec);
    if (ec) return vq::Error::make("cannot create " + dir + sub + ": " + ec.message());
  }
  // Device codes are hashed, but the files are still nobody else's business.
  if (!existed) fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  std::string abs = fs::absolute(dir, ec).lexically_normal().string();
  if (ec) abs = dir;
  while (abs.size() > 1 && abs.back() == '/') abs.pop_back();

  const std::string path = abs + "/state.db", oldPath = abs + "/state.json";
  const bool fresh = !fs::exists(path, ec);
  std::optional<State> old;
  if (fresh) {
    auto read = readOldState(oldPath);
    if (!read) return read.error();
    old = std::move(*read);
  }
  auto db = Db::open(path, true);
  if (!db) return db.error();
  bool empty = false;
  int64_t version = 0;
  vq::Error err = checkDatabase(**db, empty, version);
  if (!err) {
    err = (*db)->script(("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; "
                         "PRAGMA foreign_keys = ON; PRAGMA cache_size = " +
                         std::to_string(-cacheKiB) + "; PRAGMA secure_delete = OFF")
                            .c_str());
  }
  if (!err && empty) err = createSchema(**db, old);
  if (!err && !empty && version < schemaVersion) err = upgradeSchema(**db);
  std::string keySecret;
  if (!err) {
    for (Query q = (*db)->query("SELECT storage_keys FROM secrets"); q.next();) {
      keySecret = q.text(0);
    }
    err = (*db)->takeError();
    if (!err && keySecret.empty()) err = vq::Error::make(path + " has no key secret");
  }
  std::unique_ptr<Db> checkpointDb;
  if (!err) {
    auto opened = Db::open(path, false);
    if (opened) checkpointDb = std::move(*opened);
    // A connection checkpoints nothing before it has seen that the
    // database is in WAL mode.
    err = opened ? checkpointDb->script("PRAGMA journal_mode = WAL") : opened.error();
  }
  if (err) {
    checkpointDb.reset();
    db->reset();
    // A database this call created goes again, so nothing has changed.
    if (fresh) {
      for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(path + suffix, ec);
    }
    return err;
  }
  if (old) {
    fs::rename(oldPath, oldPath + ".imported", ec);
    vq::logLine("devserver: imported " + oldPath + " into " + path);
  }
  auto shared = std::make_shared<Shared>();
  shared->db = std::move(*db);
  shared->keySecret = std::move(keySecret);
  shared->checkpointer = std::make_unique<Checkpointer>(std::move(checkpointDb), shared->mu);
  shared->db->onCommit([c = shared->checkpointer.get()](int walPages) { c->committed(walPages); });
  return Store(abs, std::move(shared));
}

const std::string& Store::keySecret() const { return shared_->keySecret; }

std::string Store::blobPath(const std::string& blobId) const { return dir_ + "/blobs/" + blobId; }

vq::Error Store::read(const std::function<void(Tx&)>& fn) const {
  std::lock_guard lk(shared_->mu);
  Db& db = *shared_->db;
  if (auto err = db.control("BEGIN")) return err;
  Tx tx(db);
  fn(tx);
  const vq::Error err = db.takeError();
  const vq::Error committed = db.control("COMMIT");
  if (committed) db.rollback();  // a failed COMMIT leaves the transaction open
  return err ? err : committed;
}

// Changes that queue up while the connection is busy are run by whichever
// of their callers gets it next, one after another in one transaction, and
// committed together: a commit (the WAL's frames, the file locks) is most of
// a small change's cost. No caller returns before its change is committed.
vq::Error Store::update(const std::function<bool(Tx&)>& fn) const {
  Change mine(fn);
  {
    std::lock_guard q(shared_->queueMu);
    shared_->queued.push_back(&mine);
  }
  std::vector<std::string> erased;
  {
    std::lock_guard lk(shared_->mu);
    if (mine.done) return mine.result;  // committed by the caller before
    std::vector<Change*> group;
    {
      std::lock_guard q(shared_->queueMu);
      group.swap(shared_->queued);
    }
    const auto now = std::chrono::steady_clock::now();
    const bool sweep = now >= shared_->nextSweep;
    if (sweep) shared_->nextSweep = now + sweepInterval;
    erased = commitGroup(*shared_->db, group, sweep);
  }
  removeBlobFiles(erased);
  return mine.result;
}

// Each change runs in a savepoint of its own after the sweep, so a change
// that undoes itself (or fails on its own) leaves the others in place. A
// failure that ends the whole transaction, or of the commit, fails every
// change of the group. Returns the blobs whose files are to go.
std::vector<std::string> Store::commitGroup(Db& db, const std::vector<Change*>& group, bool sweep) {
  const auto failAll = [&](const vq::Error& err) {
    db.rollback();
    for (Change* c : group) c->result = err, c->done = true;
    return std::vector<std::string>();
  };
  if (auto err = db.control("BEGIN IMMEDIATE")) return failAll(err);
  Tx tx(db);
  if (sweep) tx.sweep(vq::Time::now());
  if (auto err = db.takeError()) return failAll(err);
  for (Change* c : group) {
    const size_t mark = tx.erasedBlobs_.size();
    if (auto err = db.control("SAVEPOINT change")) return failAll(err);
    const bool keep = c->fn(tx);
    c->result = db.takeError();
    if (keep && !c->result) {
      if (auto err = db.control("RELEASE change")) return failAll(err);
      continue;
    }
    if (!db.inTransaction()) return failAll(c->result);
    tx.erasedBlobs_.resize(mark);
    vq::Error err = db.control("ROLLBACK TO change");
    if (!err) err = db.control("RELEASE change");
    if (err) return failAll(err);
  }
  if (auto err = db.control("COMMIT")) return failAll(err);
  for (Change* c : group) c->done = true;
  return std::move(tx.erasedBlobs_);
}

void Store::removeBlobFiles(const std::vector<std::string>& blobIds) const {
  for (const auto& id : blobIds) ::unlink(blobPath(id).c_str());
}

std::string newBlobId() {
  return randomFrom("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 10);
}

std::string newRecordId(std::string_view prefix) {
  constexpr std::string_view hex = "0123456789abcdef";
  constexpr size_t countDigits = 13;  // microseconds since 1970, until 2112
  static std::atomic<uint64_t> next{
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count())};
  const uint64_t count = next.fetch_add(1);
  std::string id(prefix);
  for (size_t digit = countDigits; digit-- > 0;) id += hex[(count >> (4 * digit)) & 15];
  return id + randomFrom(hex, 8);
}

vq::Result<std::unique_ptr<IncomingBlob>> IncomingBlob::create(const Store& store) {
  std::string tmpl = store.tmpDir() + "/upload-XXXXXX";
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return sysError("cannot create an upload file");
  return std::unique_ptr<IncomingBlob>(new IncomingBlob(tmpl, fd));
}

IncomingBlob::~IncomingBlob() {
  if (fd_ >= 0) ::close(fd_);
  if (!moved_) ::unlink(path_.c_str());
}

vq::Error IncomingBlob::write(const char* data, size_t n) {
  if (fd_ < 0) return vq::Error::make("upload file is closed");
  hash_.update(std::string_view(data, n));
  size_ += static_cast<int64_t>(n);
  // A whole block with nothing held goes to the file as it is.
  if (buffer_.empty() && n >= incomingBufferSize) return writeAll(fd_, data, n);
  if (buffer_.capacity() < incomingBufferSize) buffer_.reserve(incomingBufferSize);
  while (n > 0) {
    const size_t take = std::min(n, incomingBufferSize - buffer_.size());
    buffer_.insert(buffer_.end(), data, data + take);
    data += take;
    n -= take;
    if (buffer_.size() == incomingBufferSize) {
      if (auto err = writeBuffered()) return err;
    }
  }
  return {};
}

vq::Error IncomingBlob::writeBuffered() {
  auto err = writeAll(fd_, buffer_.data(), buffer_.size());
  buffer_.clear();
  return err;
}

vq::Result<std::string> IncomingBlob::finish() {
  if (fd_ < 0) return vq::Error::make("upload file is closed");
  vq::Error err = writeBuffered();
  if (::close(fd_) != 0 && !err) err = sysError("cannot close an upload");
  fd_ = -1;
  if (err) return err;
  const auto digest = hash_.finish();
  return vq::hexEncode(digest);
}

vq::Error takenBlobIdError() { return vq::Error::make("a new blob's id is taken"); }

vq::Result<std::string> IncomingBlob::store(const Store& store) {
  if (fd_ >= 0 || moved_) return vq::Error::make("upload file is not finished");
  for (;;) {
    std::string id = newBlobId();
    const std::string path = store.blobPath(id);
    int rc = ::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && errno == EINVAL) {
      // A file system that cannot refuse to replace in a rename.
      rc = ::link(path_.c_str(), path.c_str());
      if (rc == 0) ::unlink(path_.c_str());
    }
    if (rc == 0) {
      moved_ = true;
      return id;
    }
    if (errno != EEXIST) return sysError("cannot store an upload");
  }
}

}  // namespace vqd
