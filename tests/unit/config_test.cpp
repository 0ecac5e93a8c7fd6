// The configuration file's exact bytes, and reading it back.
#include "config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "testutil.h"

namespace vq {
namespace {

// Pins down the JSON text `encodeConfig` writes and what `decodeConfig` accepts, mostly by
// encoding a record, comparing the text byte for byte, then decoding it and encoding once more.
// Tests that save or load first point XDG_CONFIG_HOME at a TempDir, so `save`, `loadConfig` and
// `configPath` all work inside it. The last test adds the stamp journal, where order matters:
// append, load, set the key, fold, save. `at` dereferences the parsed time unchecked, so give it
// only well-formed RFC 3339 literals.
Time at(const char* text) { return *parseRFC3339(text); }

TEST(ConfigFile, ReferenceFilesRoundTripByteForByte) {
  for (const char* name : {"config-empty.json", "config-full.json"}) {
    const std::string bytes = vqtest::readFile(vqtest::sharedPath("testvectors/config/") + name);
    auto cfg = decodeConfig(bytes);
    ASSERT_TRUE(cfg) << name << ": " << cfg.error().message();
    // Holds only while the reference files are exactly in the encoder's form, so a change in key
    // order, indentation, escaping or the missing final newline fails here.
    EXPECT_EQ(encodeConfig(*cfg), bytes) << name;
  }
}

TEST(ConfigFile, ReferenceFullFileFields) {
  auto cfg =
      decodeConfig(vqtest::readFile(vqtest::sharedPath("testvectors/config/config-full.json")));
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->ServerURL, "http://127.0.0.1:1/a&b");
  EXPECT_EQ(cfg->DeviceToken, "t<k>");
  EXPECT_TRUE(cfg->KeyConfirmed);
  ASSERT_TRUE(cfg->Folders);
  ASSERT_EQ(cfg->Folders->size(), 2u);
  const auto& f = (*cfg->Folders)[0];
  EXPECT_EQ(f.Path, "/home/x/D&<>");
  // An unset time is still written, as 0001-01-01T00:00:00Z, and has to read back as zero rather
  // than as a real moment in year 1.
  EXPECT_TRUE(f.RetryAt.isZero());
  // All nine digits of the fraction must survive; keeping only microseconds would give 123456000.
  EXPECT_EQ(f.FileState.at("/home/x/D&<>/b").ModTime.nanos(), 123456789);
  EXPECT_TRUE((*cfg->Folders)[1].FileState.empty());
}

// `make` is a plain function pointer, so each record is built when its case runs. `expected` is
// the whole text, without a newline at the end.
struct EncodeCase {
  const char* name;
  Config (*make)();
  const char* expected;
};

// `Folders` is left unset, which is written as `null`; compare `lastFolderRemoved`.
Config emptyRecord() { return Config{}; }

// `emplace` sets `Folders` to a list with nothing in it, written as `[]`. The two states stay
// distinct through a save and a load, so code must not treat unset and empty as the same when
// writing.
Config lastFolderRemoved() {
  Config c;
  c.Folders.emplace();
  return c;
}

Config neverSynced() {
  Config c;
  c.ServerURL = "https://velquin.example";
  c.DeviceToken = "dev";
  c.Folders.emplace();
  c.Folders->push_back(WatchedFolder{"/home/ann/Docs & <Notes>", 10, {}, {}, {}, {}});
  return c;
}

// Stamps are added in the order b, B, é, a and must be written as B, a, b, é: by byte value, 0x42,
// 0x61, 0x62, then 0xc3. A locale's order would put them differently.
Config stampsAndOffsets() {
  Config c;
  c.Username = "ann";
  c.KeyStore = "secret-service";
  c.MasterKey = "c2VhbGVk";
  // Filled by position: the third value becomes `last_sync_at` and the fourth `first_at`. Both are
  // times, so swapping those fields in the struct would still compile and only show in the
  // expected text.
  WatchedFolder f{"/d", 2, at("2026-12-16T02:03:04.5Z"), at("2026-12-17T09:00:00+01:00"), {}, {}};
  f.FileState["/d/b"] = {3, at("2023-11-14T22:13:20.123456789-05:00")};
  f.FileState["/d/B"] = {1, at("2023-11-14T22:13:20Z")};
  f.FileState["/d/\xc3\xa9"] = {2, at("2023-11-14T22:13:20.1Z")};
  // The Unix epoch is a real time and is written as 1970; it must not be mistaken for the unset
  // time in year 1.
  f.FileState["/d/a"] = {0, Time::fromUnix(0, 0)};
  c.Folders.emplace();
  c.Folders->push_back(f);
  return c;
}

TEST(ConfigFile, EncodesExactBytes) {
  const EncodeCase cases[] = {
      {"empty record", emptyRecord,
       "{\n  \"server_url\": \"\",\n  \"device_token\": \"\",\n  \"folders\": null\n}"},
      {"last folder removed", lastFolderRemoved,
       "{\n  \"server_url\": \"\",\n  \"device_token\": \"\",\n  \"folders\": []\n}"},
      {"never synced", neverSynced,
       R"({
  "server_url": "https://velquin.example",
  "device_token": "dev",
  "folders": [
    {
      "path": "/home/ann/Docs \u0026 \u003cNotes\u003e",
      "interval_days": 10,
      "last_sync_at": "0001-01-01T00:00:00Z",
      "first_at": "0001-01-01T00:00:00Z",
      "retry_at": "0001-01-01T00:00:00Z"
    }
  ]
})"},
      {"stamps in byte order, offsets kept", stampsAndOffsets,
       R"({
  "server_url": "",
  "device_token": "",
  "username": "ann",
  "master_key": "c2VhbGVk",
  "key_store": "secret-service",
  "folders": [
    {
      "path": "/d",
      "interval_days": 2,
      "last_sync_at": "2026-12-16T02:03:04.5Z",
      "first_at": "2026-12-17T09:00:00+01:00",
      "retry_at": "0001-01-01T00:00:00Z",
      "file_state": {
        "/d/B": {
          "size": 1,
          "mod_time": "2023-11-14T22:13:20Z"
        },
        "/d/a": {
          "size": 0,
          "mod_time": "1970-01-01T00:00:00Z"
        },
        "/d/b": {
          "size": 3,
          "mod_time": "2023-11-14T22:13:20.123456789-05:00"
        },
        "/d/é": {
          "size": 2,
          "mod_time": "2023-11-14T22:13:20.1Z"
        }
      }
    }
  ]
})"},
  };
  for (const auto& c : cases) {
    const Config cfg = c.make();
    const std::string bytes = encodeConfig(cfg);
    EXPECT_EQ(bytes, c.expected) << c.name;
    auto back = decodeConfig(bytes);
    ASSERT_TRUE(back) << c.name;
    // Compares the two texts and not the two records, so a field that the encoder does not write
    // would not be noticed here.
    EXPECT_EQ(encodeConfig(*back), bytes) << c.name << ": reading back changes nothing";
  }
}

