// The catalogue of an account: heads read with and without ranges, damaged
// and foreign containers listed as such, the cache (user-only, sealed, read
// again only for what is new), versions and days, and `--list` through the
// real binary against the reference server.
#include "catalogue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "agent_process.h"
#include "catalogue_tree.h"
#include "client.h"
#include "crypto.h"
#include "devserver.h"
#include "fake_server.h"
#include "memory_streams.h"
#include "testutil.h"
#include "timeutil.h"
#include "upload.h"

namespace vq {
namespace {

namespace fs = std::filesystem;
using vqtest::Reply;

// Seconds in a day. Modification times here are Unix seconds, so `now - 2 * day` is the same time
// of day two days earlier in UTC.
constexpr int64_t day = 86400;

// The restores this test program runs in its own process keep their
// catalogue in a folder of its own, never in the user's cache.
const struct PrivateCache {
  // `dir` is built before this body runs, although it is declared below, so its path exists when
  // the variable is set. The object is a namespace-scope constant, so the variable is in place
  // before the first test starts, and the final 1 overwrites a value inherited from the shell.
  PrivateCache() { ::setenv("XDG_CACHE_HOME", dir.path().c_str(), 1); }
  vqtest::TempDir dir;
} privateCache;

// Fills 32 bytes from the seed, wrapping at 256: seed 1 gives 1, 8, 15 and so on, seed 99 gives
// 99, 106, 113. The same seed gives the same key again, and the two seeds used here differ in
// every byte, so one stands for the user and the other for a stranger.
SecretBytes keyOf(uint8_t seed) {
  SecretBytes key(32);
  for (size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<uint8_t>(seed + 7 * i);
  return key;
}

// Encrypts in memory through the same encryptStream that the catalogue's reader has to match. A
// failure is recorded against the running test, but the bytes written so far are still returned.
std::string containerOf(const FileMeta& meta, const std::string& content, const SecretBytes& key) {
  vqtest::MemoryReader src(content);
  vqtest::StringWriter out;
  EXPECT_FALSE(encryptStream(out, src, meta, key));
  return out.data;
}

// The name is what follows the last slash. Without a slash, find_last_of gives npos, which wraps
// to 0 when 1 is added, so the whole path becomes the name.
FileMeta metaOf(const std::string& path, int64_t mtime, int64_t size) {
  return FileMeta{path.substr(path.find_last_of('/') + 1), path, mtime, size};
}

// What an entry says, as one comparable value.
std::string describe(const CatalogueEntry& e) {
  // The state is printed as its number, so the expected strings depend on the order of EntryState:
  // 2 is damaged, 3 other key, 4 unreadable. An entry without a problem ends in a space, because
  // the separator is written before the empty text.
  return e.listed.ID + " #" + std::to_string(e.position) + " " +
         std::to_string(static_cast<int>(e.state)) + " " + e.path + " | " + e.name + " " +
         std::to_string(e.mtime) + " " + std::to_string(e.size) + " " + e.problem;
}

// Keeps the order of the entries, so comparing two results also checks the order of the catalogue.
std::vector<std::string> describeAll(const std::vector<CatalogueEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(describe(e));
  return out;
}

// ---------------------------------------------------------------------------
// Heads, against a recording server that either serves the range asked or
// ignores it and sends the whole file

class Heads : public ::testing::Test {
 protected:
  // One backup as the server lists and serves it. The defaults fit an encrypted backup, whose real
  // name the server doesn't know; only the legacy one sets the last two fields itself.
  struct Stored {
    std::string id;
    std::string bytes;
    bool encrypted = true;
    std::string title = "Encrypted file";
  };

  // Builds one backup for each outcome a head can have, then publishes the list. The downloads are
  // not registered here: a test must call serve() first, with or without ranges.
  void SetUp() override {
    // The 9000 letters make the metadata larger than the first range the catalogue asks for, which
    // forces the second, longer request.
    const std::string longPath = "Deep/" + std::string(9000, 'x') + "/long.txt";
    std::string damaged = containerOf(metaOf("Docs/d.txt", 5, 1), "d", key);
    // Changes only the first byte, so the length and everything after it still fit a valid
    // container and the failure comes from the magic alone.
    damaged[0] = 'X';
    // The first 30 bytes carry an intact beginning but not the whole metadata, so this one is
    // reported as incomplete and not as something foreign to the program.
    std::string cut = containerOf(metaOf("Docs/cut.txt", 5, 1), "c", key).substr(0, 30);
    // The order here is the order of the list, and so gives each entry its position. Tests index
    // into it: stored[0] is "small" and stored[1] is "big".
    stored = {
        {"small", containerOf(metaOf("Docs/a.txt", 1600000000, 5), "hello", key)},
        {"big", containerOf(metaOf("Docs/big.bin", 1600000100, 3 << 20),
                            vqtest::randomData(3 << 20, 4), key)},
        {"long", containerOf(metaOf(longPath, 1600000200, 1), "l", key)},
        {"nopath", containerOf(FileMeta{"bare.txt", "", 7, 2}, "ab", key)},
        {"damaged", damaged},
        {"cut", cut},
        {"foreign", containerOf(metaOf("Other/s.txt", 9, 1), "s", keyOf(99))},
        {"legacy", "plain old bytes", false, "report.txt"},
    };
    // What describe() must give for each entry above. "nopath" has no path in its metadata and
    // falls back to its name. "legacy" is never opened: its path is built from the title, its size
    // of 15 comes from the list and its time stays 0. The three that fail show neither path nor
    // size.
    want = {
        "small #0 0 Docs/a.txt | a.txt 1600000000 5 ",
        "big #1 0 Docs/big.bin | big.bin 1600000100 3145728 ",
        "long #2 0 " + longPath + " | long.txt 1600000200 1 ",
        "nopath #3 0 bare.txt | bare.txt 7 2 ",
        "damaged #4 2  |  0 0 this isn't an encrypted Velquin backup",
        "cut #5 2  |  0 0 a backup is damaged or incomplete, so it was skipped",
        "foreign #6 3  |  0 0 this file wasn't encrypted with your recovery key",
        "legacy #7 1 Older unencrypted backups/report.txt | report.txt 0 15 ",
    };
    listAll();
  }

  // Registers the list as `stored` is at this moment. Call it again after changing `stored`, or
  // the server goes on answering with the earlier list. Ids and titles go into the JSON unescaped,
  // so they must not hold quotes or backslashes.
  void listAll() {
    std::string body = "[";
    for (const auto& s : stored) {
      // A body longer than the opening bracket already holds an entry, so a comma is due before
      // the next.
      if (body.size() > 1) body += ",";
      body += R"({"id":")" + s.id + R"(","title":")" + s.title + R"(","size_bytes":)" +
              std::to_string(s.bytes.size()) + R"(,"encrypted":)" +
              (s.encrypted ? "true" : "false") + "}";
    }
    server.on("GET", "/api/stoweld/files", Reply::json(200, body + "]"));
  }

  // Serves every stored file; with `ranges`, the first-bytes range asked.
  void serve(bool ranges) {
    // The legacy backup is served too, so that a catalogue which wrongly asked for it would show
    // up in the request count instead of failing on a missing route.
    for (const auto& s : stored) {
      server.on("GET", "/api/stoweld/files/" + s.id + "/download",
                [bytes = s.bytes, ranges](const vqtest::RecordedRequest& req) {
                  // Each handler holds its own copy of the bytes, so later changes to `stored`
                  // don't reach replies already registered. The whole file with status 200 is the
                  // starting point, and stays the answer when ranges are off or the request has
                  // none from byte 0.
                  Reply r = Reply::text(200, bytes, "application/octet-stream");
                  const std::string range = req.header("Range");
                  if (!ranges || range.rfind("bytes=0-", 0) != 0) return r;
                  // The number starts after the eight characters of "bytes=0-". The end of a range
                  // is inclusive and is cut to the last byte there is: for the 30-byte "cut", any
                  // longer range gives last = 29 and "bytes 0-29/30".
                  const size_t last =
                      std::min<size_t>(std::stoull(range.substr(8)), bytes.size() - 1);
                  r.status = 206;
                  r.body = bytes.substr(0, last + 1);
                  r.headers = {{"Content-Range", "bytes 0-" + std::to_string(last) + "/" +
                                                     std::to_string(bytes.size())}};
                  return r;
                });
    }
  }

  // Opens the catalogue with the fixture's own key and cache folder. The folder lasts as long as
  // the test, so a second call finds what the first one kept. With `seen`, each progress report is
  // appended as a pair of known and total.
  Result<std::vector<CatalogueEntry>> open(std::vector<std::pair<size_t, size_t>>* seen = nullptr) {
    CatalogueOptions options;
    options.cacheDir = cache / "velquin-stoweld";
    if (seen) options.progress = [seen](size_t k, size_t n) { seen->push_back({k, n}); };
    return openCatalogue(client, key.span(), options);
  }

  SecretBytes key = keyOf(1);
  // Must stay above `client`: members are built in the order they are declared, and the client is
  // given this server's address.
  vqtest::FakeServer server;
  Client client{server.url(), "dev", HttpLimits{}};
  vqtest::TempDir cache;
  std::vector<Stored> stored;
  std::vector<std::string> want;
};

TEST_F(Heads, WithRangesOrWithoutTheCatalogueIsTheSame) {
  for (const bool ranges : {true, false}) {
    serve(ranges);
    // A new cache folder for each pass. With a shared one the second pass would take its entries
    // from the cache and never meet a server without ranges.
    vqtest::TempDir fresh;
    CatalogueOptions options;
    options.cacheDir = fresh.path();
    auto entries = openCatalogue(client, key.span(), options);
    ASSERT_TRUE(entries) << entries.error().message();
    EXPECT_EQ(describeAll(*entries), want) << (ranges ? "ranges" : "whole files");
  }
  // Every head asked for its first bytes; the long metadata frame needed a
  // second, longer range where the server served ranges, and nothing was
  // asked of the backup from before encryption.
  EXPECT_EQ(server.count("/api/stoweld/files/legacy/download"), 0u);
  const auto small = server.requests("/api/stoweld/files/small/download");
  // One request in each of the two passes: the first range is enough for a small file, and so is
  // the whole file.
  ASSERT_EQ(small.size(), 2u);
  // The end of a range is inclusive, so asking for headLength bytes ends at headLength - 1.
  EXPECT_EQ(small[0].header("Range"), "bytes=0-" + std::to_string(headLength - 1));
  EXPECT_EQ(small[0].header("Authorization"), "Bearer dev");
  const auto longOne = server.requests("/api/stoweld/files/long/download");
  // Two requests in the pass with ranges, where the first answer stopped inside the metadata, and
  // one in the pass without, where the first answer was already the whole file. Index 1 is
  // therefore the longer range.
  ASSERT_EQ(longOne.size(), 3u);
  EXPECT_EQ(longOne[1].header("Range"), "bytes=0-" + std::to_string(20 + 4 + maxFrameLength - 1));
}

TEST_F(Heads, AHeadThatCannotBeFetchedIsUnreadableAndNotKept) {
  serve(true);
  // Registered after serve(), so it takes the place of the good answer for this one backup.
  server.on("GET", "/api/stoweld/files/small/download", Reply::json(500, "{}"));
  // Announces a whole file with status 200 but breaks off after 10 bytes, so the failure lies in
  // the transfer and not in the status.
  Reply cutShort = Reply::text(200, stored[1].bytes, "application/octet-stream");
  cutShort.dropAfter = 10;
  server.on("GET", "/api/stoweld/files/big/download", cutShort);
  auto entries = open();
  // A head that can't be fetched does not fail the catalogue: the entry stays at its position with
  // a state and a problem, and the others are read as usual.
  ASSERT_TRUE(entries);
  EXPECT_EQ(describe((*entries)[0]),
            "small #0 4  |  0 0 couldn't download a backup: the server answered 500");
  EXPECT_EQ((*entries)[1].state, EntryState::unreadable) << describe((*entries)[1]);
  EXPECT_EQ(describeAll(*entries).back(), want.back());

  // Once the server answers, both are read (they were not kept); the rest
  // come from the cache.
  serve(true);
  // Forgets the requests recorded so far, so that the set below holds only those of the second
  // open. The list and the downloads are registered again after it, as after each clear() in these
  // tests.
  server.clear();
  serve(true);
  listAll();
  entries = open();
  ASSERT_TRUE(entries);
  EXPECT_EQ(describeAll(*entries), want);
  // A set, because only which addresses were asked matters, not how often or in what order.
  // "damaged", "cut" and "foreign" are missing from it: a verdict about the bytes themselves is
  // kept in the cache, while a failed download is tried again.
  std::set<std::string> fetched;
  for (const auto& r : server.requests()) fetched.insert(r.path);
  EXPECT_EQ(fetched,
            (std::set<std::string>{"/api/stoweld/files", "/api/stoweld/files/small/download",
                                   "/api/stoweld/files/big/download"}));
}

TEST_F(Heads, AListThatFailsIsTheError) {
  // Replaces the list that SetUp registered. Without a list there is nothing to show, so the whole
  // call fails, unlike a single head that can't be fetched.
  server.on("GET", "/api/stoweld/files", Reply::json(503, "{}"));
  auto entries = open();
  ASSERT_FALSE(entries);
  EXPECT_EQ(entries.error().message(), "the server answered 503");
}

TEST_F(Heads, TheCacheReadsOnlyNewHeadsAndForgetsWhatLeftTheList) {
  serve(true);
  std::vector<std::pair<size_t, size_t>> seen;
  ASSERT_TRUE(open(&seen));
  // Progress: the legacy entry is known at once, then one per head.
  ASSERT_EQ(seen.size(), 8u);
  EXPECT_EQ(seen.front(), (std::pair<size_t, size_t>{1, 8}));
  EXPECT_EQ(seen.back(), (std::pair<size_t, size_t>{8, 8}));

  // The cache is one user-only file in a user-only folder, and holds no
  // path, name or identifier in the clear.
  const std::string dir = cache / "velquin-stoweld";
  const auto files = vqtest::listDir(dir);
  ASSERT_EQ(files.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask keeps only the permission bits, since st_mode also carries the file type.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir + "/" + files[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Also needed at the end of the test, where half of these bytes are written back as a damaged
  // cache. files[0] goes on naming the file of this first key.
  const std::string bytes = vqtest::readFile(dir + "/" + files[0]);
  // Covers a path, a bare name, two backup ids and a folder, including parts of the "foreign"
  // entry, which has no readable path but is still kept.
  for (const char* secret : {"Docs/a.txt", "a.txt", "small", "foreign", "Deep/"}) {
    EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
  }

  // Opened again: no head is read, and the entries are the same.
  server.clear();
  serve(true);
  listAll();
  seen.clear();
  auto again = open(&seen);
  ASSERT_TRUE(again);
  EXPECT_EQ(describeAll(*again), want);
  // The one request is the list, which is always asked for, because only the server knows what the
  // account holds now.
  EXPECT_EQ(server.requests().size(), 1u);
  // With nothing left to fetch there is a single report, which is already complete.
  EXPECT_EQ(seen, (std::vector<std::pair<size_t, size_t>>{{8, 8}}));

  // "small" leaves the list and a new one arrives: only the new head is
  // read, and positions follow the list.
  const Stored small = stored[0];
  stored.erase(stored.begin());
  // Has the path of the backup just removed but another id, time and size. Showing the time
  // 1600000300 proves that the cache goes by the id and not by the path.
  stored.push_back({"newer", containerOf(metaOf("Docs/a.txt", 1600000300, 6), "hello!", key)});
  listAll();
  serve(true);
  server.clear();
  listAll();
  serve(true);
  again = open();
  ASSERT_TRUE(again);
  // "big" moved up from position 1 to 0 although its head came from the cache, so the position
  // must come from the current list and not from what was kept.
  EXPECT_EQ(describe(again->front()), "big #0 0 Docs/big.bin | big.bin 1600000100 3145728 ");
  EXPECT_EQ(describe(again->back()), "newer #7 0 Docs/a.txt | a.txt 1600000300 6 ");
  // The list and one head.
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.count("/api/stoweld/files/newer/download"), 1u);

  // "small" comes back: it was forgotten, so its head is read again.
  stored.insert(stored.begin(), small);
  server.clear();
  listAll();
  serve(true);
  ASSERT_TRUE(open());
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.count("/api/stoweld/files/small/download"), 1u);

  // Another key finds no cache of its own (and leaves this one alone).
  server.clear();
  listAll();
  serve(true);
  // Set by hand because open() would use the fixture's key. The folder is the same one, so the two
  // caches lie side by side.
  CatalogueOptions options;
  options.cacheDir = dir;
  const SecretBytes other = keyOf(99);
  auto theirs = openCatalogue(client, other.span(), options);
  ASSERT_TRUE(theirs);
  // The list, the eight encrypted heads and the long one's second range.
  EXPECT_EQ(server.requests().size(), 10u);
  // With its own key the backup at index 6 opens and shows its path; for the first key it was
  // state 3.
  EXPECT_EQ(describe((*theirs)[6]), "foreign #6 0 Other/s.txt | s.txt 9 1 ");
  // One cache file for each key.
  EXPECT_EQ(vqtest::listDir(dir).size(), 2u);

  // A damaged cache file counts as none.
  vqtest::writeFile(dir + "/" + files[0], bytes.substr(0, bytes.size() / 2));
  server.clear();
  listAll();
  serve(true);
  auto afresh = open();
  ASSERT_TRUE(afresh);
  // The same count as for a key without a cache: the list, eight heads and the second range of the
  // long one. Nothing was taken from the damaged file.
  EXPECT_EQ(server.requests().size(), 10u);
}

// ---------------------------------------------------------------------------
// Versions and days, on entries made by hand

CatalogueEntry entry(const std::string& path, int64_t mtime, size_t position) {
  // The state keeps its default, which the functions under test treat as an opened backup. The
  // name stays empty, and so the tests below compare ids and paths only.
  CatalogueEntry e;
  e.listed.ID = "id" + std::to_string(position);
  e.position = position;
  e.path = path;
  e.mtime = mtime;
  return e;
}

// The pointers lead into the vector the selection was made from, so that vector must still exist
// and must not have grown since.
std::vector<std::string> idsOf(const std::vector<const CatalogueEntry*>& chosen) {
  std::vector<std::string> out;
  for (const auto* e : chosen) out.push_back(e->listed.ID);
  return out;
}

TEST(Versions, NewestByTimeThenByListPosition) {
  std::vector<CatalogueEntry> entries = {
      entry("Docs/a.txt", 200, 0), entry("Docs/a.txt", 300, 1),     entry("Docs/a.txt", 100, 2),
      entry("Docs/A.txt", 50, 3),  entry("Docs/b.txt", 70, 4),      entry("Docs/b.txt", 70, 5),
      entry("Docs2/c.txt", 10, 6), entry("Docs/sub/d.txt", 500, 7),
  };
  // Has no path, as for a real backup whose metadata can't be read. It is added before any
  // selection is made, because push_back could move the entries that the results point to.
  CatalogueEntry broken;
  broken.listed.ID = "id8";
  broken.position = 8;
  broken.state = EntryState::damaged;
  entries.push_back(broken);

  const auto paths = versionsByPath(entries);
  std::vector<std::string> names;
  // front() is the newest version. The two of Docs/b.txt share the time 70, so the later position
  // decides and id5 comes before id4.
  for (const auto& pv : paths) names.push_back(pv.path + "=" + idsOf(pv.versions).front());
  // Byte order, case kept apart; the damaged entry is no path.
  EXPECT_EQ(names, (std::vector<std::string>{"Docs/A.txt=id3", "Docs/a.txt=id1", "Docs/b.txt=id5",
                                             "Docs/sub/d.txt=id7", "Docs2/c.txt=id6"}));
  // Times 300, 200 and 100, which is neither the order of the list nor its reverse.
  EXPECT_EQ(idsOf(paths[1].versions), (std::vector<std::string>{"id1", "id0", "id2"}));

  // The selection's fields are, in order: paths or folders, a time limit, newest only, and ids of
  // single versions. An empty one sets no limit, except that ids given without paths select those
  // versions alone.
  struct Case {
    const char* what;
    Selection selection;
    std::vector<std::string> ids;
  };
  // The time limit is exclusive: 10 selects nothing although Docs2/c.txt has the time 10, and 201
  // still takes the version from 200. A time limit also gives one version a path without asking
  // for the newest only: Docs/a.txt gives id0 and not id2 as well, and Docs/sub/d.txt from 500
  // drops out.
  const std::vector<Case> cases = {
      {"everything, newest of each path first",
       {},
       {"id3", "id1", "id0", "id2", "id5", "id4", "id7", "id6"}},
      {"newest only", {{}, std::nullopt, true, {}}, {"id3", "id1", "id5", "id7", "id6"}},
      {"a folder, not its namesake with a suffix",
       {{"Docs/sub"}, std::nullopt, false, {}},
       {"id7"}},
      {"a folder with a trailing slash", {{"Docs2/"}, std::nullopt, false, {}}, {"id6"}},
      {"one path exactly, case kept", {{"Docs/A.txt"}, std::nullopt, false, {}}, {"id3"}},
      {"two paths", {{"Docs/b.txt", "Docs2"}, std::nullopt, true, {}}, {"id5", "id6"}},
      {"as of a time: the newest before it, paths with none left out",
       {{"Docs"}, 201, false, {}},
       {"id3", "id0", "id5"}},
      {"before everything", {{}, 10, false, {}}, {}},
      {"one older version alone", {{}, std::nullopt, false, {"id0"}}, {"id0"}},
      {"a version beside its path's newest, newest first",
       {{"Docs/a.txt"}, std::nullopt, true, {"id2"}},
       {"id1", "id2"}},
      {"a version chosen by itself is taken whatever the day",
       {{"Docs/a.txt"}, 150, false, {"id1"}},
       {"id1", "id2"}},
      {"a version of another path beside a folder, in path order",
       {{"Docs2"}, std::nullopt, true, {"id4"}},
       {"id4", "id6"}},
      {"a version twice, and one no path holds",
       {{}, std::nullopt, false, {"id4", "id4", "id9"}},
       {"id4"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(idsOf(selectEntries(entries, c.selection)), c.ids) << c.what;
  // Only a whole restore adds the backups that did not open.
  std::vector<std::string> restored;
  // The selection names a single version, so the damaged id8 must not be added to it.
  for (const RemoteFile& f : restoreOrder(entries, {{}, std::nullopt, false, {"id0"}}))
    restored.push_back(f.ID);
  EXPECT_EQ(restored, (std::vector<std::string>{"id0"}));
  // An empty selection means the whole account, and there the damaged backup comes after those
  // that have a path.
  EXPECT_EQ(restoreOrder(entries, {}).back().ID, "id8");
}

// The folders of a tree: names in byte order (a folder "b" after a file
// "b-c" and a folder "b.d", as their names sort), a name that is a file in
// one backup and a folder in another shown as both, sizes and counts by the
// newest version below.
TEST(CatalogueTree, FoldersFilesSizesAndSearch) {
  // "a/b" is both a file of its own and the folder that holds "a/b/x", and "a/b/x" has two
  // versions, from times 1 and 5.
  std::vector<CatalogueEntry> entries = {
      entry("a/b/x", 1, 0), entry("a/b-c", 2, 1), entry("a/b.d/y", 3, 2),
      entry("a/b", 4, 3),   entry("a/b/x", 5, 4), entry("top.txt", 6, 5),
  };
  // Sizes 10 to 60 in list order, all different, so that a total shows which entries went into it.
  // The newer version of a/b/x has 50, the older one 10.
  for (size_t i = 0; i < entries.size(); ++i) entries[i].size = static_cast<int64_t>(10 * (i + 1));
  // Added after the sizes are set and given a state that isn't opened: it counts under unopened()
  // and appears nowhere in the tree.
  entries.push_back(CatalogueEntry{});
  entries.back().state = EntryState::otherKey;
  const CatalogueTree tree(entries);
  // Paths are counted, not backups: six opened entries, two of them for a/b/x.
  EXPECT_EQ(tree.fileCount(), 5u);
  EXPECT_EQ(tree.unopened(), 1u);

  // Writes each item as size/files/versions. It reads the optional without a check, so pass it
  // only folders that exist.
  const auto shape = [](const std::optional<std::vector<TreeItem>>& items) {
    std::vector<std::string> out;
    for (const TreeItem& i : *items) {
      out.push_back((i.folder ? "folder " : "file ") + i.path + " " + std::to_string(i.size) + "/" +
                    std::to_string(i.files) + "/" + std::to_string(i.versions));
    }
    return out;
  };
  // The folder has 50 + 20 + 30 + 40 = 140 from four files; the older version of a/b/x with its 10
  // is left out. A folder has no versions of its own, hence the 0. The empty path is the top of
  // the tree.
  EXPECT_EQ(shape(tree.children("")),
            (std::vector<std::string>{"folder a 140/4/0", "file top.txt 60/1/1"}));
  // Folders come before files, each group in byte order, and the slash at the end of the path
  // makes no difference.
  EXPECT_EQ(shape(tree.children("a/")),
            (std::vector<std::string>{"folder a/b 50/1/0", "folder a/b.d 30/1/0", "file a/b 40/1/1",
                                      "file a/b-c 20/1/1"}));
  EXPECT_EQ(shape(tree.children("a/b")), (std::vector<std::string>{"file a/b/x 50/1/2"}));
  // A file has no children and neither has an unknown name. Both give no value, which differs from
  // an empty list.
  for (const char* none : {"top.txt", "a/b/x", "nothing"})
    EXPECT_FALSE(tree.children(none)) << none;
  ASSERT_NE(tree.versions("a/b/x"), nullptr);
  EXPECT_EQ(idsOf(tree.versions("a/b/x")->versions), (std::vector<std::string>{"id4", "id0"}));
  // Unlike for a folder, a slash at the end is not dropped here: no file has this path.
  EXPECT_EQ(tree.versions("a/b/"), nullptr);

  struct Case {
    const char* text;
    size_t limit;
    std::vector<std::string> paths;
    bool more;
  };
  // Letters match whatever their case. "b" does not find a/b/x, whose own name is "x", while the
  // text "a/b/" with its slashes is matched against the path and does. Four items match "b", so a
  // limit of 2 cuts the list and sets `more`. An empty text finds nothing instead of everything.
  for (const Case& c : {Case{"B", 10, {"a/b", "a/b.d", "a/b", "a/b-c"}, false},
                        Case{"b", 2, {"a/b", "a/b.d"}, true}, Case{"a/b/", 10, {"a/b/x"}, false},
                        Case{"", 10, {}, false}}) {
    bool more = false;
    std::vector<std::string> paths;
    for (const TreeItem& i : tree.search(c.text, c.limit, more)) paths.push_back(i.path);
    EXPECT_EQ(paths, c.paths) << c.text;
    EXPECT_EQ(more, c.more) << c.text;
  }
  // "a/b" takes in both the file of that name and what lies in the folder, but not "a/b-c". The id
  // adds a version from outside the path.
  const SelectionSize both = tree.sizeOf({{"a/b"}, std::nullopt, false, {"id2"}});
  EXPECT_EQ(both.files, 4u);  // a/b/x twice, a/b, and a/b.d/y chosen by itself
  // 130 in all, in the order of the comment above: the two versions of a/b/x, the file a/b, and
  // a/b.d/y.
  EXPECT_EQ(both.bytes, 50 + 10 + 40 + 30);
}

TEST(Versions, EndOfALocalDay) {
  // In UTC a day ends at the next midnight.
  const auto end = endOfLocalDay("2026-12-31");
  ASSERT_TRUE(end);
  // The result is the first second after the day, which suits the exclusive time limit of a
  // selection. Only 19 characters are compared, which leaves out the zone at the end.
  EXPECT_EQ(formatRFC3339(Time::fromUnix(*end, 0).local()).substr(0, 19), "2027-01-01T00:00:00");
  // One second earlier is still the day asked for.
  EXPECT_EQ(formatLogStamp(Time::fromUnix(*end - 1, 0)), "2026/12/31 23:59:59");
  const auto leap = endOfLocalDay("2024-02-29");
  ASSERT_TRUE(leap);
  EXPECT_EQ(formatLogStamp(Time::fromUnix(*leap, 0)), "2024/03/01 00:00:00");
  // Days that don't exist, such as 29 February in a year without one or day 0, are refused and not
  // carried over into the next month. The form is strict as well: "2024-1-01" lacks a digit, and
  // "+024-01-01" has the right length but a sign where a digit belongs.
  for (const char* bad : {"2023-02-29", "2024-13-01", "2024-1-01", "20240101", "2024-01-01x", "",
                          "+024-01-01", "2024-00-10"}) {
    const auto r = endOfLocalDay(bad);
    ASSERT_FALSE(r) << bad;
    // The message repeats the input in quotes, so an empty one can still be seen.
    EXPECT_EQ(r.error().message(), quoted(bad) + " isn't a day written YYYY-MM-DD");
  }
}

// ---------------------------------------------------------------------------
// An account on the reference server, listed by the real binary

class AccountCatalogue : public ::testing::Test {
 protected:
  // Sets up an account of 206 backups: three of one report, one deleted file, 200 photos, one
  // damaged and one under another key. The 204 that open have 202 different paths; the totals in
  // the tests below follow from these numbers.
  void SetUp() override {
    ASSERT_EQ(server.command("account", {"--key-check", keyCheck(master), "--direct-upload", "no"})
                  .status,
              0);
    // This device does the uploads, while the agent is paired as another one further down. What
    // the agent lists is therefore the account's, not just what its own computer sent.
    code = server.addDevice("old laptop");
    client = NewClient(server.base(), code);
    // Read once, so that the times uploaded and the times expected later start from the same
    // second.
    now = Time::now().unixSeconds();
    // Three versions of one path, backed up out of time order; a file since
    // deleted on the computer; 200 others; one damaged, one under another key.
    upload("Docs/report.txt", "version two", now - 2 * day);
    upload("Docs/report.txt", "version three", now - 1 * day);
    upload("Docs/report.txt", "version one", now - 3 * day);
    upload("Docs/deleted.txt", "gone from the computer", now - 5 * day);
    // The contents run from "photo 0" to "photo 199", so ten files have 7 bytes, ninety have 8 and
    // a hundred have 9. The names are padded to three digits.
    for (int i = 0; i < 200; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "Photos/p%03d.jpg", i);
      upload(name, "photo " + std::to_string(i), now - 4 * day);
    }
    upload("Docs/broken.txt", "soon damaged", now - 4 * day);
    // Encrypted with a key other than the account's. The server stores it like the others, and
    // only opening it shows the difference.
    upload("Docs/foreign.txt", "not ours", now - 4 * day, keyOf(99));
    // Runs after the upload, because the file must first be stored as a sound container:
    // damageMagic() finds it by decrypting.
    damageMagic("Docs/broken.txt");
    vqtest::pairComputer(home.path(), server.base(), server.addDevice("new laptop"), master);
  }

  void upload(const std::string& path, const std::string& content, int64_t mtime,
              const SecretBytes& key) {
    // One work file serves for every upload and is overwritten each time. The time recorded is the
    // `mtime` passed in the metadata, not the time of this file.
    const std::string file = work / "upload";
    vqtest::writeFile(file, content);
    const Error err = uploadEncryptedViaServer(
        *client, file, metaOf(path, mtime, static_cast<int64_t>(content.size())), key, "b");
    // ASSERT returns only from this helper, not from the caller, so a failed upload is reported
    // while SetUp goes on.
    ASSERT_FALSE(err) << err.message();
  }
  void upload(const std::string& path, const std::string& content, int64_t mtime) {
    upload(path, content, mtime, master);
  }

  // Breaks the magic of the stored container of `path`.
  void damageMagic(const std::string& path) {
    // Looks for the container by content: each blob is decrypted with the account's key until the
    // metadata shows the path. A blob under another key doesn't show it and is passed over. It
    // stops at the first match, so use it for a path that was uploaded once.
    for (const auto& e : fs::directory_iterator(server.dataDir() + "/blobs")) {
      std::string bytes = vqtest::readFile(e.path().string());
      vqtest::MemoryReader src(bytes);
      const DecryptResult r =
          decryptStream(src, master, [](const FileMeta&) -> Result<Writer*> { return nullptr; });
      if (r.meta.Path != path) continue;
      // As in the head tests, one byte is enough and the length stays the same. The list therefore
      // looks unchanged, and only opening the backup reveals the damage.
      bytes[0] = 'X';
      vqtest::writeFile(e.path().string(), bytes);
      return;
    }
    // FAIL returns without a value, which is why this helper is void. Getting here means no stored
    // container was damaged, so later counts would be off.
    FAIL() << "no container holds " << path;
  }

  // Runs the real binary with the home that SetUp paired. The home is the same for each call in a
  // test, so the cache of one run is there for the next.
  vqtest::RunResult agent(const std::vector<std::string>& args) const {
    vqtest::RunOptions opts;
    opts.env = server.agentEnvFor(home.path());
    return vqtest::run(vqtest::agentCommand(args), opts);
  }

  // The lines of `out` that begin with `prefix`.
  static std::vector<std::string> linesOf(const std::string& out, const std::string& prefix) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < out.size()) {
      const size_t end = out.find('\n', at);
      const std::string line = out.substr(at, end - at);
      if (line.rfind(prefix, 0) == 0) lines.push_back(line);
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return lines;
  }

  // The form in which the agent prints times, so that expected lines can be put together from Unix
  // seconds.
  std::string stamp(int64_t t) const { return formatLogStamp(Time::fromUnix(t, 0)); }

  vqtest::DevServer server;
  SecretBytes master = keyOf(1);
  std::string code;
  std::shared_ptr<const Client> client;
  int64_t now = 0;
  vqtest::TempDir work, home;
};

TEST_F(AccountCatalogue, ListShowsEachPathWithItsVersionsAndWhatCouldNotBeOpened) {
  auto r = agent({"--list"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  // Size and time are those of the newest version: "version three" has 13 bytes and is a day old,
  // although "version one" was uploaded after it. The damaged and the foreign file lie under Docs/
  // too, but their paths can't be read, so they don't appear here.
  EXPECT_EQ(linesOf(r.out, "Docs/"),
            (std::vector<std::string>{
                "Docs/deleted.txt — 22 B, " + stamp(now - 5 * day) + ", 1 version",
                "Docs/report.txt — 13 B, " + stamp(now - day) + ", 3 versions",
            }));
  EXPECT_EQ(linesOf(r.out, "Photos/").size(), 200u);
  EXPECT_EQ(
      linesOf(r.out, "Photos/p007.jpg"),
      (std::vector<std::string>{"Photos/p007.jpg — 7 B, " + stamp(now - 4 * day) + ", 1 version"}));
  // Such a backup is known only by its id and its problem, and gets a line of its own kind.
  const auto damaged = linesOf(r.out, "damaged: backup ");
  ASSERT_EQ(damaged.size(), 1u) << r.out;
  EXPECT_TRUE(damaged[0].ends_with(": this isn't an encrypted Velquin backup")) << damaged[0];
  const auto foreign = linesOf(r.out, "other key: backup ");
  ASSERT_EQ(foreign.size(), 1u) << r.out;
  EXPECT_TRUE(foreign[0].ends_with(": this file wasn't encrypted with your recovery key"));
  // 206 backups less the two that don't open leave 204, and the report's three versions share one
  // path, which makes 202.
  EXPECT_TRUE(r.out.ends_with("202 path(s) in 206 backup(s), 2 could not be opened\n")) << r.out;

  // Under a folder, each version beneath its path, newest first. The
  // second open comes from the cache.
  r = agent({"--list", "Docs/report.txt/", "--versions"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto lines = linesOf(r.out, "");
  ASSERT_GE(lines.size(), 5u) << r.out;
  // The line of the path comes first, then its versions by time. The uploads went two, three, one,
  // so the order of the list would give another result.
  EXPECT_EQ(lines[0], "Docs/report.txt — 13 B, " + stamp(now - day) + ", 3 versions");
  EXPECT_TRUE(lines[1].starts_with("    13 B, " + stamp(now - day) + " (backup ")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("    11 B, " + stamp(now - 2 * day) + " (backup ")) << lines[2];
  EXPECT_TRUE(lines[3].starts_with("    11 B, " + stamp(now - 3 * day) + " (backup ")) << lines[3];
  // The filter narrows only the number of paths. The backups and those that could not be opened
  // are still counted over the whole account.
  EXPECT_TRUE(r.out.ends_with("1 path(s) in 206 backup(s), 2 could not be opened\n")) << r.out;
  EXPECT_TRUE(fs::is_directory(home / ".cache/velquin-stoweld"));

  // A second path is refused, and so is --newest, which belongs to a restore. Status 2 stands for
  // wrong arguments.
  EXPECT_EQ(agent({"--list", "a", "b"}).status, 2);
  EXPECT_EQ(agent({"--list", "--newest"}).status, 2);
}

TEST_F(AccountCatalogue, ACacheOpensWithoutReadingAHeadAgain) {
  ASSERT_EQ(agent({"--list"}).status, 0);
  // The server's log only grows, so its length now marks where the second run begins. The first
  // run filled the cache.
  const std::string before = server.process().err();
  const auto r = agent({"--list"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string after = server.process().err().substr(before.size());
  const auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = after.find(what); at != std::string::npos; at = after.find(what, at + 1)) ++n;
    return n;
  };
  // Not even the damaged and the foreign backup are read again, since what was found out about
  // them is kept as well.
  EXPECT_EQ(count("/download "), 0u) << after;
  // The list itself is still asked for, exactly once.
  EXPECT_EQ(count("GET /api/stoweld/files 200"), 1u) << after;
}

// ---------------------------------------------------------------------------
// Restoring a choice from the command line

class RestoreChoice : public AccountCatalogue {
 protected:
  // The local day of `t` as `--as-of` takes it.
  static std::string dayOf(int64_t t) {
    std::string d = formatLogStamp(Time::fromUnix(t, 0)).substr(0, 10);
    std::replace(d.begin(), d.end(), '/', '-');
    return d;
  }
  // Puts the filters after the target folder, so the same helper serves for valid and for refused
  // arguments.
  vqtest::RunResult restoreWith(const std::vector<std::string>& filters) {
    std::vector<std::string> args = {"--restore", into.path()};
    args.insert(args.end(), filters.begin(), filters.end());
    return agent(args);
  }
  std::map<std::string, std::string> restored() const { return vqtest::filesUnder(into.path()); }
  // The exact last output of a restore. Whatever was chosen but not done counts as failed: 204 of
  // 206 means 2 failed.
  static std::string summary(size_t done, size_t total, const std::string& dest) {
    return "restore complete — " + std::to_string(done) + " of " + std::to_string(total) +
           " file(s) restored into " + dest + ", " + std::to_string(total - done) + " failed\n";
  }
  vqtest::TempDir into;

  // What a restore of everything leaves in `into`, and says.
  void expectTheWholeAccount(const vqtest::RunResult& r) {
    // Status 3 means that the restore ran to its end but some files failed.
    EXPECT_EQ(r.status, 3) << r.out << r.err;  // the damaged and the foreign one
    EXPECT_EQ(r.out, summary(204, 206, into.path()));
    const auto files = restored();
    EXPECT_EQ(files.size(), 204u);
    EXPECT_EQ(files.at("Docs/report.txt"), "version three");
    // Only one version can have the real name. The newest is restored first and takes it, and the
    // older ones follow with a suffix in order of age.
    EXPECT_EQ(files.at("Docs/report (restored).txt"), "version two");
    EXPECT_EQ(files.at("Docs/report (restored 2).txt"), "version one");
    // The time comes from the backup's metadata, not from the moment of the restore, and the
    // renamed older versions keep theirs too.
    EXPECT_EQ(vqtest::mtimeOf(into / "Docs/report.txt"), now - day);
    EXPECT_EQ(vqtest::mtimeOf(into / "Docs/report (restored 2).txt"), now - 3 * day);
    EXPECT_EQ(files.at("Docs/deleted.txt"), "gone from the computer");
  }
};

TEST_F(RestoreChoice, EverythingPutsTheNewestVersionUnderTheRealName) {
  const auto r = restoreWith({});
  expectTheWholeAccount(r);
  // Each failure is named on the error output, so standard output holds only the summary.
  EXPECT_NE(r.err.find(": this isn't an encrypted Velquin backup\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(": this file wasn't encrypted with your recovery key\n"), std::string::npos);
}

// Over a slow link many files restore and are checked at once, yet the
// folder, the counts, the failures and the lines are those of one file
// after the other, in the same order.
TEST_F(RestoreChoice, ManyAtOnceOverASlowLinkEndAsOneAfterTheOther) {
  // The proxy needs only the port, which is what follows the last colon of the server's address.
  const std::string port = server.base().substr(server.base().rfind(':') + 1);
  vqtest::BackgroundProcess proxy(
      std::vector<std::string>{std::string(VQ_TEST_TOOLS_DIR) + "/delay-proxy", port, "20"});
  // The first line the proxy prints is the address to use. Without it the agent would not run
  // through the proxy at all, hence the ASSERT below.
  const std::string url = proxy.firstLine();
  ASSERT_FALSE(url.empty());
  // Like agent(), with the same home and so the same pairing, but with the server's address
  // replaced by the proxy's.
  const auto slowly = [&](const std::vector<std::string>& args) {
    vqtest::RunOptions opts;
    opts.env = server.agentEnvFor(home.path());
    (*opts.env)["VELQUIN_BACKUP_SERVER"] = url;
    return vqtest::run(vqtest::agentCommand(args), opts);
  };

  const auto r = slowly({"--restore", into.path()});
  expectTheWholeAccount(r);
  const auto files = restored();
  // The total alone could hide one photo written twice under two names and another one missing, so
  // each name is checked.
  for (int i = 0; i < 200; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "Photos/p%03d.jpg", i);
    EXPECT_EQ(files.count(name), 1u) << name;
  }
  // The damaged and the foreign backup fail last, in list order, named as
  // when one file follows the other.
  const auto failed = linesOf(r.err, "failed: ");
  ASSERT_EQ(failed.size(), 2u) << r.err;
  EXPECT_TRUE(failed[0].ends_with(": this isn't an encrypted Velquin backup")) << failed[0];
  EXPECT_TRUE(failed[1].ends_with(": this file wasn't encrypted with your recovery key"));

  // A second restore beside the first takes the next free names.
  const auto again = slowly({"--restore", into.path(), "--path", "Docs/report.txt"});
  EXPECT_EQ(again.status, 0) << again.err;
  const auto twice = restored();
  EXPECT_EQ(twice.at("Docs/report (restored 3).txt"), "version three");
  EXPECT_EQ(twice.at("Docs/report (restored 4).txt"), "version two");
  EXPECT_EQ(twice.at("Docs/report (restored 5).txt"), "version one");

  // The check reports every backup in list order.
  auto list = client->ListFiles();
  ASSERT_TRUE(list);
  const auto v = slowly({"--verify"});
  const auto lines = linesOf(v.out, "");
  // One line for each backup and the summary at the end.
  ASSERT_EQ(lines.size(), list->size() + 1) << v.out;
  size_t opened = 0;
  for (size_t i = 0; i < list->size(); ++i) {
    if (lines[i].starts_with("opens: ")) ++opened;
    if (!lines[i].starts_with("opens: ")) {
      // The check calls the backup under another key damaged too, where --list keeps the two
      // apart. That is why the summary below counts 2.
      EXPECT_TRUE(lines[i].starts_with("damaged: backup " + (*list)[i].ID + ": ")) << lines[i];
    }
  }
  EXPECT_EQ(opened, 204u);
  EXPECT_EQ(lines.back(), "verify complete — 204 of 206 backup(s) open, 2 damaged, 0 missing");
}

TEST_F(RestoreChoice, NewestOnlyGivesEachPathOnceUnderItsOwnName) {
  const auto r = restoreWith({"--newest"});
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  // 202 paths plus the two backups that don't open make 204. Narrowing to the newest leaves those
  // two in, since nothing shows which path they belong to, and so the status is 3 as well.
  EXPECT_EQ(r.out, summary(202, 204, into.path()));
  const auto files = restored();
  EXPECT_EQ(files.size(), 202u);
  EXPECT_EQ(files.at("Docs/report.txt"), "version three");
  EXPECT_EQ(files.count("Docs/report (restored).txt"), 0u);
  EXPECT_EQ(files.at("Photos/p199.jpg"), "photo 199");
}

TEST_F(RestoreChoice, AsOfADayGivesWhatEachPathWasThen) {
  // The day counts up to its end, so the version from that very day is included while the one from
  // the day after is not. The photos and the deleted file are older still, which again makes 202
  // paths.
  auto r = restoreWith({"--as-of", dayOf(now - 2 * day)});
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  auto files = restored();
  EXPECT_EQ(files.size(), 202u);
  EXPECT_EQ(files.at("Docs/report.txt"), "version two");
  EXPECT_EQ(vqtest::mtimeOf(into / "Docs/report.txt"), now - 2 * day);

  // Before the deleted file and the photos existed, one path is left.
  vqtest::TempDir early;
  // The day is compared with the time of the file, not of the upload, which happened moments ago
  // in this test. The oldest file is from five days back, so this choice is empty. That counts as
  // success: status 0 and 0 of 0.
  r = agent({"--restore", early.path(), "--as-of", dayOf(now - 6 * day), "--path", "Docs"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, summary(0, 0, early.path()));
  EXPECT_TRUE(vqtest::filesUnder(early.path()).empty());
}

TEST_F(RestoreChoice, AFolderOrOneOlderVersionRestoresAlone) {
  auto r = restoreWith({"--path", "Docs/"});
  // With a path given, the two backups that don't open are left out, as their paths are unknown.
  // Nothing fails, and the status is 0 and not 3.
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Four, because a folder without --newest brings all three versions of the report.
  EXPECT_EQ(r.out, summary(4, 4, into.path()));
  EXPECT_EQ(restored(),
            (std::map<std::string, std::string>{{"Docs/deleted.txt", "gone from the computer"},
                                                {"Docs/report.txt", "version three"},
                                                {"Docs/report (restored).txt", "version two"},
                                                {"Docs/report (restored 2).txt", "version one"}}));

  vqtest::TempDir one;
  r = agent(
      {"--restore", one.path(), "--path", "Docs/report.txt", "--as-of", dayOf(now - 3 * day)});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The older version gets the plain name, because the newer ones aren't part of the choice and
  // don't compete for it.
  EXPECT_EQ(vqtest::filesUnder(one.path()),
            (std::map<std::string, std::string>{{"Docs/report.txt", "version one"}}));

  // Two paths; a folder's namesake with a suffix is not inside it.
  vqtest::TempDir two;
  // "Photo" matches nothing, as it is neither a path nor a whole folder name. A path without a
  // match is no error so long as the arguments are well formed.
  r = agent({"--restore", two.path(), "--path", "Photos/p001.jpg", "--path", "Docs/deleted.txt",
             "--path", "Photo"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(vqtest::filesUnder(two.path()),
            (std::map<std::string, std::string>{{"Docs/deleted.txt", "gone from the computer"},
                                                {"Photos/p001.jpg", "photo 1"}}));
}

TEST_F(RestoreChoice, WrongFiltersAreRefused) {
  // The first set spells out its type because bare braces give the loop nothing to deduce one
  // from. The sets cover a missing value, a day that isn't one, a day that doesn't exist, an empty
  // path, an unknown option and a stray word.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--as-of"},
                                               {"--as-of", "yesterday"},
                                               {"--as-of", "2024-02-30"},
                                               {"--path"},
                                               {"--path", ""},
                                               {"--frobnicate"},
                                               {"--newest", "extra"}}) {
    const auto r = restoreWith(args);
    EXPECT_EQ(r.status, 2) << args[0] << "\n" << r.err;
  }
  // The arguments are checked before anything is written, so the target folder stays empty.
  EXPECT_TRUE(restored().empty());
}

// The page's restore command takes the same choice.
TEST_F(RestoreChoice, ThePagesRestoreTakesAChoice) {
  vqtest::AgentProcess resident(home.path(), server.agentEnvFor(home.path()), vqtest::freePort());
  const vqtest::ControlClient api(resident);
  // The request only starts the restore, so the helper then waits until the status says it has
  // finished and returns that part of it. It hides the fixture's function of the same name, which
  // runs the command line.
  const auto restoreWith = [&](const Json& body) {
    const auto started = api.post("/api/restore", body);
    EXPECT_EQ(started.status, 200) << started.text;
    return api.waitFor([](const Json& st) { return st["restore"]["finished"] == true; })["restore"];
  };
  Json s = restoreWith({{"path", into.path()}, {"paths", {"Docs"}}, {"newest", true}});
  // The newest of two paths under Docs. The total leaves out the unopened backups, as it does for
  // --path on the command line.
  EXPECT_EQ(s["total"], 2);
  EXPECT_EQ(s["done"], 2) << s["last_error"];
  EXPECT_EQ(restored(),
            (std::map<std::string, std::string>{{"Docs/deleted.txt", "gone from the computer"},
                                                {"Docs/report.txt", "version three"}}));
  vqtest::TempDir then;
  s = restoreWith(
      {{"path", then.path()}, {"paths", {"Docs/report.txt"}}, {"as_of", dayOf(now - 2 * day)}});
  EXPECT_EQ(s["done"], 1) << s["last_error"];
  EXPECT_EQ(vqtest::filesUnder(then.path()),
            (std::map<std::string, std::string>{{"Docs/report.txt", "version two"}}));

  // A day that doesn't exist, a string where a list is due, and a string where a yes-or-no value
  // is due. All three get the same answer, and a wrong type is not quietly taken as no filter.
  for (const Json& bad : {Json{{"path", into.path()}, {"as_of", "2024-02-30"}},
                          Json{{"path", into.path()}, {"paths", "Docs"}},
                          Json{{"path", into.path()}, {"newest", "yes"}}}) {
    const auto a = api.post("/api/restore", bad);
    EXPECT_EQ(a.status, 400) << bad.dump();
    EXPECT_EQ(a.body, (Json{{"error", "bad request"}})) << bad.dump();
  }
}

// The page reads the catalogue, browses it folder by folder, searches it,
// lists a file's versions, sizes a choice and restores one older version.
TEST_F(RestoreChoice, ThePagesCatalogueRoutes) {
  vqtest::AgentProcess resident(home.path(), server.agentEnvFor(home.path()), vqtest::freePort());
  const vqtest::ControlClient api(resident);
  const Json notRead = {{"error", "Your backups haven't been read yet."}};
  auto a = api.call("GET", "/api/catalogue/folder?path=");
  // Until the catalogue has been read, a folder can't be looked up. The answer says so, instead of
  // claiming that the folder doesn't exist.
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, notRead);
  EXPECT_EQ(api.call("GET", "/api/catalogue").body["ready"], false);

  // Starts the reading and returns; the state is asked for separately.
  a = api.post("/api/catalogue", Json::object());
  ASSERT_EQ(a.status, 200) << a.text;
  Json st;
  // Asks up to 600 times, 50 ms apart, so about 30 seconds. `st` starts as null, whose "ready" is
  // not true, so the loop is entered. If time runs out, the comparison below fails and shows the
  // last state.
  for (int i = 0; i < 600 && st["ready"] != true; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    st = api.call("GET", "/api/catalogue").body;
  }
  EXPECT_EQ(st, (Json{{"reading", false},
                      {"known", 206},
                      {"total", 206},
                      {"ready", true},
                      {"error", ""},
                      {"files", 202},
                      {"unopened", 2}}));

  const auto names = [](const Json& entries) {
    std::vector<std::string> out;
    for (const Json& e : entries) out.push_back(e["path"].get<std::string>());
    return out;
  };
  // The watched folders' names at the top, each with what lies below it.
  a = api.call("GET", "/api/catalogue/folder?path=");
  ASSERT_EQ(a.status, 200) << a.text;
  ASSERT_EQ(a.body["entries"].size(), 2u) << a.text;
  // 13 + 22 are the newest report and the deleted file; older versions add nothing. A folder has
  // neither versions nor a time, given as 0 and an empty string so that folders and files have the
  // same fields.
  EXPECT_EQ(a.body["entries"][0], (Json{{"name", "Docs"},
                                        {"path", "Docs"},
                                        {"folder", true},
                                        {"size", 13 + 22},
                                        {"files", 2},
                                        {"versions", 0},
                                        {"mtime", ""}}));
  EXPECT_EQ(a.body["entries"][1]["files"], 200);
  // 70 + 720 + 900 = 1690 bytes, by the number of digits in "photo 0" to "photo 199".
  EXPECT_EQ(a.body["entries"][1]["size"], 10 * 7 + 90 * 8 + 100 * 9);
  a = api.call("GET", "/api/catalogue/folder?path=Docs/");
  ASSERT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(names(a.body["entries"]),
            (std::vector<std::string>{"Docs/deleted.txt", "Docs/report.txt"}));
  EXPECT_EQ(a.body["entries"][1]["versions"], 3);
  EXPECT_EQ(a.body["entries"][1]["mtime"], formatRFC3339(Time::fromUnix(now - day, 0)));
  // The beginning of a folder's name, a file and an unknown name are all answered alike: none of
  // them is a folder of the backups.
  for (const char* missing : {"Doc", "Docs/report.txt", "Nope"}) {
    a = api.call("GET", std::string("/api/catalogue/folder?path=") + missing);
    EXPECT_EQ(a.status, 404) << missing;
    EXPECT_EQ(a.body, (Json{{"error", "That folder isn't in your backups."}})) << missing;
  }

  a = api.call("GET", "/api/catalogue/versions?path=Docs/report.txt");
  ASSERT_EQ(a.status, 200) << a.text;
  // Refers into `a`, so it is valid only until `a` is assigned again. The id needed later is
  // copied out before that.
  const Json& versions = a.body["versions"];
  ASSERT_EQ(versions.size(), 3u) << a.text;
  for (int i = 0; i < 3; ++i) {
    // Newest first: index 0 is one day old, index 2 three days.
    EXPECT_EQ(versions[i]["mtime"], formatRFC3339(Time::fromUnix(now - (i + 1) * day, 0)));
    EXPECT_EQ(versions[i]["size"], i == 0 ? 13 : 11);
  }
  // The id of "version two", which is neither the newest nor the oldest, so taking either end by
  // mistake would show in the content restored below.
  const std::string middle = versions[1]["id"];
  // A folder has no versions, so it is answered like an unknown file.
  a = api.call("GET", "/api/catalogue/versions?path=Docs");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, (Json{{"error", "That file isn't in your backups."}}));

  struct Search {
    const char* q;
    size_t found;
    bool more;
    const char* first;
  };
  // "docs/r" matches across the slash and without regard to case. "p1" finds p100 to p199. "p"
  // matches the folder Photos and the 200 photos, at least 201 items, so the answer stops at 200
  // and sets `more`; the folder comes first, as folders do in a listing.
  for (const Search& c :
       {Search{"REPORT", 1, false, "Docs/report.txt"},
        Search{"docs/r", 1, false, "Docs/report.txt"}, Search{"p1", 100, false, "Photos/p100.jpg"},
        Search{"p", 200, true, "Photos"}, Search{"nothing-like-it", 0, false, ""}}) {
    a = api.call("GET", std::string("/api/catalogue/search?q=") + c.q);
    ASSERT_EQ(a.status, 200) << c.q;
    EXPECT_EQ(a.body["entries"].size(), c.found) << c.q;
    EXPECT_EQ(a.body["more"], c.more) << c.q;
    if (c.found) {
      EXPECT_EQ(a.body["entries"][0]["path"], c.first) << c.q;
    }
  }

  struct Size {
    Json choice;
    Json answer;
  };
  // Takes the same choice as a restore and says what it would bring: 35 bytes for the newest two
  // under Docs, 57 for all four versions, 11 for one older version by its id or by its day.
  for (const Size& c :
       {Size{{{"paths", {"Docs"}}, {"newest", true}}, {{"files", 2}, {"bytes", 35}}},
        Size{{{"paths", {"Docs"}}}, {{"files", 4}, {"bytes", 13 + 11 + 11 + 22}}},
        Size{{{"versions", {middle}}}, {{"files", 1}, {"bytes", 11}}},
        Size{{{"paths", {"Docs/report.txt"}}, {"as_of", dayOf(now - 2 * day)}},
             {{"files", 1}, {"bytes", 11}}}}) {
    a = api.post("/api/catalogue/size", c.choice);
    EXPECT_EQ(a.status, 200) << c.choice.dump();
    EXPECT_EQ(a.body, c.answer) << c.choice.dump();
  }
  a = api.post("/api/catalogue/size", {{"as_of", "2024-02-30"}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, (Json{{"error", "bad request"}}));

  // One older version, alone, under its own name.
  a = api.post("/api/restore", {{"path", into.path()}, {"versions", {middle}}});
  ASSERT_EQ(a.status, 200) << a.text;
  const Json r =
      api.waitFor([](const Json& s) { return s["restore"]["finished"] == true; })["restore"];
  EXPECT_EQ(r["done"], 1) << r["last_error"];
  EXPECT_EQ(restored(), (std::map<std::string, std::string>{{"Docs/report.txt", "version two"}}));
}

// The folder picker's free space and new folder.
TEST_F(RestoreChoice, FreeSpaceAndANewFolder) {
  vqtest::AgentProcess resident(home.path(), server.agentEnvFor(home.path()), vqtest::freePort());
  const vqtest::ControlClient api(resident);
  auto a = api.call("GET", "/api/space?path=" + into.path());
  ASSERT_EQ(a.status, 200) << a.text;
  // The answer repeats the folder it is about.
  EXPECT_EQ(a.body["path"], into.path());
  EXPECT_GT(a.body["free"].get<int64_t>(), 0);
  // A missing folder and an empty path are errors. An empty path is not taken to mean some default
  // folder.
  for (const std::string& bad : {into / "missing", std::string()}) {
    a = api.call("GET", "/api/space?path=" + bad);
    EXPECT_EQ(a.status, 400) << bad;
    EXPECT_EQ(a.body, (Json{{"error", "Can't open that folder."}})) << bad;
  }

  // Spaces around the name are dropped, those inside it stay. The answer gives the full path, so
  // the new folder can be used at once.
  a = api.post("/api/browse/new-folder", {{"path", into.path()}, {"name", " Holiday 2026 "}});
  ASSERT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(a.body, (Json{{"path", into / "Holiday 2026"}}));
  EXPECT_TRUE(fs::is_directory(into / "Holiday 2026"));
  struct Refused {
    std::string parent, name, error;
  };
  // Relies on the folder made above for the first case. A name of spaces is empty once trimmed;
  // "a/b" and ".." would lead to somewhere other than a direct child of the parent; a parent that
  // is missing or empty is refused with its own message.
  for (const Refused& c : {
           Refused{into.path(), "Holiday 2026", "Something with that name is already there."},
           Refused{into.path(), "  ", "Type a name for the new folder."},
           Refused{into.path(), "a/b", "That name can't be used for a folder."},
           Refused{into.path(), "..", "That name can't be used for a folder."},
           Refused{into / "missing", "x", "That folder doesn't exist."},
           Refused{"", "x", "That folder doesn't exist."},
       }) {
    a = api.post("/api/browse/new-folder", {{"path", c.parent}, {"name", c.name}});
    EXPECT_EQ(a.status, 400) << c.name;
    EXPECT_EQ(a.body, (Json{{"error", c.error}})) << c.name;
  }
  // The refusal must not have created the parent on the way.
  EXPECT_FALSE(fs::exists(into / "missing"));
  // An empty body isn't a JSON object, so it is refused before a path or a name is looked at.
  EXPECT_EQ(api.call("POST", "/api/browse/new-folder", "").status, 400);
}

}  // namespace
}  // namespace vq
