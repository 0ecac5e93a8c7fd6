// Backup upload against a recording service fake and the storage fake: the
// direct way, the fallback through the server, every refusal on every step,
// and sources or connections that break half-way. What the fakes received is
// decrypted with the test master key to prove each container whole.
#include "upload.h"

#include <gtest/gtest.h>

#include <cstring>

#include "client.h"
#include "crypto.h"
#include "encoding.h"
#include "fake_server.h"
#include "memory_streams.h"
#include "send.h"
#include "testutil.h"

namespace vq {
namespace {

using vqtest::FakeServer;
using vqtest::Reply;

// Fixed bytes 0xA0 to 0xBF, so the tests can decrypt whatever the fakes received.
SecretBytes testMaster() {
  SecretBytes k(32);
  for (size_t i = 0; i < 32; ++i) k.data()[i] = static_cast<uint8_t>(0xA0 + i);
  return k;
}

using Opened = vqtest::OpenedContainer;
using vqtest::openContainer;

// The factor 131 alone would repeat every 256 bytes. Adding i / 977 shifts the sequence by one
// every 977 bytes, so chunks that are swapped or repeated don't compare equal. Byte 977, for
// example, is (127987 + 1) & 0xff = 244, where the factor alone gives 243.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
  return s;
}

// The first four paths are the steps of the direct way in the order they are called; the storage
// path is answered by the storage fake, the others by the service fake. The last path is the whole
// server way.
constexpr const char* tokenPath = "/api/stoweld/direct-upload-token";
constexpr const char* keyPath = "/api/agent/direct-upload-key";
constexpr const char* storagePath = "/api/file/backup.vqs";
constexpr const char* completePath = "/api/files/direct-upload-complete";
constexpr const char* serverPath = "/api/stoweld/upload";

// Holds both fakes, a client and the two replaceable hooks of the upload code. A test starts from
// the healthy replies of reset(), changes the one it is about, uploads, and then checks the error,
// the captured log, the recorded waits and what each fake received.
class UploadTest : public ::testing::Test {
 protected:
  FakeServer srv;
  // The storage fake lives outside the fixture, so requests of earlier tests stay in it until
  // reset() clears them.
  FakeServer& store = vqtest::storageFake();
  vqtest::TempDir dir;
  // The trailing slash must not end up doubled in request paths, or the replies registered in
  // reset() would not match.
  std::shared_ptr<const Client> client = NewClient(srv.url() + "/", "dev-tok");
  SecretBytes master = testMaster();
  std::vector<int64_t> waits;
  // Both hooks are copied when the fixture is constructed, before SetUp or a test replaces them.
  decltype(uploadRetryWait) savedWait = uploadRetryWait;
  decltype(openUploadSource) savedOpen = openUploadSource;

  void SetUp() override {
    // Retry waits are recorded in seconds instead of slept. The lambda points into this fixture,
    // so TearDown has to put the old hook back before the fixture is gone.
    uploadRetryWait = [this](std::chrono::seconds s) { waits.push_back(s.count()); };
    reset();
  }
  void TearDown() override {
    uploadRetryWait = savedWait;
    openUploadSource = savedOpen;
  }

  // Every endpoint answers as on a healthy account with direct upload.
  void reset() {
    srv.clear();
    store.clear();
    waits.clear();
    srv.on("POST", tokenPath, Reply::json(200, R"({"token":"T-1"})"));
    srv.on("POST", keyPath, Reply::json(200, R"({"api_key":"K-1"})"));
    store.on("PUT", storagePath, Reply::json(201, R"({"id":"pd-1"})"));
    srv.on("POST", completePath, Reply::json(201, R"({"ok":true})"));
    srv.on("POST", serverPath, Reply::json(201, R"({"id":"f-1"})"));
  }

  // Returns the full path, which is also what the log lines are expected to name.
  std::string file(const std::string& name, const std::string& content) {
    const std::string path = dir / name;
    vqtest::writeFile(path, content);
    return path;
  }

