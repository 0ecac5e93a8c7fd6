// Restores run in-process: against a recording server for the record, the
// failures and the placement rules, and end to end against the reference
// server after the real agent backed a tree up.
#include "restore.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>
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
using vqtest::Reply;

std::string containerOf(const FileMeta& meta, const std::string& content, const SecretBytes& key) {
  vqtest::MemoryReader src(content);
  vqtest::StringWriter out;
  EXPECT_FALSE(encryptStream(out, src, meta, key));
  return out.data;
}

int64_t mtimeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_mtim.tv_sec;
}

// Every file under `root` (relative path → content), folders left out.
std::map<std::string, std::string> filesUnder(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) {
      out[fs::relative(e.path(), root).string()] = vqtest::readFile(e.path().string());
    }
  }
  return out;
}

bool waitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// The agent's state for a restore: paired with `serverURL`, key ready.
void pairAgent(const std::string& serverURL, const std::string& token, const SecretBytes& key) {
  std::lock_guard lock(cfgMu);
  app.cfg = Config{};
  app.cfg.ServerURL = serverURL;
  app.cfg.DeviceToken = token;
  app.cfg.master = key.clone();
  app.cfg.KeyConfirmed = true;
  app.client = NewClient(serverURL, token);
}

void unpairAgent() {
  std::lock_guard lock(cfgMu);
  app.cfg = Config{};
  app.client.reset();
}

class RestoreRun : public ::testing::Test {
 protected:
  void SetUp() override {
    for (size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<uint8_t>(7 * i + 1);
    pairAgent(server.url(), "dev", key);
    dest = outer / "dest";
    ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
  }
  void TearDown() override { unpairAgent(); }

  struct Entry {
    std::string id;
    std::string title;
    bool encrypted = true;
  };
  // Scripts the list; `extra` goes into every entry as is.
  void list(const std::vector<Entry>& entries, const std::string& extra = "") {
    std::string body = "[";
    for (const auto& e : entries) {
      if (body.size() > 1) body += ",";
      body += R"({"id":")" + e.id + R"(","title":")" + e.title +
              R"(","size_bytes":1,"encrypted":)" + (e.encrypted ? "true" : "false") + extra + "}";
    }
    server.on("GET", "/api/stoweld/files", Reply::json(200, body + "]"));
  }
  void serve(const std::string& id, std::string body) {
    server.on("GET", "/api/stoweld/files/" + id + "/download",
              Reply::text(200, std::move(body), "application/octet-stream"));
  }
  void serveFile(const std::string& id, const std::string& path, const std::string& content,
                 int64_t mtime = 1600000000) {
    const std::string name = path.substr(path.find_last_of('/') + 1);
    serve(id, containerOf(FileMeta{name, path, mtime, static_cast<int64_t>(content.size())},
                          content, key));
  }

  static Json state() { return restore.snapshot(); }

  SecretBytes key{32};
  vqtest::FakeServer server;
  vqtest::TempDir outer;
  std::string dest;
};

TEST_F(RestoreRun, EmptyListFinishesWithNothingToDo) {
  for (const char* body : {"[]", "null"}) {
    server.on("GET", "/api/stoweld/files", Reply::json(200, body));
    runRestore(dest);
    const Json want = {{"running", false}, {"finished", true}, {"total", 0},   {"done", 0},
                       {"failed", 0},      {"current", ""},    {"dest", dest}, {"last_error", ""}};
    EXPECT_EQ(state(), want) << body;
  }
  EXPECT_TRUE(vqtest::listDir(dest).empty());
}

TEST_F(RestoreRun, ListFailureEndsTheRunWithItsReason) {
  Reply cut = Reply::json(200, R"([{"id":"a","title":"a.txt","encrypted":true},{"id":"b"}])");
  cut.dropAfter = 30;
  struct Case {
    const char* name;
    Reply reply;
    std::string want;  // the start of last_error
  };
  const Case cases[] = {
      {"refused", Reply::json(500, "{}"),
       "Couldn't get your list of backups: the server answered 500"},
      {"not a list", Reply::json(200, R"({"files":[]})"),
       "Couldn't get your list of backups: json: cannot decode object as a list"},
      {"wrong member type", Reply::json(200, R"([{"id":7}])"),
       "Couldn't get your list of backups: json: cannot decode number in \"id\" as text"},
      {"not JSON", Reply::json(200, "[{"),
       "Couldn't get your list of backups: unexpected end of JSON input"},
      {"cut short", cut, "Couldn't get your list of backups: the server's answer was cut short: "},
  };
  for (const auto& c : cases) {
    server.clear();
    server.on("GET", "/api/stoweld/files", c.reply);
    runRestore(dest);
    const Json s = state();
    EXPECT_TRUE(s["finished"].get<bool>()) << c.name;
    EXPECT_FALSE(s["running"].get<bool>()) << c.name;
    EXPECT_EQ(s["total"], 0) << c.name;
    EXPECT_TRUE(s["last_error"].get<std::string>().starts_with(c.want))
        << c.name << ": " << s["last_error"];
    EXPECT_EQ(server.requests().size(), 1u) << c.name << ": nothing is downloaded";
  }
}

