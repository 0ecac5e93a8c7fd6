// The reference server's store under concurrent changes: changes that
// queue up share a commit, yet each is kept or undone on its own, and a
// caller's change is visible to another connection once `update` returns.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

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

TEST(ServerStore, ConcurrentChangesAreKeptOrUndoneEachOnItsOwnAndCommittedOnReturn) {
  vqtest::TempDir dir;
  auto writer = vqd::Store::open(dir.path());
  ASSERT_TRUE(writer) << writer.error().message();
  // Another connection, as the command-line tools have.
  auto reader = vqd::Store::open(dir.path());
  ASSERT_TRUE(reader) << reader.error().message();

  constexpr int threads = 8, changes = 60;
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

// Tokens and keys past their time are forgotten by a sweep that runs at
// most once a second, so every lookup checks the time itself: one just past
// its time is never found, by a look or by a change, swept or not.
TEST(ServerStore, TokenAndKeyPastTheirTimeAreNeverFound) {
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
    s.putKey("key-hash", {"upload", "token-hash", "", end});
    return true;
  }));
  const auto found = [&](bool byChange) {
    bool token = false, key = false;
    const auto look = [&](vqd::Tx& s) {
      token = s.token("token-hash").has_value();
      key = s.key("key-hash").has_value();
    };
    const vq::Error err =
        byChange ? store->update([&](vqd::Tx& s) { return look(s), true; }) : store->read(look);
    EXPECT_FALSE(err);
    return std::pair{token, key};
  };
  EXPECT_EQ(found(false), std::pair(true, true));
  EXPECT_EQ(found(true), std::pair(true, true));
  std::this_thread::sleep_until(std::chrono::system_clock::now() + std::chrono::milliseconds(600));
  EXPECT_EQ(found(false), std::pair(false, false));
  EXPECT_EQ(found(true), std::pair(false, false));
}

}  // namespace