// Unknown keys are skipped both at the top level, with a nested value, and inside a folder. A
// missing number reads as 0 and a missing time as year 1, and both are then written out.
TEST(ConfigFile, UnknownKeysAreDroppedAndMissingKeysLeftEmpty) {
  auto cfg = decodeConfig(
      R"({"server_url":"s","extra":{"x":[1,2]},"folders":[{"path":"/p","future":1}]})");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(encodeConfig(*cfg), R"({
  "server_url": "s",
  "device_token": "",
  "folders": [
    {
      "path": "/p",
      "interval_days": 0,
      "last_sync_at": "0001-01-01T00:00:00Z",
      "first_at": "0001-01-01T00:00:00Z",
      "retry_at": "0001-01-01T00:00:00Z"
    }
  ]
})");
}

// What a folder leaves out is written only when set, beside its schedule,
// and read back as it was; a file without it reads as before.
TEST(ConfigFile, LeaveOutChoicesOnlyWhenSet) {
  Config c;
  c.Folders.emplace();
  WatchedFolder f;
  f.Path = "/p";
  f.IntervalDays = 5;
  // The order of the patterns is part of the data and is kept, not sorted. The third one checks
  // that list entries are escaped like any other string.
  f.LeaveOut = {"*.tmp", "!keep.tmp", "<&>"};
  f.LeaveOutCaches = true;
  f.LeaveOutLargerThanMB = 200;
  f.FileState["/p/a"] = FileStamp{1, at("2026-12-16T02:03:04Z")};
  c.Folders->push_back(f);
  // A second folder with none of the choices shows that the keys are left out folder by folder,
  // not for the whole file.
  c.Folders->push_back(WatchedFolder{"/q", 2, {}, {}, {}, {}});
  const std::string bytes = encodeConfig(c);
  EXPECT_EQ(bytes, R"({
  "server_url": "",
  "device_token": "",
  "folders": [
    {
      "path": "/p",
      "interval_days": 5,
      "last_sync_at": "0001-01-01T00:00:00Z",
      "first_at": "0001-01-01T00:00:00Z",
      "retry_at": "0001-01-01T00:00:00Z",
      "leave_out": [
        "*.tmp",
        "!keep.tmp",
        "\u003c\u0026\u003e"
      ],
      "leave_out_caches": true,
      "leave_out_larger_than_mb": 200,
      "file_state": {
        "/p/a": {
          "size": 1,
          "mod_time": "2026-12-16T02:03:04Z"
        }
      }
    },
    {
      "path": "/q",
      "interval_days": 2,
      "last_sync_at": "0001-01-01T00:00:00Z",
      "first_at": "0001-01-01T00:00:00Z",
      "retry_at": "0001-01-01T00:00:00Z"
    }
  ]
})");
  auto back = decodeConfig(bytes);
  ASSERT_TRUE(back) << back.error().message();
  const WatchedFolder& p = back->Folders->at(0);
  EXPECT_EQ(p.LeaveOut, f.LeaveOut);
  EXPECT_TRUE(p.LeaveOutCaches);
  EXPECT_EQ(p.LeaveOutLargerThanMB, 200);
  const WatchedFolder& q = back->Folders->at(1);
  EXPECT_TRUE(q.LeaveOut.empty());
  EXPECT_FALSE(q.LeaveOutCaches);
  // 0 is the unset value, the one for which the encoder leaves the key out.
  EXPECT_EQ(q.LeaveOutLargerThanMB, 0);
  EXPECT_EQ(encodeConfig(*back), bytes);
  // Null and an empty list read as nothing left out.
  auto empty =
      decodeConfig(R"({"folders":[{"path":"/p","leave_out":[],"leave_out_caches":null}]})");
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->Folders->at(0).LeaveOut.empty());
}

