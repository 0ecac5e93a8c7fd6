// The website bridge through the real agent over real HTTP: the preflights,
// the Origin check before anything else, the upload streamed to the storage
// fake and the completion answer relayed, and downloads into the inbox
// folder of a temporary home.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "agent_process.h"
#include "crypto.h"
#include "encoding.h"
#include "fake_server.h"
#include "json.h"
#include "testutil.h"

namespace {

using vq::Json;
using vqtest::AgentProcess;
using vqtest::FakeServer;
using vqtest::RawResponse;
using vqtest::Reply;
using vqtest::TempDir;

// The first three paths are served by the service fake, while the agent itself listens on
// /api/direct-upload, /api/direct-download and /api/ping. Counting requests here shows how far the
// agent got before it answered.
constexpr const char* uploadKeyPath = "/api/agent/direct-upload-key";
constexpr const char* downloadKeyPath = "/api/agent/download-key";
constexpr const char* completePath = "/api/files/direct-upload-complete";

using Headers = std::vector<std::pair<std::string, std::string>>;

// The tests act as the browser and speak raw HTTP to the agent; srv plays the website's server and
// store the file storage. start() has to run before call() or its wrappers, because agent is null
// until then.
class Bridge : public ::testing::Test {
 protected:
  // Starts the agent, paired with the service fake (the website's own
  // server) unless `paired` is false, or with `server` when given.
  void start(bool paired = true, const std::string& server = "") {
    // The configuration is on disk before the process is created. With `paired` false no file is
    // written, so the agent starts with neither a server address nor a device token.
    if (paired) {
      vqtest::writeFile(home.path() + "/.config/velquin-stoweld/config.json",
                        R"({"server_url":")" + (server.empty() ? srv.url() : server) +
                            R"(","device_token":"dev-tok"})");
    }
    auto env = vqtest::agentEnv(home.path());
    // This stays the website's address even when `server` names another one. The difference
    // between it and server_url in the configuration is what the test with another server relies
    // on.
    env["VELQUIN_BACKUP_SERVER"] = website;
    env["VELQUIN_PIXELDRAIN_URL"] = store.url();
    agent = std::make_unique<AgentProcess>(home.path(), env, vqtest::freePort());
  }

  // Builds the request by hand so that a test decides exactly which headers are sent, including no
  // Origin at all. Content-Length is added for POST alone, so a body given with another method
  // would go out without a length.
  RawResponse call(const std::string& method, const std::string& path, const Headers& headers,
                   const std::string& body = "") const {
    std::string req = method + " " + path +
                      " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(agent->port()) + "\r\n";
    // Names and values are written as they are, so a line break inside one would start a new
    // header.
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    if (method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "Connection: close\r\n\r\n" + body;
    return vqtest::rawExchange(agent->port(), req);
  }
  RawResponse upload(const Headers& headers, const std::string& body) const {
    return call("POST", "/api/direct-upload", headers, body);
  }
  RawResponse download(const std::string& body, const std::string& origin) const {
    return call("POST", "/api/direct-download", {{"Origin", origin}}, body);
  }
  RawResponse download(const std::string& body) const { return download(body, website); }
  static std::string errorOf(const RawResponse& r) {
    auto j = vq::parseJSON(r.body);
    return j && j->is_object() ? j->value("error", "<none>") : "<not json: " + r.body + ">";
  }
  std::string folder() const { return home.path() + "/Downloads/Velquin"; }

  // The allowed origin is expected to be the website's and not an echo of the caller's, so the
  // same check serves for answers to foreign origins and for refusals.
  void expectCORS(const RawResponse& r) const {
    EXPECT_EQ(r.header("access-control-allow-origin"), website);
    EXPECT_EQ(r.header("access-control-allow-methods"), "POST, OPTIONS");
    EXPECT_EQ(r.header("access-control-allow-headers"),
              "X-VQ-Upload-Token, X-VQ-Filename, X-VQ-Mime-Type, Content-Type");
    EXPECT_EQ(r.header("access-control-allow-private-network"), "true");
  }

  TempDir home;
  // Members are built in this order and destroyed in reverse. srv must come before website, whose
  // initialiser calls srv.url(), and agent comes last so that it is destroyed while the fakes and
  // the home still exist.
  FakeServer srv, store;
  // The website's origin (VELQUIN_BACKUP_SERVER): the service's own address.
  const std::string website = srv.url();
  std::unique_ptr<AgentProcess> agent;
};

