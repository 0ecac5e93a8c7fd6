// The control server of the real agent over real HTTP: who may call what,
// the page and its scripts, the second start, and malformed requests.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "agent_process.h"
#include "json.h"
#include "settings.h"
#include "testutil.h"

namespace {

using vqtest::AgentProcess;
using vqtest::RawResponse;
using vqtest::TempDir;

// Writes HTTP/1.1 requests out by hand, sends them to a started agent and compares status, body
// and headers with exact expectations. Since get and post build the raw text, a test can send a
// wrong, empty or absent Host, which an ordinary client would fill in itself. The tests on the
// ControlServer fixture share one agent and one home folder, so what one test opens or changes is
// still there in the next; tests that count windows start from a count of their own. The two tests
// outside the fixture start an agent themselves, because they need a particular port or
// environment.
std::string get(const std::string& target, const std::string& host,
                const std::string& extraHeaders = "") {
  // The bracketed mark leaves the Host line out, while an empty host still sends "Host: " with
  // nothing after it; the two are separate cases below. The extra headers are pasted in as they
  // are, so they must end in CRLF or "Connection" would run into the last of them.
  return "GET " + target + " HTTP/1.1\r\n" + (host == "<none>" ? "" : "Host: " + host + "\r\n") +
         extraHeaders + "Connection: close\r\n\r\n";
}

// Unlike get, this does not know the mark for a missing Host: given it, the request carries that
// text as its host value.
std::string post(const std::string& target, const std::string& host, const std::string& headers,
                 const std::string& body) {
  // The length is counted in bytes from the body itself, so bodies with invalid UTF-8 or of 2 MiB
  // are still framed correctly and are judged on their content.
  return "POST " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// State shared by the whole suite. The token test expects "configured" to be false, so a test that
// pairs this agent with an account would break it whenever it ran first.
class ControlServer : public ::testing::Test {
 protected:
  // googletest calls this once, before the first test of the suite. The folder comes first because
  // its path goes into the agent's environment.
  static void SetUpTestSuite() {
    home_ = new TempDir();
    agent_ = new AgentProcess(home_->path(), vqtest::agentEnv(home_->path()), vqtest::freePort());
  }
  static void TearDownTestSuite() {
    // The agent goes before the folder it was started in, the reverse of the order above.
    delete agent_;
    delete home_;
  }

  // Asked from the agent, not remembered from freePort: an agent can come up on another port than
  // the one it was offered, as the held-port test shows.
  static int port() { return agent_->port(); }
  static std::string hostIP() { return "127.0.0.1:" + std::to_string(port()); }
  // Includes the CRLF, so the result can be joined directly with other header lines.
  static std::string tokenHeader(const std::string& token) {
    return "X-VQ-Token: " + token + "\r\n";
  }
  // The connection goes to the agent's real port whatever the request says, so a false Host or
  // port in a case changes only the text the server reads.
  static RawResponse exchange(const std::string& request) {
    return vqtest::rawExchange(port(), request);
  }

  // Static, because googletest builds a new fixture object for each test and the agent has to
  // outlive them.
  static TempDir* home_;
  static AgentProcess* agent_;
};
TempDir* ControlServer::home_ = nullptr;
AgentProcess* ControlServer::agent_ = nullptr;

// Counting the header tells an absent one from one with an empty value. Without it a browser
// withholds the answer from a page of another origin.
void expectForbidden(const RawResponse& r, const std::string& what) {
  EXPECT_EQ(r.status, 403) << what;
  EXPECT_EQ(r.body, "forbidden\n") << what;
  EXPECT_EQ(r.headers.count("access-control-allow-origin"), 0u) << what;
}

// The refused cases are near misses: a port one too high or too low, a token cut to 31 characters
// or one character longer. A comparison by prefix or by host name alone would let some of them
// through.
TEST_F(ControlServer, TokenGuardAdmitsOnlyTheExactHostsAndToken) {
  const std::string p = std::to_string(port());
  const std::string token = agent_->token();
  struct Case {
    std::string name, request;
    bool admitted;
  };
  // In the absolute form the Host header is right and the target names another host, so checking
  // the header alone is not enough. "LOCALHOST" is refused although host names ignore case: the
  // comparison is exact.
  const Case cases[] = {
      {"ip host", get("/api/state", "127.0.0.1:" + p, tokenHeader(token)), true},
      {"name host", get("/api/state", "localhost:" + p, tokenHeader(token)), true},
      {"HEAD",
       "HEAD /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n" + tokenHeader(token) +
           "Connection: close\r\n\r\n",
       true},
      {"other host", get("/api/state", "evil.com:" + p, tokenHeader(token)), false},
      {"suffix host", get("/api/state", "localhost.evil.com:" + p, tokenHeader(token)), false},
      {"port + 1", get("/api/state", "127.0.0.1:" + std::to_string(port() + 1), tokenHeader(token)),
       false},
      {"port - 1", get("/api/state", "127.0.0.1:" + std::to_string(port() - 1), tokenHeader(token)),
       false},
      {"empty host", get("/api/state", "", tokenHeader(token)), false},
      {"no host", get("/api/state", "<none>", tokenHeader(token)), false},
      {"capitals", get("/api/state", "LOCALHOST:" + p, tokenHeader(token)), false},
      {"no port", get("/api/state", "127.0.0.1", tokenHeader(token)), false},
      {"absolute form",
       get("http://evil.com:" + p + "/api/state", "127.0.0.1:" + p, tokenHeader(token)), false},
      {"no token", get("/api/state", "127.0.0.1:" + p), false},
      {"wrong token", get("/api/state", "127.0.0.1:" + p, tokenHeader(std::string(32, '0'))),
       false},
      {"prefix of token", get("/api/state", "127.0.0.1:" + p, tokenHeader(token.substr(0, 31))),
       false},
      {"longer token", get("/api/state", "127.0.0.1:" + p, tokenHeader(token + "0")), false},
      {"post route, no token", post("/api/sync", "127.0.0.1:" + p, "", "{}"), false},
  };
  for (const Case& c : cases) {
    const RawResponse r = exchange(c.request);
    if (!c.admitted) {
      expectForbidden(r, c.name);
      continue;
    }
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.header("content-type"), "application/json") << c.name;
    EXPECT_EQ(r.headers.count("access-control-allow-origin"), 0u) << c.name;
    // An answer to HEAD has the status and headers of a GET but no body, so there is nothing to
    // parse.
    if (c.name == "HEAD") {
      EXPECT_EQ(r.body, "") << c.name;
    } else {
      auto state = vq::parseJSON(r.body);
      // Has to be the fatal kind of check, since the next lines dereference the parsed value.
      ASSERT_TRUE(state) << c.name;
      // The system reported is that of the agent program, not of the machine running the tests:
      // under Wine it is "windows".
      EXPECT_EQ((*state)["os"], vqtest::agentUnderWine() ? "windows" : "linux");
      EXPECT_EQ((*state)["configured"], false);
    }
  }
}

// A browser opening an address sends no custom header, so here the token travels in the query as
// k.
TEST_F(ControlServer, PageNeedsTheTokenAndCarriesItsSecurityHeaders) {
  const std::string p = std::to_string(port());
  const std::string notice =
      "Velquin Backup is running. Open it from its icon in the system tray, or start the app "
      "again.";
  struct Case {
    std::string name, target, host;
    int status;
  };
  // The last case has the right k and still gets 403: host and token must both be right.
  const Case cases[] = {
      {"right k", "/?k=" + agent_->token(), "127.0.0.1:" + p, 200},
      {"right k, name host", "/?k=" + agent_->token(), "localhost:" + p, 200},
      {"no k", "/", "127.0.0.1:" + p, 403},
      {"wrong k", "/?k=" + std::string(32, 'a'), "127.0.0.1:" + p, 403},
      {"other host", "/?k=" + agent_->token(), "evil.com:" + p, 403},
  };
  for (const Case& c : cases) {
    RawResponse r = exchange(get(c.target, c.host));
    EXPECT_EQ(r.status, c.status) << c.name;
    // These checks stand before the split by status, so the refusal page is held to the same
    // headers as the real one.
    EXPECT_EQ(r.header("cache-control"), "no-store") << c.name;
    EXPECT_EQ(r.header("x-frame-options"), "DENY") << c.name;
    EXPECT_EQ(r.header("referrer-policy"), "no-referrer") << c.name;
    EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8") << c.name;
    if (c.status == 403) {
      EXPECT_NE(r.body.find(notice), std::string::npos) << c.name;
      // The refusal is a readable page, and it must not hand out the token that the request failed
      // to show.
      EXPECT_EQ(r.body.find(agent_->token()), std::string::npos) << c.name;
    } else {
      EXPECT_NE(r.body.find(agent_->token()), std::string::npos) << c.name;
      // The placeholders must be gone: one left over would mean that the page was sent without its
      // values filled in.
      EXPECT_EQ(r.body.find("__TOKEN__"), std::string::npos) << c.name;
      EXPECT_EQ(r.body.find("__DEFAULT_SERVER__"), std::string::npos) << c.name;
    }
  }
}

TEST_F(ControlServer, UnknownPathsAndWrongMethodsAreNotFound) {
  const std::string host = hostIP();
  const std::string auth = tokenHeader(agent_->token());
  // The first four carry a valid token, so the 404 comes from the path or method and not from a
  // missing token. A wrong method gets 404 too, not 405.
  const std::string requests[] = {
      get("/index.html", host, auth),
      get("/api/pair", host, auth),          // a POST route
      post("/api/state", host, auth, "{}"),  // a GET route
      get("/api/state/", host, auth),        // paths match exactly
      get("/i18n.js/x", host),
  };
  for (const std::string& req : requests) {
    const RawResponse r = exchange(req);
    EXPECT_EQ(r.status, 404) << req;
    EXPECT_EQ(r.body, "404 page not found\n") << req;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << req;
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << req;
  }
}

// "/hello" and the website bridge answer only the allowed hosts: a page that
// rebinds its own name to 127.0.0.1 reads nothing of them.
TEST_F(ControlServer, HelloAndTheBridgeAnswerOnlyTheAllowedHosts) {
  // The local string hides the fixture's port() from here on, even in its own initializer, hence
  // the qualified call.
  const std::string port = std::to_string(ControlServer::port());
  const std::string website = "Origin: " + vq::defaultServer() + "\r\n";
  // The statuses are those for an allowed host. The requests that need it carry the website's
  // Origin, so in the first loop the host is what is wrong. The 503 still proves admission, as a
  // refused host would give 403.
  const auto requests = [&](const std::string& host) {
    return std::vector<std::pair<std::string, int>>{
        {get("/hello", host), 200},
        {post("/hello", host, "", "data"), 200},
        {get("/api/ping", host, website), 200},
        {"OPTIONS /api/direct-upload HTTP/1.1\r\nHost: " + host + "\r\n" + website +
             "Connection: close\r\n\r\n",
         204},
        {post("/api/direct-download", host, website, "{}"), 503},
    };
  };
  for (const std::string& host : std::vector<std::string>{
           "attacker.example:" + port, "evil.com", "127.0.0.1", "LOCALHOST:" + port, "<none>"}) {
    // The listed status is not used in this loop: a wrong host must be refused before the route
    // gives its own answer.
    for (const auto& [req, status] : requests(host)) {
      const RawResponse r = exchange(req);
      EXPECT_EQ(r.status, 403) << req;
      EXPECT_EQ(r.body, "forbidden\n") << req;
      EXPECT_EQ(r.header("access-control-allow-origin"), "") << req;
    }
  }
  for (const std::string& host : std::vector<std::string>{hostIP(), "localhost:" + port}) {
    for (const auto& [req, status] : requests(host)) {
      EXPECT_EQ(exchange(req).status, status) << req;
    }
  }
  EXPECT_EQ(exchange(get("/hello", hostIP())).body, "velquin-desktop");
}

// Only the scripts may be kept by the browser, and they say no-store too:
// every other answer carries the recovery key, the token or the account.
TEST_F(ControlServer, NoAnswerIsKeptInTheBrowsersCache) {
  const std::string auth = tokenHeader(agent_->token());
  // The list mixes pages, data, refusals, a 404 and a bad body, because error paths must set the
  // header as well. The /reopen request lacks its own header and so opens no window.
  const std::string requests[] = {
      get("/?k=" + agent_->token(), hostIP()),
      get("/", hostIP()),
      get("/index.html", hostIP()),
      get("/api/state", hostIP(), auth),
      get("/api/state", hostIP()),
      get("/api/encryption/key", hostIP(), auth),
      post("/api/folders", hostIP(), auth, ""),
      get("/hello", hostIP()),
      get("/hello", "evil.com"),
      get("/api/ping", hostIP()),
      post("/api/direct-upload", hostIP(), "", ""),
      post("/reopen", hostIP(), "", ""),
      get("/i18n.js", hostIP()),
  };
  for (const std::string& req : requests) {
    EXPECT_EQ(exchange(req).header("cache-control"), "no-store") << req;
  }
}

// Neither a token nor a proper Host is needed here, so these scripts must not contain anything
// private.
TEST_F(ControlServer, ScriptsAreServedWithoutTheToken) {
  for (const char* path :
       {"/i18n.js", "/i18n-fr.js", "/i18n-es.js", "/i18n-de.js", "/i18n-zh.js"}) {
    const RawResponse r = exchange(get(path, "anything"));
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.header("content-type"), "text/javascript; charset=utf-8") << path;
    EXPECT_EQ(r.header("cache-control"), "no-store") << path;
  }
}

