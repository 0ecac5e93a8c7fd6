// Sending files: the argument rules, both ways of one file against a
// recording service fake and the storage fake (retries and their waits
// recorded instead of slept), and the send mode through the real binary
// (exit codes and standard error).
#include "send.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fake_server.h"
#include "json.h"
#include "testutil.h"
#include "upload.h"

namespace vq {
namespace {

using vqtest::FakeServer;
using vqtest::Reply;
using vqtest::TempDir;

// The direct way asks for a token, then a key, puts the file into the storage and reports it as
// complete; these tests call it the direct way. The last path takes the whole file in one request
// to the service, the server way, which is the fallback. Counting requests per path shows which
// way a file took and where it stopped.
constexpr const char* tokenPath = "/api/agent/direct-upload-token";
constexpr const char* keyPath = "/api/agent/direct-upload-key";
constexpr const char* completePath = "/api/files/direct-upload-complete";
constexpr const char* sendPath = "/api/agent/send";

// Empty arguments are dropped, the last --link wins (5 then 0 gives 0), and an unknown word with a
// dash, such as -x, counts as a file name. Only whole numbers from 0 up pass in these rows. Hours
// of 0 also stand for no --link at all.
TEST(SendArgs, Table) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> files;
    int64_t hours;
    std::string err;
  };
  const Case cases[] = {
      {{"a", "", "b"}, {"a", "b"}, 0, ""},
      {{"--link", "168", "a", "b"}, {"a", "b"}, 168, ""},
      {{"a", "--link", "5", "--link", "0"}, {"a"}, 0, ""},
      {{"-x", "a"}, {"-x", "a"}, 0, ""},
      {{"a", "--link"}, {}, 0, "--link needs a number of hours"},
      {{"--link", "-3", "a"}, {}, 0, "--link needs a number of hours"},
      {{"--link", "two", "a"}, {}, 0, "--link needs a number of hours"},
      {{"--link", "1.5", "a"}, {}, 0, "--link needs a number of hours"},
      {{"--link", "", "a"}, {}, 0, "--link needs a number of hours"},
      {{}, {}, 0, "no file to send"},
      {{"", "--link", "3"}, {}, 0, "no file to send"},
  };
  for (const Case& c : cases) {
    auto r = parseSendArgs(c.args);
    // A row with an error text checks only that text, so its files and hours are placeholders.
    if (!c.err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->files, c.files);
    EXPECT_EQ(r->linkHours, c.hours);
  }
}

