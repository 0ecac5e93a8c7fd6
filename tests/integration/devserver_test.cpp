// The reference server through its real binary: the rules it keeps for the
// agent (device codes, one-time upload tokens, scoped storage keys, the
// account's limits, the inbox) and how it stands up to bad input.
#include "devserver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "crypto.h"
#include "encoding.h"
#include "json.h"
#include "testutil.h"
#include "timeutil.h"

namespace {

namespace fs = std::filesystem;
using vq::Json;
using vqtest::DevServer;

// A reply reduced to what the checks compare. Status 0 stands for a request that got no response,
// so a comparison with an expected status fails and prints 0 instead of dereferencing an empty
// result.
struct Answer {
  int status = 0;  // 0: no answer
  std::string body;
  // A body that does not parse gives a default-constructed Json rather than an error here, so the
  // mismatch surfaces in the caller's own check. Tests that need to know why print the raw body
  // instead.
  Json json() const {
    auto j = vq::parseJSON(body);
    return j ? *j : Json();
  }
};

httplib::Headers bearer(const std::string& code) { return {{"Authorization", "Bearer " + code}}; }

// Storage keys travel as the password of Basic authentication with an empty user name, which is
// why the colon comes first: the key abc is encoded as the base64 of ":abc".
httplib::Headers basic(const std::string& key) {
  return {{"Authorization", "Basic " + vq::base64Encode(vq::bytesOf(":" + key))}};
}

// An httplib result is false when the transport failed, and reading its status then would
// dereference nothing. The default Answer with status 0 takes its place.
Answer answerOf(const httplib::Result& r) {
  if (!r) return {};
  return {r->status, r->body};
}

// A new client per call means no connection is shared between requests. Reuse of one connection is
// tested separately with RawConnection.
Answer get(const DevServer& s, const std::string& path, const httplib::Headers& h = {}) {
  httplib::Client c(s.base());
  return answerOf(c.Get(path.c_str(), h));
}

// Hands the whole body to httplib at once, so the request declares its Content-Length. Use
// postChunked where the server must not know the length beforehand.
Answer post(const DevServer& s, const std::string& path, const httplib::Headers& h,
            const std::string& body, const std::string& type = "application/json") {
  httplib::Client c(s.base());
  return answerOf(c.Post(path.c_str(), h, body, type.c_str()));
}

Answer postJSON(const DevServer& s, const std::string& path, const std::string& code,
                const Json& body) {
  return post(s, path, bearer(code), vq::writeJSON(body));
}

// A body sent in chunked encoding, as the agent streams what it produces.
Answer postChunked(const DevServer& s, const std::string& path, const httplib::Headers& h,
                   const std::string& body, const std::string& type) {
  httplib::Client c(s.base());
  // httplib calls the provider again and again with the number of bytes written so far, and frames
  // what it writes as chunks because no total length is given. The lambda borrows body, which
  // stays alive until Post returns.
  return answerOf(c.Post(
      path.c_str(), h,
      [&body](size_t offset, httplib::DataSink& sink) {
        // Pieces hold at most 7000 bytes, so their borders fall anywhere in a form, also inside
        // file content. A body of 15000 bytes goes out as 7000, 7000 and 1000.
        const size_t n = std::min<size_t>(body.size() - offset, 7000);
        if (n > 0) sink.write(body.data() + offset, n);
        // done() is called in the same turn as the last piece. An empty body has n = 0 at offset 0
        // and so ends at once, without a write.
        if (offset + n == body.size()) sink.done();
        // True asks httplib to go on; false would cancel the request.
        return true;
      },
      type.c_str()));
}

Answer put(const DevServer& s, const std::string& path, const httplib::Headers& h,
           const std::string& body) {
  httplib::Client c(s.base());
  return answerOf(c.Put(path.c_str(), h, body, "application/octet-stream"));
}

// The generator is seeded with a fixed value, so the same size and seed give the same bytes in any
// run and a failure can be repeated. Two sizes with one seed share their beginning, so pass
// different seeds where contents must differ from the start.
std::string randomData(size_t n, unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& ch : s) ch = static_cast<char>(rng() & 0xff);
  return s;
}

// Serves two purposes: the content hash a completion report carries, and the form in which device
// codes and tokens appear in the server's state.
std::string sha256Hex(const std::string& data) {
  return vq::hexEncode(vq::sha256(vq::bytesOf(data)));
}

// Part contents must not contain this text after two dashes at the start of a line, or the form
// would end early.
const std::string boundary = "vqtestBoundary1234";

struct FormPart {
  std::string name, filename, content;
};

// Builds a multipart body by hand so that tests control its exact bytes. A field such as title
// becomes the delimiter line, its Content-Disposition line, an empty line and the value. With
// closed set to false the final delimiter is left out, which makes the form incomplete.
std::string formBody(const std::vector<FormPart>& parts, bool closed = true) {
  std::string b;
  for (const auto& p : parts) {
    b += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    // An empty filename marks an ordinary field: neither a filename nor a Content-Type line is
    // written for it.
    if (!p.filename.empty()) b += "; filename=\"" + p.filename + "\"";
    b += "\r\n";
    if (!p.filename.empty()) b += "Content-Type: application/octet-stream\r\n";
    b += "\r\n" + p.content + "\r\n";
  }
  if (closed) b += "--" + boundary + "--\r\n";
  return b;
}

// Built from boundary during static initialisation. Constants of one source file are initialised
// from top to bottom, so this has to stay below boundary.
const std::string formType = "multipart/form-data; boundary=" + boundary;

// ---------------------------------------------------------------------------
// Raw connections, for what no well-behaved client sends.

struct RawAnswer {
  // The bytes as received, head and body together. After a timeout or an early close this may be a
  // fragment or empty.
  std::string text;
  bool closed = false;  // the server ended the connection
  // Returns 0 when the text does not start with a complete status line, so tests can tell silence
  // from a refusal. For "HTTP/1.1 404 Not Found" the three characters from index 9 are 404.
  int status() const {
    // "HTTP/1.0 " or "HTTP/1.1 " and three digits.
    const bool statusLine =
        text.size() >= 12 && (text.rfind("HTTP/1.0 ", 0) == 0 || text.rfind("HTTP/1.1 ", 0) == 0);
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // The digits are checked before std::stoi runs, because it would throw on anything that is not
    // a number and end the test with an exception instead of a failed check.
    if (!statusLine || !std::all_of(text.begin() + 9, text.begin() + 12, digit)) return 0;
    return std::stoi(text.substr(9, 3));
  }
};

int portOf(const DevServer& s) { return std::stoi(s.base().substr(s.base().rfind(':') + 1)); }