TEST(ConfigFile, KeyConfirmedOnlyWhenTrue) {
  Config c;
  c.KeyConfirmed = true;
  EXPECT_NE(encodeConfig(c).find("\"key_confirmed\": true"), std::string::npos);
  c.KeyConfirmed = false;
  // Searches for the bare key, so writing `"key_confirmed": false` would fail as well.
  EXPECT_EQ(encodeConfig(c).find("key_confirmed"), std::string::npos);
}

// The transfer settings: absent reads as their defaults (no limits, wait on
// metered connections, not on battery) and only other values are written.
TEST(ConfigFile, TransferSettingsWrittenOnlyWhenNotTheDefault) {
  // `written` is appended straight after `"folders": null`, which is why each text that is not
  // empty starts with a comma.
  struct Case {
    const char* file;
    int64_t upload, download;
    bool metered, battery;
    const char* written;  // what the record writes after "device_token"
  };
  // A negative limit such as -5 reads as 0, no limit, and so vanishes at the next save; null
  // counts as absent. The two switches have opposite defaults: `wait_on_metered` is written only
  // when false, `wait_on_battery` only when true.
  const Case cases[] = {
      {R"({})", 0, 0, true, false, ""},
      {R"({"upload_limit": 2097152})", 2097152, 0, true, false, ",\n  \"upload_limit\": 2097152"},
      {R"({"download_limit": 500000, "upload_limit": 0})", 0, 500000, true, false,
       ",\n  \"download_limit\": 500000"},
      {R"({"upload_limit": -5})", 0, 0, true, false, ""},
      {R"({"wait_on_metered": false})", 0, 0, false, false, ",\n  \"wait_on_metered\": false"},
      {R"({"wait_on_metered": true, "wait_on_battery": true})", 0, 0, true, true,
       ",\n  \"wait_on_battery\": true"},
      {R"({"upload_limit": null, "wait_on_metered": null})", 0, 0, true, false, ""},
  };
  for (const Case& c : cases) {
    auto cfg = decodeConfig(c.file);
    ASSERT_TRUE(cfg) << c.file << ": " << cfg.error().message();
    EXPECT_EQ(cfg->UploadLimit, c.upload) << c.file;
    EXPECT_EQ(cfg->DownloadLimit, c.download) << c.file;
    EXPECT_EQ(cfg->WaitOnMetered, c.metered) << c.file;
    EXPECT_EQ(cfg->WaitOnBattery, c.battery) << c.file;
    EXPECT_EQ(encodeConfig(*cfg),
              std::string("{\n  \"server_url\": \"\",\n  \"device_token\": \"\",\n  "
                          "\"folders\": null") +
                  c.written + "\n}")
        << c.file;
  }
}