TEST_F(ControlServer, ReopenNeedsTheHostAndTheHeader) {
  // Earlier tests may have opened windows in the shared agent, so the expected number is relative.
  const size_t before = agent_->windows().size();
  struct Case {
    std::string name, request;
    int status;
  };
  // The header's value must be exactly 1; "true" is refused. Browsers ask by preflight before
  // sending a custom header to another origin, so a plain form post arrives without it.
  const Case cases[] = {
      {"no header", post("/reopen", hostIP(), "", ""), 403},
      {"header true", post("/reopen", hostIP(), "X-VQ-Reopen: true\r\n", ""), 403},
      {"other host", post("/reopen", "evil.com", "X-VQ-Reopen: 1\r\n", ""), 403},
      {"right", post("/reopen", hostIP(), "X-VQ-Reopen: 1\r\n", ""), 204},
  };
  for (const Case& c : cases) {
    const RawResponse r = exchange(c.request);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status == 403) {
      EXPECT_EQ(r.body, "forbidden\n") << c.name;
    }
  }
  // The 204 says nothing about when the window appears, so the test waits for the count to rise.
  ASSERT_TRUE(agent_->waitForWindows(before + 1));
  EXPECT_EQ(agent_->windows().back(), "--app=" + agent_->controlURL());
}