// The length of the first whole answer in `text` (status line, headers and
// a Content-Length body), 0 while it is incomplete; `closing` tells whether
// it says "Connection: close".
size_t answerLength(const std::string& text, bool& closing) {
  // Until the empty line that ends the headers has arrived nothing can be measured, and closing
  // keeps the value the caller gave it.
  const size_t end = text.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  // The line end of the last header is kept in the copy, so the search for a whole "connection:
  // close" line also matches when that header comes last.
  std::string head = text.substr(0, end + 2);
  // Header names are case-insensitive, so the copy is lowered before searching. The cast to
  // unsigned char in the parameter matters, because std::tolower is undefined for negative values
  // other than EOF.
  std::transform(head.begin(), head.end(), head.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  closing = head.find("\r\nconnection: close\r\n") != std::string::npos;
  size_t length = 0;
  // The searched text is 17 characters long, counting the two of the line end, so the number
  // starts right after it; std::stoul skips the space. Without this header the length stays 0 and
  // the answer ends with its head.
  if (const size_t at = head.find("\r\ncontent-length:"); at != std::string::npos) {
    length = std::stoul(head.substr(at + 17));
  }
  // Head, the four bytes of the empty line and the body must all be there. In a 200 OK answer
  // whose one header is "Content-Length: 2", the head ends at 34, so the result is 34 + 4 + 2 = 40
  // once the body has arrived.
  return text.size() >= end + 4 + length ? end + 4 + length : 0;
}

// A client connection to the server, one raw request after another.
class RawConnection {
 public:
  // Takes only the port from the server's address and connects to the IPv4 loopback address.
  explicit RawConnection(const DevServer& s) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(portOf(s)));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connection leaves the descriptor at -1. Then send returns false and receive returns
    // an empty answer with closed still false, so a test fails in its checks rather than on a bad
    // descriptor.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The object owns its descriptor. A copy would close the same number twice, perhaps after
  // another connection had been given it.
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // False when the server no longer takes bytes.
  bool send(const std::string& bytes) {
    size_t sent = 0;
    while (fd_ >= 0 && sent < bytes.size()) {
      // The kernel may accept only part of the data, hence the loop. MSG_NOSIGNAL turns writing to
      // a connection the server has closed into an error; without it SIGPIPE would kill the whole
      // test program.
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    // Reached with an open connection after the last byte, but also at once when there never was a
    // connection, which must count as failure even for empty input.
    return fd_ >= 0;
  }

  // Reads until a whole answer that keeps the connection has arrived, the
  // server closes, or `wait` passes; the answer's bytes are taken.
  RawAnswer receive(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    RawAnswer a;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    char buf[65536];
    for (;;) {
      bool closing = false;
      // Bytes left over from the previous call are looked at before any read, so an answer that
      // arrived together with the last one is returned at once. An answer that announces a close
      // is not returned here: the loop reads on to see whether the server really closes.
      if (const size_t n = answerLength(pending_, closing); n > 0 && !closing) {
        a.text = pending_.substr(0, n);
        pending_.erase(0, n);
        return a;
      }
      // The time left is worked out anew in each turn, so wait limits the whole call and not each
      // single read. A server that sends a byte now and then cannot stretch it.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (fd_ < 0 || left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      // Zero means the time ran out and a negative result is an error. Both leave closed false,
      // which is how callers tell a silent server from one that hung up.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Zero is an orderly close and a negative value a failure such as a reset. Either way the
      // connection is over, and what had arrived before is still returned.
      if (n <= 0) {
        a.closed = true;
        break;
      }
      pending_.append(buf, static_cast<size_t>(n));
    }
    // Hands over whatever came, even half an answer. The explicit clear follows because a
    // moved-from string may hold anything, and a later call must start empty.
    a.text = std::move(pending_);
    pending_.clear();
    return a;
  }

 private:
  int fd_ = -1;
  std::string pending_;
};

// Sends `bytes`, then reads until a whole answer arrived (and, when it ends
// the connection, the server closed) or `wait` passes.
RawAnswer rawExchange(const DevServer& s, const std::string& bytes,
                      std::chrono::milliseconds wait = std::chrono::seconds(10)) {
  // The result of send is ignored on purpose: a server may refuse and close before it has taken
  // all bytes, and its answer is then still worth reading.
  RawConnection c(s);
  c.send(bytes);
  return c.receive(wait);
}

// Everything the database holds on disk, committed or still in the WAL.
std::string databaseBytes(const DevServer& s) {
  std::string all;
  // Reads the raw files instead of asking SQL, so the search would also find values in places no
  // query returns, such as freed pages. The log file is absent when SQLite has folded it into the
  // database, hence the check.
  for (const char* name : {"/state.db", "/state.db-wal"}) {
    if (fs::exists(s.dataDir() + name)) all += vqtest::readFile(s.dataDir() + name);
  }
  return all;
}

// ---------------------------------------------------------------------------

class DevServerTest : public ::testing::Test {
 protected:
  // The short read limit makes the server give up on stalled bodies well before the 8 to 10
  // seconds that the tests in CutShortAndEndlessBodiesLeaveNothingBehind wait for it.
  DevServer server{{"--read-timeout", "2"}};
  // Members are initialised in the order of their declaration, so server must stay above code:
  // pairing the device needs it.
  std::string code = server.addDevice("laptop");

  Answer ping(const std::string& c) { return get(server, "/api/stoweld/ping", bearer(c)); }

  // Changes the account through the command while the server runs; the next request must already
  // see the change. A failed ASSERT leaves this helper only, and the test itself continues.
  void setAccount(const std::vector<std::string>& args) {
    const auto r = server.command("account", args);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // What one direct upload leaves in the hands of a client: the token, the storage key got with
  // it, the identifier of the stored blob, and the answer to the upload itself.
  struct Direct {
    std::string token, key, blobId;
    Answer upload;
  };
  // Mints a token, fetches its key and uploads `content` with it.
  Direct directUpload(const std::string& c, bool stoweld, const std::string& content,
                      int64_t announced) {
    // Goes through the first three steps of a direct upload and stops before the completion
    // report, which the caller sends with completion(). The upload's own status is not checked
    // here, so callers assert on d.upload.
    Direct d;
    // A backup token is asked for with a batch, a token for a sent file with its filename. In both
    // the announced size is the upper limit for the upload, not a promise of its exact length.
    const Json ask = stoweld ? Json{{"batch", "b1"}, {"size", announced}}
                             : Json{{"filename", "report.pdf"}, {"size", announced}};
    const Answer tok = postJSON(
        server, stoweld ? "/api/stoweld/direct-upload-token" : "/api/agent/direct-upload-token", c,
        ask);
    // EXPECT is used because a GoogleTest ASSERT cannot leave a function that returns a value.
    EXPECT_EQ(tok.status, 200) << tok.body;
    d.token = tok.json().value("token", "");
    const Answer key = postJSON(server, "/api/agent/direct-upload-key", c, {{"token", d.token}});
    EXPECT_EQ(key.status, 200) << key.body;
    d.key = key.json().value("api_key", "");
    d.upload = put(server, "/api/file/" + std::string(stoweld ? "backup.vqs" : "report.pdf"),
                   basic(d.key), content);
    d.blobId = d.upload.json().value("id", "");
    return d;
  }

  // Builds the report that matches an upload, for the tests to alter. A negative size means the
  // content's real length, while 0 is passed on as it is, since the server gives it a meaning of
  // its own. linkHours 0 asks for no public link.
  Json completion(const Direct& d, const std::string& content, int64_t size = -1,
                  int64_t linkHours = 0) {
    return {{"token", d.token},
            {"pixeldrain_id", d.blobId},
            {"sha256", sha256Hex(content)},
            {"mime_type", "application/octet-stream"},
            {"link_hours", linkHours},
            {"size_bytes", size < 0 ? static_cast<int64_t>(content.size()) : size}};
  }

  // Reads the state through the command rather than over HTTP, which also shows what the routes
  // used here do not return, such as a file's batch and the acknowledgements.
  Json show() {
    const auto r = server.command("show");
    EXPECT_EQ(r.status, 0) << r.err;
    auto j = vq::parseJSON(r.out);
    return j ? *j : Json();
  }

  // DIR holds its own layout and nothing else: the database with its WAL
  // files, blob files named by generated identifiers, and no upload left
  // behind.
  void expectOnlyOwnFiles() {
    const auto isBlobName = [](const std::string& name) {
      // Compares with plain ASCII ranges, so the outcome depends neither on the locale nor on the
      // sign of char.
      const auto alnum = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      };
      return name.size() == 10 && std::all_of(name.begin(), name.end(), alnum);
    };
    for (const auto& e : fs::recursive_directory_iterator(server.dataDir())) {
      const std::string rel = fs::relative(e.path(), server.dataDir()).string();
      // The two folders are accepted by their bare names. Something inside tmp has a longer
      // relative path, falls through to the blob check and fails it, which is how a forgotten
      // upload is noticed.
      if (rel == "state.db" || rel == "state.db-wal" || rel == "state.db-shm" || rel == "blobs" ||
          rel == "tmp") {
        continue;
      }
      // Cutting the first 6 characters removes "blobs/". A file in a subfolder would keep a slash
      // in the remaining name and fail the check for ten letters or digits.
      const bool isBlob =
          rel.rfind("blobs/", 0) == 0 && isBlobName(rel.substr(6)) && e.is_regular_file();
      EXPECT_TRUE(isBlob) << "unexpected " << rel;
    }
  }
};

// ---------------------------------------------------------------------------
// Device codes

TEST_F(DevServerTest, EveryApiCallNeedsAnActiveDeviceCode) {
  struct Call {
    std::string method, path;
    std::string body;
  };
  // The bodies are plausible while several identifiers and tokens name nothing. A 401 therefore
  // shows that the device code is judged before the content; otherwise some of these calls would
  // answer 400 or 404. A new route for devices belongs in this table.
  const std::vector<Call> calls = {
      {"GET", "/api/stoweld/ping", ""},
      {"POST", "/api/stoweld/report", R"({"os":"linux","folders":0,"files":0})"},
      {"POST", "/api/stoweld/keycheck", R"({"key_check":"ab"})"},
      {"GET", "/api/stoweld/files", ""},
      {"GET", "/api/stoweld/files/abcdef/download", ""},
      {"POST", "/api/stoweld/direct-upload-token", R"({"batch":"","size":10})"},
      {"POST", "/api/agent/direct-upload-token", R"({"filename":"a","size":10})"},
      {"POST", "/api/agent/direct-upload-key", R"({"token":"x"})"},
      {"POST", "/api/files/direct-upload-complete", R"({"token":"x"})"},
      {"POST", "/api/stoweld/upload", formBody({{"file", "backup.vqs", "data"}})},
      {"POST", "/api/agent/send", formBody({{"file", "a.txt", "data"}})},
      {"POST", "/api/agent/download-key", R"({"pixeldrain_id":"abcd"})"},
      {"GET", "/api/devices/inbox", ""},
      {"POST", "/api/devices/inbox/abc/ack", R"({"ok":true,"error":""})"},
      {"POST", "/api/devices/inbox/copy/abc/ack", R"({"ok":true,"error":""})"},
  };
  // The third stranger holds the valid code but presents it under the wrong scheme, so it is
  // refused for the way it authenticates and not for what it knows.
  const std::vector<std::pair<std::string, httplib::Headers>> strangers = {
      {"no header", {}},
      {"unknown code", bearer(std::string(64, 'a'))},
      {"code as Basic", {{"Authorization", "Basic " + vq::base64Encode(vq::bytesOf(":" + code))}}},
      {"empty bearer", {{"Authorization", "Bearer "}}},
  };
  for (const auto& call : calls) {
    for (const auto& [who, headers] : strangers) {
      // Two routes take forms, and their type has to match so that a refusal cannot come from the
      // content type.
      const std::string type = call.path == "/api/stoweld/upload" || call.path == "/api/agent/send"
                                   ? formType
                                   : "application/json";
      const Answer a = call.method == "GET" ? get(server, call.path, headers)
                                            : post(server, call.path, headers, call.body, type);
      EXPECT_EQ(a.status, 401) << call.path << " with " << who;
      EXPECT_FALSE(a.json().value("error", "").empty()) << call.path;
    }
  }
  // The genuine code still works after 60 refused calls, so the refusals above do not come from a
  // server that turns everyone away.
  EXPECT_EQ(ping(code).status, 200);
}

TEST_F(DevServerTest, RevokeTakesEffectWhileServing) {
  const std::string desk = server.addDevice("desk");
  ASSERT_EQ(ping(code).status, 200);
  // The command works on the state while the server is running. The next ping shows that no stale
  // copy of the device is being used.
  const auto r = server.command("revoke", {"--name", "laptop"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ping(code).status, 401);
  EXPECT_EQ(ping(desk).status, 200) << "other devices keep working";

  // Pairing the same computer again gives a new code; the old one stays dead.
  const std::string again = server.addDevice("laptop");
  // The name is free again because its device was revoked. While a device is still paired, the
  // same command is refused, as CommandsRefuseWrongUse checks.
  ASSERT_FALSE(again.empty());
  EXPECT_NE(again, code);
  EXPECT_EQ(ping(again).status, 200);
  EXPECT_EQ(ping(code).status, 401);
}

TEST_F(DevServerTest, DeviceCodesAreStoredOnlyAsHashesAndNeverLogged) {
  const std::string state = databaseBytes(server);
  EXPECT_EQ(state.find(code), std::string::npos);
  // Finding the hash proves that the search looks at the right bytes. Without it, the missing
  // plain code could simply mean that the wrong file was read.
  EXPECT_NE(state.find(sha256Hex(code)), std::string::npos);

  const std::string content = "secret-free";
  auto d = directUpload(code, false, content, static_cast<int64_t>(content.size()));
  EXPECT_EQ(
      postJSON(server, "/api/files/direct-upload-complete", code, completion(d, content)).status,
      201);
  const std::string after = databaseBytes(server);
  const std::string log = server.process().err();
  // Three different secrets are looked for in three places: the database files, the server's error
  // output and what the show command prints. The upload was completed first, so the state left by
  // the whole exchange is covered.
  for (const auto& secret : {code, d.token, d.key}) {
    EXPECT_EQ(after.find(secret), std::string::npos);
    EXPECT_EQ(log.find(secret), std::string::npos);
    EXPECT_EQ(show().dump().find(secret), std::string::npos);
  }
}

TEST_F(DevServerTest, CommandsRefuseWrongUse) {
  struct Case {
    std::string command;
    std::vector<std::string> args;
    int status;
  };
  vqtest::TempDir files;
  const std::string gift = files / "gift.txt";
  vqtest::writeFile(gift, "x");
  // Status 2 stands for wrong usage, such as a missing or unreadable argument or an unknown
  // command. Status 1 stands for a well-formed command that cannot be carried out, such as a name
  // already paired, a device that does not exist or a missing file.
  const std::vector<Case> cases = {
      {"add-device", {}, 2},
      {"add-device", {"--name", "laptop"}, 1},  // already paired
      {"add-device", {"--name", "bad\nname"}, 1},
      {"revoke", {"--name", "nobody"}, 1},
      {"push", {"--device", "nobody", gift}, 1},
      {"push", {"--device", "laptop"}, 2},
      {"push", {"--device", "laptop", server.dataDir() + "/missing"}, 1},
      {"share", {"--device", "laptop", "--id", "nosuchfile"}, 1},
      {"account", {"--premium", "maybe"}, 2},
      {"account", {"--quota", "-5"}, 2},
      {"serve", {"--listen", "nowhere"}, 2},
      {"serve", {"--fail-complete", "0"}, 2},
      {"serve", {"--busy", "3"}, 2},
      {"serve", {"--busy", "0:4"}, 2},
      {"frobnicate", {}, 2},
  };
  for (const auto& c : cases) {
    const auto r = server.command(c.command, c.args);
    EXPECT_EQ(r.status, c.status) << c.command << " " << (c.args.empty() ? "" : c.args[0]);
    EXPECT_FALSE(r.err.empty());
  }
  // The refused push and share commands must not have queued anything before they failed.
  EXPECT_EQ(show()["inbox"].size(), 0u);
}

// The faults a test may ask of `serve`. A failing upload: every completion
// report of the chosen upload token fails (completing nothing) however
// often it comes, and so does the next upload through the server after
// it, while the others complete. A busy spell: exactly the chosen requests
// that begin an upload (tokens and uploads through the server, counted
// together) answer 429 with "Retry-After: 1" and do nothing.
TEST(DevServerFaults, OnlyWhatWasAskedForFails) {
  // The first option picks the second upload token. In the second option 4 is the first request of
  // the busy spell and 2 its length, so requests 4 and 5 are turned away.
  DevServer server({"--fail-complete", "2", "--busy", "4:2"});
  const std::string code = server.addDevice("laptop");
  httplib::Client http(server.base());
  // Returns the httplib result instead of an Answer because the busy check needs the Retry-After
  // header, which Answer drops.
  const auto mint = [&] {
    return http.Post("/api/stoweld/direct-upload-token", bearer(code),
                     vq::writeJSON(Json{{"batch", "b1"}, {"size", 100}}), "application/json");
  };
  const auto throughServer = [&](const std::string& content) {
    return http.Post("/api/stoweld/upload", bearer(code),
                     formBody({{"file", "backup.vqs", content},
                               {"title", "", "Encrypted file"},
                               {"encrypted", "", "1"}}),
                     formType.c_str());
  };
  const auto expectBusy = [](const httplib::Result& r) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 429);
    EXPECT_EQ(r->get_header_value("Retry-After"), "1");
  };
  // Requests 1 to 3 and 6 mint a token and upload with it; 4 and 5 meet the spell.
  std::vector<Json> reports;
  // The loop counter equals the number of the request that begins an upload: one mint in turns 1
  // to 4 and 6, one form in turn 5. Fetching a key and uploading to storage are not counted, so
  // adding another mint or form here would shift the spell.
  for (int n = 1; n <= 6; ++n) {
    SCOPED_TRACE(n);
    if (n == 4) expectBusy(mint());
    if (n == 5) expectBusy(throughServer("never stored"));
    if (n == 4 || n == 5) continue;
    const Answer tok = answerOf(mint());
    ASSERT_EQ(tok.status, 200) << tok.body;
    const std::string token = tok.json().value("token", "");
    const Answer key = postJSON(server, "/api/agent/direct-upload-key", code, {{"token", token}});
    ASSERT_EQ(key.status, 200) << key.body;
    const std::string content = "file " + std::to_string(n);
    const Answer up =
        put(server, "/api/file/backup.vqs", basic(key.json().value("api_key", "")), content);
    ASSERT_EQ(up.status, 201) << up.body;
    // Turns 1, 2, 3 and 6 arrive here, so the reports have indexes 0 to 3 and index 1 belongs to
    // the second token handed out.
    reports.push_back({{"token", token},
                       {"pixeldrain_id", up.json().value("id", "")},
                       {"sha256", sha256Hex(content)},
                       {"size_bytes", content.size()}});
  }
  ASSERT_EQ(reports.size(), 4u);
  const int want[] = {201, 500, 201, 201};
  for (size_t i = 0; i < reports.size(); ++i) {
    SCOPED_TRACE(i);
    // The failing report is sent three times to show that repeating it does not help. The others
    // go once, because a second report for a completed token would be answered 409.
    for (int attempt = 0; attempt < (want[i] == 500 ? 3 : 1); ++attempt) {
      const Answer done = postJSON(server, "/api/files/direct-upload-complete", code, reports[i]);
      EXPECT_EQ(done.status, want[i]) << done.body;
    }
  }
  // One failed form stands in for the client's second way of sending the same file; the one after
  // it succeeds, so the fault is used up.
  EXPECT_EQ(answerOf(throughServer("instead of file 2")).status, 500);
  EXPECT_EQ(answerOf(throughServer("a later file")).status, 201);

  // Collects contents rather than titles. "file 2", its replacement and the form sent during the
  // busy spell must be missing, and a failed download would add its error text and break the
  // comparison too.
  std::set<std::string> stored;
  for (const auto& f : get(server, "/api/stoweld/files", bearer(code)).json()) {
    stored.insert(
        get(server, "/api/stoweld/files/" + f["id"].get<std::string>() + "/download", bearer(code))
            .body);
  }
  EXPECT_EQ(stored, (std::set<std::string>{"file 1", "file 3", "file 6", "a later file"}));
}