  FileMeta metaFor(const std::string& name, size_t size) {
    return FileMeta{name, "Docs/" + name, 1700000000, static_cast<int64_t>(size)};
  }

  struct Outcome {
    Error err;
    std::string log;
  };
  // Runs the complete upload, direct way and fallback, and returns its error with everything
  // written to stderr meanwhile. Googletest allows one stderr capture at a time, so this can't be
  // called inside another.
  Outcome upload(const std::string& path, const FileMeta& meta, const std::string& batch) {
    testing::internal::CaptureStderr();
    Error err = UploadEncrypted(*client, path, meta, master, batch);
    return {err, testing::internal::GetCapturedStderr()};
  }

  // Checks a backup form from its headers down to the decrypted file. An ASSERT in here ends only
  // this helper, not the calling test.
  void expectServerForm(const vqtest::RecordedRequest& r, const FileMeta& meta,
                        const std::string& content, const std::string& batch) {
    EXPECT_EQ(r.header("Authorization"), "Bearer dev-tok");
    const std::string type = r.header("Content-Type");
    const std::string prefix = "multipart/form-data; boundary=";
    ASSERT_EQ(type.rfind(prefix, 0), 0u) << type;
    const std::string boundary = type.substr(prefix.size());
    // 60 hex digits, that is 30 bytes.
    EXPECT_EQ(boundary.size(), 60u) << type;
    EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos) << type;
    EXPECT_FALSE(r.hasHeader("Transfer-Encoding"));
    EXPECT_TRUE(r.hasHeader("Content-Length"));
    std::vector<std::string> names;
    for (const auto& p : r.parts) names.push_back(p.name);
    std::vector<std::string> want = {"file", "title", "encrypted"};
    if (!batch.empty()) want.push_back("batch");
    // The order of the parts counts as well. An empty batch leaves its part out altogether instead
    // of sending it empty.
    EXPECT_EQ(names, want);
    ASSERT_NE(r.part("file"), nullptr);
    EXPECT_EQ(r.part("file")->filename, "backup.vqs");
    EXPECT_EQ(r.part("file")->contentType, "application/octet-stream");
    EXPECT_EQ(r.part("title")->content, "Encrypted file");
    EXPECT_EQ(r.part("encrypted")->content, "1");
    if (!batch.empty()) {
      EXPECT_EQ(r.part("batch")->content, batch);
    }
    const Opened o = openContainer(r.part("file")->content, master);
    EXPECT_FALSE(o.err) << o.err.message();
    // Name, path and time travel inside the container, so they can only be compared after
    // decryption; the form itself shows just a neutral title and file name.
    EXPECT_EQ(o.meta, meta);
    // Compared as a bool, so that a mismatch doesn't print megabytes of binary data.
    EXPECT_TRUE(o.content == content);
  }
};

