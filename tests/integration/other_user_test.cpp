// Another local user against this user's agent: that user's programs run
// under an unused uid and gid (setpriv), which needs root; as another user
// the tests are skipped.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "agent_process.h"
#include "background_process.h"
#include "testutil.h"

namespace {

using namespace std::chrono_literals;
using vqtest::AgentProcess;
using vqtest::TempDir;

#define SKIP_UNLESS_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "starting a program as another user needs root"

// A uid (also used as the gid) that no account has.
std::string unusedId() {
  uid_t id = 54321;
  while (::getpwuid(id) != nullptr) ++id;
  return std::to_string(id);
}

// argv running `python3 -c code args...` as the other user (the system
// python: a per-user install may be out of its reach).
std::vector<std::string> asOtherUser(const std::string& code, std::vector<std::string> args = {}) {
  const std::string id = unusedId();
  std::vector<std::string> argv = {"/usr/bin/setpriv",
                                   "--reuid=" + id,
                                   "--regid=" + id,
                                   "--clear-groups",
                                   "/usr/bin/python3",
                                   "-c",
                                   code};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Listens on 127.0.0.1:argv[1] and answers everything as the agent would
// answer "/hello".
constexpr const char* squatter = R"(
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(16)
print("ready", flush=True)
while True:
    c, _ = s.accept()
    c.settimeout(2)
    try:
        c.recv(65536)
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 15\r\nConnection: close\r\n\r\nvelquin-desktop")
    except OSError:
        pass
    c.close()
)";

// Sends its standard input to 127.0.0.1:argv[1] from an IPv4 socket, or
// from an IPv6 one when argv[2] is "6", and prints how many bytes came back
// before the connection ended.
constexpr const char* client = R"(
import socket, sys
if sys.argv[2] == "6":
    c = socket.socket(socket.AF_INET6)
    c.settimeout(10)
    c.connect(("::ffff:127.0.0.1", int(sys.argv[1])))
else:
    c = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
c.sendall(sys.stdin.buffer.read())
got = b""
try:
    while True:
        d = c.recv(65536)
        if not d:
            break
        got += d
except OSError:
    pass
print(len(got))
)";

TEST(OtherUser, SquattedPreferredPortDoesNotStopTheAgentFromServing) {
  SKIP_UNLESS_ROOT();
  const int preferred = vqtest::freePort();
  vqtest::BackgroundProcess squat(asOtherUser(squatter, {std::to_string(preferred)}));
  ASSERT_EQ(squat.firstLine(), "ready") << squat.err();

  TempDir home;
  AgentProcess agent(home.path(), vqtest::agentEnv(home.path()), preferred, {"--background"});
  EXPECT_NE(agent.port(), preferred);
  EXPECT_EQ(vqtest::rawExchange(agent.port(), "GET /hello HTTP/1.1\r\nHost: 127.0.0.1:" +
                                                  std::to_string(agent.port()) +
                                                  "\r\nConnection: close\r\n\r\n")
                .body,
            "velquin-desktop");
  EXPECT_NE(agent.process().err().find("control server: port " + std::to_string(preferred) +
                                       " is held by another user's program; serving on port " +
                                       std::to_string(agent.port())),
            std::string::npos)
      << agent.process().err();
}

TEST(OtherUser, ConnectionsOfAnotherUserAreClosedBeforeAnyRoute) {
  SKIP_UNLESS_ROOT();
  TempDir home;
  AgentProcess agent(home.path(), vqtest::agentEnv(home.path()), vqtest::freePort());
  const std::string host = "Host: 127.0.0.1:" + std::to_string(agent.port()) + "\r\n";
  const size_t windows = agent.windows().size();
  struct Case {
    std::string name, request;
  };
  const Case cases[] = {
      {"hello", "GET /hello HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n"},
      {"reopen", "POST /reopen HTTP/1.1\r\n" + host +
                     "X-VQ-Reopen: 1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"page", "GET /?k=" + agent.token() + " HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n"},
      {"state", "GET /api/state HTTP/1.1\r\n" + host + "X-VQ-Token: " + agent.token() +
                    "\r\nConnection: close\r\n\r\n"},
  };
  for (const Case& c : cases) {
    // The request goes to the helper on its standard input, never on a
    // command line: it carries the token.
    vqtest::RunOptions opts;
    opts.stdinData = c.request;
    // An IPv6 socket reaches 127.0.0.1 too, and is listed in another table.
    for (const char* family : {"4", "6"}) {
      const auto r = vqtest::run(asOtherUser(client, {std::to_string(agent.port()), family}), opts);
      EXPECT_EQ(r.status, 0) << c.name << " over IPv" << family << ": " << r.err;
      EXPECT_EQ(r.out, "0\n") << c.name << " over IPv" << family;
    }
  }
  // The same helper as the agent's own user is served, over either family.
  for (const char* family : {"4", "6"}) {
    vqtest::RunOptions opts;
    opts.stdinData = cases[0].request;
    const auto r =
        vqtest::run({"/usr/bin/python3", "-c", client, std::to_string(agent.port()), family}, opts);
    EXPECT_NE(r.out, "0\n") << "own user over IPv" << family << ": " << r.err;
  }
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(agent.windows().size(), windows) << "another user's /reopen opened a window";

  // The agent's own user is still served.
  EXPECT_EQ(vqtest::rawExchange(agent.port(), "POST /reopen HTTP/1.1\r\n" + host +
                                                  "X-VQ-Reopen: 1\r\nContent-Length: 0\r\n"
                                                  "Connection: close\r\n\r\n")
                .status,
            204);
  EXPECT_TRUE(agent.waitForWindows(windows + 1));
}

}  // namespace