// ---------------------------------------------------------------------------
// Account and key check

TEST_F(DevServerTest, PingDescribesTheAccountAsTheCommandsLeftIt) {
  setAccount({"--username", "ada", "--premium", "no", "--quota", "5000", "--max-file-bytes", "700",
              "--key-check", "c0ffee", "--key-device", "old pc"});
  const Answer a = ping(code);
  ASSERT_EQ(a.status, 200);
  // The whole object is compared, so an additional or missing field fails as well as a wrong
  // value. used_bytes is 0 because nothing has been uploaded.
  const Json want = {{"username", "ada"},      {"device_name", "laptop"}, {"premium", false},
                     {"total_bytes", 5000},    {"used_bytes", 0},         {"key_check", "c0ffee"},
                     {"key_device", "old pc"}, {"max_file_bytes", 700}};
  EXPECT_EQ(a.json(), want);
}

TEST_F(DevServerTest, KeyCheckIsRegisteredOnceWithTheDeviceName) {
  // The empty value is refused without taking the one registration there is: the next line still
  // succeeds.
  EXPECT_EQ(postJSON(server, "/api/stoweld/keycheck", code, {{"key_check", ""}}).status, 400);
  ASSERT_EQ(postJSON(server, "/api/stoweld/keycheck", code, {{"key_check", "abc123"}}).status, 200);
  const Json p = ping(code).json();
  EXPECT_EQ(p["key_check"], "abc123");
  EXPECT_EQ(p["key_device"], "laptop");

  const std::string desk = server.addDevice("desk");
  // The second device gets a conflict instead of replacing the value, and its ping shows the first
  // one, by which it can tell that its own key differs.
  EXPECT_EQ(postJSON(server, "/api/stoweld/keycheck", desk, {{"key_check", "other"}}).status, 409);
  EXPECT_EQ(ping(desk).json()["key_check"], "abc123");
}

TEST_F(DevServerTest, StatusReportIsKeptWithTheDevice) {
  // The report mixes text, numbers and a nested array and is compared as a whole, so it has to
  // come back as it was sent.
  const Json report = {{"os", "linux"}, {"folders", 2}, {"files", 9}, {"intervals", {2, 10}}};
  ASSERT_EQ(postJSON(server, "/api/stoweld/report", code, report).status, 200);
  EXPECT_EQ(show()["devices"][0]["report"], report);
}

// ---------------------------------------------------------------------------
// Direct upload

TEST_F(DevServerTest, DirectBackupLandsInTheStoweldListOnce) {
  const std::string content = randomData(300000);
  // The token announces a size computed from the plain length while the upload is the 300000 bytes
  // themselves. Later checks therefore show that the real size is recorded and not the announced
  // one.
  const auto bound = vq::encryptedSize(static_cast<int64_t>(content.size()));
  Direct d = directUpload(code, true, content, bound);
  ASSERT_EQ(d.upload.status, 201) << d.upload.body;
  ASSERT_FALSE(d.blobId.empty());
  // Not listed before the completion report.
  EXPECT_EQ(get(server, "/api/stoweld/files", bearer(code)).json(), Json::array());

  const Answer done =
      postJSON(server, "/api/files/direct-upload-complete", code, completion(d, content));
  ASSERT_EQ(done.status, 201) << done.body;
  EXPECT_EQ(done.json()["title"], "Encrypted file");
  EXPECT_TRUE(done.json()["link"].is_null());

  const Json list = get(server, "/api/stoweld/files", bearer(code)).json();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["size_bytes"], content.size());
  EXPECT_EQ(list[0]["encrypted"], true);
  EXPECT_EQ(list[0]["id"], done.json()["id"]);
  const Answer back = get(
      server, "/api/stoweld/files/" + list[0]["id"].get<std::string>() + "/download", bearer(code));
  EXPECT_EQ(back.status, 200);
  // Compared inside EXPECT_TRUE so that a mismatch does not print 300000 random bytes. The same
  // form is used for other large contents below.
  EXPECT_TRUE(back.body == content);
  EXPECT_EQ(ping(code).json()["used_bytes"], content.size());

  // The token is spent: no second report, no new key, and its key uploads no more.
  EXPECT_EQ(
      postJSON(server, "/api/files/direct-upload-complete", code, completion(d, content)).status,
      409);
  EXPECT_EQ(postJSON(server, "/api/agent/direct-upload-key", code, {{"token", d.token}}).status,
            409);
  // The storage key depends on its token: once the report has spent that token, the key is no
  // longer accepted.
  EXPECT_EQ(put(server, "/api/file/backup.vqs", basic(d.key), "more").status, 401);
  EXPECT_EQ(get(server, "/api/stoweld/files", bearer(code)).json().size(), 1u);
}

// Both download routes serve one byte range of a blob (the agent reads
// only a container's head for its catalogue) and ignore what they do not
// serve, answering the whole file.
TEST_F(DevServerTest, DownloadsAnswerOneByteRange) {
  const std::string content = randomData(5000, 11);
  const auto n = static_cast<int64_t>(content.size());
  // The content has 5000 bytes, so valid positions run from 0 to 4999; the numbers in the table
  // below rest on this.
  Direct d = directUpload(code, true, content, vq::encryptedSize(n));
  ASSERT_EQ(d.upload.status, 201) << d.upload.body;
  const Answer done =
      postJSON(server, "/api/files/direct-upload-complete", code, completion(d, content));
  ASSERT_EQ(done.status, 201) << done.body;
  const std::string backup =
      "/api/stoweld/files/" + done.json()["id"].get<std::string>() + "/download";
  // The storage route wants a key made for this blob, while the backup route takes the device
  // code. Both are prepared so that one table can run against the two.
  const std::string dk =
      postJSON(server, "/api/agent/download-key", code, {{"pixeldrain_id", d.blobId}})
          .json()
          .value("api_key", "");
  ASSERT_FALSE(dk.empty());

  struct Case {
    std::string range;
    int status;
    std::string contentRange;  // empty: none
    std::string body;
  };
  const std::string size = std::to_string(n);
  // Ranges include both ends. "bytes=-7" means the last seven bytes, 5000 - 7 = 4993 to 4999, and
  // an end beyond the file is cut to 4999. A start of 5000 is the first position past the end, so
  // it gets 416 with the size alone; a suffix of zero bytes does too.
  const std::vector<Case> cases = {
      {"bytes=0-9", 206, "bytes 0-9/" + size, content.substr(0, 10)},
      {"bytes=4990-", 206, "bytes 4990-4999/" + size, content.substr(4990)},
      {"bytes=-7", 206, "bytes 4993-4999/" + size, content.substr(4993)},
      {"bytes=0-999999", 206, "bytes 0-4999/" + size, content},
      {"bytes=-999999", 206, "bytes 0-4999/" + size, content},
      {"bytes=100-101", 206, "bytes 100-101/" + size, content.substr(100, 2)},
      {"bytes=5000-", 416, "bytes */" + size, ""},
      {"bytes=5000-6000", 416, "bytes */" + size, ""},
      {"bytes=-0", 416, "bytes */" + size, ""},
      // Not served, so ignored: the whole file.
      {"bytes=0-1,5-6", 200, "", content},
      {"bytes=9-2", 200, "", content},
      {"items=0-9", 200, "", content},
      {"bytes=x-9", 200, "", content},
      {"", 200, "", content},
  };
  for (const auto& [path, auth] : {std::pair{backup, bearer(code)},
                                   std::pair{"/api/file/" + d.blobId + "?download", basic(dk)}}) {
    for (const auto& c : cases) {
      httplib::Headers h = auth;
      // The empty case sends no Range header at all and gives the plain answer to compare with.
      if (!c.range.empty()) h.emplace("Range", c.range);
      httplib::Client client(server.base());
      const auto r = client.Get(path.c_str(), h);
      ASSERT_TRUE(r) << path << " " << c.range;
      EXPECT_EQ(r->status, c.status) << path << " " << c.range;
      // A missing header reads as an empty string, so an empty expectation checks that
      // Content-Range is absent.
      EXPECT_EQ(r->get_header_value("Content-Range"), c.contentRange) << path << " " << c.range;
      if (c.status != 416) {
        EXPECT_TRUE(r->body == c.body) << path << " " << c.range;
        EXPECT_EQ(r->get_header_value("Accept-Ranges"), "bytes") << path << " " << c.range;
      }
    }
  }
  // A range is no way around the checks before it.
  httplib::Client client(server.base());
  // The backup route answers 401 without a device code, and the storage route 403 for a private
  // file without a key; a valid range changes neither.
  EXPECT_EQ(client.Get(backup.c_str(), {{"Range", "bytes=0-9"}})->status, 401);
  EXPECT_EQ(client.Get(("/api/file/" + d.blobId).c_str(), {{"Range", "bytes=0-9"}})->status, 403);
}