TEST_F(UploadTest, DirectWayStreamsTheContainerAndReportsIt) {
  // The extra 123 bytes make the content end away from a MiB boundary.
  const std::string content = pattern(3 * 1048576 + 123);
  const std::string path = file("photo one.jpg", content);
  const FileMeta meta = metaFor("photo one.jpg", content.size());
  auto out = upload(path, meta, "0123456789abcdef");
  ASSERT_FALSE(out.err) << out.err.message();
  EXPECT_EQ(out.log, "");

  const auto mint = srv.requests(tokenPath);
  ASSERT_EQ(mint.size(), 1u);
  // The token is asked for with the size of the container, not of the file, because the container
  // is what gets stored.
  EXPECT_EQ(mint[0].body, R"({"batch":"0123456789abcdef","size":)" +
                              std::to_string(encryptedSize(static_cast<int64_t>(content.size()))) +
                              "}");
  EXPECT_EQ(srv.requests(keyPath).at(0).body, R"({"token":"T-1"})");

  const auto put = store.requests(storagePath);
  ASSERT_EQ(put.size(), 1u);
  // Basic authentication with an empty user name and the API key as the password, hence the
  // leading colon.
  EXPECT_EQ(put[0].header("Authorization"), "Basic " + base64Encode(bytesOf(":K-1")));
  EXPECT_FALSE(put[0].hasHeader("Transfer-Encoding"));
  EXPECT_EQ(put[0].header("Content-Length"), std::to_string(put[0].body.size()));
  const Opened o = openContainer(put[0].body, master);
  ASSERT_FALSE(o.err) << o.err.message();
  EXPECT_EQ(o.meta, meta);
  EXPECT_TRUE(o.content == content);
  // The size announced for the token is an upper limit: the container may turn out smaller, but
  // never larger. The exact length is the one in Content-Length and in the completion report.
  EXPECT_LE(static_cast<int64_t>(put[0].body.size()),
            encryptedSize(static_cast<int64_t>(content.size())));

  const auto done = srv.requests(completePath);
  ASSERT_EQ(done.size(), 1u);
  // Hash and size describe the encrypted bytes exactly as storage received them, not the file's
  // own content.
  EXPECT_EQ(done[0].body, R"({"link_hours":0,"mime_type":"application/octet-stream",)"
                          R"("pixeldrain_id":"pd-1","sha256":")" +
                              hexEncode(sha256(bytesOf(put[0].body))) + R"(","size_bytes":)" +
                              std::to_string(put[0].body.size()) + R"(,"token":"T-1"})");
  // A successful direct upload must not send the file a second time through the server, nor wait
  // for a retry.
  EXPECT_EQ(srv.count(serverPath), 0u);
  EXPECT_TRUE(waits.empty());
}

TEST_F(UploadTest, NoDirectUploadGoesThroughTheServerSilently) {
  // 404 on the token step means that direct upload isn't offered. That is a normal answer, so the
  // fallback writes nothing to the log and no key is requested.
  srv.on("POST", tokenPath, Reply::json(404, "404 page not found"));
  const std::string content = pattern(2 * 1048576);
  const std::string path = file("notes.txt", content);
  const FileMeta meta = metaFor("notes.txt", content.size());
  auto out = upload(path, meta, "feedfacecafebeef");
  ASSERT_FALSE(out.err) << out.err.message();
  EXPECT_EQ(out.log, "");
  EXPECT_EQ(srv.count(keyPath), 0u);
  EXPECT_TRUE(store.requests().empty());
  const auto posted = srv.requests(serverPath);
  ASSERT_EQ(posted.size(), 1u);
  expectServerForm(posted[0], meta, content, "feedfacecafebeef");

  // Each form has a boundary of its own.
  ASSERT_FALSE(upload(path, meta, "feedfacecafebeef").err);
  const auto again = srv.requests(serverPath);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_NE(again[0].header("Content-Type"), again[1].header("Content-Type"));
}

TEST_F(UploadTest, EmptyBatchAndTheAnnouncedSize) {
  const std::string content = pattern(1048576);
  const std::string path = file("mib.bin", content);
  const FileMeta meta = metaFor("mib.bin", content.size());
  srv.on("POST", tokenPath, Reply::json(405, ""));
  ASSERT_FALSE(upload(path, meta, "").err);
  // The container of a 1 MiB file is announced with 8272 bytes more than the content: 1048576 +
  // 8272 = 1056848. The token request keeps the empty batch as a field, while the form below drops
  // it.
  EXPECT_EQ(srv.requests(tokenPath).at(0).body, R"({"batch":"","size":1056848})");
  expectServerForm(srv.requests(serverPath).at(0), meta, content, "");
}

// An empty file still gives a container that opens and carries its metadata, so it is backed up
// like any other.
TEST_F(UploadTest, EmptyFileBothWays) {
  const std::string path = file("empty", "");
  const FileMeta meta = metaFor("empty", 0);
  ASSERT_FALSE(upload(path, meta, "b").err);
  const Opened o = openContainer(store.requests(storagePath).at(0).body, master);
  EXPECT_FALSE(o.err);
  EXPECT_EQ(o.content, "");
  // Brings back the healthy replies and empties the records before the server way is tried.
  reset();
  srv.on("POST", tokenPath, Reply::json(404, ""));
  ASSERT_FALSE(upload(path, meta, "b").err);
  expectServerForm(srv.requests(serverPath).at(0), meta, "", "b");
}

