// The reference server's write-ahead log holds back a commit's frames and
// writes them together: whatever the size of a commit, and also when a
// transaction spills pages early and writes them again, the log on disk
// must hold the whole commit once COMMIT returns.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "devserver/db.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;

std::string bodyOf(int id, size_t size) {
  std::string body(size, ' ');
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7 + id) % 26);
  return body;
}

std::unique_ptr<vqd::Db> openLog(const std::string& path, bool create) {
  auto db = vqd::Db::open(path, create);
  EXPECT_TRUE(db) << db.error().message();
  if (!db) return nullptr;
  // No checkpoint, so everything read below comes from the log.
  EXPECT_FALSE((*db)->script(
      "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA wal_autocheckpoint = 0"));
  return std::move(*db);
}

std::string bodyIn(vqd::Db& db, int id) {
  vqd::Query q = db.query("SELECT body FROM t WHERE id = ?1", {int64_t{id}});
  return q.next() ? q.text(0) : std::string("(missing)");
}

TEST(ServerWalWrites, EveryCommitIsWholeInTheLogWhenItReturns) {
  vqtest::TempDir dir;
  const std::string path = dir / "t.db";
  auto writer = openLog(path, true);
  ASSERT_TRUE(writer);
  ASSERT_FALSE(writer->script("CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT NOT NULL)"));
  auto reader = openLog(path, false);
  ASSERT_TRUE(reader);

  // Around the sizes where one write call is no longer enough.
  const std::vector<size_t> sizes = {1,         3000,      60 << 10,     64 << 10,
                                     100 << 10, 128 << 10, 140 << 10,    200 << 10,
                                     256 << 10, 1 << 20,   (3 << 20) + 5};
  int id = 0;
  for (size_t size : sizes) {
    ++id;
    ASSERT_FALSE(writer->control("BEGIN IMMEDIATE"));
    writer->run("INSERT INTO t (id, body) VALUES (?1, ?2)", {int64_t{id}, bodyOf(id, size)});
    ASSERT_FALSE(writer->takeError()) << size;
    ASSERT_FALSE(writer->control("COMMIT")) << size;
    EXPECT_EQ(bodyIn(*reader, id), bodyOf(id, size)) << size;
  }

  // A cache too small for the transaction writes pages to the log before
  // the commit, then writes some of them again.
  ASSERT_FALSE(writer->script("PRAGMA cache_size = 5"));
  ASSERT_FALSE(writer->control("BEGIN IMMEDIATE"));
  for (int row = 100; row < 400; ++row) {
    writer->run("INSERT INTO t (id, body) VALUES (?1, ?2)", {int64_t{row}, bodyOf(row, 3000)});
  }
  for (int row = 100; row < 400; row += 3) {
    writer->run("UPDATE t SET body = ?2 WHERE id = ?1", {int64_t{row}, bodyOf(row + 1, 2000)});
  }
  ASSERT_FALSE(writer->takeError());
  ASSERT_FALSE(writer->control("COMMIT"));

  // What a crash right now would leave: the database file and its log.
  const std::string copy = dir / "copy.db";
  fs::copy_file(path, copy);
  fs::copy_file(path + "-wal", copy + "-wal");
  auto copied = openLog(copy, false);
  ASSERT_TRUE(copied);
  for (vqd::Db* db : {reader.get(), copied.get()}) {
    id = 0;
    for (size_t size : sizes) {
      ++id;
      EXPECT_EQ(bodyIn(*db, id), bodyOf(id, size)) << db->path() << " " << size;
    }
    for (int row = 100; row < 400; ++row) {
      const std::string want = row % 3 == 1 ? bodyOf(row + 1, 2000) : bodyOf(row, 3000);
      ASSERT_EQ(bodyIn(*db, row), want) << db->path() << " row " << row;
    }
  }
}

}  // namespace
