// Restores run in-process: against a recording server for the record, the
// failures and the placement rules, and end to end against the reference
// server after the real agent backed a tree up, through the resident agent
// and from the command line (`--restore`, `--verify`).
#include "restore.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "agent_process.h"
#include "app.h"
#include "client.h"
#include "crypto.h"
#include "devserver.h"
#include "encoding.h"
#include "fake_server.h"
#include "memory_streams.h"
#include "testutil.h"

namespace vq {
namespace {

namespace fs = std::filesystem;
using vqtest::filesUnder;
using vqtest::mtimeOf;
using vqtest::pairComputer;
using vqtest::plantTree;
using vqtest::Reply;

// Builds in memory what a server would hold for one backup. The encryption returns an error value
// that is false on success; a failure is recorded, yet the partial output is still returned, so a
// later check may fail as a consequence.
std::string containerOf(const FileMeta& meta, const std::string& content, const SecretBytes& key) {
  vqtest::MemoryReader src(content);
  vqtest::StringWriter out;
  EXPECT_FALSE(encryptStream(out, src, meta, key));
  return out.data;
}

// The container of `content` stored at `path`, with a fixed time.
std::string storedAt(const std::string& path, const std::string& content, const SecretBytes& key) {
  // For "D/a.txt" the name is "a.txt". Without a slash rfind gives npos, and npos + 1 wraps to 0,
  // so the whole path becomes the name.
  const std::string name = path.substr(path.rfind('/') + 1);
  return containerOf(FileMeta{name, path, 1600000000, static_cast<int64_t>(content.size())},
                     content, key);
}

// A key whose bytes are start, start + step, start + 2 step, ...
void fillKey(SecretBytes& key, size_t step, size_t start) {
  // The cast keeps the low eight bits, so large values wrap. Step 7 from 1 gives 1, 8, 15 and so
  // on up to 218 for 32 bytes, which still fits. Fixed bytes make a failing run repeatable.
  for (size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<uint8_t>(step * i + start);
}

// Polls about every 10 ms for roughly ten seconds, then looks one last time after the final sleep.
// It reports a timeout as false instead of failing the test, so a caller can first release and
// join its threads.
bool waitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// The agent's state for a restore: paired with `serverURL`, key ready.
void pairAgent(const std::string& serverURL, const std::string& token, const SecretBytes& key) {
  // The configuration and the client are globals, so they change together under the mutex.
  // Starting from an empty Config keeps settings of an earlier test out. The key is cloned, which
  // leaves the caller's copy usable for building containers. KeyConfirmed must be set as well, or
  // a run does not start.
  std::lock_guard lock(cfgMu);
  app.cfg = Config{};
  app.cfg.ServerURL = serverURL;
  app.cfg.DeviceToken = token;
  app.cfg.master = key.clone();
  app.cfg.KeyConfirmed = true;
  app.client = NewClient(serverURL, token);
}

// Puts the globals back to an unpaired agent, so the next test cannot reach this test's server or
// use its key.
void unpairAgent() {
  std::lock_guard lock(cfgMu);
  app.cfg = Config{};
  app.client.reset();
}

// Calls runRestore directly in the test process. The run takes its address, token and key from the
// global app, the scripted server supplies the list and the downloads, and the outcome is read
// from the global restore's snapshot and from the files under dest. Because those globals are
// shared, two of these tests cannot run side by side in one process.
class RestoreRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The key has to be filled before pairing, because pairAgent takes a clone; bytes changed
    // later would not reach the agent.
    fillKey(key, 7, 1);
    pairAgent(server.url(), "dev", key);
    // The destination lies one level below the temporary folder, so a file that climbs out through
    // ".." lands in outer, where a test can see it.
    dest = outer / "dest";
    ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
  }
  void TearDown() override { unpairAgent(); }

  // Titles are mostly left empty for encrypted entries, since the path that places them comes from
  // inside the container. For unencrypted ones the title is the name, and the size limits how much
  // is accepted.
  struct Entry {
    std::string id;
    std::string title;
    bool encrypted = true;
    int64_t size = 1;  // the listed size
  };
  // Scripts the list; `extra` goes into every entry as is.
  void list(const std::vector<Entry>& entries, const std::string& extra = "") {
    std::string body = "[";
    for (const auto& e : entries) {
      // The body is only "[" before the first entry, so a length above 1 means a comma is due.
      if (body.size() > 1) body += ",";
      // Ids and titles go in without JSON escaping, so they must not contain quotes, backslashes
      // or control characters.
      body += R"({"id":")" + e.id + R"(","title":")" + e.title + R"(","size_bytes":)" +
              std::to_string(e.size) + R"(,"encrypted":)" + (e.encrypted ? "true" : "false") +
              extra + "}";
    }
    server.on("GET", "/api/stoweld/files", Reply::json(200, body + "]"));
  }
  // Only the body is scripted here, whether it is a container or plain bytes. An id that is listed
  // but never served is answered with 404, which tests use for a backup that has vanished.
  void serve(const std::string& id, std::string body) {
    server.on("GET", "/api/stoweld/files/" + id + "/download",
              Reply::text(200, std::move(body), "application/octet-stream"));
  }
  // The path travels inside the container only and is never put in the list, so a test that places
  // a file by it also proves that the metadata was decrypted.
  void serveFile(const std::string& id, const std::string& path, const std::string& content,
                 int64_t mtime = 1600000000) {
    const std::string name = path.substr(path.find_last_of('/') + 1);
    serve(id, containerOf(FileMeta{name, path, mtime, static_cast<int64_t>(content.size())},
                          content, key));
  }

  // The snapshot outlives a run: it keeps showing the last result until another run starts.
  static Json state() { return restore.snapshot(); }