// One refusal on one step; every other step answers as on a healthy account.
TEST_F(UploadTest, RefusalsOnEachStep) {
  // A fatal refusal ends the upload with no fallback. The two fallbacks both succeed through the
  // server and differ only in whether a log line is written. A server refusal is the end, since no
  // way is left after it.
  enum class Want { fatal, silentFallback, loggedFallback, serverRefusal };
  struct Case {
    const char* step;
    int status;
    Want want;
  };
  std::vector<Case> cases;
  for (int s : {401, 402, 404, 405, 500, 507}) {
    // 401, 402 and 507 concern the account as a whole, so sending the same file through the server
    // would not help.
    const bool fatal = s == 401 || s == 402 || s == 507;
    cases.push_back({"token", s,
                     fatal                    ? Want::fatal
                     : (s == 404 || s == 405) ? Want::silentFallback
                                              : Want::loggedFallback});
    cases.push_back({"key", s, fatal ? Want::fatal : Want::loggedFallback});
    // Storage answers with its own status codes, which say nothing about the account. Even 401,
    // 402 or 507 from it leads to the fallback.
    cases.push_back({"storage", s, Want::loggedFallback});
    cases.push_back({"completion", s, fatal ? Want::fatal : Want::loggedFallback});
    cases.push_back({"server", s, Want::serverRefusal});
  }
  const std::string content = pattern(300000);
  const std::string path = file("f.dat", content);
  const FileMeta meta = metaFor("f.dat", content.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.step) + " " + std::to_string(c.status));
    // Counts and waits below belong to a single case, so every case starts from empty records.
    reset();
    const std::string refusal = R"({"error":"refused here"})";
    const std::string step = c.step;
    if (step == "token") srv.on("POST", tokenPath, Reply::json(c.status, refusal));
    if (step == "key") srv.on("POST", keyPath, Reply::json(c.status, refusal));
    if (step == "storage") store.on("PUT", storagePath, Reply::json(c.status, refusal));
    if (step == "completion") srv.on("POST", completePath, Reply::json(c.status, refusal));
    if (step == "server") {
      // Skips the direct way without a log line, so the refusal comes from the only way left.
      srv.on("POST", tokenPath, Reply::json(404, ""));
      srv.on("POST", serverPath, Reply::json(c.status, refusal));
    }
    const auto out = upload(path, meta, "0123456789abcdef");
    const size_t serverPosts = srv.count(serverPath);
    const std::string fellBack = "failed (";
    switch (c.want) {
      case Want::fatal: {
        ASSERT_TRUE(out.err);
        // Callers tell a fatal refusal by the UploadError inside the error, so its type and code
        // must survive, not just the message.
        const auto* ue = errorAs<UploadError>(out.err);
        ASSERT_NE(ue, nullptr);
        EXPECT_EQ(ue->Code, c.status);
        EXPECT_TRUE(ue->Fatal());
        EXPECT_EQ(out.err.message(), uploadError(c.status).message());
        EXPECT_EQ(serverPosts, 0u);
        EXPECT_EQ(out.log, "");
        break;
      }
      case Want::silentFallback:
        EXPECT_FALSE(out.err) << out.err.message();
        EXPECT_EQ(serverPosts, 1u);
        EXPECT_EQ(out.log, "");
        break;
      case Want::loggedFallback: {
        EXPECT_FALSE(out.err) << out.err.message();
        EXPECT_EQ(serverPosts, 1u);
        std::string why = uploadError(c.status).message();
        // A storage refusal is logged with the status and the body storage sent, whereas the
        // service's refusals are logged as the fixed sentence for their code.
        if (step == "storage") {
          why = "pixeldrain: upload failed (" + std::to_string(c.status) + "): " + refusal;
        }
        EXPECT_NE(out.log.find("stoweld: direct upload of " + path + " failed (" + why +
                               ") — sending through the server instead\n"),
                  std::string::npos)
            << out.log;
        // The count above is only an EXPECT, so without this guard at(0) would throw when no form
        // arrived.
        if (serverPosts == 1) {
          expectServerForm(srv.requests(serverPath).at(0), meta, content, "0123456789abcdef");
        }
        break;
      }
      case Want::serverRefusal:
        ASSERT_TRUE(out.err);
        EXPECT_EQ(out.err.message(), uploadError(c.status).message());
        ASSERT_NE(errorAs<UploadError>(out.err), nullptr);
        // The server's own answer goes to the log only; the returned error holds just the sentence
        // for the status.
        EXPECT_NE(out.log.find("stoweld: upload of " + path + " failed (" +
                               std::to_string(c.status) + "): " + refusal + "\n"),
                  std::string::npos)
            << out.log;
        EXPECT_EQ(out.log.find(fellBack + "pixeldrain"), std::string::npos);
        break;
    }
    // The completion report is tried three times, with waits of 1, 2 and 3 s.
    if (step == "completion") {
      // This goes for the fatal codes too: they are tried three times like the others and only
      // then end the upload. A wait follows each failed try, the last one included, which is why
      // there are three waits for three tries.
      EXPECT_EQ(srv.count(completePath), 3u);
      EXPECT_EQ(waits, (std::vector<int64_t>{1, 2, 3}));
    } else {
      EXPECT_LE(srv.count(completePath), 1u);
      EXPECT_TRUE(waits.empty());
    }
  }
}