TEST_F(DevServerTest, CompletionReportMustMatchWhatWasUploaded) {
  const std::string content = randomData(5000);
  Direct d = directUpload(code, true, content, 9000);
  ASSERT_EQ(d.upload.status, 201);
  // A second finished upload of the same device provides a blob that exists but belongs to another
  // token, which must be refused just like an unknown one.
  Direct other = directUpload(code, true, "another file", 9000);
  ASSERT_EQ(other.upload.status, 201);
  const std::string desk = server.addDevice("desk");

  struct Case {
    std::string what;
    std::string code;
    Json change;
    int status;
  };
  // Each change replaces one field of a correct report, so a refusal has one possible cause: the
  // content is 5000 bytes long and 4999 must fail. The hours of 1 << 62 would overflow a 64-bit
  // count of seconds. The last case alters nothing and differs only in the device that sends it.
  const std::vector<Case> cases = {
      {"wrong hash", code, {{"sha256", sha256Hex("x")}}, 400},
      {"wrong size", code, {{"size_bytes", 4999}}, 400},
      {"another token's file", code, {{"pixeldrain_id", other.blobId}}, 400},
      {"unknown file", code, {{"pixeldrain_id", "zzzzzzzzzz"}}, 400},
      {"unknown token", code, {{"token", std::string(64, 'f')}}, 404},
      {"size as text", code, {{"size_bytes", "5000"}}, 400},
      {"negative link hours", code, {{"link_hours", -1}}, 400},
      {"link hours beyond any clock", code, {{"link_hours", int64_t{1} << 62}}, 400},
      {"someone else's token", desk, Json::object(), 403},
  };
  for (const auto& c : cases) {
    Json body = completion(d, content);
    body.update(c.change);
    const Answer a = postJSON(server, "/api/files/direct-upload-complete", c.code, body);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    EXPECT_FALSE(a.json().value("error", "").empty()) << c.what;
  }
  // None of the refusals spent the token; size 0 means "not counted".
  const Answer ok =
      postJSON(server, "/api/files/direct-upload-complete", code, completion(d, content, 0));
  EXPECT_EQ(ok.status, 201) << ok.body;
  // The same token's other attempts are gone with it; the other token's file stays pending.
  EXPECT_EQ(show()["blobs"].size(), 2u);
}

TEST_F(DevServerTest, SentFileAnswersTitleAndLink) {
  const std::string content = randomData(4000, 3);
  Direct d = directUpload(code, false, content, static_cast<int64_t>(content.size()));
  ASSERT_EQ(d.upload.status, 201);
  // 24 link hours ask for a public link, so the answer carries an address beside the title. The
  // title is the filename given when the token was minted.
  const Answer done =
      postJSON(server, "/api/files/direct-upload-complete", code, completion(d, content, 0, 24));
  ASSERT_EQ(done.status, 201) << done.body;
  EXPECT_EQ(done.json()["title"], "report.pdf");
  const std::string url = done.json()["link"].value("url", "");
  ASSERT_EQ(url, server.base() + "/api/file/" + d.blobId);
  // The base is cut off because get() puts it in front again. No header is passed, so the file is
  // read as a stranger with the link would read it.
  const Answer anon = get(server, url.substr(server.base().size()) + "?download");
  EXPECT_EQ(anon.status, 200);
  EXPECT_TRUE(anon.body == content);
  // Sent files are plain storage, not backups.
  EXPECT_EQ(get(server, "/api/stoweld/files", bearer(code)).json(), Json::array());

  Direct quiet = directUpload(code, false, "no link", 7);
  const Answer q = postJSON(server, "/api/files/direct-upload-complete", code,
                            completion(quiet, "no link", 0, 0));
  ASSERT_EQ(q.status, 201);
  EXPECT_TRUE(q.json()["link"].is_null());
  // Without link hours the blob stays private: knowing its identifier does not open it.
  EXPECT_EQ(get(server, "/api/file/" + quiet.blobId).status, 403);
}

TEST_F(DevServerTest, StorageKeysOpenOnlyWhatTheyWereMadeFor) {
  Direct a = directUpload(code, false, "file A", 6);
  ASSERT_EQ(
      postJSON(server, "/api/files/direct-upload-complete", code, completion(a, "file A")).status,
      201);
  Direct b = directUpload(code, false, "file B", 6);
  ASSERT_EQ(
      postJSON(server, "/api/files/direct-upload-complete", code, completion(b, "file B")).status,
      201);
  const Answer dk =
      postJSON(server, "/api/agent/download-key", code, {{"pixeldrain_id", a.blobId}});
  ASSERT_EQ(dk.status, 200);
  const std::string keyA = dk.json().value("api_key", "");

  const Answer own = get(server, "/api/file/" + a.blobId + "?download", basic(keyA));
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(own.body, "file A");

  struct Case {
    std::string what, path;
    httplib::Headers headers;
    int status;
  };
  // In this table 403 means a key, or no key, that does not open this file, 401 a key the server
  // does not accept, and 404 a blob that does not exist. The rewritten key replaces one identifier
  // by the other of equal length; it is refused with 401, so the rest of the key is bound to the
  // identifier inside it.
  const std::vector<Case> cases = {
      {"download key on another file", "/api/file/" + b.blobId, basic(keyA), 403},
      {"upload key to download", "/api/file/" + a.blobId, basic(a.key), 403},
      {"no key on a private file", "/api/file/" + a.blobId, {}, 403},
      {"unknown key", "/api/file/" + a.blobId, basic("nope"), 401},
      {"download key rewritten for another file", "/api/file/" + b.blobId,
       basic(std::string(keyA).replace(keyA.find(a.blobId), a.blobId.size(), b.blobId)), 401},
      {"unknown file", "/api/file/Nothing123", basic(keyA), 404},
  };
  for (const auto& c : cases) {
    const Answer r = get(server, c.path + "?download", c.headers);
    EXPECT_EQ(r.status, c.status) << c.what;
    // Errors on the storage route have a shape of their own: success is false and value holds the
    // code. The defaults, true and empty, are chosen so that a missing field fails the checks.
    EXPECT_EQ(r.json().value("success", true), false) << c.what;
    EXPECT_FALSE(r.json().value("value", "").empty()) << c.what << ": " << r.body;
  }
  // The opposite direction: a key made for downloading one blob does not allow storing another.
  EXPECT_EQ(put(server, "/api/file/x", basic(keyA), "data").status, 403);

  // Download keys exist only for the account's own stored files.
  EXPECT_EQ(postJSON(server, "/api/agent/download-key", code, {{"pixeldrain_id", "Nothing123"}})
                .json()
                .value("error", ""),
            "that file isn't in your account");
}

TEST_F(DevServerTest, UploadsMayNotExceedTheAnnouncedSize) {
  auto tok =
      postJSON(server, "/api/agent/direct-upload-token", code, {{"filename", "f"}, {"size", 10}});
  const std::string token = tok.json().value("token", "");
  const std::string key = postJSON(server, "/api/agent/direct-upload-key", code, {{"token", token}})
                              .json()
                              .value("api_key", "");
  const std::string eleven(11, 'x');
  // Here the length is declared, so 11 bytes against the announced 10 can be refused from the
  // header alone.
  EXPECT_EQ(put(server, "/api/file/f", basic(key), eleven).status, 413);
  httplib::Client c(server.base());
  // The same 11 bytes in chunked form, one byte per call, carry no declared length. The server has
  // to count while it reads and stop at the eleventh.
  auto chunked = c.Put(
      "/api/file/f", basic(key),
      [&](size_t offset, httplib::DataSink& sink) {
        if (offset < eleven.size()) sink.write(eleven.data() + offset, 1);
        if (offset + 1 >= eleven.size()) sink.done();
        return true;
      },
      "application/octet-stream");
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->status, 413);
  // Exactly the announced size is accepted, with the same key, so the limit is inclusive and the
  // two refusals did not use the key up.
  EXPECT_EQ(put(server, "/api/file/f", basic(key), std::string(10, 'y')).status, 201);
  expectOnlyOwnFiles();
  EXPECT_EQ(vqtest::listDir(server.dataDir() + "/tmp"), std::vector<std::string>());
}

// ---------------------------------------------------------------------------
// The account's limits

