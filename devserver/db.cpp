/*
 * Runs SQL over one SQLite connection, with a cache of prepared statements keyed by their text.
 * `query` finds or prepares a statement, binds the values and lends it to a `Query`, whose
 * destructor readies it for the next use. Failures there land in `error_`, and while it is set
 * `query` hands out a `Query` without rows, so a caller can run several statements and ask
 * `takeError` once at the end. `open`, `script`, `control` and `checkpoint` return their own
 * errors instead.
 */
#include "db.h"

#include <sqlite3.h>

#include <mutex>
#include <utility>

#include "wal_writes.h"

namespace vqd {

// The pointer is null after a move or a failed `query`. Without the reset, a query left before its
// last row would keep its read transaction open; the bindings are cleared because a reset keeps
// them.
Query::~Query() {
  if (st_ == nullptr) return;
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
}

// Once this has answered false, don't call it again: SQLite would start a finished statement over.
bool Query::next() {
  if (st_ == nullptr) return false;
  const int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) db_.fail("a query failed");
  return false;
}

bool Query::isNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }

int64_t Query::integer(int col) const { return sqlite3_column_int64(st_, col); }

// NULL reads as an empty string, so ask `isNull` to tell them apart. The text is fetched before
// its byte count, since fetching may convert the value and change its size.
std::string Query::text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(st_, col))) : std::string();
}

vq::Result<std::unique_ptr<Db>> Db::open(const std::string& path, bool create) {
  // No memory statistics: keeping them takes a process-wide lock in every
  // allocation SQLite makes, and nothing here reads them.
  static std::once_flag configured;
  // SQLite accepts this setting only before it is initialized, so it must precede the first open
  // in the process.
  std::call_once(configured, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  sqlite3* raw = nullptr;
  // Without SQLite's own mutex, two threads must not use one connection at the same time.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, walWritesVfs());
  if (rc != SQLITE_OK) {
    const std::string why = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    // A failed open can still leave a handle to close; its message is copied first because it goes
    // with the handle.
    sqlite3_close(raw);
    return vq::Error::make("cannot open " + path + ": " + why);
  }
  sqlite3_extended_result_codes(raw, 1);
  return std::unique_ptr<Db>(new Db(path, raw));
}

Db::~Db() {
  // Statements go first: `sqlite3_close` refuses a connection that still has some.
  for (auto& [sql, st] : statements_) sqlite3_finalize(st);
  sqlite3_close(db_);
}

sqlite3_stmt* Db::prepare(const char* sql) {
  // One text means one shared statement, so a `Query` must be gone before the same SQL is queried
  // again on this connection.
  if (auto it = statements_.find(std::string_view(sql)); it != statements_.end()) return it->second;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
    fail("a statement could not be prepared");
    return nullptr;
  }
  statements_.emplace(sql, st);
  return st;
}

Query Db::query(const char* sql, std::initializer_list<DbValue> params) {
  sqlite3_stmt* st = failed() ? nullptr : prepare(sql);
  if (st == nullptr) return Query(*this, nullptr);
  int i = 1;
  for (const auto& v : params) {
    int rc = SQLITE_OK;
    if (const auto* n = std::get_if<int64_t>(&v)) {
      rc = sqlite3_bind_int64(st, i, *n);
    } else if (const auto* s = std::get_if<std::string>(&v)) {
      // SQLite takes its own copy, as the parameters are gone by the time the caller steps through
      // the rows.
      rc = sqlite3_bind_text(st, i, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
    } else {
      rc = sqlite3_bind_null(st, i);
    }
    if (rc != SQLITE_OK) {
      fail("a value could not be bound");
      sqlite3_reset(st);
      return Query(*this, nullptr);
    }
    ++i;
  }
  return Query(*this, st);
}

int64_t Db::run(const char* sql, std::initializer_list<DbValue> params) {
  Query q = query(sql, params);
  while (q.next()) {
  }
  // The count fits INSERT, UPDATE and DELETE; after other statements SQLite still reports that of
  // an earlier change.
  return failed() ? 0 : sqlite3_changes64(db_);
}

vq::Error Db::script(const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) == SQLITE_OK) return {};
  const std::string why = msg ? msg : sqlite3_errmsg(db_);
  sqlite3_free(msg);
  return vq::Error::make(path_ + ": " + why);
}

vq::Error Db::control(const char* sql) {
  // The held error is set aside because `query` runs nothing while one is present, then put back
  // as this statement's own is returned.
  vq::Error held = std::exchange(error_, vq::Error());
  run(sql);
  return std::exchange(error_, std::move(held));
}

bool Db::inTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

void Db::rollback() {
  if (inTransaction()) (void)control("ROLLBACK");
}

int64_t Db::integer(const char* sql, std::initializer_list<DbValue> params, int64_t fallback) {
  Query q = query(sql, params);
  return q.next() ? q.integer(0) : fallback;
}

void Db::onCommit(std::function<void(int walPages)> afterCommit) {
  afterCommit_ = std::move(afterCommit);
  sqlite3_wal_hook(
      db_,
      [](void* self, sqlite3*, const char*, int pages) {
        static_cast<Db*>(self)->afterCommit_(pages);
        return SQLITE_OK;
      },
      this);
}

vq::Result<int> Db::checkpoint() {
  int walPages = 0;
  const int rc =
      sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &walPages, nullptr);
  if (rc == SQLITE_BUSY) return walPages;  // another checkpoint runs
  if (rc != SQLITE_OK) return vq::Error::make(path_ + ": " + sqlite3_errmsg(db_) + " (checkpoint)");
  return walPages;
}

vq::Error Db::takeError() { return std::exchange(error_, vq::Error()); }

void Db::fail(const std::string& what) {
  // The first failure is kept, since later ones may merely follow from it.
  if (error_) return;
  error_ = vq::Error::make(path_ + ": " + sqlite3_errmsg(db_) + " (" + what + ")");
}

}  // namespace vqd
