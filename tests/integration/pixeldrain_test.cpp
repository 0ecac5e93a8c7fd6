// The storage client against the storage fake on 127.0.0.1: the upload
// request, its hash and answers, the download request and its refusals.
#include "pixeldrain.h"

#include <gtest/gtest.h>

#include <cstring>

#include "crypto.h"
#include "encoding.h"
#include "fake_server.h"
#include "memory_streams.h"
#include "testutil.h"

namespace vq {
namespace {

using vqtest::Reply;
using vqtest::storageFake;

// Sends uploads and downloads through the storage client and compares what the shared fake
// recorded, and what the client returned, with exact expected values. A test registers the fake's
// answer, runs one or more requests and then reads the recorded ones back, so the recording is
// cleared wherever a count or a first request matters. Error texts are compared whole in most
// cases, which makes their wording part of the contract. The final tests cover the identifier
// pattern and the counting reader without any request.
std::string sha256Hex(const std::string& s) { return hexEncode(sha256(bytesOf(s))); }

class Pixeldrain : public ::testing::Test {
 protected:
  // The fake is shared by the tests of this program, so requests left by an earlier one must go
  // before requests().at(0) can mean this test's first.
  void SetUp() override { storageFake().clear(); }
  vqtest::FakeServer& fake = storageFake();
};

TEST_F(Pixeldrain, UploadSendsTheStreamAndReturnsIdAndHash) {
  fake.on("PUT", "/api/file/backup.vqs", Reply::json(201, R"({"id":"Px_1-abc","extra":1})"));
  struct Case {
    const char* name;
    std::string data;
    int64_t size;  // declared
  };
  // Zero and negative sizes both mean that the length is not known, so even the empty body goes
  // out chunked and without a Content-Length.
  const Case cases[] = {
      {"unknown length", std::string(200000, 'z') + "tail", 0},
      {"negative length means unknown", "abc", -1},
      {"known length", std::string(70000, 'k'), 70000},
      {"empty", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A body of unknown length goes chunked, which the Windows transport never sends.
    if (c.size <= 0 && vqtest::onWindows()) continue;
    // Only the recorded requests go; the answer registered before the loop stays in force for
    // every case.
    fake.clear();
    // At most 4096 bytes come from each read, so the longer bodies and their hashes are put
    // together from many pieces.
    vqtest::MemoryReader src(c.data, 4096);
    auto up = uploadToPixeldrain("key-1", "backup.vqs", src, c.size);
    ASSERT_TRUE(up) << up.error().message();
    EXPECT_EQ(up->id, "Px_1-abc");
    EXPECT_EQ(up->sha256Hex, sha256Hex(c.data));
    const auto got = fake.requests().at(0);
    EXPECT_EQ(got.method, "PUT");
    EXPECT_EQ(got.body, c.data);
    // Basic authentication with an empty user name and the key as the password, hence the colon in
    // front.
    EXPECT_EQ(got.header("Authorization"), "Basic " + base64Encode(bytesOf(":key-1")));
    EXPECT_FALSE(got.hasHeader("Content-Type"));
    EXPECT_FALSE(got.hasHeader("Accept"));
    if (c.size > 0) {
      EXPECT_EQ(got.header("Content-Length"), std::to_string(c.size));
    } else {
      EXPECT_FALSE(got.hasHeader("Content-Length"));
      EXPECT_EQ(got.header("Transfer-Encoding"), "chunked");
    }
  }
  // The helper uses the program's own hash function, so this well-known digest of empty input ties
  // it to an outside value.
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(Pixeldrain, UploadNameIsEscapedAsOnePathSegment) {
  fake.on("PUT", "/api/file/my report #2/x.txt", Reply::json(201, R"({"id":"abcd"})"));
  vqtest::MemoryReader src("hello");
  ASSERT_TRUE(uploadToPixeldrain("k", "my report #2/x.txt", src, 5));
  // The fake finds its answer by the decoded path, so only the raw target shows the escaping. The
  // slash becomes %2F and the # becomes %23; unescaped, they would split the path or end it early.
  EXPECT_EQ(fake.requests().at(0).target, "/api/file/my%20report%20%232%2Fx.txt");
}

TEST_F(Pixeldrain, UploadWithoutKeySendsNothing) {
  vqtest::MemoryReader src("data");
  auto up = uploadToPixeldrain("", "backup.vqs", src, 0);
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().message(), "no Pixeldrain key");
  // A missing key is noticed before the connection, so nothing of the source is sent.
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(Pixeldrain, UploadAnswersThatAreNotANewFile) {
  if (vqtest::onWindows()) {
    GTEST_SKIP() << "uploads a body of unknown length (chunked), which the Windows transport "
                    "never sends";
  }
  struct Case {
    const char* name;
    Reply reply;
    std::string want;
  };
  const std::string longBody(10000, 'e');
  // The status decides first: outside 2xx the text holds the code and the whole body, even 10000
  // bytes of it, and a redirect is not followed. With a 2xx the body must be JSON whose id is a
  // non-empty string, otherwise the answer is quoted as unexpected.
  const Case cases[] = {
      {"refused", Reply::json(413, R"({"success":false,"value":"file_too_large"})"),
       R"(pixeldrain: upload failed (413): {"success":false,"value":"file_too_large"})"},
      {"unauthorized", Reply::text(401, "nope"), "pixeldrain: upload failed (401): nope"},
      {"redirect", Reply::text(302, ""), "pixeldrain: upload failed (302): "},
      {"whole body in the text", Reply::text(500, longBody),
       "pixeldrain: upload failed (500): " + longBody},
      {"not JSON", Reply::text(200, "<html>ok</html>", "text/html"),
       "pixeldrain: unexpected response: <html>ok</html>"},
      {"no id", Reply::json(201, R"({"success":true})"),
       R"(pixeldrain: unexpected response: {"success":true})"},
      {"empty id", Reply::json(201, R"({"id":""})"),
       R"(pixeldrain: unexpected response: {"id":""})"},
      {"id of the wrong type", Reply::json(201, R"({"id":12})"),
       R"(pixeldrain: unexpected response: {"id":12})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.on("PUT", "/api/file/backup.vqs", c.reply);
    vqtest::MemoryReader src("payload");
    auto up = uploadToPixeldrain("k", "backup.vqs", src, 0);
    ASSERT_FALSE(up);
    EXPECT_EQ(up.error().message(), c.want);
  }
  // Any 2xx with an id counts, and the id is taken as given.
  fake.on("PUT", "/api/file/backup.vqs", Reply::json(200, R"({"id":"a/b"})"));
  vqtest::MemoryReader src("payload");
  auto up = uploadToPixeldrain("k", "backup.vqs", src, 0);
  ASSERT_TRUE(up);
  // isPixeldrainID would refuse this one because of the slash; the upload does not apply that
  // pattern.
  EXPECT_EQ(up->id, "a/b");
}

TEST_F(Pixeldrain, SourceFailureIsTheTransportsErrorCarryingIt) {
  if (vqtest::onWindows()) {
    GTEST_SKIP() << "uploads a body of unknown length (chunked), which the Windows transport "
                    "never sends";
  }
  fake.on("PUT", "/api/file/backup.vqs", Reply::json(201, R"({"id":"abcd"})"));
  const Error broken = Error::make("read /home/u/f: input/output error");
  vqtest::MemoryReader src(std::string(500000, 'b'), 8192);
  // The source breaks after 200000 of 500000 bytes, when the request is already under way. The 201
  // registered above must not turn that into a success.
  src.failAt = 200000;
  src.failWith = broken;
  auto up = uploadToPixeldrain("k", "backup.vqs", src, 0);
  ASSERT_FALSE(up);
  // The original error must still be recognisable inside the transport's error, not just quoted in
  // its text, so callers can tell a failed source from a failed connection.
  EXPECT_TRUE(up.error().is(broken));
  EXPECT_NE(up.error().message().find("read /home/u/f: input/output error"), std::string::npos);
}

TEST_F(Pixeldrain, DownloadRequestWithAndWithoutKey) {
  fake.on("GET", "/api/file/AbCd_-12", Reply::text(200, "content", "application/octet-stream"));
  auto keyed = sendPixeldrainDownload(pixeldrainDownloadRequest("AbCd_-12", "dk"));
  ASSERT_TRUE(keyed);
  EXPECT_EQ((*keyed)->status(), 200);
  EXPECT_EQ(*(*keyed)->readAll(), "content");
  auto open = sendPixeldrainDownload(pixeldrainDownloadRequest("AbCd_-12", "", false));
  ASSERT_TRUE(open);
  const auto got = fake.requests("/api/file/AbCd_-12");
  ASSERT_EQ(got.size(), 2u);
  for (const auto& r : got) {
    EXPECT_EQ(r.method, "GET");
    // The download flag is a bare query word without a value, and it is sent with or without a
    // key.
    EXPECT_EQ(r.target, "/api/file/AbCd_-12?download");
  }
  EXPECT_EQ(got[0].header("Authorization"), "Basic " + base64Encode(bytesOf(":dk")));
  // An empty key leaves the header out altogether instead of sending an empty password.
  EXPECT_FALSE(got[1].hasHeader("Authorization"));
}

TEST_F(Pixeldrain, DownloadRefusals) {
  struct Case {
    const char* name;
    Reply reply;
    bool explain;
    std::string want;
  };
  // The reason is added only when it was asked for and the body yields a non-empty string under
  // "value". In the long case 5000 padding bytes come first, so the 4096 bytes that are read hold
  // neither the value nor complete JSON.
  const Case cases[] = {
      {"explained", Reply::json(404, R"({"success":false,"value":"not_found"})"), true,
       "Pixeldrain answered 404 (not_found)"},
      {"not JSON", Reply::text(404, "<html>missing</html>", "text/html"), true,
       "Pixeldrain answered 404"},
      {"empty value", Reply::json(403, R"({"value":""})"), true, "Pixeldrain answered 403"},
      {"value of the wrong type", Reply::json(403, R"({"value":3})"), true,
       "Pixeldrain answered 403"},
      {"explanation past 4096 bytes",
       Reply::json(500, R"({"pad":")" + std::string(5000, 'p') + R"(","value":"late"})"), true,
       "Pixeldrain answered 500"},
      {"plain form", Reply::json(404, R"({"value":"not_found"})"), false,
       "Pixeldrain answered 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.on("GET", "/api/file/abcd", c.reply);
    auto resp = sendPixeldrainDownload(pixeldrainDownloadRequest("abcd", "k"));
    // A refusal still counts as a successful send. The caller has to look at the status and build
    // the error from the response.
    ASSERT_TRUE(resp);
    EXPECT_EQ(pixeldrainRefusal(**resp, c.explain).message(), c.want);
  }
}

TEST(PixeldrainID, Pattern) {
  struct Case {
    std::string id;
    bool ok;
  };
  // The edges of the rule: 4 and 64 characters pass, 3 and 65 do not. "abcd\n" is there because
  // some pattern matchers let an end anchor match before a final newline, and "ábcd" because only
  // ASCII letters count.
  const Case cases[] = {
      {"abcd", true},
      {"abc", false},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"Az09_-Az09", true},
      {"ab/cd", false},
      {"ab cd", false},
      {"abcd\n", false},
      {"abcd.", false},
      {"ábcd", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isPixeldrainID(c.id), c.ok) << c.id;
}

TEST(CountingReader, CountsAndReportsEveryPositiveRead) {
  vqtest::MemoryReader src("0123456789", 4);
  std::vector<std::pair<int64_t, int64_t>> calls;
  countingReader r(src, 10, [&](int64_t n, int64_t total) { calls.emplace_back(n, total); });
  // Larger than the whole input, so the source's limit of 4 bytes decides how much each read
  // returns.
  uint8_t buf[16];
  size_t got = 0;
  for (;;) {
    auto n = r.read(buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    got += *n;
  }
  EXPECT_EQ(got, 10u);
  EXPECT_EQ(r.n(), 10);
  // Reads of 4, 4 and 2 bytes report the running count, not the size of each read. The closing
  // read of 0 bytes makes no call, or (10, 10) would appear twice.
  const std::vector<std::pair<int64_t, int64_t>> want = {{4, 10}, {8, 10}, {10, 10}};
  EXPECT_EQ(calls, want);

  // Errors pass through unchanged; no callback needed.
  vqtest::MemoryReader bad("xy", 1);
  // One byte is delivered, and the next read fails.
  bad.failAt = 1;
  bad.failWith = Error::make("boom");
  countingReader quiet(bad);
  EXPECT_EQ(*quiet.read(buf), 1u);
  auto e = quiet.read(buf);
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().is(bad.failWith));
  // The failed read adds nothing to the count.
  EXPECT_EQ(quiet.n(), 1);
}

}  // namespace
}  // namespace vq
