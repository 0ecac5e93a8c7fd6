// The inbox against a recording service fake and the storage fake: the order
// of the work, the skip rules, acknowledgements, received files in a real
// folder under a temporary home, the names they get, and downloads that
// fail or break off without leaving a partial file under a final name.
#include "inbox.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "app.h"
#include "config.h"
#include "fake_server.h"
#include "json.h"
#include "memory_streams.h"
#include "testutil.h"

namespace vq {
namespace {

using vqtest::FakeServer;
using vqtest::Reply;
using vqtest::ScopedEnv;
using vqtest::TempDir;

constexpr const char* inboxPath = "/api/devices/inbox";
constexpr const char* keyPath = "/api/agent/download-key";

// The size is 3 whatever the file behind the pid holds, and the transfers below arrive with longer
// contents, so the listed size is not what decides how many bytes are saved. writeJSON escapes the
// id and name.
std::string item(const std::string& id, const std::string& name, const std::string& pid) {
  return writeJSON(Json{{"id", id}, {"name", name}, {"size", 3}, {"pixeldrain_id", pid}});
}

// Elements go in as finished JSON text, normally from item(), and deviceID is pasted in unescaped,
// so it must not hold a quote or backslash. With two empty lists and "d" the result is
// {"transfers":[],"copies":[],"device_id":"d"}.
std::string inboxAnswer(const std::vector<std::string>& transfers,
                        const std::vector<std::string>& copies, const std::string& deviceID) {
  auto join = [](const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += (s.empty() ? "" : ",") + x;
    return "[" + s + "]";
  };
  return R"({"transfers":)" + join(transfers) + R"(,"copies":)" + join(copies) +
         R"(,"device_id":")" + deviceID + "\"}";
}

// Gives a test its own home, temporary folder and service fake, and pairs the global app with that
// fake. The storage fake is shared between tests and has to be emptied at the start.
class Inbox : public ::testing::Test {
 protected:
  void SetUp() override {
    // The storage fake outlives the fixture, so requests recorded by an earlier test would
    // otherwise be counted in this one.
    store.clear();
    // The default answer for a download key. A test that needs a refusal registers the same path
    // again, and the later answer takes effect.
    srv.on("POST", keyPath, Reply::json(200, R"({"api_key":"dl-key"})"));
    std::lock_guard lock(cfgMu);
    app.client = NewClient(srv.url(), "dev-tok");
  }
  void TearDown() override {
    std::lock_guard lock(cfgMu);
    // app is global while srv ends with the fixture, so the client is dropped before the server it
    // points to is gone.
    app.client = nullptr;
  }

  std::string folder() const { return home.path() + "/Downloads/Velquin"; }
  void storageFile(const std::string& pid, const std::string& content) {
    store.on("GET", "/api/file/" + pid, Reply::text(200, content, "application/octet-stream"));
  }
  // The acknowledgements in the order they came: path and body.
  std::vector<std::pair<std::string, Json>> acks() const {
    std::vector<std::pair<std::string, Json>> out;
    for (const auto& r : srv.requests()) {
      // The suffix matches both kinds: /api/devices/inbox/t1/ack for a transfer and
      // /api/devices/inbox/copy/c1/ack for a copy.
      if (r.path.ends_with("/ack")) out.emplace_back(r.path, *parseJSON(r.body));
    }
    return out;
  }