// Each test gets its own service fake and client, but the storage fake is one object shared
// through storageFake(), so SetUp must clear what earlier tests left in it. The replies set up
// here let the direct way succeed; a test overrides the one step it wants to break.
class Send : public ::testing::Test {
 protected:
  void SetUp() override {
    // The replacement hook records the seconds and returns at once, so no test really waits. It
    // captures this fixture, so TearDown has to put the old hook back before the fixture is gone.
    uploadRetryWait = [this](std::chrono::seconds s) { waits.push_back(s.count()); };
    store.clear();
    srv.on("POST", tokenPath, Reply::json(200, R"({"token":"up-tok"})"));
    srv.on("POST", keyPath, Reply::json(200, R"({"api_key":"pd-key"})"));
    store.on("PUT", "/api/file/photo.jpg", Reply::json(201, R"({"id":"pd-file-1"})"));
    srv.on("POST", completePath,
           Reply::json(201, R"({"title":"photo.jpg","link":{"url":"https://v.example/l/1"}})"));
    srv.on("POST", sendPath, Reply::json(201, R"({"file":{"title":"photo.jpg"},"link":null})"));
    vqtest::writeFile(file, content);
  }
  void TearDown() override { uploadRetryWait = savedWait; }

  FakeServer srv;
  FakeServer& store = vqtest::storageFake();
  TempDir dir;
  std::string file = dir / "photo.jpg";
  // 300003 bytes, with an ending that differs from the filling, so a lost or cut tail shows up in
  // a comparison.
  std::string content = std::string(300000, 'p') + "end";
  std::shared_ptr<const Client> client = NewClient(srv.url(), "dev-tok");
  std::vector<long> waits;
  // Initialised while the fixture is constructed, which is before SetUp replaces the hook, so this
  // holds the original one.
  decltype(uploadRetryWait) savedWait = uploadRetryWait;
};

TEST_F(Send, DirectWayUploadsReportsAndReturnsTheLink) {
  int64_t lastSent = 0, lastTotal = 0;
  // The callback keeps only its latest values, so the checks below look at the final progress
  // call: both sent and total must be the full 300003 bytes.
  auto r = SendFileProgress(*client, file, 168, [&](int64_t n, int64_t total) {
    lastSent = n;
    lastTotal = total;
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Title, "photo.jpg");
  EXPECT_EQ(r->Link, "https://v.example/l/1");
  EXPECT_EQ(lastSent, static_cast<int64_t>(content.size()));
  EXPECT_EQ(lastTotal, static_cast<int64_t>(content.size()));

  // Compared as exact text, so key order and spacing count too:
  // {"filename":"photo.jpg","size":300003}.
  EXPECT_EQ(srv.requests(tokenPath).at(0).body,
            R"({"filename":"photo.jpg","size":)" + std::to_string(content.size()) + "}");
  const auto put = store.requests().at(0);
  EXPECT_EQ(put.body, content);
  EXPECT_EQ(put.header("Content-Length"), std::to_string(content.size()));
  auto done = parseJSON(srv.requests(completePath).at(0).body);
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["token"], "up-tok");
  EXPECT_EQ((*done)["pixeldrain_id"], "pd-file-1");
  EXPECT_EQ((*done)["link_hours"], 168);
  // The report carries 0 here; the real length went out with the token request.
  EXPECT_EQ((*done)["size_bytes"], 0);
  // A SHA-256 digest is 32 bytes, or 64 hex digits. Only the length is checked, not the digest
  // itself.
  EXPECT_EQ((*done)["sha256"].get<std::string>().size(), 64u);
  EXPECT_EQ(srv.count(sendPath), 0u);
  EXPECT_TRUE(waits.empty());
}

// Three reasons to end up on the server way. An empty file never asks for a token, so its mint
// reply goes unused; a 404 for the token turns the direct way down quietly; a failure after the
// token was granted is logged before the fallback.
TEST_F(Send, EmptyFilesAndRefusedDirectUploadGoThroughTheServer) {
  struct Case {
    const char* name;
    std::string content;
    Reply mint;
    int64_t hours;
    bool logged;
  };
  const Case cases[] = {
      {"empty file", "", Reply::json(200, R"({"token":"t"})"), 0, false},
      {"no direct upload", "abc", Reply::json(404, "{}"), 2, false},
      {"direct upload broken", "abc", Reply::json(200, R"({"token":"t"})"), 0, true},
  };
  srv.on("POST", keyPath, Reply::json(500, "{}"));  // breaks the third case's direct way
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Forgets the recorded requests, so the counts below belong to this case alone. The replies
    // stay: the failing key reply set before the loop still serves the third case.
    srv.clear();
    srv.on("POST", tokenPath, c.mint);
    vqtest::writeFile(file, c.content);
    ::testing::internal::CaptureStderr();
    auto r = SendFile(*client, file, c.hours);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Title, "photo.jpg");
    EXPECT_EQ(r->Link, "");
    EXPECT_EQ(srv.count(tokenPath), c.content.empty() ? 0u : 1u);
    EXPECT_EQ(log.find("send: direct upload failed") != std::string::npos, c.logged) << log;
    const auto sent = srv.requests(sendPath).at(0);
    ASSERT_NE(sent.part("file"), nullptr);
    EXPECT_EQ(sent.part("file")->content, c.content);
    EXPECT_EQ(sent.part("file")->contentType, "application/octet-stream");
    EXPECT_EQ(sent.header("Authorization"), "Bearer dev-tok");
    // Without this header the multipart body is not chunked, so its length has to be known before
    // sending starts.
    EXPECT_FALSE(sent.hasHeader("Transfer-Encoding"));
    // The field is left out for 0 hours rather than sent as "0".
    if (c.hours >= 1) {
      ASSERT_NE(sent.part("link_hours"), nullptr);
      EXPECT_EQ(sent.part("link_hours")->content, std::to_string(c.hours));
    } else {
      EXPECT_EQ(sent.part("link_hours"), nullptr);
    }
  }
}