  SecretBytes key{32};
  vqtest::FakeServer server;
  vqtest::TempDir outer;
  std::string dest;
};

TEST_F(RestoreRun, EmptyListFinishesWithNothingToDo) {
  // A JSON null in place of the list counts as an empty list, not as a failure.
  for (const char* body : {"[]", "null"}) {
    server.on("GET", "/api/stoweld/files", Reply::json(200, body));
    runRestore(dest);
    // The whole snapshot is compared, so a field that is added, dropped or renamed fails here. The
    // seconds left are null, not 0, when there is nothing to estimate from.
    const Json want = {
        {"running", false}, {"finished", true},  {"total", 0},       {"done", 0},
        {"failed", 0},      {"current", ""},     {"dest", dest},     {"last_error", ""},
        {"unchanged", 0},   {"bytes_total", 0},  {"bytes_done", 0},  {"seconds_left", nullptr},
        {"waiting", false}, {"stopping", false}, {"stopped", false}, {"last_error_kind", ""}};
    EXPECT_EQ(state(), want) << body;
  }
  EXPECT_TRUE(vqtest::listDir(dest).empty());
}

TEST_F(RestoreRun, ListFailureEndsTheRunWithItsReason) {
  Reply cut = Reply::json(200, R"([{"id":"a","title":"a.txt","encrypted":true},{"id":"b"}])");
  // Thirty bytes in is still inside the first entry, so the list breaks off before even one entry
  // is whole.
  cut.dropAfter = 30;
  struct Case {
    const char* name;
    Reply reply;
    std::string want;  // the start of last_error
    std::string kind;  // the page's sentence: the server's error, or the text itself
  };
  const Case cases[] = {
      {"refused", Reply::json(500, "{}"),
       "Couldn't get your list of backups: the server answered 500", "server_error"},
      {"not a list", Reply::json(200, R"({"files":[]})"),
       "Couldn't get your list of backups: json: cannot decode object as a list", ""},
      {"wrong member type", Reply::json(200, R"([{"id":7}])"),
       "Couldn't get your list of backups: json: cannot decode number in \"id\" as text", ""},
      {"not JSON", Reply::json(200, "[{"),
       "Couldn't get your list of backups: unexpected end of JSON input", ""},
      {"cut short", cut,
       "Couldn't get your list of backups: the server's answer was cut short: ", "unreachable"},
  };
  for (const auto& c : cases) {
    // Clearing drops the recorded requests along with the scripted answers; the count of one
    // request per case depends on it.
    server.clear();
    server.on("GET", "/api/stoweld/files", c.reply);
    runRestore(dest);
    const Json s = state();
    EXPECT_TRUE(s["finished"].get<bool>()) << c.name;
    EXPECT_FALSE(s["running"].get<bool>()) << c.name;
    EXPECT_EQ(s["total"], 0) << c.name;
    // Only the start is compared, because the text after "cut short: " comes from the connection's
    // own error.
    EXPECT_TRUE(s["last_error"].get<std::string>().starts_with(c.want))
        << c.name << ": " << s["last_error"];
    // The kind is filled for failures of the server or the connection and empty when the answer
    // came but could not be read as a list.
    EXPECT_EQ(s["last_error_kind"], c.kind) << c.name;
    EXPECT_EQ(server.requests().size(), 1u) << c.name << ": nothing is downloaded";
  }
}

// Mixes four failures of different kinds between two good files. The good ones stand first and
// last in the list, so a run that gave up at a failure would miss good2.
TEST_F(RestoreRun, AFailedFileCountsAndTheRunGoesOn) {
  std::string damaged = containerOf(FileMeta{"d.txt", "Docs/d.txt", 1, 5}, "hello", key);
  // One changed bit three bytes from the end leaves the front of the container intact, so its
  // stored path can still be read and the file fails only when its content is checked.
  damaged[damaged.size() - 3] ^= 1;
  SecretBytes otherKey{32};
  list({{"good1", ""},
        {"damaged", ""},
        {"wrongkey", ""},
        {"missing", ""},
        {"escape", ""},
        {"good2", ""}});
  serveFile("good1", "Docs/one.txt", "first");
  serve("damaged", damaged);
  // This container is whole but made with another key. It must be told apart from damage, because
  // the user can answer it by entering a different key.
  serve("wrongkey", containerOf(FileMeta{"w.txt", "Docs/w.txt", 1, 1}, "w", otherKey));
  // Followed literally, this path leaves Docs and then the destination and would create
  // escaped.txt in outer; the last check of this test lists that folder.
  serveFile("escape", "Docs/../../escaped.txt", "out");
  serveFile("good2", "Docs/two.txt", "second");

  // The snapshot holds a single error, so the reasons of the other failures can only be checked in
  // the log.
  testing::internal::CaptureStderr();
  runRestore(dest);
  const std::string log = testing::internal::GetCapturedStderr();

  const Json s = state();
  EXPECT_EQ(s["total"], 6);
  EXPECT_EQ(s["done"], 2);
  EXPECT_EQ(s["failed"], 4);
  // Placed by stored path: "Docs/../../escaped.txt" sorts first.
  EXPECT_EQ(s["last_error"], "unsafe path in backup");
  // Each line is searched for on its own, since files are restored several at a time and the order
  // of the log is not fixed.
  for (const std::string line :
       {"stoweld: restore of damaged failed: a backup is damaged or incomplete, so it was skipped",
        "stoweld: restore of wrongkey failed: this file wasn't encrypted with your recovery key",
        "stoweld: restore of missing failed: couldn't download a backup: the server answered 404",
        "stoweld: restore of escape failed: unsafe path in backup"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  // Only the good files, and no hidden leftovers.
  const std::map<std::string, std::string> want = {{"Docs/one.txt", "first"},
                                                   {"Docs/two.txt", "second"}};
  EXPECT_EQ(filesUnder(dest), want);
  EXPECT_EQ(vqtest::listDir(outer.path()), std::vector<std::string>{"dest"});
}

TEST_F(RestoreRun, ModificationTimesComeBackWhenKnown) {
  // Taken before the run in whole seconds, so a file stamped with the time of writing cannot come
  // out lower.
  const int64_t before = Time::now().unixSeconds();
  struct Case {
    std::string id;
    int64_t mtime;
    bool kept;  // the stored time, or else the time of writing
  };
  // The border lies between 0 and 1: one second after the epoch is a real time and is kept, while
  // zero and negative values count as unknown and leave the time of writing.
  const Case cases[] = {{"past", 1234567890, true},
                        {"one", 1, true},
                        {"zero", 0, false},
                        {"negative", -86400, false}};
  std::vector<Entry> entries;
  for (const auto& c : cases) {
    entries.push_back({c.id, ""});
    serveFile(c.id, "T/" + c.id, c.id, c.mtime);
  }
  list(entries);
  runRestore(dest);
  ASSERT_EQ(state()["done"], 4) << state();
  for (const auto& c : cases) {
    const std::string path = dest + "/T/" + c.id;
    if (c.kept) {
      EXPECT_EQ(mtimeOf(path), c.mtime) << c.id;
    } else {
      EXPECT_GE(mtimeOf(path), before) << c.id;
    }
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << c.id;
  }
}

// Old backups carry no container, so the served bytes are the content itself and the listed title
// decides the name. A slash in the title makes a subfolder, and a colon stays as it is.
TEST_F(RestoreRun, UnencryptedBackupsGoToTheirOwnFolder) {
  const int64_t before = Time::now().unixSeconds();
  // The sizes are the exact lengths of the bodies: "plain one" is 9 bytes and "plain three" is 11.
  // A smaller number would make the restore refuse the file as too long.
  list({{"old1", "report.txt", false, 9},
        {"old2", "report.txt", false, 9},
        {"old3", "a/b:c", false, 11}});
  serve("old1", "plain one");
  serve("old2", "plain two");
  serve("old3", "plain three");
  runRestore(dest);
  EXPECT_EQ(state()["done"], 3) << state();
  // Without a time, the later of two listed under one title is the newer.
  const std::map<std::string, std::string> want = {
      {"Older unencrypted backups/report.txt", "plain two"},
      {"Older unencrypted backups/report (restored).txt", "plain one"},
      {"Older unencrypted backups/a/b:c", "plain three"}};
  EXPECT_EQ(filesUnder(dest), want);
  EXPECT_GE(mtimeOf(dest + "/Older unencrypted backups/report.txt"), before);
}

TEST_F(RestoreRun, AnUnencryptedBackupStopsAtItsListedSize) {
  // A server that sends an old backup listed as 10 bytes without end.
  std::atomic<int64_t> sent{0};
  // The answer has to be produced while it is being read, so this test runs its own HTTP server in
  // place of the fixture's scripted one.
  httplib::Server endless;
  endless.Get("/api/stoweld/files", [](const httplib::Request&, httplib::Response& res) {
    // The second entry is exactly as long as its listed 10 bytes, which shows that the limit
    // itself is still accepted and only a longer body is refused.
    res.set_content(R"([{"id":"old","title":"endless.txt","size_bytes":10,"encrypted":false},)"
                    R"({"id":"fits","title":"fits.txt","size_bytes":10,"encrypted":false}])",
                    "application/json");
  });
  endless.Get("/api/stoweld/files/fits/download",
              [](const httplib::Request&, httplib::Response& res) {
                res.set_content("0123456789", "application/octet-stream");
              });
  endless.Get("/api/stoweld/files/old/download",
              [&](const httplib::Request&, httplib::Response& res) {
                res.set_chunked_content_provider("application/octet-stream",
                                                 [&](size_t, httplib::DataSink& sink) {
                                                   const std::string block(64 * 1024, 'x');
                                                   // Bounded only so that a broken restore ends.
                                                   if (sent > (256 << 20)) {
                                                     sink.done();
                                                     return true;
                                                   }
                                                   // Counted before the write, so the total includes a
                                                   // block that the closed connection never took; it is
                                                   // an upper bound of what the restore was sent.
                                                   sent += static_cast<int64_t>(block.size());
                                                   // The write returns false once the client has gone,
                                                   // and passing that on ends the endless body.
                                                   return sink.write(block.data(), block.size());
                                                 });
              });
  // The restore stops reading; the server's blocked write gives up soon.
  endless.set_write_timeout(0, 200000);
  // Without this a worker could wait for another request on an idle connection and hold up the
  // shutdown below.
  endless.set_keep_alive_timeout(0);
  // Binding comes before the thread starts, so the port is known and a connection made early can
  // wait until the server accepts it.
  const int port = endless.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { endless.listen_after_bind(); });
  // Replaces the pairing made in SetUp, so this run talks to the endless server; TearDown clears
  // it as usual.
  pairAgent("http://127.0.0.1:" + std::to_string(port), "dev", key);
  runRestore(dest);
  // stop makes listen_after_bind return. The thread must be joined before it goes out of scope, or
  // its destructor would end the whole test program.
  endless.stop();
  serving.join();

  const Json s = state();
  EXPECT_EQ(s["done"], 1) << s;
  EXPECT_EQ(s["failed"], 1) << s;
  EXPECT_EQ(s["last_error"],
            "the backup is longer than the 10 bytes the server lists, so it was skipped");
  // The bound is far above 10 bytes because blocks already on their way into socket buffers count
  // too, yet far below the 256 MiB that a restore reading to the end would reach.
  EXPECT_LT(sent.load(), 16 << 20);
  EXPECT_EQ(vqtest::listDir(dest + "/Older unencrypted backups"),
            std::vector<std::string>{"fits.txt"})
      << "no hidden file left";
  EXPECT_EQ(vqtest::readFile(dest + "/Older unencrypted backups/fits.txt"), "0123456789");
}

// Both entries would open without an error, as the container is authentic. Only comparing what
// came for different ids can show that one version was replaced by another.
TEST_F(RestoreRun, AContainerServedForTwoEntriesIsNamedAsSuspect) {
  // The server answers the newer backup with the older one's container.
  const std::string older = containerOf(FileMeta{"a.txt", "Docs/a.txt", 1600000000, 3}, "old", key);
  list({{"v1", ""}, {"v2", ""}, {"other", ""}});
  serve("v1", older);
  serve("v2", older);
  serveFile("other", "Docs/b.txt", "fine");
  runRestore(dest);
  const Json s = state();
  // The two done are v2, which got the shared container first, and the unrelated file; v1 is the
  // one that failed.
  EXPECT_EQ(s["done"], 2) << s;
  EXPECT_EQ(s["failed"], 1) << s;
  // Files restore several at once, yet the one placed second is named, as
  // when one follows the other: the newer (later listed) version goes first.
  EXPECT_EQ(s["last_error"],
            "backup v1 came with the same container as backup v2, so both are suspect")
      << s;
  const std::map<std::string, std::string> want = {{"Docs/a.txt", "old"}, {"Docs/b.txt", "fine"}};
  EXPECT_EQ(filesUnder(dest), want);
}

TEST_F(RestoreRun, ASecondRequestWhileOneRunsChangesNothing) {
  list({{"slow", ""}});
  // The delay keeps the first run inside its download long enough for the second request to arrive
  // while it is still active.
  server.on("GET", "/api/stoweld/files/slow/download", [&](const vqtest::RecordedRequest&) {
    Reply r = Reply::text(200, containerOf(FileMeta{"slow.txt", "S/slow.txt", 5, 4}, "slow", key));
    r.delay = std::chrono::milliseconds(700);
    return r;
  });
  std::thread first([&] { runRestore(dest); });
  // The total becomes 1 as soon as the list has been read, at which point the delayed download
  // still holds the run open.
  ASSERT_TRUE(waitFor([] { return state()["total"] == 1; }));
  const Json during = state();
  vqtest::TempDir other;
  runRestore(other.path());
  // The whole snapshot must be unchanged, the destination too; a second run that reset even one
  // field before noticing the first would fail here.
  EXPECT_EQ(state(), during);
  first.join();
  EXPECT_EQ(state()["done"], 1);
  EXPECT_EQ(state()["dest"], dest);
  // A single list request shows that the second call returned before it contacted the server.
  EXPECT_EQ(server.count("/api/stoweld/files"), 1u);
  EXPECT_TRUE(vqtest::listDir(other.path()).empty());
}

TEST_F(RestoreRun, NothingHappensWithoutAClientOrAReadyKey) {
  list({{"a", ""}});
  serveFile("a", "A/a", "a");
  // This first run succeeds and leaves a finished snapshot, so a refused run that touched any
  // field would show as a difference.
  runRestore(dest);
  const Json before = state();
  // Each round breaks one condition alone, the client in round 0 and the confirmed key in round 1.
  // Pairing again at the end of the round repairs it, so the two are not mixed up.
  for (int c = 0; c < 2; ++c) {
    {
      // The lock ends with this block; pairAgent takes the same mutex further down and would
      // deadlock if it were still held.
      std::lock_guard lock(cfgMu);
      if (c == 0) app.client.reset();
      if (c == 1) app.cfg.KeyConfirmed = false;
    }
    vqtest::TempDir other;
    runRestore(other.path());
    EXPECT_EQ(state(), before) << c;
    pairAgent(server.url(), "dev", key);
  }
  // The one list request belongs to the first, successful run.
  EXPECT_EQ(server.count("/api/stoweld/files"), 1u);
}

TEST_F(RestoreRun, ReadsAListLongerThanAWholeBodyRead) {
  // Two entries whose unknown members carry more than the 64 MiB that a
  // whole-body read keeps.
  const std::string pad(36u << 20, 'x');
  // Each entry carries 36 MiB of padding, so the two together come to 72 MiB. The nested lists,
  // the object and the null behind the padding check that unknown values of any shape are skipped
  // without losing the next entry.
  list({{"a", ""}, {"b", ""}}, R"(,"note":{"text":")" + pad + R"(","more":[1,[2],{"x":null}]})");
  serveFile("a", "L/a", "a");
  serveFile("b", "L/b", "b");
  runRestore(dest);
  const Json s = state();
  EXPECT_EQ(s["total"], 2) << s["last_error"];
  EXPECT_EQ(s["done"], 2);
  EXPECT_EQ(s["last_error"], "");
}

// Three parties take turns here: the server sends the first part and waits, the test sees the
// hidden file and writes its own a.txt, and only then does the release flag let the download
// finish. The rename at the end therefore meets a name that was free when the run checked it.
TEST_F(RestoreRun, ANameTakenJustBeforeTheRenameIsNotReplaced) {
  // The container arrives in two parts; between them the test takes the
  // file's name, after the restore has checked it and opened its hidden file.
  // Listed larger than a file kept in memory, it is written as it arrives.
  const std::string content = vqtest::randomData(3 * 1024, 9);
  const FileMeta meta{"a.txt", "Docs/a.txt", 1600000000, static_cast<int64_t>(content.size())};
  const std::string body = containerOf(meta, content, key);
  // Covers the header, the encrypted metadata with its tag and 100 bytes of what follows. That is
  // enough for the restore to learn the path and open its hidden file, but far short of the 3072
  // bytes of content.
  const size_t firstPart = headerSize + 4 + fileMetaJSON(meta).size() + gcmTagSize + 100;
  std::atomic<bool> release{false};

  httplib::Server paused;
  paused.Get("/api/stoweld/files", [](const httplib::Request&, httplib::Response& res) {
    // The listed size is one byte past the limit for files held in memory, although the content is
    // only 3 KiB. It is the listed size that selects writing to disk on arrival.
    res.set_content(R"([{"id":"a","encrypted":true,"size_bytes":)" +
                        std::to_string(restoreHeldFileBytes + 1) + "}]",
                    "application/json");
  });
  paused.Get("/api/stoweld/files/a/download", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [&](size_t offset, httplib::DataSink& sink) {
                                       // The first call sends the front part; the library then
                                       // calls again with the offset moved on by what was written,
                                       // so the second call continues exactly behind it.
                                       if (offset == 0) return sink.write(body.data(), firstPart);
                                       while (!release) {
                                         std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                       }
                                       sink.write(body.data() + offset, body.size() - offset);
                                       sink.done();
                                       return true;
                                     });
  });
  const int port = paused.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { paused.listen_after_bind(); });
  pairAgent("http://127.0.0.1:" + std::to_string(port), "dev", key);

  // The restore needs a thread of its own, since it blocks in the download until this test sets
  // the release flag.
  std::thread run([&] { runRestore(dest); });
  // The result is only stored here and asserted after the joins. Leaving the test at this point
  // would abandon a server that still waits for the flag and threads that were never joined.
  const bool opened = waitFor([&] {
    for (const auto& name : vqtest::listDir(dest + "/Docs")) {
      if (name.starts_with(".velquin-restore-")) return true;
    }
    return false;
  });
  // Written even if the wait timed out, and before the release, so the name is certainly taken
  // when the restore comes to rename its file.
  vqtest::writeFile(dest + "/Docs/a.txt", "mine");
  release = true;
  run.join();
  paused.stop();
  serving.join();

  ASSERT_TRUE(opened);
  EXPECT_EQ(state()["done"], 1) << state()["last_error"];
  const std::map<std::string, std::string> want = {{"Docs/a.txt", "mine"},
                                                   {"Docs/a (restored).txt", content}};
  EXPECT_EQ(filesUnder(dest), want);
  EXPECT_EQ(mtimeOf(dest + "/Docs/a (restored).txt"), 1600000000);
}

