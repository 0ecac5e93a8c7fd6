// The service client against a recording server on 127.0.0.1: the requests
// it sends and what it makes of every kind of answer.
#include "client.h"

#include <gtest/gtest.h>

#include "fake_server.h"

namespace vq {
namespace {

using vqtest::FakeServer;
using vqtest::Reply;

// The fixture's TearDown expects this exact value after "Bearer ", so a client that talks to the
// fixture's server has to be built with it.
constexpr const char* token = "dev-token-1";

// An address where nothing listens.
std::string deadAddress() {
  // The server is destroyed when the function returns, after its address was copied out. The URL
  // is therefore well formed and its port was in use a moment ago, but a connection to it now
  // fails.
  FakeServer gone;
  return gone.url();
}

// Spaces between or after JSON tokens don't change the value, so this padding alters nothing about
// an answer but its size.
std::string spaces(size_t n) { return std::string(n, ' '); }

// Gives each test its own recording server and a client pointed at it. Registering an answer again
// for the same method and path replaces the earlier one, and the tests use this to walk through
// several answers with one client. Requests stay recorded across those changes, so at(0) is the
// first one sent to a path, not the latest.
class ClientTest : public ::testing::Test {
 protected:
  // Must stay declared before the client: members are initialised in declaration order, and the
  // client's initialiser asks this server for its URL.
  FakeServer srv;
  std::shared_ptr<const Client> client = NewClient(srv.url(), token);

  // Every request carried the device token.
  void TearDown() override {
    // Runs over what the server still has recorded at the end of the test. Requests sent to a dead
    // address never arrive here, and those dropped by clear() are no longer seen.
    for (const auto& r : srv.requests()) {
      EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + token) << r.path;
    }
  }
};

// Uses a server of its own, because the token " tok " would fail the fixture's header check. Only
// the address is normalised: the token keeps its surrounding spaces.
TEST(ClientAddress, TrailingSlashesAreStripped) {
  FakeServer srv;
  srv.on("GET", "/api/stoweld/ping", Reply::json(200, "{}"));
  // With "///" left in place, the joined target would begin with four slashes and miss the one
  // path registered above.
  for (const std::string suffix : {"", "/", "///"}) {
    auto c = NewClient(srv.url() + suffix, " tok ");
    EXPECT_EQ(c->serverURL(), srv.url());
    EXPECT_EQ(c->token(), " tok ");
    ASSERT_TRUE(c->Ping()) << suffix;
  }
  // The target is compared as the server received it. The count of three shows that each suffix
  // led to exactly one request, since the loop alone would also pass with no requests.
  for (const auto& r : srv.requests()) EXPECT_EQ(r.target, "/api/stoweld/ping");
  EXPECT_EQ(srv.requests().size(), 3u);
}

// Unknown members are skipped, while null or absent ones leave the field at its default. A server
// can thus add or omit members without breaking the client.
TEST_F(ClientTest, PingReadsTheAccountLeniently) {
  srv.on("GET", "/api/stoweld/ping",
         Reply::json(200, R"({"username":"ana","device_name":"desk","premium":true,
           "total_bytes":1099511627776,"used_bytes":5,"key_check":"abc","key_device":"laptop",
           "max_file_bytes":10737418240,"something_new":{"x":[1,2]}})"));
  auto info = client->Ping();
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->Username, "ana");
  EXPECT_EQ(info->DeviceName, "desk");
  EXPECT_TRUE(info->Premium);
  // This is 2^40, and the file limit below is 10 * 2^30. Both exceed 32 bits, so a narrower
  // integer anywhere in the decoding would show here.
  EXPECT_EQ(info->TotalBytes, 1099511627776);
  EXPECT_EQ(info->UsedBytes, 5);
  EXPECT_EQ(info->KeyCheck, "abc");
  EXPECT_EQ(info->KeyDevice, "laptop");
  EXPECT_EQ(info->MaxFileBytes, 10737418240);
  const auto req = srv.requests("/api/stoweld/ping").at(0);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.body, "");

  // The second answer lacks most members. The defaults expected below also show that nothing of
  // the first account is carried over into the new result.
  srv.on("GET", "/api/stoweld/ping", Reply::json(200, R"({"username":"bo","key_check":null})"));
  info = client->Ping();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Username, "bo");
  EXPECT_EQ(info->KeyCheck, "");
  EXPECT_FALSE(info->Premium);
  EXPECT_EQ(info->MaxFileBytes, 0);
}