// A file state far larger than one piece of reading or writing survives
// save and load unchanged.
TEST(ConfigFile, LargeFileStateSavesAndLoadsWhole) {
  // Declared before the ScopedEnv so that it is destroyed after it: the variable is put back
  // first, then the folder it named is removed.
  vqtest::TempDir home;
  vqtest::ScopedEnv env("XDG_CONFIG_HOME", home.path());
  Config cfg;
  cfg.ServerURL = "http://127.0.0.1:1";
  cfg.Folders.emplace();
  WatchedFolder& f = cfg.Folders->emplace_back();
  f.Path = "/data/photos";
  f.IntervalDays = 2;
  for (int i = 0; i < 20000; ++i) {
    // Each stamp has its own size, second and nanoseconds, so a piece lost or swapped shows in the
    // final comparison. The nanoseconds reach 19999 * 1013 = 20258987, well below a full second.
    f.FileState["/data/photos/album " + std::to_string(i / 100) + "/IMG_" + std::to_string(i) +
                ".jpg"] = FileStamp{i * 1000 + 7, Time::fromUnix(1700000000 + i, i * 1013, 3600)};
  }
  // Guards the test itself: if the text ever shrank to 1 MiB (1048576 bytes) or less, it might no
  // longer span several pieces.
  ASSERT_GT(encodeConfig(cfg).size(), 1u << 20);
  // `save` returns an Error that is true on failure, so false means it was saved.
  ASSERT_FALSE(cfg.save());
  auto back = loadConfig();
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(encodeConfig(*back), encodeConfig(cfg));
}