TEST_F(Bridge, PreflightsAnswerAnyOriginAndPingNeedsNone) {
  // Registered before start() so that the agent's first poll already finds the identifier.
  srv.on("GET", "/api/devices/inbox", Reply::json(200, R"({"device_id":"dev-7"})"));
  start();
  for (const char* path : {"/api/direct-upload", "/api/direct-download"}) {
    // An empty string here means that the Origin header is left out, not sent empty.
    for (const std::string& origin :
         std::vector<std::string>{"", "https://evil.example", website}) {
      Headers h = {{"Access-Control-Request-Private-Network", "true"}};
      if (!origin.empty()) h.emplace_back("Origin", origin);
      const auto r = call("OPTIONS", path, h);
      EXPECT_EQ(r.status, 204) << path << " " << origin;
      EXPECT_EQ(r.body, "");
      expectCORS(r);
    }
  }
  // The first inbox poll carries this device's identifier.
  std::string body;
  // The poll runs on the agent's own schedule, so ping is repeated until the identifier shows up,
  // with at most 100 pauses of 100 ms, about 10 seconds.
  for (int i = 0; i < 100 && body.find("dev-7") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    body = call("GET", "/api/ping", {{"Origin", "https://evil.example"}}).body;
  }
  EXPECT_EQ(body, R"({"device_id":"dev-7","download":true})");
  const auto opt = call("OPTIONS", "/api/ping", {});
  // OPTIONS on ping answers 200 with a JSON type, unlike the 204 of the two working paths.
  EXPECT_EQ(opt.status, 200);
  EXPECT_EQ(opt.header("content-type"), "application/json");
  expectCORS(opt);
  EXPECT_TRUE(srv.requests(uploadKeyPath).empty());
}

TEST_F(Bridge, UnpairedAgentPingsEmptyAndRefusesWork) {
  start(false);
  const auto ping = call("GET", "/api/ping", {});
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, R"({"device_id":"","download":true})");
  // The origin is right but the filename is missing. Getting "not paired" instead of the 400 for
  // missing headers shows that pairing is checked first.
  const auto up = upload({{"Origin", website}, {"X-VQ-Upload-Token", "t"}}, "x");
  EXPECT_EQ(up.status, 503);
  EXPECT_EQ(errorOf(up), "not paired");
  expectCORS(up);
  EXPECT_EQ(errorOf(download(R"({"pixeldrain_id":"abcd"})")), "not paired");
}

// Paired through "Use another server", the bridge acts for nobody: the
// website's own origin is refused before any key is asked for.
TEST_F(Bridge, PairedWithAnotherServerTheBridgeRefusesTheWebsite) {
  FakeServer other;
  // Both keys would be handed out if asked for, so a refusal below can't be the result of a failed
  // key fetch.
  other.on("POST", uploadKeyPath, Reply::json(200, R"({"api_key":"k"})"));
  other.on("POST", downloadKeyPath, Reply::json(200, R"({"api_key":"k"})"));
  start(true, other.url());
  const auto up =
      upload({{"Origin", website}, {"X-VQ-Upload-Token", "tok"}, {"X-VQ-Filename", "a.txt"}},
             "file bytes");
  EXPECT_EQ(up.status, 403);
  EXPECT_EQ(errorOf(up), "forbidden");
  expectCORS(up);
  const auto down = download(R"({"pixeldrain_id":"abcd1234","name":"a.txt"})");
  EXPECT_EQ(down.status, 403);
  EXPECT_EQ(errorOf(down), "forbidden");
  // Ping is refused here too, although an agent paired with the website answers it even for a
  // foreign origin. The preflight below still gets its 204.
  const auto ping = call("GET", "/api/ping", {{"Origin", website}});
  EXPECT_EQ(ping.status, 403);
  EXPECT_EQ(errorOf(ping), "forbidden");
  EXPECT_EQ(call("OPTIONS", "/api/direct-upload", {{"Origin", website}}).status, 204);
  EXPECT_TRUE(other.requests(uploadKeyPath).empty());
  EXPECT_TRUE(other.requests(downloadKeyPath).empty());
  EXPECT_TRUE(store.requests().empty());
  EXPECT_FALSE(vqtest::exists(folder()));
}

