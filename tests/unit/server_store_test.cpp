// The reference server's store under concurrent changes: changes that
// queue up share a commit, yet each is kept or undone on its own, and a
// caller's change is visible to another connection once `update` returns.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "devserver/db.h"
#include "devserver/store.h"
#include "testutil.h"

namespace {

enum class Outcome { kept, undone, failed };

// Change `i` of a thread: keeps most, undoes some after changing a record,
// and fails some on a statement of its own (a file naming no blob breaks
// a foreign key) after changing a record.
Outcome outcomeOf(int i) {
  if (i % 7 == 3) return Outcome::failed;
  if (i % 3 == 0) return Outcome::undone;
  return Outcome::kept;
}

// `threads` callers each make changes of every outcome on one store, and
// check each on another connection right after it returns.
void checkChangesKeptOrUndone(int threads) {
  vqtest::TempDir dir;
  auto writer = vqd::Store::open(dir.path());
  ASSERT_TRUE(writer) << writer.error().message();
  // Another connection, as the command-line tools have.
  auto reader = vqd::Store::open(dir.path());
  ASSERT_TRUE(reader) << reader.error().message();

  constexpr int changes = 60;
  std::atomic<int> wrong{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < changes; ++i) {
        const std::string name = "d" + std::to_string(t) + "-" + std::to_string(i);
        const Outcome want = outcomeOf(i);
        const vq::Error err = writer->update([&](vqd::Tx& s) {
          s.putDevice({name, name, "", false, vq::Time::now(), nullptr, {}});
          if (want == Outcome::failed) {
            vqd::StoredFile f;
            f.id = "f-" + name;
            f.kind = "stoweld";
            f.blobId = "no-such-blob";
            f.deviceId = name;
            s.addFile(f);
          }
          return want != Outcome::undone;
        });
        if (static_cast<bool>(err) != (want == Outcome::failed)) ++wrong;
        bool seen = false;
        const vq::Error readErr =
            reader->read([&](vqd::Tx& s) { seen = s.deviceByName(name, true).has_value(); });
        if (readErr || seen != (want == Outcome::kept)) ++wrong;
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(wrong.load(), 0);

  size_t devices = 0, files = 0;
  ASSERT_FALSE(reader->read([&](vqd::Tx& s) {
    const vqd::State all = s.everything();
    devices = all.devices.size();
    files = all.files.size();
  }));
  size_t kept = 0;
  for (int i = 0; i < changes; ++i) kept += outcomeOf(i) == Outcome::kept;
  EXPECT_EQ(devices, kept * threads);
  EXPECT_EQ(files, 0u);
}

// One caller's changes are each a group alone; eight callers' share groups.
TEST(ServerStore, ChangesAreKeptOrUndoneEachOnItsOwnAndCommittedOnReturn) {
  for (const int threads : {1, 8}) {
    SCOPED_TRACE(std::to_string(threads) + " callers");
    checkChangesKeptOrUndone(threads);
  }
}

// A reading whose commit fails reports it, and the store goes on: here a
// trigger (made by another connection) breaks a deferred foreign key, which
// SQLite checks only at the commit.
TEST(ServerStore, AFailedCommitOfAReadingIsReported) {
  vqtest::TempDir dir;
  auto store = vqd::Store::open(dir.path());
  ASSERT_TRUE(store) << store.error().message();
  {
    auto other = vqd::Db::open(dir.path() + "/state.db", false);
    ASSERT_TRUE(other) << other.error().message();
    ASSERT_FALSE((*other)->script(
        "CREATE TABLE trap (device TEXT REFERENCES devices (id) DEFERRABLE INITIALLY DEFERRED);"
        "CREATE TRIGGER trapped AFTER UPDATE ON account BEGIN "
        "INSERT INTO trap VALUES ('no such device'); END"));
  }
  const vq::Error err = store->read([](vqd::Tx& s) { s.putAccount(s.account()); });
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("FOREIGN KEY"), std::string::npos) << err.message();
  // The failed transaction was undone: the next ones start.
  EXPECT_FALSE(store->read([](vqd::Tx& s) { (void)s.account(); }));
  EXPECT_FALSE(store->update([](vqd::Tx& s) {
    s.putDevice({"d", "d", "", false, vq::Time::now(), nullptr, {}});
    return true;
  }));
}

// The checkpoint sequence number in the WAL's header: how many times the
// WAL has been started over since it was made.
uint32_t walRestarts(const std::string& walPath) {
  std::ifstream in(walPath, std::ios::binary);
  unsigned char header[16] = {};
  in.read(reinterpret_cast<char*>(header), sizeof header);
  return uint32_t{header[12]} << 24 | uint32_t{header[13]} << 16 | uint32_t{header[14]} << 8 |
         header[15];
}

// The WAL is copied back into the database and started over while changes
// go on, by the store's own thread: written through several times over, it
// has been started over, and every change is there when the database is
// opened again.
TEST(ServerStore, TheLogIsCopiedBackAndStartedOverWhileChangesGoOn) {
  vqtest::TempDir dir;
  constexpr int threads = 4;
  // A change of a report this long writes about nine pages to the WAL.
  const std::string report(16 * 1024, 'r');
  const int changes = 4 * vqd::walCheckpointPages / 5 / threads;
  {
    auto store = vqd::Store::open(dir.path());
    ASSERT_TRUE(store) << store.error().message();
    std::atomic<int> failed{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        for (int i = 0; i < changes; ++i) {
          const std::string name = "d" + std::to_string(t) + "-" + std::to_string(i);
          failed += static_cast<bool>(store->update([&](vqd::Tx& s) {
            s.putDevice({name, name, "", false, vq::Time::now(), report, {}});
            return true;
          }));
        }
      });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_GE(walRestarts(dir.path() + "/state.db-wal"), 1u);
  }
  auto again = vqd::Store::open(dir.path());
  ASSERT_TRUE(again) << again.error().message();
  size_t devices = 0;
  ASSERT_FALSE(again->read([&](vqd::Tx& s) { devices = s.everything().devices.size(); }));
  EXPECT_EQ(devices, static_cast<size_t>(threads * changes));
}