TEST_F(UploadTest, CompletionRetriedUntilAccepted) {
  // Only 201 counts as accepted, so the 200 in the middle leads to another try. Two failed tries
  // give the waits 1 and 2.
  srv.onSequence("POST", completePath,
                 {Reply::json(500, "{}"), Reply::json(200, "{}"), Reply::json(201, "{}")});
  const std::string path = file("r.txt", "retry me");
  auto out = upload(path, metaFor("r.txt", 8), "b");
  ASSERT_FALSE(out.err) << out.err.message();
  EXPECT_EQ(waits, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(srv.count(completePath), 3u);
  EXPECT_EQ(srv.count(serverPath), 0u);
  // One storage upload: the report is repeated, not the upload.
  EXPECT_EQ(store.count(storagePath), 1u);
}

TEST_F(UploadTest, FallbackEncryptsAfresh) {
  // Refusing the completion report makes the direct way fail only after storage has received a
  // whole container. Two containers of the same file then exist and can be compared.
  srv.on("POST", completePath, Reply::json(500, "{}"));
  const std::string content = pattern(5000);
  const std::string path = file("twice.txt", content);
  const FileMeta meta = metaFor("twice.txt", content.size());
  ASSERT_FALSE(upload(path, meta, "b").err);
  const std::string first = store.requests(storagePath).at(0).body;
  const std::string second = srv.requests(serverPath).at(0).part("file")->content;
  // The salt is the 16 bytes after the first four of the container. Reusing it would mean that the
  // first container, or its key material, was carried over into the second upload.
  EXPECT_NE(first.substr(4, 16), second.substr(4, 16)) << "the salt must differ";
  EXPECT_TRUE(openContainer(first, master).content == content);
  EXPECT_TRUE(openContainer(second, master).content == content);
}

TEST_F(UploadTest, ServerRefusalLogsOnlyTheHeadOfTheAnswer) {
  srv.on("POST", tokenPath, Reply::json(404, ""));
  // 10013 characters in all, well above the 4096 that may be logged.
  const std::string html = "<html>" + std::string(10000, 'h') + "</html>";
  srv.on("POST", serverPath, Reply::text(413, html, "text/html"));
  const std::string path = file("big.iso", pattern(1000));
  auto out = upload(path, metaFor("big.iso", 1000), "b");
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err.message(), "the server refused a file (error 413)");
  // 413 concerns this one file, so it must not count as a reason to stop the others.
  EXPECT_FALSE(errorAs<UploadError>(out.err)->Fatal());
  const std::string line = "stoweld: upload of " + path + " failed (413): " + html.substr(0, 4096);
  const auto at = out.log.find(line);
  ASSERT_NE(at, std::string::npos) << out.log;
  // Directly after the 4096 characters comes the line end, which shows that the rest of the answer
  // was cut off.
  EXPECT_EQ(out.log.substr(at + line.size()), "\n");
}