TEST_F(ControlServer, UndecodableBodiesAreBadRequests) {
  const std::string auth = tokenHeader(agent_->token());
  // In turn: nothing, two values that are not objects, a cut object, a path of the wrong type, a
  // fraction, a number beyond 64 bits, a text in place of a boolean, invalid UTF-8, and
  // well-formed JSON of just over 2 MiB (2 << 20 letters plus the rest).
  const std::string bodies[] = {
      "",
      "[]",
      "\"text\"",
      "{",
      "{\"path\": 5, \"interval_days\": 2}",
      "{\"path\": \"/tmp\", \"interval_days\": 2.5}",
      "{\"path\": \"/tmp\", \"interval_days\": 99999999999999999999999}",
      "{\"path\": \"/tmp\", \"interval_days\": 2, \"start_now\": \"yes\"}",
      "{\"path\": \"\xff\", \"interval_days\": 2}",
      "{\"path\": \"" + std::string(2 << 20, 'a') + "\"}",
  };
  for (const std::string& body : bodies) {
    const RawResponse r = exchange(post("/api/folders", hostIP(), auth, body));
    // The body is cut to 60 bytes in the message, or the last case would print 2 MiB on failure.
    EXPECT_EQ(r.status, 400) << body.substr(0, 60);
    EXPECT_EQ(r.body, "{\"error\":\"bad request\"}\n") << body.substr(0, 60);
  }
  // Only the first value counts; what follows it is not read.
  const RawResponse r = exchange(post("/api/folders", hostIP(), auth,
                                      "{\"path\": \"/nonexistent-x\", \"interval_days\": 2} ]"));
  // This error comes from looking for the folder, so the object was decoded despite the bracket
  // after it. As the path does not exist, no folder is added to the shared agent.
  EXPECT_EQ(r.body, "{\"error\":\"That folder doesn't exist.\"}\n");
}