TEST_F(DevServerTest, AccountLimitsRefuseUploadsEverywhere) {
  // The file has 2000 bytes, and the limits in the table are 1999 for a refusal and 2000 for the
  // edge that must still pass.
  const std::string big = randomData(2000, 9);
  const auto form = [&](const std::string& name) { return formBody({{"file", name, big}}); };
  struct Case {
    std::string what;
    std::vector<std::string> account;
    std::string path;
    std::string body;  // JSON, or a form when `isForm`
    bool isForm;
    int status;
  };
  const std::string token2000 = R"({"batch":"","size":2000})";
  const std::string send2000 = R"({"filename":"a.bin","size":2000})";
  // Turning premium off blocks backups but not sent files. The size and storage limits hold for
  // both kinds, by token and by form. With direct upload off the token routes answer 404, as if
  // they did not exist.
  const std::vector<Case> cases = {
      {"stoweld token, premium off",
       {"--premium", "no"},
       "/api/stoweld/direct-upload-token",
       token2000,
       false,
       402},
      {"stoweld form, premium off",
       {"--premium", "no"},
       "/api/stoweld/upload",
       form("backup.vqs"),
       true,
       402},
      {"send token, premium off",
       {"--premium", "no"},
       "/api/agent/direct-upload-token",
       send2000,
       false,
       200},
      {"send form, premium off", {"--premium", "no"}, "/api/agent/send", form("a.bin"), true, 201},
      {"stoweld token over max",
       {"--max-file-bytes", "1999"},
       "/api/stoweld/direct-upload-token",
       token2000,
       false,
       413},
      {"send token over max",
       {"--max-file-bytes", "1999"},
       "/api/agent/direct-upload-token",
       send2000,
       false,
       413},
      {"stoweld form over max",
       {"--max-file-bytes", "1999"},
       "/api/stoweld/upload",
       form("backup.vqs"),
       true,
       413},
      {"send form over max",
       {"--max-file-bytes", "1999"},
       "/api/agent/send",
       form("a.bin"),
       true,
       413},
      {"at max",
       {"--max-file-bytes", "2000"},
       "/api/stoweld/direct-upload-token",
       token2000,
       false,
       200},
      {"stoweld token, storage full",
       {"--quota", "1999"},
       "/api/stoweld/direct-upload-token",
       token2000,
       false,
       507},
      {"send token, storage full",
       {"--quota", "1999"},
       "/api/agent/direct-upload-token",
       send2000,
       false,
       507},
      {"stoweld form, storage full",
       {"--quota", "1999"},
       "/api/stoweld/upload",
       form("backup.vqs"),
       true,
       507},
      {"send form, storage full", {"--quota", "1999"}, "/api/agent/send", form("a.bin"), true, 507},
      {"direct upload off",
       {"--direct-upload", "no"},
       "/api/stoweld/direct-upload-token",
       token2000,
       false,
       404},
      {"direct send off",
       {"--direct-upload", "no"},
       "/api/agent/direct-upload-token",
       send2000,
       false,
       404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh, empty account: a new device, files removed.
    DevServer fresh({"--read-timeout", "2"});
    const std::string dev = fresh.addDevice("pc");
    ASSERT_EQ(fresh.command("account", c.account).status, 0);
    // Forms are sent chunked, so the server cannot judge them by a declared length and must find
    // the excess while storing the file.
    const Answer a = c.isForm ? postChunked(fresh, c.path, bearer(dev), c.body, formType)
                              : post(fresh, c.path, bearer(dev), c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    // A refusal may come after part of the file was written, so both folders are checked for
    // leftovers.
    if (c.status >= 400) {
      EXPECT_FALSE(a.json().value("error", "").empty()) << a.body;
      EXPECT_EQ(vqtest::listDir(fresh.dataDir() + "/blobs"), std::vector<std::string>());
      EXPECT_EQ(vqtest::listDir(fresh.dataDir() + "/tmp"), std::vector<std::string>());
    }
  }
}

// Runs `sql` on the server's database through a connection of the test's own.
void changeDatabase(const DevServer& s, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((s.dataDir() + "/state.db").c_str(), &db), SQLITE_OK);
  // The server may be writing at the same moment. SQLite then waits up to 5000 ms for the lock
  // instead of failing at once.
  sqlite3_busy_timeout(db, 5000);
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// A form over the storage left is refused after the account is read again;
// when that reading fails, the answer is the server's failure, not a full
// storage that would tell the agent to stop backing up.
TEST_F(DevServerTest, AFailedReadOfAFormOverTheLimitIsNotFullStorage) {
  setAccount({"--quota", "1999"});
  const std::string body = formBody({{"file", "backup.vqs", randomData(2000, 9)}});
  // The part's headers take 132 bytes, so 400 bytes reach 268 bytes into the file: enough for the
  // server to accept the upload and create its temporary file, and far from the limit of 1999.
  const size_t first = 400;
  RawConnection conn(server);
  ASSERT_TRUE(conn.send("POST /api/stoweld/upload HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                        code + "\r\nContent-Type: " + formType + "\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, first)));
  // The form's file is made once the route has let the upload in.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits for the temporary file because it shows that the first look at the account is over.
  // Renaming the table earlier would make that first look fail and test something else.
  while (vqtest::listDir(server.dataDir() + "/tmp").empty() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(vqtest::listDir(server.dataDir() + "/tmp").empty());
  // From here on a query on the account fails. The rest of the body then takes the file over the
  // limit and forces the second reading.
  changeDatabase(server, "ALTER TABLE account RENAME TO account_hidden");
  conn.send(body.substr(first));
  const RawAnswer a = conn.receive();
  EXPECT_EQ(a.status(), 500) << a.text.substr(0, 300);
  // The table gets its name back so that the ping can show that the server itself was not harmed.
  changeDatabase(server, "ALTER TABLE account_hidden RENAME TO account");
  EXPECT_EQ(ping(code).status, 200);
}

TEST_F(DevServerTest, PremiumTurnedOffMidwayStopsTheDirectBackup) {
  const std::string content = "half way";
  auto tok =
      postJSON(server, "/api/stoweld/direct-upload-token", code, {{"batch", ""}, {"size", 100}});
  ASSERT_EQ(tok.status, 200);
  Direct d;
  d.token = tok.json().value("token", "");
  d.key = postJSON(server, "/api/agent/direct-upload-key", code, {{"token", d.token}})
              .json()
              .value("api_key", "");
  d.upload = put(server, "/api/file/backup.vqs", basic(d.key), content);
  ASSERT_EQ(d.upload.status, 201);
  d.blobId = d.upload.json().value("id", "");

  setAccount({"--premium", "no"});
  // Premium is looked at again at each step, not only when the token is minted: a further key is
  // refused, and so is the report for a file that is already uploaded.
  EXPECT_EQ(postJSON(server, "/api/agent/direct-upload-key", code, {{"token", d.token}}).status,
            402);
  EXPECT_EQ(
      postJSON(server, "/api/files/direct-upload-complete", code, completion(d, content)).status,
      402);
  setAccount({"--premium", "yes"});
  // The same report succeeds once premium is back, so the refusal neither spent the token nor
  // removed the uploaded blob.
  EXPECT_EQ(
      postJSON(server, "/api/files/direct-upload-complete", code, completion(d, content)).status,
      201);
}

TEST_F(DevServerTest, RefusedLargeUploadsStillGetTheirAnswer) {
  // The agent sends no "Expect: 100-continue": a refusal comes while it is
  // still sending, and must not be lost to a reset connection.
  const std::string big = randomData(6 << 20, 21);
  setAccount({"--premium", "no"});
  // 6 MiB in chunks keep the client writing long after the server has decided. Were the connection
  // dropped with data unread, the client could see a reset, and its status would be 0.
  const Answer form = postChunked(server, "/api/stoweld/upload", bearer(code),
                                  formBody({{"file", "backup.vqs", big}}), formType);
  EXPECT_EQ(form.status, 402) << form.body;
  EXPECT_EQ(form.json().value("error", ""), "Stoweld isn't active on this account");
  const Answer stranger = postChunked(server, "/api/agent/send", bearer("nobody"),
                                      formBody({{"file", "a.bin", big}}), formType);
  EXPECT_EQ(stranger.status, 401);
  // The same situation with a declared length, on the storage route with a key the server does not
  // know.
  const Answer badKey = put(server, "/api/file/a.bin", basic("nope"), big);
  EXPECT_EQ(badKey.status, 401);
  EXPECT_EQ(vqtest::listDir(server.dataDir() + "/blobs"), std::vector<std::string>());
  EXPECT_EQ(vqtest::listDir(server.dataDir() + "/tmp"), std::vector<std::string>());
}

// ---------------------------------------------------------------------------
// Uploads through the server

TEST_F(DevServerTest, FormUploadsStoreBackupsAndSentFiles) {
  const std::string content = randomData(150000, 11);
  const Answer backup = postChunked(server, "/api/stoweld/upload", bearer(code),
                                    formBody({{"file", "backup.vqs", content},
                                              {"title", "", "Encrypted file"},
                                              {"encrypted", "", "1"},
                                              {"batch", "", "0123456789abcdef"}}),
                                    formType);
  ASSERT_EQ(backup.status, 201) << backup.body;
  EXPECT_EQ(backup.json()["title"], "Encrypted file");
  EXPECT_EQ(backup.json()["encrypted"], true);
  const Json list = get(server, "/api/stoweld/files", bearer(code)).json();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["size_bytes"], content.size());
  const Answer back = get(
      server, "/api/stoweld/files/" + list[0]["id"].get<std::string>() + "/download", bearer(code));
  EXPECT_TRUE(back.body == content);
  // The batch came as a form field; it is read through the command because it is kept with the
  // file.
  EXPECT_EQ(show()["files"][0]["batch"], "0123456789abcdef");

  const Answer sent = postChunked(
      server, "/api/agent/send", bearer(code),
      formBody({{"file", "holiday photo.jpg", "jpeg bytes"}, {"link_hours", "", "168"}}), formType);
  ASSERT_EQ(sent.status, 201) << sent.body;
  // The answer for a sent file nests it under "file" with the link beside it, while the answer for
  // a backup has its fields at the top level.
  EXPECT_EQ(sent.json()["file"]["title"], "holiday photo.jpg");
  const std::string url = sent.json()["link"].value("url", "");
  ASSERT_FALSE(url.empty());
  EXPECT_EQ(get(server, url.substr(server.base().size()) + "?download").body, "jpeg bytes");

  // An empty file is valid and is stored with size 0. The missing link_hours field means no link,
  // just like 0.
  const Answer plain = postChunked(server, "/api/agent/send", bearer(code),
                                   formBody({{"file", "a.txt", ""}}), formType);
  ASSERT_EQ(plain.status, 201) << plain.body;
  EXPECT_TRUE(plain.json()["link"].is_null());
  EXPECT_EQ(plain.json()["file"]["size_bytes"], 0);

  const Answer badHours =
      postChunked(server, "/api/agent/send", bearer(code),
                  formBody({{"file", "a.txt", "x"}, {"link_hours", "", "soon"}}), formType);
  EXPECT_EQ(badHours.status, 400);
  // Sent files do not join the backup list, so the count is still the one backup from above.
  EXPECT_EQ(get(server, "/api/stoweld/files", bearer(code)).json().size(), 1u);
}

// ---------------------------------------------------------------------------
// Inbox

TEST_F(DevServerTest, InboxDeliversPushedAndSharedFilesToTheirDevice) {
  const std::string desk = server.addDevice("desk");
  vqtest::TempDir files;
  vqtest::writeFile(files / "report.pdf", "pdf bytes");
  vqtest::writeFile(files / "shared.txt", "shared bytes");
  // push makes a transfer, a file in the account's own storage meant for one device. share makes a
  // copy, a public file outside the account. The checks below follow that difference.
  const auto pushed = server.command("push", {"--device", "laptop", files / "report.pdf"});
  ASSERT_EQ(pushed.status, 0) << pushed.err;
  const auto shared = server.command("share", {"--device", "laptop", files / "shared.txt"});
  ASSERT_EQ(shared.status, 0) << shared.err;

  const Json inbox = get(server, "/api/devices/inbox", bearer(code)).json();
  ASSERT_EQ(inbox["transfers"].size(), 1u);
  ASSERT_EQ(inbox["copies"].size(), 1u);
  EXPECT_EQ(inbox["device_id"], show()["devices"][0]["id"]);
  const Json t = inbox["transfers"][0], c = inbox["copies"][0];
  EXPECT_EQ(t["name"], "report.pdf");
  EXPECT_EQ(t["size"], 9);
  EXPECT_EQ(c["name"], "shared.txt");
  const Json deskInbox = get(server, "/api/devices/inbox", bearer(desk)).json();
  EXPECT_EQ(deskInbox["transfers"], Json::array());
  EXPECT_EQ(deskInbox["copies"], Json::array());
  EXPECT_NE(deskInbox["device_id"], inbox["device_id"]);

  // A transfer is fetched with a download key; a copy is public.
  const std::string tid = t["pixeldrain_id"], cid = c["pixeldrain_id"];
  const std::string key =
      postJSON(server, "/api/agent/download-key", code, {{"pixeldrain_id", tid}})
          .json()
          .value("api_key", "");
  EXPECT_EQ(get(server, "/api/file/" + tid + "?download", basic(key)).body, "pdf bytes");
  EXPECT_EQ(get(server, "/api/file/" + cid + "?download").body, "shared bytes");
  // No download key is given for the copy, although its blob exists, because it is not one of the
  // account's files.
  EXPECT_EQ(postJSON(server, "/api/agent/download-key", code, {{"pixeldrain_id", cid}}).status,
            404);
  // The shared file is not the account's and takes none of its storage.
  EXPECT_EQ(ping(code).json()["used_bytes"], 9);

  const std::string ackT = "/api/devices/inbox/" + t["id"].get<std::string>() + "/ack";
  const std::string ackC = "/api/devices/inbox/copy/" + c["id"].get<std::string>() + "/ack";
  // An entry belongs to its device: for another one it does not exist, hence 404 and not 403.
  EXPECT_EQ(postJSON(server, ackT, desk, {{"ok", true}, {"error", ""}}).status, 404);
  EXPECT_EQ(postJSON(server, ackC, code, {{"ok", "yes"}}).status, 400);
  // A copy's identifier on the transfer route names no transfer.
  EXPECT_EQ(postJSON(server, "/api/devices/inbox/" + c["id"].get<std::string>() + "/ack", code,
                     {{"ok", true}, {"error", ""}})
                .status,
            404);
  // An acknowledgement takes the entry out of the inbox whether it reports success or failure, and
  // the repeated one below finds nothing more to acknowledge.
  EXPECT_EQ(postJSON(server, ackT, code, {{"ok", true}, {"error", ""}}).status, 200);
  EXPECT_EQ(
      postJSON(server, ackC, code, {{"ok", false}, {"error", "Pixeldrain answered 404"}}).status,
      200);
  EXPECT_EQ(postJSON(server, ackT, code, {{"ok", true}, {"error", ""}}).status, 404);

  const Json after = get(server, "/api/devices/inbox", bearer(code)).json();
  EXPECT_EQ(after["transfers"], Json::array());
  EXPECT_EQ(after["copies"], Json::array());
  // The acknowledgements stay in the state after the entries are gone, in the order in which they
  // came, and the failed one keeps its reason.
  const Json acks = show()["acks"];
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[0]["ok"], true);
  EXPECT_EQ(acks[1]["ok"], false);
  EXPECT_EQ(acks[1]["error"], "Pixeldrain answered 404");
  EXPECT_EQ(acks[1]["kind"], "copy");
}

TEST_F(DevServerTest, ShareQueuesACopyOfAFileAlreadyPublic) {
  const std::string content = "public one";
  Direct d = directUpload(code, false, content, static_cast<int64_t>(content.size()));
  ASSERT_EQ(
      postJSON(server, "/api/files/direct-upload-complete", code, completion(d, content, 0, 5))
          .status,
      201);
  Direct priv = directUpload(code, false, "private", 7);
  ASSERT_EQ(postJSON(server, "/api/files/direct-upload-complete", code, completion(priv, "private"))
                .status,
            201);
  // A private blob cannot be shared by its identifier, since the receiving device fetches copies
  // without a key.
  EXPECT_EQ(server.command("share", {"--device", "laptop", "--id", priv.blobId}).status, 1);
  const auto r = server.command("share", {"--device", "laptop", "--id", d.blobId});
  ASSERT_EQ(r.status, 0) << r.err;
  const Json copies = get(server, "/api/devices/inbox", bearer(code)).json()["copies"];
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0]["pixeldrain_id"], d.blobId);
  // The copy takes the name the file had when it was uploaded, as the command was given only the
  // identifier.
  EXPECT_EQ(copies[0]["name"], "report.pdf");
}

// ---------------------------------------------------------------------------
// State across processes