TEST_F(RestoreRun, AFailedFileCountsAndTheRunGoesOn) {
  std::string damaged = containerOf(FileMeta{"d.txt", "Docs/d.txt", 1, 5}, "hello", key);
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
  serve("wrongkey", containerOf(FileMeta{"w.txt", "Docs/w.txt", 1, 1}, "w", otherKey));
  serveFile("escape", "Docs/../../escaped.txt", "out");
  serveFile("good2", "Docs/two.txt", "second");

  testing::internal::CaptureStderr();
  runRestore(dest);
  const std::string log = testing::internal::GetCapturedStderr();

  const Json s = state();
  EXPECT_EQ(s["total"], 6);
  EXPECT_EQ(s["done"], 2);
  EXPECT_EQ(s["failed"], 4);
  EXPECT_EQ(s["last_error"], "a backup is damaged or incomplete, so it was skipped");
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
  const int64_t before = Time::now().unixSeconds();
  struct Case {
    std::string id;
    int64_t mtime;
    bool kept;  // the stored time, or else the time of writing
  };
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

TEST_F(RestoreRun, UnencryptedBackupsGoToTheirOwnFolder) {
  const int64_t before = Time::now().unixSeconds();
  list({{"old1", "report.txt", false}, {"old2", "report.txt", false}, {"old3", "a/b:c", false}});
  serve("old1", "plain one");
  serve("old2", "plain two");
  serve("old3", "plain three");
  runRestore(dest);
  EXPECT_EQ(state()["done"], 3) << state();
  const std::map<std::string, std::string> want = {
      {"Older unencrypted backups/report.txt", "plain one"},
      {"Older unencrypted backups/report (restored).txt", "plain two"},
      {"Older unencrypted backups/a/b_c", "plain three"}};
  EXPECT_EQ(filesUnder(dest), want);
  EXPECT_GE(mtimeOf(dest + "/Older unencrypted backups/report.txt"), before);
}

TEST_F(RestoreRun, ASecondRequestWhileOneRunsChangesNothing) {
  list({{"slow", ""}});
  server.on("GET", "/api/stoweld/files/slow/download", [&](const vqtest::RecordedRequest&) {
    Reply r = Reply::text(200, containerOf(FileMeta{"slow.txt", "S/slow.txt", 5, 4}, "slow", key));
    r.delay = std::chrono::milliseconds(700);
    return r;
  });
  std::thread first([&] { runRestore(dest); });
  ASSERT_TRUE(waitFor([] { return state()["total"] == 1; }));
  const Json during = state();
  vqtest::TempDir other;
  runRestore(other.path());
  EXPECT_EQ(state(), during);
  first.join();
  EXPECT_EQ(state()["done"], 1);
  EXPECT_EQ(state()["dest"], dest);
  EXPECT_EQ(server.count("/api/stoweld/files"), 1u);
  EXPECT_TRUE(vqtest::listDir(other.path()).empty());
}

TEST_F(RestoreRun, NothingHappensWithoutAClientOrAReadyKey) {
  list({{"a", ""}});
  serveFile("a", "A/a", "a");
  runRestore(dest);
  const Json before = state();
  for (int c = 0; c < 2; ++c) {
    {
      std::lock_guard lock(cfgMu);
      if (c == 0) app.client.reset();
      if (c == 1) app.cfg.KeyConfirmed = false;
    }
    vqtest::TempDir other;
    runRestore(other.path());
    EXPECT_EQ(state(), before) << c;
    pairAgent(server.url(), "dev", key);
  }
  EXPECT_EQ(server.count("/api/stoweld/files"), 1u);
}

TEST_F(RestoreRun, ReadsAListLongerThanAWholeBodyRead) {
  // Two entries whose unknown members carry more than the 64 MiB that a
  // whole-body read keeps.
  const std::string pad(36u << 20, 'x');
  list({{"a", ""}, {"b", ""}}, R"(,"note":{"text":")" + pad + R"(","more":[1,[2],{"x":null}]})");
  serveFile("a", "L/a", "a");
  serveFile("b", "L/b", "b");
  runRestore(dest);
  const Json s = state();
  EXPECT_EQ(s["total"], 2) << s["last_error"];
  EXPECT_EQ(s["done"], 2);
  EXPECT_EQ(s["last_error"], "");
}

TEST_F(RestoreRun, ANameTakenJustBeforeTheRenameIsNotReplaced) {
  // The container arrives in two parts; between them the test takes the
  // file's name, after the restore has checked it and opened its hidden file.
  const std::string content = vqtest::randomData(3 * 1024, 9);
  const FileMeta meta{"a.txt", "Docs/a.txt", 1600000000, static_cast<int64_t>(content.size())};
  const std::string body = containerOf(meta, content, key);
  const size_t firstPart = headerSize + 4 + fileMetaJSON(meta).size() + gcmTagSize + 100;
  std::atomic<bool> release{false};

  httplib::Server paused;
  paused.Get("/api/stoweld/files", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"([{"id":"a","encrypted":true}])", "application/json");
  });
  paused.Get("/api/stoweld/files/a/download", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [&](size_t offset, httplib::DataSink& sink) {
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

  std::thread run([&] { runRestore(dest); });
  const bool opened = waitFor([&] {
    for (const auto& name : vqtest::listDir(dest + "/Docs")) {
      if (name.starts_with(".velquin-restore-")) return true;
    }
    return false;
  });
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

// ---------------------------------------------------------------------------
// End to end with the reference server

TEST(RestoreRoundTrip, TreeBackedUpByTheAgentComesBackWhole) {
  vqtest::DevServer server;
  const std::string code = server.addDevice("laptop");
  auto master = randomSecret(32);
  ASSERT_TRUE(master);
  ASSERT_EQ(server.command("account", {"--key-check", keyCheck(*master), "--key-device", "laptop"})
                .status,
            0);

  // Stored path (relative to the work folder) → content; the restored name
  // differs only where a character is replaced.
  vqtest::TempDir work, home, into;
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
  auto restoredName = [](std::string rel) {
    for (char& c : rel) {
      if (c == '"') c = '_';
    }
    return rel;
  };
  int64_t stamp = 1500000000;
  std::map<std::string, int64_t> mtimes;
  for (const auto& [rel, content] : tree) {
    vqtest::writeFile(work / rel, content);
    stamp += 3601;
    const timespec t[2] = {{stamp, 0}, {stamp, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (work / rel).c_str(), t, 0), 0);
    mtimes[restoredName(rel)] = stamp;
  }

  const Json config = {
      {"server_url", server.base()},
      {"device_token", code},
      {"master_key", base64Encode(master->span())},
      {"key_confirmed", true},
      {"folders",
       {{{"path", work / "Tree"},
         {"interval_days", 2},
         {"last_sync_at", "0001-01-01T00:00:00Z"},
         {"first_at", "0001-01-01T00:00:00Z"},
         {"retry_at", "0001-01-01T00:00:00Z"}}}},
  };
  vqtest::writeFile(home / ".config/velquin-stoweld/config.json", writeJSONIndented(config));
  vqtest::RunOptions opts;
  opts.env = server.agentEnvFor(home.path());
  const auto pass = vqtest::run({vqtest::binPath("velquin-backup"), "--sync-once"}, opts);
  ASSERT_EQ(pass.status, 0) << pass.out << pass.err;

  // The restore itself goes through the running agent's command.
  vqtest::AgentProcess agent(home.path(), server.agentEnvFor(home.path()), vqtest::freePort());
  const vqtest::ControlClient api(agent);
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
  for (const auto& [rel, content] : tree) want[restoredName(rel)] = content;
  const auto got = filesUnder(into.path());
  EXPECT_EQ(got.size(), want.size());
  for (const auto& [rel, content] : want) {
    ASSERT_TRUE(got.count(rel)) << rel;
    EXPECT_TRUE(got.at(rel) == content) << rel;
    EXPECT_EQ(mtimeOf(into / rel), mtimes[rel]) << rel;
  }

  // Again into the same folder: a tagged copy beside every file, the
  // first ones untouched.
  ASSERT_EQ(api.post("/api/restore", {{"path", into.path()}}).status, 200);
  s = api.waitFor([&](const Json& st) {
    return st["restore"]["finished"] == true && filesUnder(into.path()).size() == 2 * tree.size();
  })["restore"];
  EXPECT_EQ(s["done"], tree.size());
  EXPECT_EQ(s["failed"], 0) << s["last_error"];
  const auto twice = filesUnder(into.path());
  EXPECT_EQ(twice.size(), 2 * want.size());
  for (const auto& [rel, content] : want) {
    EXPECT_TRUE(twice.at(rel) == content) << rel;
    EXPECT_EQ(mtimeOf(into / rel), mtimes[rel]) << rel;
    const fs::path p(rel);
    const std::string tagged =
        (p.parent_path() / (p.stem().string() + " (restored)" + p.extension().string())).string();
    ASSERT_TRUE(twice.count(tagged)) << tagged;
    EXPECT_TRUE(twice.at(tagged) == content) << tagged;
    EXPECT_EQ(mtimeOf(into / tagged), mtimes[rel]) << tagged;
  }
}

}  // namespace
}  // namespace vq