// Ping sorts failures into three kinds: a 200 whose body can't be read as an account, a status
// other than 200, and no answer at all. Each has its own wording.
TEST_F(ClientTest, PingAnswersThatAreNotAnAccount) {
  const std::string notOurs = "that address doesn't look like a Velquin server";
  struct Case {
    const char* name;
    Reply reply;
    std::string want;
  };
  // A valid JSON object of maxWholeBody + 2 bytes. Its syntax gives no reason to refuse it, so the
  // failure must come from its size.
  std::string huge = "{" + spaces(maxWholeBody) + "}";
  // The 201 row carries a body that would decode, yet it is refused: only a 200 counts as success.
  // A JSON null is refused here as well, whereas ListFiles takes it as an empty list.
  const Case cases[] = {
      {"HTML page", Reply::text(200, "<!doctype html><html><body>Hi</body></html>", "text/html"),
       notOurs},
      {"empty body", Reply::json(200, ""), notOurs},
      {"JSON list", Reply::json(200, "[1,2]"), notOurs},
      {"JSON null", Reply::json(200, "null"), notOurs},
      {"wrong type", Reply::json(200, R"({"premium":"yes"})"), notOurs},
      {"fraction for an integer", Reply::json(200, R"({"used_bytes":1.5})"), notOurs},
      {"cut short", Reply::json(200, R"({"username":"a)"), notOurs},
      {"larger than any answer", Reply::json(200, huge), notOurs},
      {"401", Reply::json(401, R"({"error":"bad token"})"),
       "that code isn't valid, or it was revoked"},
      {"404", Reply::text(404, "not found"), "the server answered 404 — is the address right?"},
      {"500", Reply::json(500, "{}"), "the server answered 500 — is the address right?"},
      {"201", Reply::json(201, "{}"), "the server answered 201 — is the address right?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv.on("GET", "/api/stoweld/ping", c.reply);
    auto info = client->Ping();
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().message(), c.want);
  }
  auto dead = NewClient(deadAddress(), token)->Ping();
  ASSERT_FALSE(dead);
  EXPECT_EQ(dead.error().message(), "can't reach that address");
}

// The expected bodies are compared as text, so the order of the members matters as well as their
// values. Report returns an Error that tests false on success, hence the ASSERT_FALSE around the
// good calls.
TEST_F(ClientTest, ReportSendsTheStatusInFieldOrder) {
  srv.on("POST", "/api/stoweld/report", Reply::json(200, "{}"));
  StatusReport full;
  full.OS = "linux";
  full.Folders = 2;
  full.Files = 31;
  full.Intervals = {15, 2};
  full.NextSyncAt = Time::fromUnix(1767225600, 0);
  ASSERT_FALSE(client->Report(full));
  // Empty intervals and an unset next sync are left out of the body, while the zero counts are
  // still sent, as got[1] shows below.
  ASSERT_FALSE(client->Report(StatusReport{"linux", 0, 0, {}, std::nullopt}));
  const auto got = srv.requests("/api/stoweld/report");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].body, R"({"os":"linux","folders":2,"files":31,"intervals":[15,2],)"
                         R"("next_sync_at":"2026-01-01T00:00:00Z"})");
  EXPECT_EQ(got[0].header("Content-Type"), "application/json");
  EXPECT_EQ(got[1].body, R"({"os":"linux","folders":0,"files":0})");

  // A 204 is an error too, although it belongs to the 2xx range: Report accepts nothing but 200.
  srv.on("POST", "/api/stoweld/report", Reply::json(204, ""));
  EXPECT_EQ(client->Report(full).message(), "the server answered 204");
  const Error dead = NewClient(deadAddress(), token)->Report(full);
  ASSERT_TRUE(dead);
  // rfind with position 0 is a prefix test. The port differs from run to run, so the text is
  // compared only up to it. Unlike Ping, Report passes on the transport error with its method and
  // URL.
  EXPECT_EQ(dead.message().rfind("Post \"http://127.0.0.1:", 0), 0u) << dead.message();
}