TEST_F(DevServerTest, EverythingSurvivesARestartEvenAHardOne) {
  const std::string content = randomData(70000, 5);
  Direct d = directUpload(code, true, content, 80000);
  ASSERT_EQ(
      postJSON(server, "/api/files/direct-upload-complete", code, completion(d, content)).status,
      201);
  ASSERT_EQ(postJSON(server, "/api/stoweld/keycheck", code, {{"key_check", "kc"}}).status, 200);
  vqtest::TempDir files;
  vqtest::writeFile(files / "x.txt", "x");
  ASSERT_EQ(server.command("push", {"--device", "laptop", files / "x.txt"}).status, 0);
  // A picture of the whole state, taken after a backup, a key check and a push. It must be equal
  // after both restarts, so nothing may change the state between here and the loop.
  const Json before = show();
  const std::string keyBefore =
      postJSON(server, "/api/agent/download-key", code, {{"pixeldrain_id", d.blobId}})
          .json()
          .value("api_key", "");

  // The hard stop comes first, so that no earlier clean shutdown has tidied the database for it.
  for (const bool hard : {true, false}) {
    server.restart(hard);
    EXPECT_EQ(show(), before);
    EXPECT_EQ(get(server, "/api/file/" + d.blobId, basic(keyBefore)).body, content)
        << "a storage key outlives the process that made it";
    EXPECT_EQ(ping(code).json()["key_check"], "kc");
    const Json list = get(server, "/api/stoweld/files", bearer(code)).json();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(get(server, "/api/stoweld/files/" + list[0]["id"].get<std::string>() + "/download",
                    bearer(code))
                    .body == content);
    EXPECT_EQ(get(server, "/api/devices/inbox", bearer(code)).json()["transfers"].size(), 1u);
    // The spent token is still known as spent.
    EXPECT_EQ(
        postJSON(server, "/api/files/direct-upload-complete", code, completion(d, content)).status,
        409);
  }
  expectOnlyOwnFiles();
}

TEST(DevServer, ExpiredTokensAndTheirUnfinishedUploadsGoAway) {
  // The short lifetime of tokens lets the test see them expire. The steps up to the completion
  // report have to be done within it, so slow work must not be added before the pause.
  DevServer server({"--token-ttl", "1"});
  const std::string code = server.addDevice("laptop");
  auto mint = [&] {
    return postJSON(server, "/api/agent/direct-upload-token", code,
                    {{"filename", "f"}, {"size", 5}})
        .json()
        .value("token", "");
  };
  auto keyFor = [&](const std::string& token) {
    return postJSON(server, "/api/agent/direct-upload-key", code, {{"token", token}});
  };
  // One upload completed, one left pending.
  const std::string done = mint(), pending = mint();
  const std::string doneKey = keyFor(done).json().value("api_key", "");
  const std::string pendingKey = keyFor(pending).json().value("api_key", "");
  const Answer a = put(server, "/api/file/f", basic(doneKey), "done!");
  const Answer b = put(server, "/api/file/f", basic(pendingKey), "stale");
  ASSERT_EQ(a.status, 201);
  ASSERT_EQ(b.status, 201);
  const std::string doneId = a.json().value("id", "");
  ASSERT_EQ(postJSON(server, "/api/files/direct-upload-complete", code,
                     {{"token", done},
                      {"pixeldrain_id", doneId},
                      {"sha256", sha256Hex("done!")},
                      {"mime_type", ""},
                      {"link_hours", 0},
                      {"size_bytes", 5}})
                .status,
            201);

  // Longer than the token lifetime of 1, so both tokens are past it when the checks begin.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // The two tokens differ only in whether they were completed. The unused one is treated as if it
  // had never existed, and the spent one still answers 409, so a late repeat of a report is
  // recognised.
  EXPECT_EQ(keyFor(pending).status, 404) << "an expired token is unknown";
  EXPECT_EQ(keyFor(done).status, 409) << "a spent token is remembered longer";
  EXPECT_EQ(put(server, "/api/file/f", basic(pendingKey), "late!").status, 401);
  // The next change forgets what is past its time: the pending upload's
  // file goes with its token; the stored one stays.
  EXPECT_FALSE(mint().empty());
  EXPECT_EQ(vqtest::listDir(server.dataDir() + "/blobs"), std::vector<std::string>{doneId});
  const Answer dk = postJSON(server, "/api/agent/download-key", code, {{"pixeldrain_id", doneId}});
  EXPECT_EQ(get(server, "/api/file/" + doneId, basic(dk.json().value("api_key", ""))).body,
            "done!");
}