// Several at a time, yet the newest version of a path (the latest
// modification time, not the first listed) takes the real name and the
// older ones are tagged in turn; the counts and the first error are those
// of placing one file after the other in that order.
TEST_F(RestoreRun, TheNewestVersionOfAPathTakesTheRealName) {
  // The entries are listed in neither the order of their times nor the order in which they finish,
  // so a wrong rule for choosing the name shows up in the result.
  list({{"v1", ""}, {"gone", ""}, {"v2", ""}, {"damaged", ""}, {"v3", ""}});
  // Scripts an answer that comes after the given number of milliseconds, which fixes roughly in
  // what order the parallel downloads finish.
  const auto slowly = [&](const std::string& id, Reply r, int ms) {
    r.delay = std::chrono::milliseconds(ms);
    server.on("GET", "/api/stoweld/files/" + id + "/download", r);
  };
  const auto version = [&](const std::string& content, int64_t mtime) {
    return Reply::text(
        200, containerOf(FileMeta{"report.txt", "Docs/report.txt", mtime, 3}, content, key),
        "application/octet-stream");
  };
  std::string damaged = containerOf(FileMeta{"d.txt", "Docs/d.txt", 1, 5}, "hello", key);
  damaged[damaged.size() - 3] ^= 1;
  // The newest version has the largest delay, 600 ms, and so arrives last. By time the order is v1
  // (300), v3 (200), v2 (100), which gives "one" the real name, "three" the first tag and "two"
  // the second. Naming files by arrival would put "three" first.
  slowly("v1", version("one", 1600000300), 600);
  slowly("gone", Reply::json(404, "{}"), 400);
  slowly("v2", version("two", 1600000100), 200);
  slowly("damaged", Reply::text(200, damaged, "application/octet-stream"), 0);
  slowly("v3", version("three", 1600000200), 0);

  testing::internal::CaptureStderr();
  runRestore(dest);
  (void)testing::internal::GetCapturedStderr();

  const std::map<std::string, std::string> want = {{"Docs/report.txt", "one"},
                                                   {"Docs/report (restored).txt", "three"},
                                                   {"Docs/report (restored 2).txt", "two"}};
  EXPECT_EQ(filesUnder(dest), want);
  EXPECT_EQ(mtimeOf(dest + "/Docs/report.txt"), 1600000300);
  const Json s = state();
  EXPECT_EQ(s["total"], 5);
  EXPECT_EQ(s["done"], 3);
  // The two failures are the entry answered with 404 and the damaged container; neither uses up a
  // tagged name.
  EXPECT_EQ(s["failed"], 2);
  // "Docs/d.txt" sorts before "Docs/report.txt"; the one whose head could
  // not be had comes last.
  EXPECT_EQ(s["last_error"], "a backup is damaged or incomplete, so it was skipped");

  // A choice: the newest version of one path only.
  vqtest::TempDir other;
  Selection newest;
  newest.paths = {"Docs/report.txt"};
  newest.newestOnly = true;
  // Three listed versions share this path, but the total counts only the one chosen. The error of
  // the run before is cleared when this one starts.
  runRestore(other.path(), newest);
  EXPECT_EQ(filesUnder(other.path()),
            (std::map<std::string, std::string>{{"Docs/report.txt", "one"}}));
  EXPECT_EQ(state()["total"], 1);
  EXPECT_EQ(state()["last_error"], "");
}