  // The folders must be declared before the environment guards, whose initialisers call path() on
  // them. Destruction runs the other way, so the guards end while the folders still exist.
  TempDir home, tmp;
  ScopedEnv homeEnv{"HOME", home.path()};
  ScopedEnv configEnv{"XDG_CONFIG_HOME", home.path() + "/.config"};
  ScopedEnv tmpEnv{"TMPDIR", tmp.path()};
  FakeServer srv;
  FakeServer& store = vqtest::storageFake();
};

TEST_F(Inbox, FolderIsDownloadsVelquinUnderHome) {
  auto dir = inboxFolder();
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(*dir, folder());
}

TEST_F(Inbox, CopiesFirstThenTransfersEachAcknowledged) {
  storageFile("tr-0001", "first transfer");
  storageFile("tr-0002", "second transfer");
  storageFile("cp-0001", "copied bytes");
  srv.on(
      "GET", inboxPath,
      Reply::json(200, inboxAnswer({item("t1", "a.txt", "tr-0001"), item("t2", "b.txt", "tr-0002")},
                                   {item("c1", "shared.txt", "cp-0001")}, "dev-42")));
  // The copy goes on into the account through the server way.
  srv.on("POST", "/api/agent/direct-upload-token", Reply::json(404, "{}"));
  // Where the copy waits while it is sent: on the download folder's own file
  // system, not in the system's temporary folder.
  std::vector<std::string> stagedInInbox, stagedInTemp;
  // The handler looks at the disk while the send is still waiting for its answer, the moment at
  // which the staged copy must exist. After the poll it is gone and there would be nothing to see.
  // Both folder levels are listed because the file lies inside a staging folder of its own.
  srv.on("POST", "/api/agent/send", [&](const vqtest::RecordedRequest&) {
    for (const std::string& name : vqtest::listDir(folder())) {
      for (const std::string& inner : vqtest::listDir(folder() + "/" + name)) {
        stagedInInbox.push_back(name + "/" + inner);
      }
    }
    stagedInTemp = vqtest::listDir(tmp.path());
    return Reply::json(201, R"({"file":{"title":"shared.txt"},"link":null})");
  });

  pollInbox();

  // Exactly one staged file also shows that no transfer had been saved or started by then. The
  // check must be an ASSERT, since the next lines index the vector.
  ASSERT_EQ(stagedInInbox.size(), 1u);
  EXPECT_TRUE(stagedInInbox[0].starts_with(".velquin-copy-")) << stagedInInbox[0];
  EXPECT_TRUE(stagedInInbox[0].ends_with("/shared.txt")) << stagedInInbox[0];
  EXPECT_TRUE(stagedInTemp.empty());

  EXPECT_EQ(thisDeviceID.get(), "dev-42");
  EXPECT_EQ(vqtest::readFile(folder() + "/a.txt"), "first transfer");
  EXPECT_EQ(vqtest::readFile(folder() + "/b.txt"), "second transfer");
  // listDir also returns names that begin with a dot, as the staging check above relies on, so a
  // staging folder left behind would make this comparison fail.
  EXPECT_EQ(vqtest::listDir(folder()), (std::vector<std::string>{"a.txt", "b.txt"}));

  // The whole copy (download, send, acknowledgement) ends before the first
  // transfer's key is asked for.
  std::vector<std::string> order;
  for (const auto& r : srv.requests()) order.push_back(r.method + " " + r.path);
  // The 404 on the upload token is what leads on to /api/agent/send. The copy has no download-key
  // request, while the two transfers ask for one apiece. Storage requests go to the other fake and
  // so don't appear here.
  const std::vector<std::string> want = {
      "GET /api/devices/inbox",       "POST /api/agent/direct-upload-token",
      "POST /api/agent/send",         "POST /api/devices/inbox/copy/c1/ack",
      "POST /api/agent/download-key", "POST /api/devices/inbox/t1/ack",
      "POST /api/agent/download-key", "POST /api/devices/inbox/t2/ack",
  };
  EXPECT_EQ(order, want);
  // The body has been parsed and is written out again, so spacing in what was sent makes no
  // difference to the comparison.
  for (const auto& [path, body] : acks()) {
    EXPECT_EQ(writeJSON(body), R"({"error":"","ok":true})") << path;
  }
  for (const auto& r : srv.requests()) {
    EXPECT_EQ(r.header("Authorization"), "Bearer dev-tok") << r.path;
    if (r.path.ends_with("/ack")) {
      EXPECT_EQ(r.header("Content-Type"), "application/json");
    }
  }
  const auto sent = srv.requests("/api/agent/send").at(0);
  ASSERT_NE(sent.part("file"), nullptr);
  EXPECT_EQ(sent.part("file")->content, "copied bytes");
  EXPECT_EQ(sent.part("file")->filename, "shared.txt");
  // A missing part, not an empty one: a copy into the account asks for no link.
  EXPECT_EQ(sent.part("link_hours"), nullptr);
  EXPECT_EQ(sent.header("Authorization"), "Bearer dev-tok");

  // The copy was fetched without a key, the transfers with theirs.
  auto storeReqs = store.requests();
  // The store records requests in order of arrival, so index 0 is the copy and 1 and 2 are the
  // transfers.
  ASSERT_EQ(storeReqs.size(), 3u);
  EXPECT_EQ(storeReqs[0].path, "/api/file/cp-0001");
  EXPECT_FALSE(storeReqs[0].hasHeader("Authorization"));
  EXPECT_EQ(storeReqs[0].query, "download");
  EXPECT_TRUE(storeReqs[1].hasHeader("Authorization"));
  EXPECT_EQ(srv.requests(keyPath).at(0).body, R"({"pixeldrain_id":"tr-0001"})");
  // The copy's temporary folder is gone.
  EXPECT_TRUE(vqtest::listDir(tmp.path()).empty());
}

// Each item breaks one rule. The first has a usable pid but no id; the others have an id and a bad
// pid: three characters, a dot, a slash, 65 characters, or spaces in the case of the copy.
TEST_F(Inbox, UnworkableItemsAreLeftAloneAndBadAnswersEndThePollSilently) {
  thisDeviceID.set("kept");
  srv.on("GET", inboxPath,
         Reply::json(200, inboxAnswer({item("", "noid.txt", "abcd"), item("t1", "x", "abc"),
                                       item("t2", "x", "ab.cd"), item("t3", "x", "ab/cd"),
                                       item("t4", "x", std::string(65, 'a'))},
                                      {item("c1", "x", "a b c d")}, "")));
  pollInbox();
  // Skipped items get no acknowledgement either, so they are not reported to the server as failed.
  EXPECT_EQ(srv.requests().size(), 1u);  // the inbox itself, nothing else
  EXPECT_TRUE(store.requests().empty());
  EXPECT_EQ(thisDeviceID.get(), "kept");  // an empty identifier changes nothing
  // The download folder is not created when the poll finds nothing it can work on.
  EXPECT_FALSE(vqtest::exists(folder()));

  // In turn: an error status, a body that isn't JSON, an object where a list belongs, and an
  // answer of 1048592 bytes, which is 16 over the limit and therefore loses its closing quote and
  // brace.
  for (const Reply& r :
       {Reply::json(500, "{}"), Reply::text(200, "<html>"), Reply::json(200, R"({"transfers":{}})"),
        // cut by the 1 MiB limit
        Reply::json(200, R"({"device_id":")" + std::string(1 << 20, 'x') + "\"}")}) {
    // Without this the requests of earlier rounds would add up and the count of one would fail.
    srv.clear();
    srv.on("GET", inboxPath, r);
    pollInbox();
    EXPECT_EQ(srv.requests().size(), 1u) << r.body.substr(0, 40);
  }
  // The oversized answer carried a device_id, so this also shows that nothing is taken from a
  // truncated body.
  EXPECT_EQ(thisDeviceID.get(), "kept");