// A database made by the command-line tools alone, after they closed it.
std::string realDatabase() {
  vqtest::TempDir dir;
  const auto r = vqtest::run(
      {vqtest::binPath("velquin-devserver"), "add-device", "--data", dir.path(), "--name", "x"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The content is returned rather than a path, so nothing depends on the temporary folder
  // afterwards. The database file alone suffices because SQLite merges the write-ahead log into it
  // when the last connection closes.
  return vqtest::readFile(dir / "state.db");
}

// A healthy SQLite file with a foreign table, so it can be told apart only by what it holds. The
// sqlite3 program has to be installed at this path.
std::string foreignDatabase() {
  vqtest::TempDir dir;
  const auto r = vqtest::run({"/usr/bin/sqlite3", dir / "other.db",
                              "CREATE TABLE notes (body TEXT); INSERT INTO notes VALUES ('hi');"});
  EXPECT_EQ(r.status, 0) << r.err;
  return vqtest::readFile(dir / "other.db");
}

// Every command refuses a data folder it cannot read, names the file, and
// leaves the folder as it was; the server does not start on it.
TEST(DevServer, UnreadableStateIsReportedNotReplaced) {
  const std::string real = realDatabase();
  std::string overwritten = real;
  ASSERT_GT(real.size(), 3 * 4096u);
  // Overwrites bytes 4096 to 12287 and leaves the first 4096 alone. The file still begins like a
  // real database, so looking at its header is not enough to notice the damage. The size check
  // above keeps the fill inside the string.
  std::fill(overwritten.begin() + 4096, overwritten.begin() + 3 * 4096, '\x5a');
  struct Case {
    std::string what, file, bytes, message;
  };
  const std::vector<Case> cases = {
      {"damaged state file of an earlier version", "state.json", "{\"devices\": 5}",
       "the state file is damaged"},
      {"text where the database belongs", "state.db", std::string(8192, 't'), "not a database"},
      {"another program's database", "state.db", foreignDatabase(),
       "is not a Velquin server database"},
      {"a database cut short", "state.db", real.substr(0, real.size() / 2), "state.db"},
      {"a database with pages overwritten", "state.db", overwritten, "state.db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vqtest::TempDir dir;
    // The folders are made beforehand so that a command creating them would not count as a change
    // in the comparison at the end.
    for (const char* sub : {"blobs", "tmp"}) fs::create_directories(dir / sub);
    vqtest::writeFile(dir / c.file, c.bytes);
    const auto before = vqtest::filesUnder(dir.path());
    for (const std::string command : {"show", "add-device", "serve"}) {
      std::vector<std::string> argv = {vqtest::binPath("velquin-devserver"), command, "--data",
                                       dir.path()};
      if (command == "add-device") argv.insert(argv.end(), {"--name", "x"});
      if (command == "serve") argv.insert(argv.end(), {"--listen", "127.0.0.1:0"});
      // serve is run like the other two commands and must end by itself with status 1. Port 0 lets
      // the system choose a free port, so a taken one cannot be the reason for the failure.
      const auto r = vqtest::run(argv);
      EXPECT_EQ(r.status, 1) << command;
      EXPECT_EQ(r.out, "") << command;
      EXPECT_NE(r.err.find(c.message), std::string::npos) << command << ": " << r.err;
      EXPECT_NE(r.err.find(dir / c.file), std::string::npos) << command << ": " << r.err;
    }
    // Compared after the three commands have run in the same folder, so none of them may have
    // repaired, renamed or replaced the file.
    EXPECT_TRUE(vqtest::filesUnder(dir.path()) == before);
  }
}

// The state file of the version before the database: every record comes
// over once, and the file is set aside.
TEST(DevServer, AnEarlierStateFileIsImportedOnce) {
  const std::string code(64, 'c'), spentToken(64, 'd');
  const std::string content = "an earlier backup";
  // A small but connected state: one device, one blob, one backup whose pixeldrain_id names that
  // blob, and one used token, with device_id tying them together. Code and token are stored as
  // hashes while the test keeps the plain values to send. The token is valid for another hour, so
  // its refusal below comes from being used and not from being expired.
  const Json old = {
      {"version", 1},
      {"account",
       {{"username", "olden"},
        {"premium", true},
        {"total_bytes", 1000000},
        {"max_file_bytes", 0},
        {"key_check", "kc"},
        {"key_device", "desk"},
        {"direct_upload", true}}},
      {"devices",
       {{{"id", "dev-0123456789abcdef"},
         {"name", "desk"},
         {"code_sha256", sha256Hex(code)},
         {"revoked", false},
         {"created_at", "2025-01-02T03:04:05Z"},
         {"report", {{"files", 3}}},
         {"report_at", "2025-01-02T03:05:00Z"}}}},
      {"blobs",
       {{"AAAAAAAAAA",
         {{"name", "backup.vqs"},
          {"size", content.size()},
          {"sha256", sha256Hex(content)},
          {"in_account", true},
          {"public", false},
          {"public_until", nullptr},
          {"token_sha256", ""},
          {"created_at", "2025-01-02T03:04:30Z"}}}}},
      {"files",
       {{{"id", "f0123456789abcdef"},
         {"kind", "stoweld"},
         {"pixeldrain_id", "AAAAAAAAAA"},
         {"title", "Encrypted file"},
         {"size_bytes", content.size()},
         {"encrypted", true},
         {"mime_type", "application/octet-stream"},
         {"batch", "b0"},
         {"device_id", "dev-0123456789abcdef"},
         {"created_at", "2025-01-02T03:04:31Z"}}}},
      {"tokens",
       {{sha256Hex(spentToken),
         {{"device_id", "dev-0123456789abcdef"},
          {"purpose", "stoweld"},
          {"size", content.size()},
          {"filename", ""},
          {"batch", "b0"},
          {"expires_at", vq::formatRFC3339(vq::Time::now().add(std::chrono::hours(1)))},
          {"used", true},
          {"uploads", 1}}}}},
      {"keys", Json::object()},
      {"inbox", Json::array()},
      {"acks", Json::array()},
  };
  // The callback fills the data folder with the old layout. This has to happen before the server
  // first opens the folder, or there would be nothing to import.
  DevServer server({}, [&](const std::string& dir) {
    fs::create_directories(dir + "/blobs");
    vqtest::writeFile(dir + "/blobs/AAAAAAAAAA", content);
    vqtest::writeFile(dir + "/state.json", vq::writeJSON(old));
  });
  EXPECT_FALSE(fs::exists(server.dataDir() + "/state.json"));
  EXPECT_TRUE(fs::exists(server.dataDir() + "/state.json.imported"));

  const Json ping = get(server, "/api/stoweld/ping", bearer(code)).json();
  EXPECT_EQ(ping["username"], "olden");
  EXPECT_EQ(ping["device_name"], "desk");
  EXPECT_EQ(ping["used_bytes"], content.size());
  EXPECT_EQ(ping["key_check"], "kc");
  const Json list = get(server, "/api/stoweld/files", bearer(code)).json();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["created_at"], "2025-01-02T03:04:31Z");
  EXPECT_EQ(get(server, "/api/stoweld/files/f0123456789abcdef/download", bearer(code)).body,
            content);
  // The plain token is sent and has to be matched with the hash from the old file; an unknown
  // token would be answered 404 instead of 409.
  EXPECT_EQ(
      postJSON(
          server, "/api/files/direct-upload-complete", code,
          {{"token", spentToken}, {"pixeldrain_id", "AAAAAAAAAA"}, {"sha256", sha256Hex(content)}})
          .status,
      409)
      << "a spent token stays spent";
  const auto show = [&] {
    auto j = vq::parseJSON(server.command("show").out);
    return j ? *j : Json();
  };
  Json shown = show();
  EXPECT_EQ(shown["devices"][0]["report"], Json({{"files", 3}}));
  EXPECT_EQ(shown["files"][0]["batch"], "b0");

  // Changes after the import are kept; the set-aside file is not read again.
  ASSERT_EQ(postJSON(server, "/api/stoweld/report", code, {{"files", 4}}).status, 200);
  server.restart();
  shown = show();
  EXPECT_EQ(shown["devices"][0]["report"], Json({{"files", 4}}));
  EXPECT_EQ(shown["files"].size(), 1u);
}

// Uploads from several clients are arriving when the server is killed:
// after a restart every answered upload is listed and whole, and nothing
// that is listed is half a file.
TEST(DevServer, AKilledServerKeepsEveryAnsweredUpload) {
  DevServer server;
  const std::string code = server.addDevice("laptop");
  const std::string base = server.base();
  std::mutex mu;
  std::map<std::string, std::string> sent;  // title → content, answered or not
  std::set<std::string> answered;           // titles
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; !stop; ++i) {
        const std::string title = "t" + std::to_string(c) + "-" + std::to_string(i);
        // Sizes vary so that the kill meets uploads in different stages: client 1 in turn 2 sends
        // 1000 + (37000 + 10000) = 48000 bytes, and the remainder keeps each size below 201000.
        // The seed differs between clients and turns, so mixed-up contents are noticed.
        const std::string content =
            randomData(1000 + static_cast<size_t>(c * 37000 + i * 5000) % 200000, c * 1000 + i);
        {
          std::lock_guard lk(mu);
          // Recorded before the request goes out, because the server may store a file and be
          // killed before it answers. Such a file may be listed later, and its content must then
          // be known.
          sent[title] = content;
        }
        httplib::Client client(base);
        const auto r = client.Post(
            "/api/stoweld/upload", bearer(code),
            formBody({{"file", "backup.vqs", content}, {"title", "", title}}), formType.c_str());
        if (!r) break;  // the server is gone
        // Only a 201 is a promise by the server. Other statuses leave the title out of the set, so
        // nothing is demanded for it.
        if (r->status == 201) {
          std::lock_guard lk(mu);
          answered.insert(title);
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // The clients are still uploading while this runs, so the kill meets requests at arbitrary
  // points. Setting stop first would leave nothing to interrupt.
  server.restart(true);
  stop = true;
  // After the join the map and the set are read without the mutex, which is sound because no
  // client thread is left.
  for (auto& t : clients) t.join();
  // Without a single answered upload the checks below would pass without showing anything.
  ASSERT_FALSE(answered.empty());

  const Json list = get(server, "/api/stoweld/files", bearer(code)).json();
  std::set<std::string> listed;
  for (const auto& f : list) {
    const std::string title = f.value("title", "");
    listed.insert(title);
    // A listed file does not have to be among the answered ones, but it must be one that was sent,
    // and its content has to be complete.
    ASSERT_TRUE(sent.count(title)) << title;
    const Answer back =
        get(server, "/api/stoweld/files/" + f.value("id", "") + "/download", bearer(code));
    EXPECT_TRUE(back.body == sent[title]) << title << " comes back changed";
  }
  // The other direction: a file whose upload was confirmed has to be in the list after the
  // restart.
  for (const auto& title : answered) EXPECT_TRUE(listed.count(title)) << title << " was lost";
}

TEST(DevServer, ConcurrentCommandsAndRequestsLoseNoChange) {
  DevServer server;
  const std::string code = server.addDevice("laptop");
  vqtest::TempDir files;
  constexpr int pushes = 8;
  for (int i = 0; i < pushes; ++i) vqtest::writeFile(files / ("f" + std::to_string(i)), "data");
  std::vector<std::thread> workers;
  std::atomic<int> failures{0};
  for (int i = 0; i < pushes; ++i) {
    // The index is captured by value, since the loop variable changes while the threads run. Each
    // turn starts one command and one request, so 16 writers from separate processes and
    // connections compete for the same database.
    workers.emplace_back([&, i] {
      const auto r =
          server.command("push", {"--device", "laptop", files / ("f" + std::to_string(i))});
      if (r.status != 0) ++failures;
    });
    workers.emplace_back([&, i] {
      const Answer a = postJSON(server, "/api/stoweld/report", code, {{"files", i}});
      if (a.status != 200) ++failures;
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(failures.load(), 0);
  const Json inbox = get(server, "/api/devices/inbox", bearer(code)).json();
  // Each push adds an entry and a blob of its own, so a lost change shows in the count. The
  // reports overwrite one another, and for them only the status is checked.
  EXPECT_EQ(inbox["transfers"].size(), static_cast<size_t>(pushes));
  EXPECT_EQ(vqtest::listDir(server.dataDir() + "/blobs").size(), static_cast<size_t>(pushes));
}

TEST(DevServer, CommandsSeeEveryAnsweredChangeAndTheServerSeesTheirs) {
  DevServer server;
  const std::string code = server.addDevice("laptop");
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(postJSON(server, "/api/stoweld/report", code, {{"pass", i}}).status, 200);
    const auto shown = server.command("show");
    ASSERT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(vq::parseJSON(shown.out)->at("devices")[0]["report"]["pass"], i);

    // A command's change reaches the server's next answer.
    ASSERT_EQ(server.command("account", {"--premium", i % 2 ? "yes" : "no"}).status, 0);
    EXPECT_EQ(get(server, "/api/stoweld/ping", bearer(code)).json()["premium"], i % 2 == 1);
  }
  ASSERT_EQ(server.command("revoke", {"--name", "laptop"}).status, 0);
  const std::string desk = server.addDevice("desk");
  EXPECT_EQ(get(server, "/api/stoweld/ping", bearer(code)).status, 401);
  EXPECT_EQ(get(server, "/api/stoweld/ping", bearer(desk)).status, 200);

  // A clean stop leaves the last answered change in the database.
  ASSERT_EQ(postJSON(server, "/api/stoweld/report", desk, {{"last", true}}).status, 200);
  server.restart();
  const auto shown = server.command("show");
  ASSERT_EQ(shown.status, 0) << shown.err;
  // The device is at index 1 because the revoked laptop stays in the list in front of it.
  EXPECT_EQ(vq::parseJSON(shown.out)->at("devices")[1]["report"]["last"], true);
}

// ---------------------------------------------------------------------------
// Bad input

TEST_F(DevServerTest, MalformedJsonGetsAClear400) {
  const std::vector<std::string> paths = {
      "/api/stoweld/report",
      "/api/stoweld/keycheck",
      "/api/stoweld/direct-upload-token",
      "/api/agent/direct-upload-token",
      "/api/agent/direct-upload-key",
      "/api/files/direct-upload-complete",
      "/api/agent/download-key",
  };
  // Besides broken text the list holds valid JSON that is not an object, an array and a string,
  // and an object followed by one brace too many. The server must insist on an object and on
  // reading the body to its end.
  const std::vector<std::string> bodies = {"",         "{",   "{\"size\":", "[1,2]",
                                           "\"text\"", "nul", "{\"a\":1}}"};
  for (const auto& path : paths) {
    for (const auto& body : bodies) {
      const Answer a = post(server, path, bearer(code), body);
      EXPECT_EQ(a.status, 400) << path << " with " << body;
      EXPECT_FALSE(a.json().value("error", "").empty()) << path << ": " << a.body;
    }
    // A body as a form, and one beyond any JSON this server reads.
    EXPECT_EQ(post(server, path, bearer(code), formBody({{"a", "", "b"}}), formType).status, 400);
    // This body is valid JSON with a value of 70000 characters, so the 413 comes from its length
    // and not from its content.
    EXPECT_EQ(
        post(server, path, bearer(code), "{\"x\":\"" + std::string(70000, 'a') + "\"}").status, 413)
        << path;
  }
  // Forms where forms belong, and wrong field types in JSON.
  EXPECT_EQ(post(server, "/api/agent/send", bearer(code), "{}").status, 400);
  // A correct form without a file part is still not an upload.
  EXPECT_EQ(
      postChunked(server, "/api/agent/send", bearer(code), formBody({{"title", "", "x"}}), formType)
          .status,
      400);
  EXPECT_EQ(postJSON(server, "/api/stoweld/direct-upload-token", code, {{"size", "10"}}).status,
            400);
  EXPECT_EQ(postJSON(server, "/api/stoweld/direct-upload-token", code, {{"size", -1}}).status, 400);
  EXPECT_EQ(ping(code).status, 200);
  expectOnlyOwnFiles();
}

TEST_F(DevServerTest, CutShortAndEndlessBodiesLeaveNothingBehind) {
  const std::string auth = "Authorization: Bearer " + code + "\r\n";
  // The start of a form with one file part of 5000 bytes and no closing delimiter. It is shared by
  // the cases below, which differ in how the body is framed.
  const std::string fileHead = "--" + boundary +
                               "\r\nContent-Disposition: form-data; name=\"file\"; "
                               "filename=\"backup.vqs\"\r\n\r\n" +
                               std::string(5000, 'z');
  const std::string formHeaders = "POST /api/stoweld/upload HTTP/1.1\r\nHost: x\r\n" + auth +
                                  "Content-Type: " + formType + "\r\n";
  {
    SCOPED_TRACE("form without its closing boundary");
    // The declared length matches what is sent, so the body is complete for HTTP and only the form
    // inside it is cut off. The server can therefore answer at once with 400.
    const RawAnswer a =
        rawExchange(server, formHeaders + "Content-Length: " + std::to_string(fileHead.size()) +
                                "\r\n\r\n" + fileHead);
    EXPECT_EQ(a.status(), 400) << a.text;
  }
  {
    SCOPED_TRACE("form whose sender stops half way");
    // About 95000 of the announced bytes never come. The server's read limit has to end the
    // connection within the 8 seconds waited here.
    const RawAnswer a = rawExchange(
        server, formHeaders + "Content-Length: 100000\r\n\r\n" + fileHead, std::chrono::seconds(8));
    EXPECT_TRUE(a.closed);
    // Whether the server still says something before it hangs up is left open: silence or a 400
    // are both accepted, but a success is not.
    EXPECT_TRUE(a.status() == 0 || a.status() == 400) << a.text;
  }
  {
    SCOPED_TRACE("chunked body that never ends");
    const auto start = std::chrono::steady_clock::now();
    char size[32];
    // Chunk sizes are written in hexadecimal: the 5092 bytes here give 13e4. The closing chunk of
    // size zero is never sent.
    std::snprintf(size, sizeof size, "%zx\r\n", fileHead.size());
    const RawAnswer a = rawExchange(
        server, formHeaders + "Transfer-Encoding: chunked\r\n\r\n" + size + fileHead + "\r\n",
        std::chrono::seconds(10));
    EXPECT_TRUE(a.closed) << "the read time limit ends the connection";
    // Staying under 9 seconds shows that the server ended the exchange and not the 10 second limit
    // of the client side.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
    EXPECT_TRUE(a.status() == 0 || a.status() == 400) << a.text;
  }
  {
    SCOPED_TRACE("storage upload cut short");
    auto tok = postJSON(server, "/api/agent/direct-upload-token", code,
                        {{"filename", "f"}, {"size", 1000}});
    const std::string key = postJSON(server, "/api/agent/direct-upload-key", code,
                                     {{"token", tok.json().value("token", "")}})
                                .json()
                                .value("api_key", "");
    // The helper returns a header map, and a raw request needs just the value, "Basic" and the
    // encoded key.
    const std::string basicAuth = basic(key).begin()->second;
    // The declared 1000 bytes equal the announced size, so the upload is let in, and then only 10
    // bytes arrive.
    const RawAnswer a =
        rawExchange(server,
                    "PUT /api/file/f HTTP/1.1\r\nHost: x\r\nAuthorization: " + basicAuth +
                        "\r\nContent-Length: 1000\r\n\r\n" + std::string(10, 'q'),
                    std::chrono::seconds(8));
    EXPECT_TRUE(a.closed);
    EXPECT_TRUE(a.status() == 0 || a.status() == 400) << a.text;
  }
  {
    SCOPED_TRACE("chunk size that is not a number");
    const RawAnswer a =
        rawExchange(server, formHeaders + "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n");
    EXPECT_EQ(a.status(), 400) << a.text;
  }
  EXPECT_EQ(ping(code).status, 200);
  // Blobs are kept as an object keyed by identifier, so empty means no record of the broken
  // uploads, in addition to no files on disk.
  EXPECT_EQ(show()["blobs"], Json::object());
  EXPECT_EQ(vqtest::listDir(server.dataDir() + "/tmp"), std::vector<std::string>());
  expectOnlyOwnFiles();
}

TEST_F(DevServerTest, IdentifiersCannotReachOutsideTheDataFolder) {
  const std::string dirName = fs::path(server.dataDir()).filename();
  // Sent as raw requests so that no client library tidies the addresses first. %2F is a slash and
  // %2E a dot; encoded ones test the check after decoding, plain ones the routing.
  const std::vector<std::string> paths = {
      "/api/stoweld/files/..%2F..%2Fstate.json/download",
      "/api/stoweld/files/%2E%2E/download",
      "/api/stoweld/files/../../state.json/download",
      "/api/stoweld/files/a/b/download",
      "/api/file/..%2Fstate.json",
      "/api/file/../state.json",
      "/api/file/..",
      "/api/file/%2E%2E%2F%2E%2E%2F" + dirName + "%2Fstate.json",
      "/api/file/a%2Fb",
  };
  for (const auto& path : paths) {
    const RawAnswer a = rawExchange(server, "GET " + path + " HTTP/1.1\r\nHost: x\r\n" +
                                                "Authorization: Bearer " + code + "\r\n\r\n");
    EXPECT_GE(a.status(), 400) << path;
    EXPECT_LT(a.status(), 500) << path;
    // A dump of the state would contain this key, so its absence shows that no such content
    // leaked, whatever the status says.
    EXPECT_EQ(a.text.find("\"account\""), std::string::npos) << path;
  }
  for (const auto& id : {"..%2F..%2Fx", "%2E%2E", "a%2Fb", "..", "a/b"}) {
    for (const std::string route : {"/api/devices/inbox/", "/api/devices/inbox/copy/"}) {
      const std::string body = R"({"ok":true,"error":""})";
      const RawAnswer a = rawExchange(
          server, "POST " + route + id + "/ack HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                      code + "\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body);
      EXPECT_EQ(a.status(), 404) << route << id;
    }
  }

  // A file name is only a name: uploading "../../escape" stores a blob under
  // an identifier of the server's making.
  Direct d = directUpload(code, false, "payload", 7);
  // The folder's own name makes the marker particular to this run, so a file left in a shared
  // parent folder by something else cannot be mistaken for an escape.
  const std::string marker = "escape-" + dirName;
  const Answer up = put(server, "/api/file/..%2F..%2F" + marker, basic(d.key), "payload");
  EXPECT_EQ(up.status, 201);
  const fs::path dir = server.dataDir();
  // Covers the places the name could lead to: from blobs or tmp, two steps up end beside the data
  // folder, and from the data folder itself one level higher. The bare name inside the three own
  // folders must not exist either.
  for (const fs::path& where : {dir / marker, dir.parent_path() / marker, dir / "blobs" / marker,
                                dir / "tmp" / marker, dir.parent_path().parent_path() / marker}) {
    EXPECT_FALSE(fs::exists(where)) << where;
  }
  expectOnlyOwnFiles();
  EXPECT_EQ(ping(code).status, 200);
}

TEST_F(DevServerTest, HugeHeadersAndAddressesGetA4xx) {
  const std::vector<std::pair<std::string, std::string>> requests = {
      {"one huge header", "GET /api/stoweld/ping HTTP/1.1\r\nHost: x\r\nX-Big: " +
                              std::string(100000, 'a') + "\r\n\r\n"},
      {"huge address",
       "GET /api/stoweld/" + std::string(20000, 'p') + " HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"huge bearer", "GET /api/stoweld/ping HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                          std::string(50000, 'b') + "\r\n\r\n"},
      {"not HTTP", "HELLO THERE\r\n\r\n"},
  };
  // The last request is not HTTP at all and still has to get an answer in the 4xx range.
  // RawAnswer::status() returns 0 for silence, which fails the lower bound.
  for (const auto& [what, bytes] : requests) {
    const RawAnswer a = rawExchange(server, bytes);
    EXPECT_GE(a.status(), 400) << what << ": " << a.text.substr(0, 200);
    EXPECT_LT(a.status(), 500) << what;
  }
  EXPECT_EQ(ping(code).status, 200);
}

// A declared length that no body can have is refused by the server itself,
// at once, whatever route it names.
TEST_F(DevServerTest, ImpossibleBodyLengthsAreRefusedAtOnce) {
  const std::string auth = "Authorization: Bearer " + code + "\r\n";
  const std::vector<std::string> targets = {"PUT /api/file/a.bin", "POST /api/stoweld/upload",
                                            "POST /api/stoweld/report"};
  // The first two are numbers too large for a signed 64-bit length: the second is 2^63, one more
  // than the largest value. They count as too large, while the last two are not valid lengths at
  // all and get 400.
  const std::vector<std::pair<std::string, int>> lengths = {
      {"10221272516936189725", 413}, {"9223372036854775808", 413}, {"12ab", 400}, {"-5", 400}};
  for (const auto& target : targets) {
    for (const auto& [length, status] : lengths) {
      SCOPED_TRACE(target + " with Content-Length: " + length);
      const auto start = std::chrono::steady_clock::now();
      const RawAnswer a = rawExchange(
          server,
          target + " HTTP/1.1\r\nHost: x\r\n" + auth + "Content-Length: " + length + "\r\n\r\nabc",
          std::chrono::seconds(5));
      EXPECT_EQ(a.status(), status) << a.text.substr(0, 300);
      EXPECT_TRUE(a.closed);
      // Two seconds are well below the 5 that the exchange would wait, so the refusal must come
      // from the header and not from waiting for a body that never follows its first three bytes.
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    }
  }
  EXPECT_EQ(ping(code).status, 200);
}

TEST_F(DevServerTest, UnknownRoutesAnswer404WithoutReadingTheBody) {
  // The body is longer than the 70000 characters that already draw a 413 on the JSON routes, so a
  // 404 shows that the route is decided before the size.
  const Answer a = post(server, "/api/nothing/here", bearer(code), std::string(200000, 'x'));
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.json().value("error", ""), "not found");
  EXPECT_EQ(get(server, "/", bearer(code)).status, 404);
  // A trailing slash makes a different address; it is not folded into the ping route.
  EXPECT_EQ(get(server, "/api/stoweld/ping/", bearer(code)).status, 404);
  EXPECT_EQ(ping(code).status, 200);
}

// ---------------------------------------------------------------------------
// Connections

TEST_F(DevServerTest, OneConnectionCarriesManyRequests) {
  const std::string auth = "Authorization: Bearer " + code + "\r\n";
  const std::string pingRequest = "GET /api/stoweld/ping HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n";
  const std::string report = R"({"state":"idle"})";
  // Large enough to be still on its way when the refusal is decided. Bytes left unread in the
  // stream would be taken for the start of the next request, and the exchanges after it would
  // fail.
  const std::string unread(300000, 'u');
  RawConnection c(server);
  // Order matters: after each of the two refusals another request follows on the same connection,
  // and the final ping proves that the stream is still in step.
  const std::vector<std::pair<std::string, int>> exchanges = {
      {pingRequest, 200},
      {"POST /api/stoweld/report HTTP/1.1\r\nHost: x\r\n" + auth +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(report.size()) +
           "\r\n\r\n" + report,
       200},
      // Refused before the body is read: the body is drained, the
      // connection stays.
      {"PUT /api/file/a.bin HTTP/1.1\r\nHost: x\r\nAuthorization: " +
           basic("nope").begin()->second + "\r\nContent-Length: " + std::to_string(unread.size()) +
           "\r\n\r\n" + unread,
       401},
      {"POST /api/nothing/here HTTP/1.1\r\nHost: x\r\nContent-Length: " +
           std::to_string(unread.size()) + "\r\n\r\n" + unread,
       404},
      {pingRequest, 200},
  };
  for (const auto& [request, status] : exchanges) {
    SCOPED_TRACE(request.substr(0, request.find('\r')));
    ASSERT_TRUE(c.send(request));
    const RawAnswer a = c.receive();
    EXPECT_EQ(a.status(), status) << a.text.substr(0, 300);
    // receive() returns a complete answer without reading on when it does not announce a close, so
    // this also checks that no "Connection: close" was sent.
    EXPECT_FALSE(a.closed);
  }
}

TEST_F(DevServerTest, LargeRefusedUploadsAreAnsweredAndEndTheConnection) {
  // An empty upload is enough, because the test needs only a storage key whose token is still open
  // and limited to 1000 bytes.
  Direct d = directUpload(code, false, "", 1000);
  const std::string basicKey = basic(d.key).begin()->second;
  setAccount({"--premium", "no"});
  // 8 MiB, against the 300000 bytes that OneConnectionCarriesManyRequests sees drained: at this
  // size the server is expected to answer and close rather than read the rest.
  const size_t size = 8 << 20;
  struct Case {
    std::string what, head;
    int status;
  };
  const std::string length = "Content-Length: " + std::to_string(size) + "\r\n";
  // The heads stop short of the empty line that ends them, so that the loop can still add an
  // Expect header.
  const std::vector<Case> cases = {
      {"unknown storage key",
       "PUT /api/file/a.bin HTTP/1.1\r\nHost: x\r\nAuthorization: " +
           basic("nope").begin()->second + "\r\n" + length,
       401},
      {"over the announced size",
       "PUT /api/file/a.bin HTTP/1.1\r\nHost: x\r\nAuthorization: " + basicKey + "\r\n" + length,
       413},
      {"backup while the service is off",
       "POST /api/stoweld/upload HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + code +
           "\r\nContent-Type: " + formType + "\r\n" + length,
       402},
  };
  const std::string body(size, 'b');
  for (const auto& c : cases) {
    for (const bool expect : {false, true}) {
      SCOPED_TRACE(c.what + (expect ? " with Expect: 100-continue" : ""));
      RawConnection conn(server);
      ASSERT_TRUE(conn.send(c.head + (expect ? "Expect: 100-continue\r\n" : "") + "\r\n"));
      // A client that does not wait sends its body while the answer comes.
      std::thread sender;
      // The body is sent from a second thread because sending 8 MiB can block once the buffers are
      // full, while this thread has to read the answer. The two share the connection without a
      // lock: send() only reads the descriptor, and the pending bytes belong to receive().
      if (!expect) sender = std::thread([&] { conn.send(body); });
      const RawAnswer a = conn.receive(std::chrono::seconds(20));
      // The thread uses conn and body by reference, and destroying a std::thread that was not
      // joined ends the program, so the join comes before any check. When the server closes,
      // send() fails and the thread returns.
      if (sender.joinable()) sender.join();
      EXPECT_EQ(a.status(), c.status) << a.text.substr(0, 300);
      EXPECT_EQ(a.text.find("100 Continue"), std::string::npos);
      // As no interim answer was sent, the first empty line ends the final head, and what follows
      // must be a complete JSON error.
      EXPECT_TRUE(vq::parseJSON(a.text.substr(a.text.find("\r\n\r\n") + 4))) << a.text;
      EXPECT_TRUE(a.closed) << "the connection ends after the answer";
    }
  }
  EXPECT_EQ(vqtest::listDir(server.dataDir() + "/tmp"), std::vector<std::string>());
  EXPECT_EQ(ping(code).status, 200);
}

TEST_F(DevServerTest, LargeFilesGoUpAndComeBackWhole) {
  // Larger than every buffer on the way, and not a multiple of any.
  const std::string content = randomData((24 << 20) + 12345, 5);
  Direct d = directUpload(code, false, content, static_cast<int64_t>(content.size()));
  ASSERT_EQ(d.upload.status, 201) << d.upload.body;
  ASSERT_EQ(
      postJSON(server, "/api/files/direct-upload-complete", code, completion(d, content)).status,
      201);
  const std::string key =
      postJSON(server, "/api/agent/download-key", code, {{"pixeldrain_id", d.blobId}})
          .json()
          .value("api_key", "");
  const Answer back = get(server, "/api/file/" + d.blobId, basic(key));
  EXPECT_EQ(back.status, 200);
  // The sizes are compared first, because a failure then prints two numbers, while the comparison
  // of contents reports only true or false.
  EXPECT_EQ(back.body.size(), content.size());
  EXPECT_TRUE(back.body == content);
  const Answer form = postChunked(server, "/api/agent/send", bearer(code),
                                  formBody({{"file", "big.bin", content}}), formType);
  ASSERT_EQ(form.status, 201) << form.body;
  const std::string sentId = form.json()["file"].value("pixeldrain_id", "");
  // Here the blob is read from the disk instead of being downloaded, so the form upload is checked
  // without relying on the download route.
  EXPECT_EQ(vqtest::readFile(server.dataDir() + "/blobs/" + sentId).size(), content.size());
  EXPECT_TRUE(vqtest::readFile(server.dataDir() + "/blobs/" + sentId) == content);
}

}  // namespace