// A 409 becomes errKeyExists, which a caller can recognise without reading the text. Any other
// refusal tested here stays a plain error with the status in it.
TEST_F(ClientTest, RegisterKeyCheck) {
  srv.on("POST", "/api/stoweld/keycheck", Reply::json(200, "{}"));
  EXPECT_FALSE(client->RegisterKeyCheck("0a1b"));
  EXPECT_EQ(srv.requests("/api/stoweld/keycheck").at(0).body, R"({"key_check":"0a1b"})");

  srv.on("POST", "/api/stoweld/keycheck", Reply::json(409, R"({"error":"exists"})"));
  const Error exists = client->RegisterKeyCheck("0a1b");
  EXPECT_TRUE(exists.is(errKeyExists));
  // Stricter than is(): the returned error shares its representation with errKeyExists, so it is
  // that very error and not one wrapped around it.
  EXPECT_EQ(exists.rep(), errKeyExists.rep());
  EXPECT_EQ(exists.message(),
            "this account already has a recovery key — enter it instead of making a new one");

  srv.on("POST", "/api/stoweld/keycheck", Reply::json(500, "{}"));
  const Error other = client->RegisterKeyCheck("0a1b");
  EXPECT_EQ(other.message(), "the server answered 500");
  EXPECT_FALSE(other.is(errKeyExists));

  EXPECT_EQ(NewClient(deadAddress(), token)->RegisterKeyCheck("x").message(),
            "can't reach the server");
}

// An entry with missing members gets defaults, and a null entry becomes an entry with an empty ID.
// It isn't dropped, so the positions and the count of 3 match the server's list.
TEST_F(ClientTest, ListFiles) {
  srv.on("GET", "/api/stoweld/files",
         Reply::json(200, R"([{"id":"f1","title":"Encrypted file","size_bytes":1056848,
           "encrypted":true,"created":"2025-01-01"},{"id":"f2"},null])"));
  auto files = client->ListFiles();
  ASSERT_TRUE(files) << files.error().message();
  ASSERT_EQ(files->size(), 3u);
  EXPECT_EQ((*files)[0].ID, "f1");
  EXPECT_EQ((*files)[0].Title, "Encrypted file");
  EXPECT_EQ((*files)[0].SizeBytes, 1056848);
  EXPECT_TRUE((*files)[0].Encrypted);
  EXPECT_EQ((*files)[1].ID, "f2");
  EXPECT_FALSE((*files)[1].Encrypted);
  EXPECT_EQ((*files)[2].ID, "");

  // A title with bytes that are not UTF-8 comes back as those bytes.
  srv.on("GET", "/api/stoweld/files", Reply::json(200, R"([{"id":"f3","title":"caf\udce9"}])"));
  files = client->ListFiles();
  ASSERT_TRUE(files) << files.error().message();
  // The lone surrogate stands for one raw byte: 0xDCE9 - 0xDC00 = 0xE9.
  EXPECT_EQ(files->at(0).Title, "caf\xe9");

  srv.on("GET", "/api/stoweld/files", Reply::json(200, "null"));
  files = client->ListFiles();
  ASSERT_TRUE(files);
  EXPECT_TRUE(files->empty());

  struct Case {
    const char* name;
    Reply reply;
    std::string want;  // empty: any decoding error
  };
  // The 403 row has a body that would decode to an empty list, so the status must be judged before
  // the body. A number in the list is an error, although a null there is not.
  const Case bad[] = {
      {"HTML", Reply::text(200, "<html></html>", "text/html"), ""},
      {"object", Reply::json(200, R"({"files":[]})"), ""},
      {"wrong type", Reply::json(200, R"([{"size_bytes":"12"}])"), ""},
      {"list of numbers", Reply::json(200, "[1]"), ""},
      {"403", Reply::json(403, "[]"), "the server answered 403"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    srv.on("GET", "/api/stoweld/files", c.reply);
    files = client->ListFiles();
    ASSERT_FALSE(files);
    if (!c.want.empty()) {
      EXPECT_EQ(files.error().message(), c.want);
    }
  }
  auto dead = NewClient(deadAddress(), token)->ListFiles();
  ASSERT_FALSE(dead);
  EXPECT_EQ(dead.error().message().rfind("Get \"http://127.0.0.1:", 0), 0u);
}