// Paths that are not valid UTF-8 (any bytes make a Linux file name) come
// back as the same bytes, so their stamps match the walk's paths again.
TEST(ConfigFile, PathsKeepBytesThatAreNotUtf8) {
  Config c;
  // 0xc3 opens a two-byte UTF-8 sequence, but here nothing, or a slash, follows it, which makes it
  // invalid.
  WatchedFolder f{"/d/\xc3", 2, {}, {}, {}, {}};
  f.FileState["/d/\xc3/\xff\xfe"] = {1, at("2023-11-14T22:13:20Z")};
  f.FileState["/d/\xc3/caf\xc3\xa9"] = {2, at("2023-11-14T22:13:20Z")};
  c.Folders.emplace();
  c.Folders->push_back(f);
  const std::string bytes = encodeConfig(c);
  EXPECT_NE(bytes.find(R"("path": "/d/\udcc3")"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find(R"("/d/\udcc3/\udcff\udcfe": {)"), std::string::npos) << bytes;
  // The é in the same path is valid and stays as its two bytes, so the escape applies to single
  // bad bytes and not to the whole string.
  EXPECT_NE(bytes.find("\"/d/\\udcc3/caf\xc3\xa9\": {"), std::string::npos) << bytes;
  auto back = decodeConfig(bytes);
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->Folders->size(), 1u);
  EXPECT_EQ(back->Folders->at(0).Path, f.Path);
  EXPECT_EQ(back->Folders->at(0).FileState.size(), 2u);
  EXPECT_EQ(back->Folders->at(0).FileState.count("/d/\xc3/\xff\xfe"), 1u);
  EXPECT_EQ(encodeConfig(*back), bytes);
}

// Nulls and values no reader needs never make the whole file unreadable:
// a null folder or stamp is none, and is gone after the next save.
TEST(ConfigFile, NullEntriesAndHugeUnknownNumbersAreTolerated) {
  struct Case {
    const char* text;
    size_t folders;
    size_t stamps;  // in the last folder
  };
  // 1e400 is beyond the range of a double, yet is accepted under keys no reader knows. The same
  // number as a stamp's size is an error, see `RejectsDamagedContent`.
  const Case cases[] = {
      {R"({"folders": [null]})", 0, 0},
      {R"({"folders": [null, {"path": "/p"}, null]})", 1, 0},
      {R"({"folders": [{"path": "/p", "file_state": {"/p/a": null, "/p/b": {"size": 1}}}]})", 1, 1},
      {R"({"future": 1e400, "folders": [{"path": "/p", "later": -9E99999}]})", 1, 0},
      {R"({"future": [1e400, {"x": 123456789012345678901234567890e300}], "folders": []})", 0, 0},
  };
  for (const Case& c : cases) {
    auto cfg = decodeConfig(c.text);
    ASSERT_TRUE(cfg) << c.text << ": " << cfg.error().message();
    // Even `[null]` must give a list that is set and empty. Were it unset, the save would write
    // `"folders": null` and the search for "null" below would fail.
    ASSERT_TRUE(cfg->Folders) << c.text;
    ASSERT_EQ(cfg->Folders->size(), c.folders) << c.text;
    if (c.folders > 0) {
      EXPECT_EQ(cfg->Folders->back().FileState.size(), c.stamps) << c.text;
    }
    const std::string saved = encodeConfig(*cfg);
    EXPECT_EQ(saved.find("null"), std::string::npos) << saved;
  }
}

// A configuration kept as a link (a dotfile manager's) stays a link; the
// file it leads to is replaced whole.
TEST(ConfigFile, SavesThroughALink) {
  if (vqtest::onWindows())
    GTEST_SKIP() << "links need a privilege on Windows; no one keeps the file behind one there";
  namespace fs = std::filesystem;
  vqtest::TempDir home;
  vqtest::ScopedEnv env("XDG_CONFIG_HOME", home.path() + "/.config");
  const std::string dir = home.path() + "/.config/velquin-stoweld";
  const std::string target = home.path() + "/dotfiles/velquin.json";
  vqtest::writeFile(target, R"({"server_url": "old"})");
  fs::create_directories(dir);
  // A relative link is resolved from its own folder, so the two steps up from
  // .config/velquin-stoweld lead to the temporary home.
  fs::create_symlink("../../dotfiles/velquin.json", dir + "/config.json");

  auto cfg = loadConfig();
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->ServerURL, "old");
  cfg->ServerURL = "new";
  ASSERT_FALSE(cfg->save());
  // Renaming a new file over config.json itself would have replaced the link and left the target
  // with the old content.
  EXPECT_TRUE(fs::is_symlink(dir + "/config.json"));
  EXPECT_EQ(vqtest::readFile(target), encodeConfig(*cfg));
  // Readable and writable by the owner alone (0600), whatever mode the file had before: it holds
  // the device token.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  for (const auto& e : fs::directory_iterator(home.path() + "/dotfiles")) {
    EXPECT_EQ(e.path().filename(), "velquin.json") << "no temporary file left";
  }
}