TEST_F(ControlServer, MalformedRequestsGetPlainErrorsAndTheServerGoesOn) {
  const RawResponse garbage = exchange("NOT HTTP AT ALL\r\n\r\n");
  EXPECT_EQ(garbage.status, 400);
  const RawResponse hugeHeader =
      exchange("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n");
  EXPECT_EQ(hugeHeader.status, 431);
  // One field longer than a field may be, within the limit of all headers.
  const RawResponse longField =
      exchange("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(100000, 'a') + "\r\n\r\n");
  EXPECT_EQ(longField.status, 431);
  const RawResponse badEscape = exchange(get("/%zz", hostIP()));
  // "%zz" is not a valid escape, which needs two hexadecimal digits after the percent sign.
  EXPECT_EQ(badEscape.status, 400);
  // A long query is only a query.
  const RawResponse longQuery = exchange(get("/?k=" + std::string(30000, 'k'), hostIP()));
  // 403 is the answer to a wrong k, so 30000 characters passed the size limits and reached the
  // token check.
  EXPECT_EQ(longQuery.status, 403);
  // An ordinary request at the end shows that none of the above stopped the server.
  EXPECT_EQ(exchange(get("/hello", hostIP())).body, "velquin-desktop");
}

TEST_F(ControlServer, SecondStartHandsOverToTheRunningAgent) {
  const size_t before = agent_->windows().size();
  vqtest::RunOptions opts;
  // The second process gets the environment of the first, so both work from the same home and the
  // second can find the running agent.
  opts.env = agent_->env();
  const auto second = vqtest::run(vqtest::agentCommand(), opts);
  EXPECT_EQ(second.status, 0) << second.err;
  ASSERT_TRUE(agent_->waitForWindows(before + 1));
  // The address is that of the first agent, with its port and token, so the second start did not
  // put up a server of its own.
  EXPECT_EQ(agent_->windows().back(), "--app=" + agent_->controlURL());

  // A --background start ends without a visible effect.
  const auto background = vqtest::run(vqtest::agentCommand({"--background"}), opts);
  EXPECT_EQ(background.status, 0) << background.err;
  // That nothing happens cannot be waited for, so the test pauses and then counts. The one extra
  // window is from the start above.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(agent_->windows().size(), before + 1);
}

TEST(ControlServerPort, PortHeldByAnotherProgramLeadsToAFreePort) {
  // A listener that never answers: the probe times out.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and bind lets the system choose a free one.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Without any accept call the kernel still completes connections up to the backlog, so a client
  // connects and then gets no reply.
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // getsockname fills in the port that bind chose, in network byte order.
  const int held = ntohs(addr.sin_port);

  TempDir home;
  // The socket stays open until the end of the test; closed earlier, its port would be free for
  // the agent to take.
  AgentProcess agent(home.path(), vqtest::agentEnv(home.path()), held);
  EXPECT_NE(agent.port(), held);
  // The Host must name the port the agent really got, since the check compares it exactly.
  const RawResponse r =
      vqtest::rawExchange(agent.port(), get("/hello", "127.0.0.1:" + std::to_string(agent.port())));
  EXPECT_EQ(r.body, "velquin-desktop");
  ::close(fd);
}

}  // namespace

namespace {

TEST(ControlServerPage, DefaultServerCannotEndThePageScriptString) {
  TempDir home;
  auto env = vqtest::agentEnv(home.path());
  // Holds a single quote, a double quote and a closing script tag. An HTML parser ends the script
  // at that tag even inside a string, so escaping the quotes alone would not do.
  env["VELQUIN_BACKUP_SERVER"] = "https://a'b\"c</script>";
  AgentProcess agent(home.path(), env, vqtest::freePort());
  const RawResponse r = vqtest::rawExchange(
      agent.port(), get("/?k=" + agent.token(), "127.0.0.1:" + std::to_string(agent.port())));
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("https://a\\u0027b\\\"c\\u003c/script\\u003e"), std::string::npos);
  EXPECT_EQ(r.body.find("a'b"), std::string::npos);
}

}  // namespace