// DownloadFile judges the status and returns the body still unread. A caller therefore has two
// places to handle failure: the call itself, and the reading afterwards.
TEST_F(ClientTest, DownloadFileHandsOverTheOpenBody) {
  const std::string content(300000, 'q');
  srv.on("GET", "/api/stoweld/files/f-9/download",
         Reply::text(200, content, "application/octet-stream"));
  auto body = client->DownloadFile("f-9");
  ASSERT_TRUE(body) << body.error().message();
  // The inner dereferences go through the result to the body, the outer one takes the bytes out of
  // the result of readAll.
  EXPECT_EQ(*(*body)->readAll(), content);

  srv.on("GET", "/api/stoweld/files/f-9/download", Reply::json(404, R"({"error":"gone"})"));
  auto missing = client->DownloadFile("f-9");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "the server answered 404");

  // The connection breaks after 100000 of 300000 bytes. The call has succeeded by then, so the
  // loss must surface in readAll as an error and not as a shorter file.
  Reply cut = Reply::text(200, content, "application/octet-stream");
  cut.dropAfter = 100000;
  srv.on("GET", "/api/stoweld/files/f-9/download", cut);
  auto broken = client->DownloadFile("f-9");
  ASSERT_TRUE(broken);
  EXPECT_FALSE((*broken)->readAll());
}

// Of the statuses listed, 401, 402 and 507 are fatal. The gateway statuses 502 to 504 share one
// sentence and aren't fatal, and the rest are named by number, including a plain 500.
TEST(UploadErrors, SentenceAndFatalByStatus) {
  struct Case {
    int code;
    std::string msg;
    bool fatal;
  };
  const Case cases[] = {
      {401, "this computer was disconnected — reconnect it with a new device code", true},
      {402, "Stoweld isn't active on your account — add it to a storage plan on the website", true},
      {502, "Velquin storage isn't answering right now — it will try again soon", false},
      {503, "Velquin storage isn't answering right now — it will try again soon", false},
      {504, "Velquin storage isn't answering right now — it will try again soon", false},
      {507, "your Velquin storage is full — free some space or get a bigger plan", true},
      {418, "the server refused a file (error 418)", false},
      {413, "the server refused a file (error 413)", false},
      {500, "the server refused a file (error 500)", false},
  };
  for (const auto& c : cases) {
    const Error e = uploadError(c.code);
    EXPECT_EQ(e.message(), c.msg);
    // Found also when wrapped by a caller.
    const Error wrapped = Error::prefixed("stoweld", e);
    const auto* ue = errorAs<UploadError>(wrapped);
    ASSERT_NE(ue, nullptr) << c.code;
    EXPECT_EQ(ue->Code, c.code);
    EXPECT_EQ(ue->Fatal(), c.fatal) << c.code;
  }
  // errNoDirectUpload is no UploadError, so code that looks only for an UploadError misses it and
  // has to test for it separately.
  EXPECT_EQ(errorAs<UploadError>(errNoDirectUpload), nullptr);
}

// What a minting call returned, in words a table can hold.
std::string outcome(const Result<std::string>& r) {
  if (r) return "token " + *r;
  if (r.error().is(errNoDirectUpload)) return "no direct upload";
  // The pointer is null for an error of another type, such as a failed connection, which then
  // falls through to the last line with its own text.
  if (const auto* ue = errorAs<UploadError>(r.error())) {
    return std::string(ue->Fatal() ? "fatal " : "refused ") + std::to_string(ue->Code);
  }
  return "error " + r.error().message();
}