// A 401 for the token is final, so the server way is not tried. A 404 only rules out the direct
// way; the 500 that the server way then gets is an answer from the service, and it ends the send
// after one request with no wait.
TEST_F(Send, FatalRefusalEndsItAndServerRefusalIsNotRetried) {
  srv.on("POST", tokenPath, Reply::json(401, "{}"));
  auto r = SendFile(*client, file, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "this computer was disconnected — reconnect it with a new device code");
  EXPECT_EQ(srv.count(sendPath), 0u);

  srv.on("POST", tokenPath, Reply::json(404, "{}"));
  srv.on("POST", sendPath, Reply::json(500, "{}"));
  r = SendFile(*client, file, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the server refused a file (error 500)");
  EXPECT_EQ(srv.count(sendPath), 1u);
  EXPECT_TRUE(waits.empty());
}

TEST_F(Send, RetriesWithTheirWaits) {
  // The storage refuses: three uploads 2 and 4 s apart, then the server way.
  store.on("PUT", "/api/file/photo.jpg", Reply::json(500, "no"));
  auto r = SendFile(*client, file, 0);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(store.count("/api/file/photo.jpg"), 3u);
  // Waits fall only between attempts: upload, 2 s, upload, 4 s, upload. The failed third one goes
  // straight to the server way.
  EXPECT_EQ(waits, (std::vector<long>{2, 4}));
  EXPECT_EQ(srv.count(sendPath), 1u);

  // The completion report never gets 201: three reports, each followed by
  // its wait, then the server way.
  waits.clear();
  store.on("PUT", "/api/file/photo.jpg", Reply::json(201, R"({"id":"pd-file-1"})"));
  // The upload works again here, so the waits recorded from now on come from the reports alone. A
  // 409 counts as a failed report like other answers that are not 201.
  srv.on("POST", completePath, Reply::json(409, R"({"error":"dup"})"));
  r = SendFile(*client, file, 0);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(srv.count(completePath), 3u);
  EXPECT_EQ(waits, (std::vector<long>{1, 2, 3}));
}

TEST_F(Send, FoldersAndDroppedConnectionsAreTriedThreeTimes) {
  // The temporary folder itself is passed as the file. The server way fails on it three times, and
  // those attempts account for both waits.
  auto r = SendFile(*client, dir.path(), 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "only files can be sent, not folders");
  EXPECT_EQ(srv.count(tokenPath), 0u);  // the direct way declines silently
  EXPECT_EQ(waits, (std::vector<long>{2, 4}));

  waits.clear();
  vqtest::DroppingServer drop(100);
  auto dropped = NewClient(drop.url(), "dev-tok");
  ::testing::internal::CaptureStderr();
  r = SendFile(*dropped, file, 0);
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  // The lost token request adds no wait of its own; both waits lie between the three sends of the
  // server way.
  EXPECT_EQ(waits, (std::vector<long>{2, 4}));
  EXPECT_EQ(drop.received().size(), 4u);  // the token request, then three sends
}

// A file that grows or shrinks after its size was taken: no attempt of the
// direct way completes a body of the old length (each breaks off), nothing
// is reported, and the server way then sends the file as it is now.
TEST_F(Send, FileChangingSizeNeverCompletesTheDirectUpload) {
  for (const bool grows : {true, false}) {
    SCOPED_TRACE(grows ? "grows" : "shrinks");
    srv.clear();
    store.clear();
    waits.clear();
    vqtest::writeFile(file, content);
    // The promised length is 300003 bytes; the file then has either 300007 or 1000.
    const std::string changed = grows ? content + "more" : content.substr(0, 1000);
    // The token is asked for once the size was taken, before the file is read.
    srv.on("POST", tokenPath, [&](const vqtest::RecordedRequest&) {
      vqtest::writeFile(file, changed);
      return Reply::json(200, R"({"token":"up-tok"})");
    });
    ::testing::internal::CaptureStderr();
    auto r = SendFile(*client, file, 0);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << r.error().message();

    // A broken-off body is recorded once the server has seen its connection end.
    std::vector<vqtest::RecordedRequest> puts;
    // Polls for up to 10 s (200 times 50 ms), because SendFile can return before the storage fake
    // has recorded the last broken upload.
    for (int i = 0; i < 200 && (puts = store.requests("/api/file/photo.jpg")).size() < 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(puts.size(), 3u);
    for (const auto& put : puts) {
      EXPECT_FALSE(put.bodyComplete);
      // Every attempt still announces the length taken at the start, which is why a body from the
      // changed file cannot match it.
      EXPECT_EQ(put.header("Content-Length"), std::to_string(content.size()));
    }
    EXPECT_EQ(srv.count(completePath), 0u);
    EXPECT_NE(log.find("send: direct upload failed (Put \"" + store.url() +
                       "/api/file/photo.jpg\": the file changed size while it was being sent)"
                       " — sending through the server instead"),
              std::string::npos)
        << log;
    EXPECT_EQ(waits, (std::vector<long>{2, 4}));
    const auto sent = srv.requests(sendPath);
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_NE(sent[0].part("file"), nullptr);
    // A plain comparison, so a failure does not print two bodies of some 300 kB.
    EXPECT_TRUE(sent[0].part("file")->content == changed);
  }
}

// A dot in a folder name is no extension, with either kind of slash, and an extension that is not
// registered gives an empty type.
TEST(SendMime, ExtensionOfTheLastPathElementOnly) {
  EXPECT_EQ(mimeTypeOfPath("/a.b/noext"), "");
  EXPECT_EQ(mimeTypeOfPath("C:\\a.b\\noext"), "");
  EXPECT_EQ(mimeTypeOfPath("/x/file.unregistered-ext-zz"), "");
}

// The send mode through the real binary.
class SendMode : public ::testing::Test {
 protected:
  // Pairing means writing a config file with the fake's address and a device token. The file stays
  // in home for later calls, so a test that needs an unpaired run must do it before its first
  // paired one.
  vqtest::RunResult send(const std::vector<std::string>& args, bool paired = true) {
    if (paired) {
      vqtest::writeFile(home.path() + "/.config/velquin-stoweld/config.json",
                        R"({"server_url":")" + srv.url() + R"(","device_token":"dev-tok"})");
    }
    vqtest::RunOptions opts;
    opts.env = vqtest::agentEnv(home.path());
    // Points the agent's uploads at this fixture's own storage fake.
    opts.setEnv["VELQUIN_PIXELDRAIN_URL"] = store.url();
    std::vector<std::string> argv = vqtest::agentCommand({"--send"});
    argv.insert(argv.end(), args.begin(), args.end());
    return vqtest::run(argv, opts);
  }
  TempDir home, data;
  FakeServer srv, store;
};

// A file named with CR and LF reaches the server with its whole name in one
// header value of the form, as a recorder on loopback shows the bytes.
TEST_F(SendMode, ANameWithLineBreaksStaysOneHeaderValue) {
  if (vqtest::agentUnderWine()) {
    GTEST_SKIP() << "a Windows file name cannot hold CR or LF; the writer's own test covers it";
  }
  vqtest::LengthServer server(R"({"file":{"title":"sent"},"link":null})");
  vqtest::writeFile(home.path() + "/.config/velquin-stoweld/config.json",
                    R"({"server_url":")" + server.url() + R"(","device_token":"dev-tok"})");
  // Empty: it goes through the server's form, without a direct attempt.
  const std::string path = data / "a\r\nX-Evil: 1\r\n\r\nb.txt";
  vqtest::writeFile(path, "");
  vqtest::RunOptions opts;
  opts.env = vqtest::agentEnv(home.path());
  opts.setEnv["VELQUIN_PIXELDRAIN_URL"] = store.url();
  std::vector<std::string> argv = vqtest::agentCommand({"--send", path});
  const auto r = vqtest::run(argv, opts);
  EXPECT_EQ(r.status, 0) << r.err;
  const auto got = server.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].head.find("POST /api/agent/send "), std::string::npos) << got[0].head;
  const std::string& body = got[0].body;
  const size_t headersEnd = body.find("\r\n\r\n");
  ASSERT_NE(headersEnd, std::string::npos) << body;
  const std::string boundaryLine = body.substr(0, body.find("\r\n"));
  EXPECT_EQ(body.substr(boundaryLine.size(), headersEnd - boundaryLine.size()),
            "\r\nContent-Disposition: form-data; name=\"file\"; "
            "filename=\"a%0D%0AX-Evil: 1%0D%0A%0D%0Ab.txt\"\r\n"
            "Content-Type: application/octet-stream");
  EXPECT_EQ(body.find("\r\nX-Evil"), std::string::npos) << body;
}