// ---------------------------------------------------------------------------
// End to end with the reference server

TEST(RestoreRoundTrip, TreeBackedUpByTheAgentComesBackWhole) {
  vqtest::DevServer server;
  const std::string code = server.addDevice("laptop");
  auto master = randomSecret(32);
  ASSERT_TRUE(master);
  // The account must hold the check value of this key, because a restore started through the
  // running agent asks the account about the key first.
  ASSERT_EQ(server.command("account", {"--key-check", keyCheck(*master), "--key-device", "laptop"})
                .status,
            0);

  // Stored path (relative to the work folder) → content, restored under
  // the same name.
  vqtest::TempDir work, home, into;
  // The two large files sit exactly at 1 MiB and one byte above it, where an error in splitting
  // content into pieces would show. The names hold a newline, a percent sign, quotes and
  // characters outside ASCII, which break careless escaping or line-based handling, and the empty
  // files must come back as files too.
  const std::map<std::string, std::string> tree = {
      {"Tree/plain.txt", "remember the milk\n"},
      {"Tree/empty", ""},
      {"Tree/a/b/c/d/deep empty.txt", ""},
      {"Tree/a/b/exactly 1 MiB.bin", vqtest::randomData(1048576, 1)},
      {"Tree/a/one more byte.bin", vqtest::randomData(1048577, 2)},
      {"Tree/with space/é accent/中文 名字.txt", "unicode\n"},
      {"Tree/line\nbreak.txt", "two\nlines"},
      {"Tree/100% done.txt", "percent"},
      {"Tree/say \"hi\" 'there'.txt", "quotes"},
  };
  // Returns the modification times it gave the files, keyed by the same relative paths, for
  // comparison after the restore.
  const std::map<std::string, int64_t> mtimes = plantTree(work.path(), tree);
  // The folder backed up is Tree itself, and its name begins the stored paths, so they equal the
  // keys of the map.
  pairComputer(home.path(), server.base(), code, *master, work / "Tree");
  vqtest::RunOptions opts;
  opts.env = server.agentEnvFor(home.path());
  // The single pass runs to its end before the resident agent starts on the same home folder, so
  // everything is on the server when the restore asks for the list.
  const auto pass = vqtest::run(vqtest::agentCommand({"--sync-once"}), opts);
  ASSERT_EQ(pass.status, 0) << pass.out << pass.err;

  // The restore itself goes through the running agent's command.
  vqtest::AgentProcess agent(home.path(), server.agentEnvFor(home.path()), vqtest::freePort());
  const vqtest::ControlClient api(agent);
  // The request only starts the restore and returns at once; the outcome comes from polling the
  // agent's state until the run is marked finished.
  const auto restoreInto = [&](const std::string& dir) {
    const auto started = api.post("/api/restore", {{"path", dir}});
    EXPECT_EQ(started.status, 200) << started.text;
    return api.waitFor([](const Json& st) { return st["restore"]["finished"] == true; })["restore"];
  };
  Json s = restoreInto(into.path());
  EXPECT_EQ(s["total"], tree.size());
  EXPECT_EQ(s["done"], tree.size());
  EXPECT_EQ(s["failed"], 0) << s["last_error"];

  std::map<std::string, std::string> want;
  for (const auto& [rel, content] : tree) want[rel] = content;
  const auto got = filesUnder(into.path());
  EXPECT_EQ(got.size(), want.size());
  for (const auto& [rel, content] : want) {
    // Checked with ASSERT because at() would throw for a missing path and hide which one it was.
    ASSERT_TRUE(got.count(rel)) << rel;
    // Compared inside EXPECT_TRUE so that a mismatch in a file of 1 MiB prints its path and not
    // both contents.
    EXPECT_TRUE(got.at(rel) == content) << rel;
    EXPECT_EQ(mtimeOf(into / rel), mtimes.at(rel)) << rel;
  }

  // Again into the same folder: a tagged copy beside every file, the
  // first ones untouched.
  ASSERT_EQ(api.post("/api/restore", {{"path", into.path()}}).status, 200);
  // The finished flag of the first restore may still be set right after the request, so the number
  // of files is awaited as well: each file must have its copy before the state is read.
  s = api.waitFor([&](const Json& st) {
    return st["restore"]["finished"] == true && filesUnder(into.path()).size() == 2 * tree.size();
  })["restore"];
  EXPECT_EQ(s["done"], tree.size());
  EXPECT_EQ(s["failed"], 0) << s["last_error"];
  const auto twice = filesUnder(into.path());
  EXPECT_EQ(twice.size(), 2 * want.size());
  for (const auto& [rel, content] : want) {
    EXPECT_TRUE(twice.at(rel) == content) << rel;
    EXPECT_EQ(mtimeOf(into / rel), mtimes.at(rel)) << rel;
    // The tag goes between stem and extension: "Tree/plain.txt" becomes "Tree/plain
    // (restored).txt" and "Tree/empty" becomes "Tree/empty (restored)".
    const fs::path p(rel);
    const std::string tagged =
        (p.parent_path() / (p.stem().string() + " (restored)" + p.extension().string())).string();
    ASSERT_TRUE(twice.count(tagged)) << tagged;
    EXPECT_TRUE(twice.at(tagged) == content) << tagged;
    EXPECT_EQ(mtimeOf(into / tagged), mtimes.at(rel)) << tagged;
  }
}

// ---------------------------------------------------------------------------
// From the command line: `--restore` and `--verify` on a second computer of
// the account, with damaged and vanishing backups, a server that drops a
// download, and the progress line on a pseudo-terminal

