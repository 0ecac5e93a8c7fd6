// A thin layer over one SQLite connection: prepared statements kept per
// connection, values bound as parameters (never spliced into SQL text), and
// errors as values.
//
// Terms:
// - value: what a parameter or a column holds here: NULL, an integer or
//   text.
// - query: one run of a prepared statement; its rows are read in order and
//   the statement is reset when the query goes away.
// - sticky error: the first failure of a connection's statements since
//   `takeError`; later statements of a failed transaction are not run.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <variant>

#include "error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vqd {

using DbValue = std::variant<std::nullptr_t, int64_t, std::string>;

class Db;

class Query {
 public:
  Query(Query&& o) noexcept : db_(o.db_), st_(o.st_) { o.st_ = nullptr; }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  ~Query();

  // The next row; false at the end or after a failure (the connection
  // keeps the error).
  bool next();
  bool isNull(int col) const;
  int64_t integer(int col) const;
  std::string text(int col) const;

 private:
  friend class Db;
  Query(Db& db, sqlite3_stmt* st) : db_(db), st_(st) {}
  Db& db_;
  sqlite3_stmt* st_;
};

class Db {
 public:
  // Opens (or creates) the file; `create` false makes a missing file an error.
  static vq::Result<std::unique_ptr<Db>> open(const std::string& path, bool create);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  const std::string& path() const { return path_; }

  // A query with its parameters bound (?1, ?2, ... in order).
  Query query(const char* sql, std::initializer_list<DbValue> params = {});
  // Runs a statement to its end; the number of rows it changed.
  int64_t run(const char* sql, std::initializer_list<DbValue> params = {});
  // Runs SQL text without parameters (schema, pragmas), at once.
  vq::Error script(const char* sql);
  // Runs one statement without parameters or rows (transaction control),
  // prepared once; its own error, which does not stick. Runs also while an
  // error is held, so that a failed transaction can be undone.
  vq::Error control(const char* sql);
  // False once a transaction has ended, also when SQLite ended it itself
  // after a failure.
  bool inTransaction() const;
  // Undoes the open transaction, if any. Called on the way out of a failure,
  // whose error is the one to report.
  void rollback();
  // The first integer of the first row (or `fallback`).
  int64_t integer(const char* sql, std::initializer_list<DbValue> params = {},
                  int64_t fallback = 0);

  // From now on SQLite checkpoints nothing after this connection's commits
  // (a checkpoint waits for the disk inside the commit); `afterCommit` gets
  // the WAL's length in pages after each commit instead.
  void onCommit(std::function<void(int walPages)> afterCommit);
  // Copies the WAL back into the database as far as no reader needs it,
  // waiting for no reader or writer (a passive checkpoint); the WAL's
  // length in pages that it saw.
  vq::Result<int> checkpoint();

  bool failed() const { return static_cast<bool>(error_); }
  vq::Error takeError();
  void fail(const std::string& what);

 private:
  friend class Query;
  Db(std::string path, sqlite3* db) : path_(std::move(path)), db_(db) {}
  sqlite3_stmt* prepare(const char* sql);
  std::string path_;
  sqlite3* db_;
  std::map<std::string, sqlite3_stmt*, std::less<>> statements_;  // by their SQL text
  std::function<void(int)> afterCommit_;
  vq::Error error_;
};

}  // namespace vqd