TEST_F(UploadTest, UnreachableServiceFallsBackAndFails) {
  vqtest::DroppingServer dead(1 << 20);
  auto gone = NewClient(dead.url(), "dev-tok");
  const std::string path = file("x.txt", pattern(100));
  // Captured by hand because the upload() helper is tied to the fixture's own client.
  testing::internal::CaptureStderr();
  const Error err = UploadEncrypted(*gone, path, metaFor("x.txt", 100), master, "b");
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(err);
  // The direct way logs a plain sentence for a connection failure, while the error returned at the
  // end names the method and URL of the server request.
  EXPECT_NE(log.find("stoweld: direct upload of " + path +
                     " failed (can't reach the server) — sending through the server instead"),
            std::string::npos)
      << log;
  // The server way's own transport error.
  EXPECT_EQ(err.message().rfind("Post \"" + dead.url() + "/api/stoweld/upload\": ", 0), 0u)
      << err.message();
}

TEST_F(UploadTest, ServerDroppingTheConnectionMidBody) {
  vqtest::DroppingServer dropper(256 * 1024);
  auto c = NewClient(dropper.url(), "dev-tok");
  // 6 MiB is far more than the 256 KiB after which the connection is dropped, so encryption is
  // still under way when the request fails. If the producer kept waiting for a reader, this test
  // would hang.
  const std::string path = file("large.bin", pattern(6 * 1048576));
  // Straight to the server way: the producer must stop when the request dies.
  const Error err =
      uploadEncryptedViaServer(*c, path, metaFor("large.bin", 6 * 1048576), master, "b");
  ASSERT_TRUE(err);
  // No HTTP status was received, so the error must not look like a refusal by the server.
  EXPECT_EQ(errorAs<UploadError>(err), nullptr);
  EXPECT_EQ(err.message().rfind("Post \"" + dropper.url() + "/api/stoweld/upload\": ", 0), 0u)
      << err.message();
  const auto got = dropper.received();
  ASSERT_FALSE(got.empty());
  EXPECT_NE(got.back().find("POST /api/stoweld/upload"), std::string::npos);
}

// A large file streams, so its read error ends the storage request; a
// small one's container is made before the first request, so its read error
// costs no upload token at all.
TEST_F(UploadTest, FileThatBecomesUnreadableHalfWay) {
  const Error ioError = Error::make("read /home/u/Docs/disk.img: input/output error");
  // One size on each side of the 64 KiB limit that decides between streaming and building the
  // container first.
  for (const size_t size : {size_t{5 * 1048576}, size_t{5000}}) {
    SCOPED_TRACE(size);
    reset();
    const bool streamed = size > 64 * 1024;
    const std::string content = pattern(size);
    // The path doesn't need to exist because this hook supplies the content. Each call makes a new
    // reader, so the direct way and the fallback both meet the same failure. The lambda refers to
    // variables of this loop round and is replaced in the next one.
    openUploadSource = [&](const std::string&) -> Result<UploadSource> {
      auto r = std::make_unique<vqtest::MemoryReader>(content, 65536);
      // Somewhat past three fifths of the content and off any round boundary: byte 3017 of 5000,
      // for example.
      r->failAt = size * 3 / 5 + 17;
      r->failWith = ioError;
      return UploadSource{std::move(r), static_cast<int64_t>(content.size())};
    };
    const std::string path = "/home/u/Docs/disk.img";
    auto out = upload(path, metaFor("disk.img", content.size()), "b");
    ASSERT_TRUE(out.err);
    // The server way failed with the read error, carried by its request.
    EXPECT_TRUE(out.err.is(ioError));
    EXPECT_EQ(out.err.message(),
              "Post \"" + srv.url() + "/api/stoweld/upload\": " + ioError.message());
    // The direct way failed the same way first and was logged.
    const std::string put =
        streamed ? "Put \"" + store.url() + "/api/file/backup.vqs\": " : std::string();
    EXPECT_NE(out.log.find("stoweld: direct upload of " + path + " failed (" + put +
                           ioError.message() + ")"),
              std::string::npos)
        << out.log;
    // The streamed file has already been given its token when the read fails. The small one fails
    // while its container is being built, before any request.
    EXPECT_EQ(srv.count(tokenPath), streamed ? 1u : 0u);
    // Nothing was reported complete, and neither fake got a whole body.
    EXPECT_EQ(srv.count(completePath), 0u);
    // A request may have been started and recorded. What matters is that it ended short of its
    // declared length, so the receiver can't take the part for the whole.
    for (const auto& r : store.requests(storagePath)) EXPECT_FALSE(r.bodyComplete);
    for (const auto& r : srv.requests(serverPath)) EXPECT_FALSE(r.bodyComplete);
  }
}