  // Not paired: not even the inbox is asked for.
  {
    // The inner block releases the lock before pollInbox is called.
    std::lock_guard lock(cfgMu);
    app.client = nullptr;
  }
  srv.clear();
  pollInbox();
  EXPECT_TRUE(srv.requests().empty());
}

TEST_F(Inbox, SameNameArrivesNumberedAndNamesAreCleaned) {
  storageFile("abcd", "x");
  struct Case {
    std::string name, saved;
  };
  // The cases share one folder and build on each other, so their order matters: the third
  // report.pdf becomes "report (2).pdf", and "   " becomes "file (1)" because "..." has already
  // taken "file". In "../../etc/passwd" the slashes turn into underscores first, giving
  // ".._.._etc_passwd", and then the leading dots go. The result is a plain name inside the
  // folder.
  const Case cases[] = {
      {"report.pdf", "report.pdf"},
      {"report.pdf", "report (1).pdf"},
      {"report.pdf", "report (2).pdf"},
      {"...", "file"},
      {"   ", "file (1)"},
      {"a:b?.txt", "a_b_.txt"},
      {"..hidden.txt", "hidden.txt"},
      {"../../etc/passwd", "_.._etc_passwd"},
  };
  for (const Case& c : cases) {
    auto path = receiveTransfer({"t", c.name, 1, "abcd"});
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(*path, folder() + "/" + c.saved) << c.name;
  }
}