// Runs `velquin-backup args...` with standard error on a pseudo-terminal
// (standard output too); what the terminal showed is `out`.
vqtest::RunResult runOnTerminal(const std::vector<std::string>& args,
                                const std::map<std::string, std::string>& env) {
  // The Python script forks a child whose input, output and error are all the new terminal, and
  // starts the agent there. The parent copies what appears until reading fails, which is how Linux
  // reports that the other side has closed, and then exits with the agent's own status. The
  // terminal turns a newline into "\r\n", so callers search for text without line ends.
  std::vector<std::string> argv = {"/usr/bin/python3", "-c",
                                   "import os, pty, sys\n"
                                   "pid, fd = pty.fork()\n"
                                   "if pid == 0:\n"
                                   "    os.execv(sys.argv[1], sys.argv[1:])\n"
                                   "out = b''\n"
                                   "while True:\n"
                                   "    try:\n"
                                   "        chunk = os.read(fd, 65536)\n"
                                   "    except OSError:\n"
                                   "        break\n"
                                   "    if not chunk:\n"
                                   "        break\n"
                                   "    out += chunk\n"
                                   "sys.stdout.buffer.write(out)\n"
                                   "sys.exit(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))\n"};
  const std::vector<std::string> agent = vqtest::agentCommand(args);
  argv.insert(argv.end(), agent.begin(), agent.end());
  vqtest::RunOptions opts;
  opts.env = env;
  return vqtest::run(argv, opts);
}

// An account on the reference server whose first computer backed up a tree
// with odd names, nested folders and known times; a second computer is
// paired and holds the imported key.
class Recovery : public ::testing::Test {
 protected:
  // The order matters: the account learns the key's check value, the old computer is paired and
  // backs up the tree in one pass, and only then is the new computer paired. The new one gets the
  // key but no folder, so it has nothing of its own to upload.
  void SetUp() override {
    auto key = randomSecret(32);
    ASSERT_TRUE(key);
    master = std::move(*key);
    ASSERT_EQ(
        server.command("account", {"--key-check", keyCheck(master), "--key-device", "old laptop"})
            .status,
        0);
    mtimes = plantTree(work.path(), tree);
    pairComputer(oldHome.path(), server.base(), server.addDevice("old laptop"), master,
                 work / "Tree");
    // The result is kept for the test that checks that a backup into a pipe shows no progress
    // line.
    firstPass = agent(oldHome.path(), {"--sync-once"});
    ASSERT_EQ(firstPass.status, 0) << firstPass.out << firstPass.err;
    pairComputer(newHome.path(), server.base(), server.addDevice("new laptop"), master);
  }

  // Runs the program to its end with the given home folder, which is what makes it act as one
  // computer or the other; both use the same server.
  vqtest::RunResult agent(const std::string& home, std::vector<std::string> args) const {
    vqtest::RunOptions opts;
    opts.env = server.agentEnvFor(home);
    return vqtest::run(vqtest::agentCommand(args), opts);
  }
  vqtest::RunResult onNewComputer(const std::vector<std::string>& args) const {
    return agent(newHome.path(), args);
  }

  // Flips one byte in the middle of the stored container of `rel`.
  void damage(const std::string& rel) const {
    // The stored files are matched by the path inside them: each is opened with the master key,
    // and since the callback supplies no writer, only the metadata is used.
    for (const auto& e : fs::directory_iterator(server.dataDir() + "/blobs")) {
      vqtest::MemoryReader src(vqtest::readFile(e.path().string()));
      const DecryptResult r =
          decryptStream(src, master, [](const FileMeta&) -> Result<Writer*> { return nullptr; });
      if (r.meta.Path != rel) continue;
      std::fstream f(e.path(), std::ios::in | std::ios::out | std::ios::binary);
      const auto middle = static_cast<std::streamoff>(fs::file_size(e.path()) / 2);
      f.seekg(middle);
      // Flipping a bit with XOR always gives a different byte, so the container is sure to change
      // while its length stays the same.
      const char c = static_cast<char>(f.get() ^ 0x20);
      // Reading moved the position on by one, so it has to be set back. A file stream also needs a
      // seek between reading and writing.
      f.seekp(middle);
      f.put(c);
      return;
    }
    // Without this a misspelt path would damage nothing and the test would fail later for no
    // visible reason.
    FAIL() << "no container holds " << rel;
  }

  // The restored tree equals the backed-up one, byte for byte and time for
  // time, but for the files `leftOut`.
  void expectTree(const std::string& dir, const std::set<std::string>& leftOut = {}) const {
    // The complete maps are compared, so an extra file fails the check just as a missing one does,
    // and so does a file that was to be left out but is there.
    std::map<std::string, std::string> want;
    for (const auto& [rel, content] : tree) {
      if (!leftOut.count(rel)) want[rel] = content;
    }
    EXPECT_EQ(filesUnder(dir), want);
    for (const auto& [rel, content] : want)
      EXPECT_EQ(mtimeOf(dir + "/" + rel), mtimes.at(rel)) << rel;
  }

  // Holds nine files; several tests look for a literal "9 of 9" or "8 of 9" and must change along
  // with it. One file is just over 1 MiB, which leaves its middle byte well inside the content
  // when it is damaged.
  const std::map<std::string, std::string> tree = {
      {"Tree/plain.txt", "remember the milk\n"},
      {"Tree/empty", ""},
      {"Tree/a/b/c/d/deep empty.txt", ""},
      {"Tree/a/b/one more byte.bin", vqtest::randomData(1048577, 2)},
      {"Tree/with space/é accent/中文 名字.txt", "unicode\n"},
      {"Tree/line\nbreak.txt", "two\nlines"},
      {"Tree/quo\"te: what? <*> | yes.txt", "kept as it is"},
      {"Tree/.hidden", "dot"},
      {"Tree/-starts with a dash", "dash"},
  };
  vqtest::DevServer server;
  SecretBytes master{32};
  vqtest::TempDir work, oldHome, newHome, into;
  std::map<std::string, int64_t> mtimes;
  vqtest::RunResult firstPass;  // the old computer's backup, in a pipe
};