// Both minting calls get the same answer in each row and must agree on its meaning, though they
// post to different paths with different bodies.
TEST_F(ClientTest, MintTokenAnswers) {
  struct Case {
    Reply reply;
    std::string want;
  };
  // A 200 without a usable token means the same as 400, 404 or 405: direct upload isn't offered.
  // The other statuses become an UploadError. That includes a 201, even though it carries a good
  // token.
  const Case cases[] = {
      {Reply::json(200, R"({"token":"t-1","expires":"soon"})"), "token t-1"},
      {Reply::json(200, R"({"token":""})"), "no direct upload"},
      {Reply::json(200, "{}"), "no direct upload"},
      {Reply::json(200, R"({"token":5})"), "no direct upload"},
      {Reply::text(200, "<html>", "text/html"), "no direct upload"},
      {Reply::json(400, "{}"), "no direct upload"},
      {Reply::json(404, "{}"), "no direct upload"},
      {Reply::json(405, "{}"), "no direct upload"},
      {Reply::json(401, "{}"), "fatal 401"},
      {Reply::json(402, "{}"), "fatal 402"},
      {Reply::json(507, "{}"), "fatal 507"},
      {Reply::json(500, "{}"), "refused 500"},
      {Reply::json(503, "{}"), "refused 503"},
      {Reply::json(201, R"({"token":"t-1"})"), "refused 201"},
  };
  for (const auto& c : cases) {
    srv.on("POST", "/api/stoweld/direct-upload-token", c.reply);
    srv.on("POST", "/api/agent/direct-upload-token", c.reply);
    EXPECT_EQ(outcome(client->MintStoweldDirectUploadToken(1056848, "0123456789abcdef")), c.want)
        << c.reply.status << " " << c.reply.body;
    EXPECT_EQ(outcome(client->MintDirectUploadToken("a b.txt", 5)), c.want);
  }
  // The first recorded request comes from the first row of the table. The call takes the size
  // before the batch, but the body has its members in alphabetical order.
  const auto stoweld = srv.requests("/api/stoweld/direct-upload-token").at(0);
  EXPECT_EQ(stoweld.body, R"({"batch":"0123456789abcdef","size":1056848})");
  EXPECT_EQ(stoweld.header("Content-Type"), "application/json");
  EXPECT_EQ(srv.requests("/api/agent/direct-upload-token").at(0).body,
            R"({"filename":"a b.txt","size":5})");

  // Empties the record so that at(0) below is the new request. TearDown then checks the token only
  // on what follows.
  srv.clear();
  srv.on("POST", "/api/stoweld/direct-upload-token", Reply::json(200, R"({"token":"t"})"));
  // An empty batch is still sent as an empty string, not left out.
  ASSERT_TRUE(client->MintStoweldDirectUploadToken(8252, ""));
  EXPECT_EQ(srv.requests().at(0).body, R"({"batch":"","size":8252})");

  EXPECT_EQ(outcome(NewClient(deadAddress(), token)->MintStoweldDirectUploadToken(1, "")),
            "error can't reach the server");
}

// Unlike minting, a 200 without the expected member is a success here, with an empty key. The
// caller has to check for that itself.
TEST_F(ClientTest, FetchDirectUploadKey) {
  srv.on("POST", "/api/agent/direct-upload-key", Reply::json(200, R"({"api_key":"pk-1"})"));
  auto key = client->FetchDirectUploadKey("t-1");
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, "pk-1");
  EXPECT_EQ(srv.requests("/api/agent/direct-upload-key").at(0).body, R"({"token":"t-1"})");

  srv.on("POST", "/api/agent/direct-upload-key", Reply::json(200, "{}"));
  key = client->FetchDirectUploadKey("t-1");
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, "");

  srv.on("POST", "/api/agent/direct-upload-key", Reply::text(200, "<html>", "text/html"));
  key = client->FetchDirectUploadKey("t-1");
  ASSERT_FALSE(key);
  // A body that can't be decoded gives the decoding error, not an UploadError, since the status
  // was a 200.
  EXPECT_EQ(errorAs<UploadError>(key.error()), nullptr);
  EXPECT_NE(key.error().message().find("invalid character"), std::string::npos);

  // Here 404 and 405 stay UploadErrors, whereas the minting calls turn them into
  // errNoDirectUpload. The key in the body is ignored once the status isn't 200.
  for (int status : {401, 402, 404, 405, 500, 507}) {
    srv.on("POST", "/api/agent/direct-upload-key", Reply::json(status, R"({"api_key":"x"})"));
    key = client->FetchDirectUploadKey("t-1");
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().message(), uploadError(status).message());
    ASSERT_NE(errorAs<UploadError>(key.error()), nullptr);
    EXPECT_EQ(errorAs<UploadError>(key.error())->Code, status);
  }
  EXPECT_EQ(NewClient(deadAddress(), token)->FetchDirectUploadKey("t").error().message(),
            "can't reach the server");
}