TEST_F(Bridge, OnlyTheWebsitesExactOriginPasses) {
  start();
  srv.on("POST", uploadKeyPath, Reply::json(500, "{}"));
  srv.on("POST", downloadKeyPath, Reply::json(500, "{}"));
  // Near misses of the right origin. An added suffix would pass a prefix comparison, substr(4)
  // cuts off "http" so that just the scheme or its case changes, and "null" is what browsers send
  // for an opaque origin.
  const std::vector<std::pair<std::string, bool>> origins = {
      {website, true},        {website + ".evil.com", false},
      {website + "9", false}, {"https" + website.substr(4), false},
      {website + "/", false}, {"HTTP" + website.substr(4), false},
      {"null", false},        {"", false},  // no Origin at all
  };
  for (const auto& [origin, passes] : origins) {
    // Starts the request counts from zero for this origin, which the exact counts of 1 and 0 below
    // depend on. The replies are then registered again.
    srv.clear();
    srv.on("POST", uploadKeyPath, Reply::json(500, "{}"));
    srv.on("POST", downloadKeyPath, Reply::json(500, "{}"));
    Headers h = {{"X-VQ-Upload-Token", "tok"}, {"X-VQ-Filename", "a.txt"}};
    if (!origin.empty()) h.emplace_back("Origin", origin);
    const auto up = upload(h, "file bytes");
    Headers dh;
    if (!origin.empty()) dh.emplace_back("Origin", origin);
    const auto down = call("POST", "/api/direct-download", dh, R"({"pixeldrain_id":"abcd"})");
    if (passes) {
      // The key reply is a 500, so a 502 is the sign of success here: the request got past the
      // origin check and failed at the next step.
      EXPECT_EQ(up.status, 502) << origin;
      EXPECT_EQ(errorOf(up), "could not fetch the upload key");
      EXPECT_EQ(down.status, 502) << origin;
      EXPECT_EQ(srv.count(uploadKeyPath), 1u);
      EXPECT_EQ(srv.count(downloadKeyPath), 1u);
    } else {
      for (const auto* r : {&up, &down}) {
        EXPECT_EQ(r->status, 403) << origin;
        EXPECT_EQ(r->body, "{\"error\":\"forbidden\"}\n");
        EXPECT_EQ(r->header("content-type"), "application/json");
        expectCORS(*r);
      }
      EXPECT_EQ(srv.count(uploadKeyPath) + srv.count(downloadKeyPath), 0u) << origin;
      // Refused before the upload's own headers are looked at.
      EXPECT_EQ(upload(origin.empty() ? Headers{} : Headers{{"Origin", origin}}, "").status, 403);
    }
  }
  EXPECT_TRUE(store.requests().empty());
}

TEST_F(Bridge, UploadStreamsToStorageAndRelaysTheCompletionAnswer) {
  start();
  // 1048576 bytes plus 4, so 1048580 in all. The different ending would reveal a body that was cut
  // short.
  const std::string body = std::string(1 << 20, 'u') + "tail";
  const Headers h = {{"Origin", website},
                     {"X-VQ-Upload-Token", "web-tok"},
                     {"X-VQ-Filename", "holiday.jpg"},
                     {"X-VQ-Mime-Type", "image/jpeg"}};

  // Missing headers.
  for (const Headers& partial : {Headers{{"Origin", website}, {"X-VQ-Filename", "a"}},
                                 Headers{{"Origin", website}, {"X-VQ-Upload-Token", "t"}}}) {
    const auto r = upload(partial, "x");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(errorOf(r), "missing token or filename");
  }
  // The key: refused, or empty.
  for (const Reply& key : {Reply::json(403, "{}"), Reply::json(200, "{}")}) {
    srv.on("POST", uploadKeyPath, key);
    const auto r = upload(h, "x");
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(errorOf(r), "could not fetch the upload key");
  }
  srv.on("POST", uploadKeyPath, Reply::json(200, R"({"api_key":"pd-key"})"));
  // The storage refuses.
  store.on("PUT", "/api/file/holiday.jpg", Reply::json(500, "busy"));
  auto r = upload(h, "x");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(errorOf(r), "upload to pixeldrain failed: pixeldrain: upload failed (500): busy");
  // Completion is reported after the storage has accepted the file, so a failed upload leaves no
  // report behind.
  EXPECT_EQ(srv.count(completePath), 0u);

  // The server's answer is relayed unchanged, whatever its status.
  store.on("PUT", "/api/file/holiday.jpg", Reply::json(201, R"({"id":"pd-9"})"));
  // The uneven spacing is deliberate: parsing and rewriting the JSON would change it, so the
  // comparison below proves that the text itself is passed on.
  const std::string conflict = R"({"error": "already there",  "x":[1]})";
  srv.on("POST", completePath, Reply::json(409, conflict));
  // Forgets the refused upload above, so that requests().at(0) further down is the successful one.
  store.clear();
  store.on("PUT", "/api/file/holiday.jpg", Reply::json(201, R"({"id":"pd-9"})"));
  r = upload(h, body);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, conflict);
  EXPECT_EQ(r.header("content-type"), "application/json");
  expectCORS(r);
  const auto put = store.requests().at(0);
  EXPECT_EQ(put.body, body);
  EXPECT_EQ(put.header("Content-Length"), std::to_string(body.size()));
  // Basic authentication with an empty user name and the fetched key as the password, hence the
  // leading colon.
  EXPECT_EQ(put.header("Authorization"), "Basic " + vq::base64Encode(vq::bytesOf(":pd-key")));
  const auto done = *vq::parseJSON(srv.requests(completePath).at(0).body);
  EXPECT_EQ(done["token"], "web-tok");
  EXPECT_EQ(done["pixeldrain_id"], "pd-9");
  EXPECT_EQ(done["mime_type"], "image/jpeg");
  EXPECT_EQ(done["link_hours"], 0);
  // The report carries 0 here even though 1048580 bytes were sent; the content is described by the
  // hash on the next line.
  EXPECT_EQ(done["size_bytes"], 0);
  EXPECT_EQ(done["sha256"], vq::hexEncode(vq::sha256(vq::bytesOf(body))));
  EXPECT_EQ(srv.count(completePath), 1u);  // no retry

  // A completion report that gets no answer.
  Reply broken = Reply::json(201, R"({"title":"holiday.jpg"})");
  broken.dropAfter = 3;
  srv.on("POST", completePath, broken);
  // The storage reply and the key from before still apply, so the upload itself succeeds and the
  // 502 comes from the report alone.
  r = upload(h, "y");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(errorOf(r), "could not report completion");
}