TEST_F(Recovery, RestoreOnANewComputerBringsTheTreeBackAndNeverReplaces) {
  // For the nine files this reads "9 of 9 file(s) restored into" the folder. The second restore
  // into the same folder prints the same line, because tagged copies count as restored.
  const std::string summary = "restore complete — " + std::to_string(tree.size()) + " of " +
                              std::to_string(tree.size()) + " file(s) restored into " +
                              into.path() + ", 0 failed\n";
  auto r = onNewComputer({"--restore", into.path()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, summary);
  EXPECT_EQ(r.err, "") << "no progress line in a pipe";
  expectTree(into.path());

  // Again into the same folder: the first files stay, a tagged copy of
  // each lands beside it with the same content and time.
  r = onNewComputer({"--restore", into.path()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, summary);
  const auto twice = filesUnder(into.path());
  EXPECT_EQ(twice.size(), 2 * tree.size());
  for (const auto& [rel, content] : tree) {
    EXPECT_TRUE(twice.at(rel) == content) << rel;
    const fs::path p(rel);
    const std::string name = p.filename().string();
    // The tag goes before the last dot, wherever it stands: "plain.txt" becomes "plain
    // (restored).txt", and ".hidden" becomes " (restored).hidden", as its only dot comes first. A
    // path's stem() would treat that name differently, so the name is cut by hand.
    const size_t dot = name.rfind('.');
    const std::string tagged =
        (p.parent_path() / (dot == std::string::npos
                                ? name + " (restored)"
                                : name.substr(0, dot) + " (restored)" + name.substr(dot)))
            .string();
    ASSERT_TRUE(twice.count(tagged)) << tagged;
    EXPECT_TRUE(twice.at(tagged) == content) << tagged;
    EXPECT_EQ(mtimeOf(into / tagged), mtimes.at(rel)) << tagged;
  }

  // A folder that does not exist yet is made.
  r = onNewComputer({"--restore", into / "new/deeper"});
  ASSERT_EQ(r.status, 0) << r.err;
  expectTree(into / "new/deeper");
}

TEST_F(Recovery, RestoreNeverWritesThroughALinkPlantedInTheFolder) {
  vqtest::TempDir outside;
  ASSERT_EQ(::symlink(outside.path().c_str(), (into / "Tree").c_str()), 0);
  auto r = onNewComputer({"--restore", into.path()});
  // Status 3 means that the run took place but files failed; a destination that is refused
  // outright gives 1, as checked further down.
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  // All nine stored paths begin with Tree, so the single link stops every one of them.
  EXPECT_NE(r.out.find("0 of 9 file(s) restored"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find(": " + into / "Tree" + " is a link; a restore never writes through one\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(vqtest::listDir(outside.path()), std::vector<std::string>{});

  // A destination that is a file is refused before anything is touched.
  vqtest::writeFile(outside / "file", "mine");
  // An unusual mode makes it visible if the refused restore had changed the file's permissions on
  // the way.
  ASSERT_EQ(::chmod((outside / "file").c_str(), 0600), 0);
  r = onNewComputer({"--restore", outside / "file"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "That is a file, not a folder\n");
  struct stat st {};
  ASSERT_EQ(::stat((outside / "file").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Recovery, ADamagedBackupFailsAloneAndVerifyNamesIt) {
  const std::string bad = "Tree/a/b/one more byte.bin";
  // The first check, before any damage, shows that all nine backups open, so the failure found
  // later can only come from the changed byte.
  auto v = onNewComputer({"--verify"});
  ASSERT_EQ(v.status, 0) << v.out << v.err;
  for (const auto& [rel, content] : tree) {
    EXPECT_NE(v.out.find("opens: " + rel + "\n"), std::string::npos) << rel << "\n" << v.out;
  }
  EXPECT_NE(v.out.find("verify complete — 9 of 9 backup(s) open, 0 damaged, 0 missing\n"),
            std::string::npos)
      << v.out;

  damage(bad);
  const auto r = onNewComputer({"--restore", into.path()});
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_NE(r.out.find("8 of 9 file(s) restored"), std::string::npos) << r.out;
  // The whole error output is compared, so this also proves that no other file was reported.
  EXPECT_EQ(r.err, "failed: " + bad + ": a backup is damaged or incomplete, so it was skipped\n");
  expectTree(into.path(), {bad});

  v = onNewComputer({"--verify"});
  EXPECT_EQ(v.status, 3) << v.out << v.err;
  EXPECT_NE(
      v.out.find("damaged: " + bad + ": a backup is damaged or incomplete, so it was skipped\n"),
      std::string::npos)
      << v.out;
  EXPECT_NE(v.out.find("verify complete — 8 of 9 backup(s) open, 1 damaged, 0 missing\n"),
            std::string::npos)
      << v.out;
}

// What the server has logged of the requests for backups: their list and
// the downloads.
std::string backupRequests(vqtest::DevServer& server) {
  std::string seen;
  // The server's log holds its requests. Only lines with the address of the backups are kept, so a
  // request about the key does not count as a download.
  std::istringstream lines(server.process().err());
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" /api/stoweld/files") != std::string::npos) seen += line + "\n";
  }
  return seen;
}

const std::string notTheAccountsKey = "This recovery key does not belong to this account\n";

// A key that is not the account's, held by the computer or given in a file,
// stops both runs at once: nothing is listed, downloaded or made.
TEST_F(Recovery, AKeyThatIsNotTheAccountsStopsBeforeAnyDownload) {
  auto other = randomSecret(32);
  ASSERT_TRUE(other);
  vqtest::writeFile(work / "other-key.txt", formatRecoveryKey(*other) + "\n");
  // Pairs the new computer again, this time holding the wrong key, which replaces what SetUp wrote
  // there.
  pairComputer(newHome.path(), server.base(), server.addDevice("wrong key"), *other);
  // The first two runs use the key stored on the computer. The others name a file, once as a
  // separate argument and once after an equals sign, so both spellings pass the same check.
  const std::vector<std::vector<std::string>> runs = {
      {"--restore", into / "made"},
      {"--verify"},
      {"--restore", into / "made", "--key-file", work / "other-key.txt"},
      {"--verify", "--key-file=" + work / "other-key.txt"},
  };
  for (const auto& args : runs) {
    SCOPED_TRACE(args.back());
    const auto r = onNewComputer(args);
    // Status 4 is kept for a key that is not the account's, apart from 1 for a run that cannot
    // start and 3 for files that failed.
    EXPECT_EQ(r.status, 4) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, notTheAccountsKey);
  }
  EXPECT_FALSE(vqtest::exists(into / "made"));
  // The log reaches back to the old computer's backup in SetUp, so this also relies on that pass
  // not having used the address.
  EXPECT_EQ(backupRequests(server), "");
}

// The saved key file restores on a computer that was paired but never given
// the key; a file without a good key is named for what it holds.
TEST_F(Recovery, AKeyFileServesAComputerWithoutTheKey) {
  const Json config = {{"server_url", server.base()}, {"device_token", server.addDevice("spare")}};
  vqtest::writeFile(newHome / ".config/velquin-stoweld/config.json", writeJSONIndented(config));
  // The key stands between other lines with Windows line ends, so the reader has to find it in the
  // text and cannot take the file as a whole.
  vqtest::writeFile(work / "velquin-recovery-key.txt", "Velquin Stoweld recovery key\r\n\r\n" +
                                                           formatRecoveryKey(master) +
                                                           "\r\n\r\nKeep this somewhere safe.\r\n");
  auto r =
      onNewComputer({"--restore", into.path(), "--key-file", work / "velquin-recovery-key.txt"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  expectTree(into.path());

  vqtest::RunOptions opts;
  opts.env = server.agentEnvFor(newHome.path());
  // With "-" as the file the key is read from standard input, here without a newline at its end.
  opts.stdinData = formatRecoveryKey(master);
  r = vqtest::run(vqtest::agentCommand({"--verify", "--key-file", "-"}), opts);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("verify complete — 9 of 9 backup(s) open"), std::string::npos) << r.out;

  std::string typo = formatRecoveryKey(master);
  // Picks a replacement that is sure to differ: an A becomes B, anything else becomes A. The
  // result is still a letter the key may contain, so only the checksum can give the mistake away.
  typo[7] = typo[7] == 'A' ? 'B' : 'A';
  vqtest::writeFile(work / "typo.txt", typo + "\n");
  vqtest::writeFile(work / "notes.txt", "my passwords\n");
  const struct {
    std::string file, err;
  } bad[] = {
      {work / "typo.txt",
       work / "typo.txt" + ": the key's checksum does not match: a character is mistyped\n"},
      {work / "notes.txt", work / "notes.txt" + ": this file holds no recovery key\n"},
  };
  for (const auto& b : bad) {
    r = onNewComputer({"--verify", "--key-file", b.file});
    EXPECT_EQ(r.status, 1) << b.file;
    EXPECT_EQ(r.err, b.err);
  }
}

// The page's restore asks the account about the key first: a key the
// account has since replaced is refused at once, and nothing is downloaded.
TEST_F(Recovery, ThePagesRestoreRefusesAKeyThatIsNotTheAccounts) {
  vqtest::AgentProcess agent(newHome.path(), server.agentEnvFor(newHome.path()),
                             vqtest::freePort());
  // The pass at the start has asked the account about the key (and kept it).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Waits up to 20 seconds for the agent's first question to the account. The key must still be
  // the right one at that time; the change below then shows that a restore asks again and does not
  // rely on the earlier answer.
  while (server.process().err().find("/api/stoweld/ping") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto other = randomSecret(32);
  ASSERT_TRUE(other);
  // Changes only the account's record. The agent still holds its old key, which fitted until now.
  ASSERT_EQ(server.command("account", {"--key-check", keyCheck(*other)}).status, 0);

  const vqtest::ControlClient api(agent);
  const auto refused = api.post("/api/restore", {{"path", into.path()}});
  // The refusal is the answer to the request itself, so no run is started whose state would have
  // to be awaited.
  EXPECT_EQ(refused.status, 400) << refused.text;
  EXPECT_EQ(refused.body.value("error", ""), "This recovery key does not belong to this account");
  EXPECT_EQ(backupRequests(server), "");
  EXPECT_TRUE(vqtest::listDir(into.path()).empty());
}

TEST_F(Recovery, ProgressLinesOnATerminalOnly) {
  const auto r = runOnTerminal({"--restore", into.path()}, server.agentEnvFor(newHome.path()));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string total = std::to_string(tree.size());
  // The catalogue is read first; how far the restore got at the first
  // tick depends on the machine.
  EXPECT_NE(r.out.find("\rReading your backups "), std::string::npos) << r.out;
  // The line is redrawn after a carriage return. Which counts appear on the way depends on timing,
  // so only the beginning and the closing "9 of 9" are looked for.
  EXPECT_NE(r.out.find("\rRestoring "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\rRestoring " + total + " of " + total + " files · "), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("restore complete — "), std::string::npos) << r.out;

  const auto v = runOnTerminal({"--verify"}, server.agentEnvFor(newHome.path()));
  ASSERT_EQ(v.status, 0) << v.out;
  EXPECT_NE(v.out.find("\rChecking " + total + " of " + total + " files · "), std::string::npos)
      << v.out;

  // In a pipe: not a trace of either.
  const auto piped = onNewComputer({"--verify"});
  // The error stream of a pipe must be empty, while the output still holds the result lines; only
  // the word of the progress line is searched for there.
  EXPECT_EQ(piped.err, "");
  EXPECT_EQ(piped.out.find("Checking"), std::string::npos);
}

TEST_F(Recovery, BackupPassShowsItsProgressOnATerminalOnly) {
  const std::string summary =
      "sync complete — " + std::to_string(tree.size()) + " file(s) uploaded, 0 failed";
  // This output comes from the pass in SetUp, which ran in a pipe.
  EXPECT_EQ(firstPass.out, summary + "\n");
  EXPECT_EQ(firstPass.err.find("Backing up"), std::string::npos) << firstPass.err;

  // The folder due again with no stamps: every file goes once more.
  pairComputer(oldHome.path(), server.base(), server.addDevice("old laptop again"), master,
               work / "Tree");
  const auto r = runOnTerminal({"--sync-once"}, server.agentEnvFor(oldHome.path()));
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string last = "\rBacking up Tree: " + std::to_string(tree.size()) + " of " +
                           std::to_string(tree.size()) + " files · ";
  // Takes the last full progress line and searches for the summary only from there on, which
  // proves that the summary follows it and is not overwritten.
  const size_t at = r.out.rfind(last);
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_NE(r.out.find(summary, at), std::string::npos) << r.out;
}

// ---------------------------------------------------------------------------
// Against a scripted server: a download cut short and a vanished backup

TEST(RecoveryFaults, AContainerServedForTwoEntriesIsNamedByVerifyAndRestore) {
  SecretBytes key{32};
  // Other steps and starts than in the fixture give this test a key of its own.
  fillKey(key, 5, 3);
  // The server answers the newer version with the older one's container.
  const std::string older = containerOf(FileMeta{"a.txt", "D/a.txt", 1600000000, 3}, "old", key);
  vqtest::FakeServer server;
  server.on("GET", "/api/stoweld/files",
            Reply::json(200, R"([{"id":"v1","title":"Encrypted file","encrypted":true},
                                 {"id":"v2","title":"Encrypted file","encrypted":true},
                                 {"id":"b","title":"Encrypted file","encrypted":true}])"));
  for (const char* id : {"v1", "v2"}) {
    server.on("GET", std::string("/api/stoweld/files/") + id + "/download",
              Reply::text(200, older, "application/octet-stream"));
  }
  server.on("GET", "/api/stoweld/files/b/download",
            Reply::text(200, containerOf(FileMeta{"b.txt", "D/b.txt", 1600000000, 4}, "fine", key),
                        "application/octet-stream"));

  vqtest::TempDir home, into;
  pairComputer(home.path(), server.url(), "dev", key);
  vqtest::RunOptions opts;
  opts.env = vqtest::agentEnv(home.path());
  // The check goes through the entries as listed: v1 opens first, so v2 is the one reported.
  const std::string suspect =
      "backup v2 came with the same container as backup v1, so both are suspect\n";
  const auto v = vqtest::run(vqtest::agentCommand({"--verify"}), opts);
  EXPECT_EQ(v.status, 3) << v.out << v.err;
  EXPECT_NE(v.out.find("suspect: D/a.txt: " + suspect), std::string::npos) << v.out;
  // The suspect backup is counted apart from the open ones: two open and one suspect make three.
  // It is not damaged, since its container decrypts.
  EXPECT_NE(
      v.out.find("verify complete — 2 of 3 backup(s) open, 0 damaged, 0 missing, 1 suspect\n"),
      std::string::npos)
      << v.out;

  const auto r = vqtest::run(vqtest::agentCommand({"--restore", into.path()}), opts);
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_EQ(r.out,
            "restore complete — 2 of 3 file(s) restored into " + into.path() + ", 1 failed\n");
  // The restore takes the versions of a path in its own order: the newer
  // (later listed) first, so the older is named.
  EXPECT_EQ(r.err,
            "failed: D/a.txt: backup v1 came with the same container as backup v2, so "
            "both are suspect\n");
  // The shared container is placed once, without a second tagged copy of the same content.
  const std::map<std::string, std::string> want = {{"D/a.txt", "old"}, {"D/b.txt", "fine"}};
  EXPECT_EQ(filesUnder(into.path()), want);
}

TEST(RecoveryFaults, ADroppedDownloadFailsThatFileOnly) {
  SecretBytes key{32};
  fillKey(key, 3, 5);

  vqtest::FakeServer server;
  server.on("GET", "/api/stoweld/files",
            Reply::json(200, R"([{"id":"a","title":"Encrypted file","encrypted":true},
                                 {"id":"cut","title":"Encrypted file","encrypted":true},
                                 {"id":"gone","title":"Encrypted file","encrypted":true},
                                 {"id":"c","title":"Encrypted file","encrypted":true}])"));
  const auto serve = [&](const std::string& id, Reply r) {
    server.on("GET", "/api/stoweld/files/" + id + "/download", std::move(r));
  };
  serve("a", Reply::text(200, storedAt("D/a.txt", "first", key), "application/octet-stream"));
  // The connection drops at half of 3 MiB, after 1,572,864 bytes. The front of the container has
  // arrived by then, so the failure can name D/big.bin.
  Reply cut = Reply::text(200, storedAt("D/big.bin", vqtest::randomData(3 << 20, 4), key),
                          "application/octet-stream");
  cut.dropAfter = (3u << 20) / 2;
  serve("cut", cut);
  // Nothing of this backup ever arrives, so its path stays unknown and the messages name it by its
  // id, "backup gone".
  serve("gone", Reply::json(404, R"({"error":"not found"})"));
  serve("c", Reply::text(200, storedAt("D/c.txt", "last", key), "application/octet-stream"));

  vqtest::TempDir home, into;
  pairComputer(home.path(), server.url(), "dev", key);
  vqtest::RunOptions opts;
  opts.env = vqtest::agentEnv(home.path());
  const auto r = vqtest::run(vqtest::agentCommand({"--restore", into.path()}), opts);
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  // The good entries stand before and after the two bad ones, so the last one is restored only if
  // the run goes on past both.
  EXPECT_EQ(r.out,
            "restore complete — 2 of 4 file(s) restored into " + into.path() + ", 2 failed\n");
  // The connection's failure in its plain sentence, the server's with its number.
  EXPECT_NE(r.err.find("failed: D/big.bin: The Velquin server can't be reached. Check your "
                       "internet connection.\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("failed: backup gone: The server answered with an error (404).\n"),
            std::string::npos)
      << r.err;
  const std::map<std::string, std::string> want = {{"D/a.txt", "first"}, {"D/c.txt", "last"}};
  EXPECT_EQ(filesUnder(into.path()), want);

  const auto v = vqtest::run(vqtest::agentCommand({"--verify"}), opts);
  EXPECT_EQ(v.status, 3);
  EXPECT_NE(v.out.find("opens: D/a.txt\n"), std::string::npos) << v.out;
  EXPECT_NE(v.out.find("unreadable: D/big.bin: "), std::string::npos) << v.out;
  EXPECT_NE(v.out.find("missing: backup gone: The server answered with an error (404).\n"),
            std::string::npos)
      << v.out;
  // The four entries fall into separate counts: two open, one missing for the 404 and one
  // unreadable for the dropped connection. Neither failure is called damage, because no complete
  // container was seen.
  EXPECT_NE(v.out.find("verify complete — 2 of 4 backup(s) open, 0 damaged, 1 missing, 1 "
                       "unreadable\n"),
            std::string::npos)
      << v.out;
}

// A download that stops in the middle of its body, the connection still
// open, fails that file once the idle limit (shortened here) has passed;
// the run goes on to the next one.
TEST(RecoveryFaults, AStalledDownloadFailsThatFileOnly) {
  SecretBytes key{32};
  fillKey(key, 5, 1);
  vqtest::FakeServer server;
  server.on("GET", "/api/stoweld/files",
            Reply::json(200, R"([{"id":"stall","title":"Encrypted file","encrypted":true},
                                 {"id":"c","title":"Encrypted file","encrypted":true}])"));
  Reply stall = Reply::text(200, storedAt("D/big.bin", vqtest::randomData(1 << 20, 6), key),
                            "application/octet-stream");
  // Half of 1 MiB is sent and then nothing more, without closing, so only a time limit can end the
  // wait.
  stall.stallAfter = (1u << 20) / 2;
  server.on("GET", "/api/stoweld/files/stall/download", stall);
  server.on("GET", "/api/stoweld/files/c/download",
            Reply::text(200, storedAt("D/c.txt", "last", key), "application/octet-stream"));

  vqtest::TempDir home, into;
  pairComputer(home.path(), server.url(), "dev", key);
  vqtest::RunOptions opts;
  opts.env = vqtest::agentEnv(home.path());
  // Set for the child process only; 1000 ms keeps the test short.
  opts.setEnv["VELQUIN_TEST_TRANSFER_IDLE_MS"] = "1000";
  auto start = std::chrono::steady_clock::now();
  const auto r = vqtest::run(vqtest::agentCommand({"--restore", into.path()}), opts);
  // Fifteen seconds leave a slow machine ample room beyond the one-second limit, yet still fail a
  // run that hangs on the open connection.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_EQ(r.out,
            "restore complete — 1 of 2 file(s) restored into " + into.path() + ", 1 failed\n");
  // The search starts at the colon, so it does not depend on whether the file is named by path or
  // by id.
  EXPECT_NE(r.err.find(": The connection to the Velquin server timed out.\n"), std::string::npos)
      << r.err;
  const std::map<std::string, std::string> want = {{"D/c.txt", "last"}};
  EXPECT_EQ(filesUnder(into.path()), want);

  start = std::chrono::steady_clock::now();
  const auto v = vqtest::run(vqtest::agentCommand({"--verify"}), opts);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_EQ(v.status, 3);
  EXPECT_NE(v.out.find("opens: D/c.txt\n"), std::string::npos) << v.out;
  EXPECT_NE(v.out.find(": The connection to the Velquin server timed out.\n"), std::string::npos)
      << v.out;
}

// A hostile list of backups, each far larger than memory should hold, ends
// a restore started from the page with a sentence; the resident agent stays
// alive and small.
TEST(RecoveryFaults, AHostileListOfBackupsEndsTheRestoreNotTheAgent) {
  // The body sent is head, then repeat as many times as count says, then tail. The test keeps only
  // these short pieces, so it never holds the large body itself.
  struct Case {
    std::string what, head, repeat, tail;
    uint64_t count;
  };
  // Some bodies are well-formed, others stop in the middle of a value. "[" with 5,000,000 times
  // "{}," and then "{}]" is a valid list of 5,000,001 empty entries, about 15 MB, while the
  // endless title sends 1 GiB without a closing quote. Large values, many small entries and deep
  // nesting each strain memory in a different way.
  const std::vector<Case> cases = {
      {"1 MiB identifiers", R"([{"id":")", "a", "\"}]", 1 << 20},
      {"a long title", R"([{"id":"x","title":")", "t", "\"}]", 1 << 20},
      {"one endless title", R"([{"title":")", "s", "", 1ull << 30},
      {"one endless number", R"([{"size_bytes":)", "9", "", 1ull << 30},
      {"millions of empty entries", "[", "{},", "{}]", 5'000'000},
      {"millions of nulls", "[", "null,", "null]", 5'000'000},
      {"deep nesting", R"([{"x":)", "[", "", 10'000'000},
  };
  SecretBytes key{32};
  fillKey(key, 7, 3);
  vqtest::FakeServer server;
  vqtest::TempDir home, into;
  pairComputer(home.path(), server.url(), "dev", key);
  // One agent serves all the cases, so memory kept from one would add to the next, and a crash in
  // any would fail those that follow.
  vqtest::AgentProcess agent(home.path(), vqtest::agentEnv(home.path()), vqtest::freePort());
  const vqtest::ControlClient api(agent);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reply r = Reply::json(200, c.head);
    r.repeat = c.repeat;
    r.repeatCount = c.count;
    r.tail = c.tail;
    server.on("GET", "/api/stoweld/files", r);
    ASSERT_EQ(api.post("/api/restore", {{"path", into.path()}}).status, 200);
    const Json s = api.waitFor([](const Json& st) { return st["restore"]["finished"] == true; });
    EXPECT_NE(s["restore"]["last_error"].get<std::string>().find(
                  "Couldn't get your list of backups: the server's list of backups is larger "
                  "than this computer accepts ("),
              std::string::npos)
        << s["restore"];
    // After each case a plain request must still be answered, which shows that the process
    // survived and still serves its page.
    EXPECT_EQ(vqtest::rawExchange(agent.port(), "GET /hello HTTP/1.1\r\nHost: 127.0.0.1:" +
                                                    std::to_string(agent.port()) +
                                                    "\r\nConnection: close\r\n\r\n")
                  .body,
              "velquin-desktop");
  }
#if !defined(__SANITIZE_ADDRESS__)
  // The peak resident size, from /proc (AddressSanitizer's padding and
  // quarantine say nothing about it).
  std::ifstream status("/proc/" + std::to_string(agent.process().pid()) + "/status");
  // Stays at -1 if the line is not found, and the check for a value above 0 then fails, so a
  // missing number cannot pass as a small one.
  long peakKiB = -1;
  for (std::string line; std::getline(status, line);) {
    // The value follows the six characters of "VmHWM:"; stol skips the blanks before the number
    // and stops at the unit behind it.
    if (line.rfind("VmHWM:", 0) == 0) peakKiB = std::stol(line.substr(6));
  }
  EXPECT_GT(peakKiB, 0);
  // 64 * 1024 KiB is 64 MiB. The peak never goes down, so this one reading covers all the cases
  // together.
  EXPECT_LT(peakKiB, 64 * 1024);
#endif
  EXPECT_EQ(filesUnder(into.path()).size(), 0u);
}

TEST(RecoveryUsage, WrongUsageAndAComputerNotReady) {
  const std::string restoreUsage =
      "usage: velquin-backup --restore DIR [--path PATH]... [--as-of YYYY-MM-DD] [--newest] "
      "[--key-file F]\n";
  const std::string verifyUsage = "usage: velquin-backup --verify [--key-file F]\n";
  vqtest::TempDir home, into;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Wrong usage gives status 2 and a computer that is not ready gives 1. The usage cases run on
  // the same unpaired home, so they also show that the arguments are judged before the
  // configuration is looked at.
  const Case cases[] = {
      {{"--restore"}, 2, restoreUsage},
      {{"--restore", "a", "b"}, 2, restoreUsage},
      {{"--restore", ""}, 2, restoreUsage},
      {{"--restore", "a", "--key-file"}, 2, restoreUsage},
      {{"--restore", "a", "--key-file", "k", "--key-file", "k"}, 2, restoreUsage},
      {{"--restore", "a", "--key"}, 2, restoreUsage},
      {{"--verify", "x"}, 2, verifyUsage},
      {{"--verify", "--key-file="}, 2, verifyUsage},
      {{"--restore", into / "made"},
       1,
       "not configured yet — run the app normally once to pair it with your Velquin account\n"},
      {{"--verify"},
       1,
       "not configured yet — run the app normally once to pair it with your Velquin account\n"},
  };
  vqtest::RunOptions opts;
  opts.env = vqtest::agentEnv(home.path());
  for (const auto& c : cases) {
    // The arguments are appended exactly as listed, the empty string too, so "--restore" with an
    // empty folder really reaches the program as two arguments.
    std::vector<std::string> argv = vqtest::agentCommand();
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = vqtest::run(argv, opts);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
    EXPECT_EQ(r.out, "");
  }
  // The destination must not be created by a run that ends before it starts.
  EXPECT_FALSE(vqtest::exists(into / "made"));

  // Paired, but the key was never entered on this computer.
  const Json config = {{"server_url", "http://127.0.0.1:9"}, {"device_token", "dev"}};
  vqtest::writeFile(home / ".config/velquin-stoweld/config.json", writeJSONIndented(config));
  // Nothing needs to listen at the configured address: the missing key ends the run before it
  // contacts the server, or the message would be about the connection.
  const auto r = vqtest::run(vqtest::agentCommand({"--restore", into.path()}), opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "no recovery key on this computer yet — open the app and enter your recovery key "
            "first\n");
}

}  // namespace
}  // namespace vq