TEST(ConfigFile, RejectsDamagedContent) {
  // Mostly one wrong value in otherwise valid JSON. 99999999999 exceeds a 32-bit integer, and
  // 18446744073709551615, which is 2^64 - 1, exceeds a signed 64-bit one; both must be refused,
  // not wrapped or clamped. A folder given as 5 is an error although null is tolerated.
  const char* cases[] = {
      "{\n  \"server_url\": \"htt",                       // cut short
      "not json",                                         // not JSON at all
      "[]",                                               // not an object
      R"({"server_url": 5})",                             // wrong type
      R"({"folders": {"path": "/p"}})",                   // folders not a list
      R"({"folders": [{"last_sync_at": "yesterday"}]})",  // bad time
      R"({"folders": [{"file_state": {"/p/a": {"size": 1.5}}}]})",
      R"({"folders": [{"interval_days": 99999999999}]})",
      R"({"folders": [{"file_state": {"/p/a": {"size": 1E400}}}]})",
      R"({"folders": [{"file_state": {"/p/a": {"size": 18446744073709551615}}}]})",
      R"({"folders": [{"file_state": {"/p/a": 3}}]})",
      R"({"folders": [{"file_state": [1]}]})",
      R"({"folders": [5]})",
      R"({"key_confirmed": "yes"})",
      R"({"upload_limit": "fast"})",
      R"({"download_limit": 1.5})",
      R"({"wait_on_metered": 1})",
      R"({"folders": [{"leave_out": "*.tmp"}]})",
      R"({"folders": [{"leave_out": [1]}]})",
      R"({"folders": [{"leave_out": [["a"]]}]})",
      R"({"folders": [{"leave_out_caches": "yes"}]})",
      R"({"folders": [{"leave_out_larger_than_mb": 1.5}]})",
      R"({"server_url": ["a"]})",
      "{\"server_url\": \"a\"} trailing",
  };
  for (const char* text : cases) {
    auto cfg = decodeConfig(text);
    EXPECT_FALSE(cfg) << text;
    if (!cfg) {
      EXPECT_FALSE(cfg.error().message().empty());
    }
  }
}