// Tokens past their time are forgotten by a sweep that runs at most once a
// second, so every lookup checks the time itself: one just past its time is
// never found, by a look or by a change, swept or not.
TEST(ServerStore, TokenPastItsTimeIsNeverFound) {
  vqtest::TempDir dir;
  auto store = vqd::Store::open(dir.path());
  ASSERT_TRUE(store) << store.error().message();
  const vq::Time end = vq::Time::now().add(std::chrono::milliseconds(500));
  // The first change sweeps; the next ones within a second do not.
  ASSERT_FALSE(store->update([&](vqd::Tx& s) {
    s.putDevice({"dev", "dev", "", false, vq::Time::now(), nullptr, {}});
    vqd::UploadToken t;
    t.deviceId = "dev";
    t.purpose = "stoweld";
    t.expiresAt = end;
    s.putToken("token-hash", t);
    return true;
  }));
  const auto found = [&](bool byChange) {
    bool token = false;
    const auto look = [&](vqd::Tx& s) { token = s.token("token-hash").has_value(); };
    const vq::Error err =
        byChange ? store->update([&](vqd::Tx& s) { return look(s), true; }) : store->read(look);
    EXPECT_FALSE(err);
    return token;
  };
  EXPECT_TRUE(found(false));
  EXPECT_TRUE(found(true));
  std::this_thread::sleep_until(std::chrono::system_clock::now() + std::chrono::milliseconds(600));
  EXPECT_FALSE(found(false));
  EXPECT_FALSE(found(true));
}

// A database of the first schema, which kept a record of every storage key,
// is brought up to date when opened: its records stay, the key table goes,
// and a key secret is made once, then kept across openings.
TEST(ServerStore, FirstSchemaIsUpgradedInPlace) {
  vqtest::TempDir dir;
  {
    auto store = vqd::Store::open(dir.path());
    ASSERT_TRUE(store) << store.error().message();
    ASSERT_FALSE(store->update([](vqd::Tx& s) {
      s.putDevice({"dev", "laptop", "", false, vq::Time::now(), nullptr, {}});
      return true;
    }));
  }
  {
    auto db = vqd::Db::open(dir / "state.db", false);
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_FALSE((*db)->script(
        "DROP TABLE secrets; CREATE TABLE keys (hash TEXT PRIMARY KEY, purpose TEXT NOT NULL, "
        "token_sha256 TEXT, blob_id TEXT, expires_at INTEGER NOT NULL) WITHOUT ROWID; "
        "INSERT INTO keys VALUES ('h', 'upload', NULL, NULL, 0); PRAGMA user_version = 1"));
  }
  std::string secret;
  for (int opening = 0; opening < 2; ++opening) {
    auto store = vqd::Store::open(dir.path());
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_EQ(store->keySecret().size(), 64u);
    if (opening == 0) secret = store->keySecret();
    EXPECT_EQ(store->keySecret(), secret) << "the secret outlives the process";
    std::optional<vqd::Device> dev;
    ASSERT_FALSE(store->read([&](vqd::Tx& s) { dev = s.deviceByName("laptop", true); }));
    EXPECT_TRUE(dev);
  }
  auto db = vqd::Db::open(dir / "state.db", false);
  ASSERT_TRUE(db);
  EXPECT_EQ((*db)->integer("SELECT count(*) FROM sqlite_master WHERE name = 'keys'"), 0);
  EXPECT_EQ((*db)->integer("PRAGMA user_version"), 2);
}

// Record ids sort in the order they were made, on each thread, and no two
// are alike.
TEST(ServerStore, RecordIdsSortInTheOrderTheyWereMade) {
  constexpr int perThread = 2000;
  std::vector<std::vector<std::string>> made(4);
  std::vector<std::thread> threads;
  for (auto& ids : made) {
    threads.emplace_back([&ids] {
      for (int i = 0; i < perThread; ++i) ids.push_back(vqd::newRecordId("dev-"));
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& ids : made) {
    for (size_t i = 0; i < ids.size(); ++i) {
      ASSERT_EQ(ids[i].size(), 4u + 21u) << ids[i];
      ASSERT_EQ(ids[i].rfind("dev-", 0), 0u);
      ASSERT_EQ(ids[i].find_first_not_of("0123456789abcdef", 4), std::string::npos) << ids[i];
      if (i > 0) {
        ASSERT_LT(ids[i - 1], ids[i]) << "made one after another";
      }
      all.insert(ids[i]);
    }
  }
  EXPECT_EQ(all.size(), made.size() * perThread) << "no two alike";
  EXPECT_LT(*std::prev(all.end()), vqd::newRecordId("dev-")) << "a later one sorts after them";
}

}  // namespace