TEST_F(SendMode, ArgumentErrorsExitTwoWithTheMessage) {
  const std::vector<std::vector<std::string>> bad = {
      {"a", "--link"}, {"--link", "-1", "a"}, {"--link", "soon", "a"}};
  for (const auto& args : bad) {
    auto r = send(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "--link needs a number of hours\n");
  }
  auto r = send({});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "no file to send\n");
  // The computer is paired in these runs, so the missing requests show that the arguments are
  // checked before the service is contacted.
  EXPECT_TRUE(srv.requests().empty());
}

TEST_F(SendMode, ExitCodes) {
  const std::string a = data / "a.txt", b = data / "b.txt";
  vqtest::writeFile(a, "alpha");
  vqtest::writeFile(b, "beta");
  // Not paired: nothing is sent.
  EXPECT_EQ(send({a}, false).status, 1);
  EXPECT_TRUE(srv.requests().empty());

  srv.on("POST", tokenPath, Reply::json(200, R"({"token":"up"})"));
  srv.on("POST", keyPath, Reply::json(200, R"({"api_key":"k"})"));
  store.on("PUT", "/api/file/a.txt", Reply::json(201, R"({"id":"id-a"})"));
  store.on("PUT", "/api/file/b.txt", Reply::json(201, R"({"id":"id-b"})"));
  // One reply per report: the first goes to the first report, the second to the next.
  srv.onSequence("POST", completePath,
                 {Reply::json(201, R"({"title":"a.txt","link":{"url":"https://l/a"}})"),
                  Reply::json(201, R"({"title":"b.txt","link":{"url":"https://l/b"}})")});
  auto r = send({"--link", "168", a, b});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const auto& req : srv.requests(completePath)) {
    EXPECT_EQ((*parseJSON(req.body))["link_hours"], 168);
  }
  // Needed beside the loop above, which would also pass if no report had arrived.
  EXPECT_EQ(srv.count(completePath), 2u);

  // A fatal refusal fails each file without the server way.
  srv.clear();
  srv.on("POST", tokenPath, Reply::json(402, "{}"));
  r = send({a, b});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(srv.count(sendPath), 0u);
  // The error output must not reveal the device token.
  EXPECT_EQ(r.err.find("dev-tok"), std::string::npos);
}

}  // namespace
}  // namespace vq