// The stamp journal: what a pass recorded since the last save comes back
// at load, but only whole lines, of this record's folders, bound to this
// account, device token and key; a save then holds them and removes it.
TEST(StampJournal, FoldsWholeLinesOfItsOwnBindingOnly) {
  vqtest::TempDir home;
  vqtest::ScopedEnv env("XDG_CONFIG_HOME", home.path());
  // Seeds 1 and 2 give the bytes 1 to 32 and 2 to 33, two keys that differ in every position.
  auto keyOf = [](uint8_t seed) {
    SecretBytes k(32);
    for (size_t i = 0; i < k.size(); ++i) k.data()[i] = static_cast<uint8_t>(seed + i);
    return k;
  };
  Config cfg;
  cfg.ServerURL = "http://127.0.0.1:1";
  cfg.DeviceToken = "dev";
  cfg.Folders.emplace();
  cfg.Folders->emplace_back().Path = "/data/a&b";
  cfg.Folders->front().FileState["/data/a&b/old"] = FileStamp{1, at("2024-01-01T00:00:00Z")};
  // Saved before `master` is set, so the load further down yields a record without its key and
  // cannot fold the journal by itself.
  ASSERT_FALSE(cfg.save());
  const std::string journal = stampJournalPath(*configPath());

  cfg.master = keyOf(1);
  const std::string mine = stampBinding(cfg);
  struct Binding {
    const char* what;
    std::function<void(Config&)> change;
  };
  // Each entry changes just one of the three things a binding covers, so dropping any of them from
  // `stampBinding` fails its own case.
  const Binding others[] = {
      {"another key", [&](Config& c) { c.master = keyOf(2); }},
      {"another token", [](Config& c) { c.DeviceToken = "dev2"; }},
      {"another server", [](Config& c) { c.ServerURL = "http://127.0.0.1:2"; }},
  };
  const FileStamp stamp{42, at("2025-03-04T05:06:07.5+01:00")};
  for (const auto& b : others) {
    Config changed;
    changed.ServerURL = cfg.ServerURL;
    changed.DeviceToken = cfg.DeviceToken;
    changed.master = cfg.master->clone();
    b.change(changed);
    const std::string theirs = stampBinding(changed);
    EXPECT_NE(theirs, mine) << b.what;
    EXPECT_EQ(theirs.find("dev"), std::string::npos);
    // The file name is taken from `what`, so a line wrongly folded in would add an entry of its
    // own and break the count of two below.
    ASSERT_FALSE(
        appendStamp(journal, theirs, "/data/a&b", "/data/a&b/" + std::string(b.what), stamp));
  }
  ASSERT_FALSE(appendStamp(journal, mine, "/data/a&b", "/data/a&b/new \xff", stamp));
  // This path already has a stamp of size 1 in the saved file; the journal's 42 must replace it.
  ASSERT_FALSE(appendStamp(journal, mine, "/data/a&b", "/data/a&b/old", stamp));
  // The binding is right but the record has no such folder: the line must be ignored, not create
  // one.
  ASSERT_FALSE(appendStamp(journal, mine, "/data/gone", "/data/gone/x", stamp));
  // Has to be appended last, since the cut below takes three bytes off the end of the journal and
  // must damage this line only.
  ASSERT_FALSE(appendStamp(journal, mine, "/data/a&b", "/data/a&b/torn", stamp));
  const std::string torn = vqtest::readFile(journal);
  vqtest::writeFile(journal, torn.substr(0, torn.size() - 3));

  auto loaded = loadConfig();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_TRUE(loaded->journalPending);
  EXPECT_EQ(loaded->Folders->front().FileState.size(), 1u) << "folded only once the key is there";
  // Without the key the journal's lines cannot be matched to this record, so a save now must leave
  // them alone, or the stamps would be lost.
  ASSERT_FALSE(loaded->save());
  EXPECT_EQ(vqtest::readFile(journal), torn.substr(0, torn.size() - 3))
      << "a save before the fold keeps the journal";

  // The key comes first: the binding depends on it, and folding compares each line's binding with
  // the record's.
  loaded->master = keyOf(1);
  foldStampJournal(*loaded);
  EXPECT_FALSE(loaded->journalPending);
  const auto& state = loaded->Folders->front().FileState;
  // Seven lines were appended and two count: `old`, updated, and `new`. The three foreign
  // bindings, the unknown folder and the torn line add nothing.
  ASSERT_EQ(state.size(), 2u);
  EXPECT_EQ(state.at("/data/a&b/old").Size, 42);
  EXPECT_EQ(state.at("/data/a&b/old").ModTime, stamp.ModTime);
  EXPECT_EQ(state.count("/data/a&b/new \xff"), 1u);
  EXPECT_FALSE(loaded->Folders->front().FileState.count("/data/a&b/torn"));

  ASSERT_FALSE(loaded->save());
  EXPECT_FALSE(vqtest::exists(journal)) << "the saved file holds its stamps now";
  auto again = loadConfig();
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->journalPending);
  // With the journal gone, the file alone must give back the folded stamps.
  EXPECT_EQ(encodeConfig(*again), encodeConfig(*loaded));
}

}  // namespace
}  // namespace vq