TEST_F(UploadTest, MissingFile) {
  const std::string path = dir / "gone.txt";
  auto out = upload(path, metaFor("gone.txt", 1), "b");
  ASSERT_TRUE(out.err);
  // The reason is the system's own sentence.
  const std::string reason = vqtest::onWindows() ? "File not found." : "No such file or directory";
  EXPECT_EQ(out.err.message(), "open " + path + ": " + reason);
  // The file is opened before the first request, so a missing one costs no token and never reaches
  // the fallback's request either.
  EXPECT_TRUE(srv.requests().empty());
}

TEST_F(UploadTest, EarlyAcceptanceThenABrokenConnectionIsNoSuccess) {
  // "201" after 64 KiB of a 4 MiB form, then the connection closes: the
  // server cannot hold the whole container, so this is no success.
  vqtest::DroppingServer early(64 * 1024,
                               "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n"
                               "Connection: close\r\n\r\n{}");
  auto c = NewClient(early.url(), "dev-tok");
  const std::string path = file("cut.bin", pattern(4 * 1048576));
  const Error err =
      uploadEncryptedViaServer(*c, path, metaFor("cut.bin", 4 * 1048576), master, "b");
  EXPECT_TRUE(err);
}

// The content of a raw form's first part: from the end of its headers to
// the next boundary.
std::string firstPartOf(const std::string& form, const std::string& boundary) {
  const size_t from = form.find("\r\n\r\n");
  // The line break before the boundary belongs to the delimiter, not to the content, so it is part
  // of the search text. If no header end was found, this search finds nothing either and the
  // result is empty.
  const size_t to = form.find("\r\n--" + boundary, from);
  if (from == std::string::npos || to == std::string::npos) return "";
  // Skips the four characters of the blank line. With the header end at 100 and the delimiter at
  // 104 the part is empty: 104 - 100 - 4 = 0.
  return form.substr(from + 4, to - from - 4);
}

// Reads up to the end of the header line, so the boundary has to be the last parameter on it.
// Gives an empty string if there is none.
std::string boundaryOf(const std::string& head) {
  const std::string key = "boundary=";
  const size_t at = head.find(key);
  if (at == std::string::npos) return "";
  return head.substr(at + key.size(), head.find("\r\n", at) - at - key.size());
}