TEST_F(Bridge, DownloadsIntoTheInboxFolder) {
  start();
  srv.on("POST", downloadKeyPath, Reply::json(200, R"({"api_key":"dl-key"})"));
  store.on("GET", "/api/file/file-01", Reply::text(200, "downloaded", "application/octet-stream"));
  store.on("GET", "/api/file/gone-01", Reply::json(404, R"({"value":"not_found"})"));

  // Bodies that are not a download request.
  const std::string longName(2100, 'n');
  for (const std::string& bad :
       {std::string("not json"), std::string("[]"), std::string(R"({"name":"a"})"),
        std::string(R"({"pixeldrain_id":""})"), std::string(R"({"pixeldrain_id":5})"),
        R"({"pixeldrain_id":"file-01","name":")" + longName + "\"}"}) {
    const auto r = download(bad);
    EXPECT_EQ(r.status, 400) << bad.substr(0, 40);
    EXPECT_EQ(errorOf(r), "invalid body");
  }
  // The body is checked before the key is fetched, so none of these reached the server.
  EXPECT_EQ(srv.count(downloadKeyPath), 0u);

  // A bad identifier is found after the key fetch; nothing is created.
  auto r = download(R"({"pixeldrain_id":"../etc","name":"x"})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(errorOf(r), "bad file id");
  EXPECT_EQ(srv.count(downloadKeyPath), 1u);
  EXPECT_FALSE(vqtest::exists(folder()));

  r = download(R"({"pixeldrain_id":"gone-01","name":"x"})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(errorOf(r), "Pixeldrain answered 404 (not_found)");

  // For downloads the server's own error text reaches the caller, where an upload gives a fixed
  // message. The working reply is put back afterwards for the saves below.
  srv.on("POST", downloadKeyPath, Reply::json(403, R"({"error":"not yours"})"));
  r = download(R"({"pixeldrain_id":"file-01","name":"x"})");
  EXPECT_EQ(errorOf(r), "not yours");
  srv.on("POST", downloadKeyPath, Reply::json(200, R"({"api_key":"dl-key"})"));

  // A taken name is saved under the next free one.
  vqtest::writeFile(folder() + "/notes.txt", "mine");
  // The number goes before the extension. The first round finds notes.txt taken, the second finds
  // notes (1).txt taken as well.
  for (const char* want : {"notes (1).txt", "notes (2).txt"}) {
    r = download(R"({"pixeldrain_id":"file-01","name":"notes.txt"})");
    ASSERT_EQ(r.status, 200) << r.body;
    const auto j = *vq::parseJSON(r.body);
    EXPECT_EQ(j["ok"], true);
    const std::string shown = j["path"];
    // Under Wine the agent reports a Windows path, so just its ending can be compared.
    if (vqtest::agentUnderWine()) {
      // The profile's Downloads, which the harness links to the home's.
      EXPECT_TRUE(shown.ends_with(std::string("\\Downloads\\Velquin\\") + want)) << shown;
    } else {
      EXPECT_EQ(shown, folder() + "/" + want);
    }
    // Waits for the file to appear under the home, up to 100 times 50 ms or about 5 seconds,
    // before its content is read.
    for (int i = 0; i < 100 && !vqtest::exists(folder() + "/" + want); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(vqtest::readFile(folder() + "/" + want), "downloaded");
  }
  // The file that was there first must keep its content after both downloads.
  EXPECT_EQ(vqtest::readFile(folder() + "/notes.txt"), "mine");
  // back() is the latest storage request, from the second save, and it must carry the key from the
  // download path.
  EXPECT_EQ(store.requests().back().header("Authorization"),
            "Basic " + vq::base64Encode(vq::bytesOf(":dl-key")));
}

}  // namespace