// Something that takes the final name while the download runs is never
// replaced: the download gets the next free name.
TEST_F(Inbox, NameTakenDuringTheDownloadIsLeftAlone) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> take;
  };
  const Case cases[] = {
      {"a file", [](const std::string& p) { vqtest::writeFile(p, "someone else's"); }},
      {"a folder", [](const std::string& p) { std::filesystem::create_directory(p); }},
      {"a dangling link",
       [](const std::string& p) { ASSERT_EQ(::symlink("/nonexistent-target", p.c_str()), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    // open() already settles on a final name, here the free clash.txt, but the file isn't there
    // yet; fill() writes the body and then claims the name.
    auto part = PartFile::open(dir.path(), "clash.txt", 0644);
    ASSERT_TRUE(part) << part.error().message();
    ASSERT_EQ(part->finalPath(), dir / "clash.txt");
    // This has to come between open() and fill(): taken any earlier, the name would just be
    // avoided by open() and the late clash would go untested.
    c.take(dir / "clash.txt");
    vqtest::MemoryReader body("downloaded");
    // fill() returns an error, so false means success.
    ASSERT_FALSE(part->fill(body));
    // finalPath() may change during fill(), so callers must read it afterwards to learn where the
    // file went.
    EXPECT_EQ(part->finalPath(), dir / "clash (1).txt");
    EXPECT_EQ(vqtest::readFile(dir / "clash (1).txt"), "downloaded");
    // Two entries and no more: the part file has gone, and what took the name is still there. For
    // the dangling link this needs an existence check that doesn't follow links.
    EXPECT_EQ(vqtest::listDir(dir.path()),
              (std::vector<std::string>{"clash (1).txt", "clash.txt"}));
    if (std::string(c.what) == "a file") {
      EXPECT_EQ(vqtest::readFile(dir / "clash.txt"), "someone else's");
    }
  }
}

TEST_F(Inbox, FailedTransfersLeaveNoFileAndAreReportedToTheServer) {
  // A stale part file next to a free final name.
  ASSERT_EQ(::system(("mkdir -p '" + folder() + "'").c_str()), 0);
  // The final name stale.txt is free, so it is the part file alone that blocks this transfer.
  vqtest::writeFile(folder() + "/stale.txt.part", "old");
  storageFile("st-01", "new");
  store.on("GET", "/api/file/gone-01", Reply::json(404, R"({"value":"not_found"})"));
  Reply cut = Reply::text(200, std::string(200000, 'c'), "application/octet-stream");
  // The break comes after 70000 of 200000 bytes, inside the body, so a status of 200 is not enough
  // for the download to count as complete.
  cut.dropAfter = 70000;
  store.on("GET", "/api/file/cut-01", cut);
  srv.on("GET", inboxPath,
         Reply::json(
             200, inboxAnswer({item("t1", "stale.txt", "st-01"), item("t2", "gone.txt", "gone-01"),
                               item("t3", "cut.txt", "cut-01")},
                              {}, "d")));
  pollInbox();

  const auto got = acks();
  // Three acknowledgements for three failures: one failing transfer doesn't end the poll, and the
  // results keep the order of the list.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].first, "/api/devices/inbox/t1/ack");
  EXPECT_EQ(got[0].second["ok"], false);
  EXPECT_EQ(got[0].second["error"], "open " + folder() + "/stale.txt.part: File exists");
  EXPECT_EQ(got[1].second["error"], "Pixeldrain answered 404");
  EXPECT_EQ(got[2].second["ok"], false);
  EXPECT_NE(got[2].second["error"], "");
  // Only the stale part file remains: nothing under a final name, no new part.
  EXPECT_EQ(vqtest::listDir(folder()), std::vector<std::string>{"stale.txt.part"});
  // The old content shows that the existing part file was neither truncated nor appended to.
  EXPECT_EQ(vqtest::readFile(folder() + "/stale.txt.part"), "old");
}

// One download that stalls ends once the idle limit (shortened here) has
// passed, fails alone, and the items after it arrive.
TEST_F(Inbox, AStalledTransferFailsAloneAndTheNextOnesArrive) {
  // The value is in milliseconds, so a silence of one second ends the download. The guard has to
  // stay alive until pollInbox has returned.
  ScopedEnv idle{"VELQUIN_TEST_TRANSFER_IDLE_MS", "1000"};
  Reply stall = Reply::text(200, std::string(200000, 's'), "application/octet-stream");
  stall.stallAfter = 70000;
  store.on("GET", "/api/file/stall-01", stall);
  storageFile("next-01", "after");
  srv.on("GET", inboxPath,
         Reply::json(200, inboxAnswer({item("t1", "stalled.txt", "stall-01"),
                                       item("t2", "next.txt", "next-01")},
                                      {}, "d")));
  const auto start = std::chrono::steady_clock::now();
  pollInbox();
  // The bound covers the one-second idle limit plus both transfers, with ample room for a slow
  // machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  const auto got = acks();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].second["ok"], false);
  EXPECT_NE(got[0].second["error"].get<std::string>().find("the server stopped answering"),
            std::string::npos)
      << got[0].second;
  EXPECT_EQ(got[1].second["ok"], true);
  EXPECT_EQ(vqtest::listDir(folder()), std::vector<std::string>{"next.txt"});
  EXPECT_EQ(vqtest::readFile(folder() + "/next.txt"), "after");
}

TEST_F(Inbox, KeyRefusalAndMissingPairingAreTheTransfersError) {
  // Replaces the key that SetUp hands out. The server's own error text is expected back unchanged,
  // without a status or prefix.
  srv.on("POST", keyPath, Reply::json(403, R"({"error":"that file isn't shared with you"})"));
  auto r = receiveTransfer({"t", "a.txt", 1, "abcd"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "that file isn't shared with you");
  {
    std::lock_guard lock(cfgMu);
    app.client = nullptr;
  }
  r = receiveTransfer({"t", "a.txt", 1, "abcd"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "not paired");
}

TEST_F(Inbox, FailedCopyIsAcknowledgedAndItsFolderRemoved) {
  storageFile("cp-01", "bytes");
  // The slash in the id is there for the acknowledgement's address, checked below.
  srv.on("GET", inboxPath, Reply::json(200, inboxAnswer({}, {item("c/1", "s.txt", "cp-01")}, "")));
  // Disconnected account: the send fails at once, without the server way.
  srv.on("POST", "/api/agent/direct-upload-token", Reply::json(401, "{}"));
  pollInbox();
  const auto got = acks();
  ASSERT_EQ(got.size(), 1u);
  // The raw target is compared, as the slash must travel as %2F; sent as it is, it would split the
  // id into two path segments. The acknowledgement is the last request of the poll, hence back().
  EXPECT_EQ(srv.requests().back().target, "/api/devices/inbox/copy/c%2F1/ack");
  EXPECT_EQ(got[0].second["ok"], false);
  EXPECT_EQ(got[0].second["error"],
            "this computer was disconnected — reconnect it with a new device code");
  // A 401 on the token ends the send, unlike the 404 in the earlier copy test, which goes on to
  // /api/agent/send.
  EXPECT_EQ(srv.count("/api/agent/send"), 0u);
  EXPECT_TRUE(vqtest::listDir(tmp.path()).empty());
}

TEST(InboxNames, SafeFileName) {
  const std::string long200(200, 'n');
  // 30 bytes with the dot, to be told apart from a short extension such as ".jpeg".
  const std::string ext30 = "." + std::string(29, 'e');
  // One single-byte letter followed by 100 two-byte ones, 201 bytes in all. The leading "a" makes
  // characters end at odd offsets, so a cut at 150 would fall inside an é.
  const std::string accents = "a" + [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "\xC3\xA9";  // é, two bytes
    return s;
  }();
  struct Case {
    std::string in, want;
  };
  // The limit is 150 bytes, extension included. ".jpeg" takes 5 and leaves 145 for the stem,
  // whereas the 30-byte ending isn't kept and the name is simply cut at 150. For accents + ".txt"
  // 146 bytes are left, and the cut drops back to 145 to end on a whole character. In "  . x .txt
  // " spaces are trimmed before the leading dot is removed, so the space behind that dot stays.
  const Case cases[] = {
      {"report.pdf", "report.pdf"},
      {"...", "file"},
      {"   ", "file"},
      {" \t ", "_"},  // a tab is a control character, replaced before the trim
      {"", "file"},
      {"a:b?.txt", "a_b_.txt"},
      {"..hidden.txt", "hidden.txt"},
      {"  . x .txt  ", " x .txt"},
      {"t\x01\x1f|<>\"*\\/.md", "t_________.md"},
      {long200 + ".jpeg", std::string(145, 'n') + ".jpeg"},
      {long200 + ext30, (long200 + ext30).substr(0, 150)},
      // Cuts fall between characters, never inside one.
      {accents, accents.substr(0, 149)},
      {accents + ".txt", accents.substr(0, 145) + ".txt"},
  };
  for (const Case& c : cases) {
    const std::string got = safeFileName(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    EXPECT_LE(got.size(), 150u);
  }
}

TEST(InboxNames, UniquePathTakesTheFirstFreeNumber) {
  TempDir dir;
  EXPECT_EQ(uniquePath(dir.path(), "notes"), dir / "notes");
  vqtest::writeFile(dir / "notes", "");
  // With no extension the number goes at the very end; an empty file is enough to occupy the name.
  EXPECT_EQ(uniquePath(dir.path(), "notes"), dir / "notes (1)");
  // A dangling link is something that exists.
  ASSERT_EQ(::symlink("/nonexistent-target", (dir / "a.tar.gz").c_str()), 0);
  // The number goes before the last extension only, so "a.tar" counts as the stem.
  EXPECT_EQ(uniquePath(dir.path(), "a.tar.gz"), dir / "a.tar (1).gz");
  // Fills the numbers 1 to 999. Together with x.bin below, that leaves no numbered name free, and
  // uniquePath has to fall back to the time.
  for (int i = 1; i <= 999; ++i) {
    vqtest::writeFile(dir / ("x (" + std::to_string(i) + ").bin"), "");
  }
  vqtest::writeFile(dir / "x.bin", "");
  const std::string last = uniquePath(dir.path(), "x.bin");
  EXPECT_TRUE(last.starts_with(dir / "x (17")) << last;  // unix seconds
  EXPECT_TRUE(last.ends_with(").bin")) << last;
}

}  // namespace
}  // namespace vq