// Every upload declares its body's length in advance and sends exactly that
// many bytes, never chunked: the container straight to the storage API, the
// backup form through the server, and a sent file both ways. The forms are
// read as a server that needs the length reads them.
TEST_F(UploadTest, EveryUploadSendsExactlyTheLengthItDeclares) {
  enum class Way { backupDirect, backupViaServer, sendDirect, sendViaServer };
  const std::pair<Way, const char*> ways[] = {{Way::backupDirect, "backup, direct"},
                                              {Way::backupViaServer, "backup, through the server"},
                                              {Way::sendDirect, "send, direct"},
                                              {Way::sendViaServer, "send, through the server"}};
  const size_t mib = 1048576;
  // Sending a file asks for its token on a path of its own and stores the file under its real
  // name, whereas a backup is stored as backup.vqs whatever the file is called.
  srv.on("POST", "/api/agent/direct-upload-token", Reply::json(200, R"({"token":"T-2"})"));
  store.on("PUT", "/api/file/f.bin", Reply::json(201, R"({"id":"pd-2"})"));
  // Nothing, a single byte, both sides of the 1 MiB mark and a size a few bytes past 2 MiB:
  // lengths where a wrongly computed total would show.
  for (const size_t size : {size_t{0}, size_t{1}, mib - 1, mib, 2 * mib + 5}) {
    const std::string content = pattern(size);
    const std::string path = file("f.bin", content);
    const FileMeta meta = metaFor("f.bin", size);
    for (const auto& [way, name] : ways) {
      SCOPED_TRACE(std::string(name) + ", " + std::to_string(size) + " bytes");
      // An empty file never goes straight.
      if (way == Way::sendDirect && size == 0) continue;
      // Leaves only this round's upload in the record. The storage replies set before the loops
      // must still answer after it.
      store.clear();
      // A new server for each round, so exactly one request is expected in it. The two kinds of
      // upload get different replies, as a sent file is answered with a file object.
      vqtest::LengthServer server(way == Way::sendViaServer ? R"({"file":{"title":"f.bin"}})"
                                                            : R"({"id":"f-1"})");
      const auto viaServer = NewClient(server.url(), "dev-tok");
      Error err;
      switch (way) {
        // The direct ways use the fixture's client and are checked at the storage fake; the other
        // two talk to this round's LengthServer.
        case Way::backupDirect:
          err = uploadEncryptedDirect(*client, path, meta, master, "b");
          break;
        case Way::backupViaServer:
          err = uploadEncryptedViaServer(*viaServer, path, meta, master, "b");
          break;
        case Way::sendDirect:
          err = sendDirect(*client, path, 0, {}).error();
          break;
        case Way::sendViaServer:
          err = sendFileOnce(*viaServer, path, 168, {}).error();
          break;
      }
      ASSERT_FALSE(err) << err.message();

      std::string sent;
      if (way == Way::backupDirect || way == Way::sendDirect) {
        const auto put = store.requests();
        ASSERT_EQ(put.size(), 1u);
        EXPECT_TRUE(put[0].bodyComplete);
        EXPECT_FALSE(put[0].hasHeader("Transfer-Encoding"));
        EXPECT_EQ(put[0].header("Content-Length"), std::to_string(put[0].body.size()));
        sent = put[0].body;
      } else {
        const auto got = server.received();
        ASSERT_EQ(got.size(), 1u);
        // Without a declared length there is nothing to compare the body with, and a chunked
        // request would end here.
        ASSERT_TRUE(got[0].contentLength) << got[0].head;
        EXPECT_TRUE(got[0].complete);
        EXPECT_EQ(got[0].body.size(), *got[0].contentLength);
        const std::string boundary = boundaryOf(got[0].head);
        ASSERT_FALSE(boundary.empty()) << got[0].head;
        // The closing delimiter must be the very last bytes: a length declared too short would cut
        // it off, and one too long would leave the request incomplete.
        EXPECT_TRUE(got[0].body.ends_with("\r\n--" + boundary + "--\r\n"));
        sent = firstPartOf(got[0].body, boundary);
      }
      // A backup has to be decrypted before it can be compared. A sent file arrives as it is on
      // disk.
      if (way == Way::backupDirect || way == Way::backupViaServer) {
        const Opened o = openContainer(sent, master);
        EXPECT_FALSE(o.err) << o.err.message();
        EXPECT_TRUE(o.content == content);
      } else {
        EXPECT_TRUE(sent == content);
      }
    }
  }
}

}  // namespace
}  // namespace vq