// No status is treated as an error: the caller gets status and body as they came and decides
// itself. Only a failed exchange sets err.
TEST_F(ClientTest, ReportDirectUploadCompleteKeepsAnyAnswer) {
  const std::string sha(64, 'a');
  srv.on("POST", "/api/files/direct-upload-complete", Reply::json(201, R"({"id":"f1"})"));
  auto a = client->ReportDirectUploadComplete("t-1", "abcd", sha, "application/octet-stream", 0,
                                              1056848);
  EXPECT_FALSE(a.err);
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(a.body, R"({"id":"f1"})");
  // The members are in alphabetical order, and a link_hours of 0 is sent rather than omitted.
  EXPECT_EQ(srv.requests("/api/files/direct-upload-complete").at(0).body,
            R"({"link_hours":0,"mime_type":"application/octet-stream","pixeldrain_id":"abcd",)"
            R"("sha256":")" +
                sha + R"(","size_bytes":1056848,"token":"t-1"})");

  srv.on("POST", "/api/files/direct-upload-complete", Reply::json(409, R"({"error":"dup"})"));
  a = client->ReportDirectUploadComplete("t-1", "abcd", sha, "text/plain", 24, 3);
  EXPECT_FALSE(a.err);
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body, R"({"error":"dup"})");

  // The body breaks off after 1000 of 50000 bytes. The status line had already arrived, so both
  // err and the status 500 are set, and a caller can't take a nonzero status as proof of a
  // complete answer.
  Reply cut = Reply::json(500, std::string(50000, 'x'));
  cut.dropAfter = 1000;
  srv.on("POST", "/api/files/direct-upload-complete", cut);
  a = client->ReportDirectUploadComplete("t-1", "abcd", sha, "text/plain", 24, 3);
  EXPECT_TRUE(a.err);
  EXPECT_EQ(a.status, 500);

  a = NewClient(deadAddress(), token)
          ->ReportDirectUploadComplete("t-1", "abcd", sha, "text/plain", 24, 3);
  EXPECT_EQ(a.err.message(), "can't reach the server");
}

// The answer is searched in a fixed order: a nonempty key, then the server's own sentence, then a
// message made from the status.
TEST_F(ClientTest, FetchDownloadKey) {
  struct Case {
    const char* name;
    Reply reply;
    std::string want;  // "key X" or the error text
  };
  // A key of the wrong type doesn't spoil the error text beside it. The last two rows show the
  // size limit: spaces after a complete object do no harm, but an object whose end is cut off
  // can't be decoded, so its "late" sentence is lost and the status is reported instead.
  const Case cases[] = {
      {"key", Reply::json(200, R"({"api_key":"dk-1"})"), "key dk-1"},
      {"key despite an error text", Reply::json(200, R"({"api_key":"dk-1","error":"x"})"),
       "key dk-1"},
      {"empty key", Reply::json(200, R"({"api_key":""})"), "the server answered 200"},
      {"server sentence", Reply::json(403, R"({"error":"that file isn't yours"})"),
       "that file isn't yours"},
      {"sentence with a 200", Reply::json(200, R"({"error":"not now"})"), "not now"},
      {"not JSON", Reply::text(502, "<html>bad gateway</html>", "text/html"),
       "the server answered 502"},
      {"key of the wrong type", Reply::json(200, R"({"api_key":7,"error":"odd"})"), "odd"},
      {"answer past the limit still decodes its head",
       Reply::json(200, R"({"api_key":"dk-2"})" + spaces(200000)), "key dk-2"},
      {"object cut by the limit",
       Reply::json(403, R"({"pad":")" + std::string(70000, 'p') + R"(","error":"late"})"),
       "the server answered 403"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv.on("POST", "/api/agent/download-key", c.reply);
    auto key = client->FetchDownloadKey("AbCd_-12");
    // Folds success and failure into one string, so a key where an error was expected, or the
    // reverse, shows up as a plain mismatch.
    EXPECT_EQ(key ? "key " + *key : key.error().message(), c.want);
  }
  EXPECT_EQ(srv.requests("/api/agent/download-key").at(0).body, R"({"pixeldrain_id":"AbCd_-12"})");
  EXPECT_EQ(NewClient(deadAddress(), token)->FetchDownloadKey("abcd").error().message(),
            "can't reach the server");
}

}  // namespace
}  // namespace vq
