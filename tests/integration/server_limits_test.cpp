// The control server's time and memory limits on the real agent: the time
// limits shortened through VELQUIN_TEST_SERVER_LIMITS (headers 500 ms, idle
// 500 ms, a stalled transfer 1 s), the size limits as built in.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.h"
#include "testutil.h"

namespace {

using namespace std::chrono_literals;
using vqtest::AgentProcess;
using vqtest::TempDir;

// A client connection to 127.0.0.1, closed with the object.
class Connection {
 public:
  explicit Connection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool connected() const { return connected_; }
  bool send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  // What arrives within `wait`; `closed` tells whether the server ended the
  // connection meanwhile (an end of stream or a reset).
  std::string receive(std::chrono::milliseconds wait, bool& closed) {
    const timeval limit{static_cast<time_t>(wait.count() / 1000),
                        static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        continue;
      }
      closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
      return out;
    }
  }
  // Whether the server ends the connection within `wait`.
  bool closedWithin(std::chrono::milliseconds wait) {
    bool closed = false;
    receive(wait, closed);
    return closed;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// The resident set of a process in KiB, from /proc.
long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

std::string hello(int port) {
  return vqtest::rawExchange(port, "GET /hello HTTP/1.1\r\nHost: 127.0.0.1:" +
                                       std::to_string(port) + "\r\nConnection: close\r\n\r\n")
      .body;
}

// One agent per suite: `ServerLimits` with the short time limits,
// `ServerSizeLimits` with the built-in ones.
template <bool shortTimes>
class AgentSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new TempDir();
    auto env = vqtest::agentEnv(home_->path());
    if (shortTimes) env["VELQUIN_TEST_SERVER_LIMITS"] = "header=500,idle=500,stall=1000";
    agent_ = new AgentProcess(home_->path(), env, vqtest::freePort());
  }
  static void TearDownTestSuite() {
    delete agent_;
    delete home_;
  }

  static inline TempDir* home_ = nullptr;
  static inline AgentProcess* agent_ = nullptr;
};
using ServerLimits = AgentSuite<true>;
using ServerSizeLimits = AgentSuite<false>;

TEST_F(ServerLimits, EachTimeLimitEndsAConnectionThatStopsOrCrawls) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(agent_->port()) + "\r\n";
  struct Case {
    std::string name;
    std::string opening;     // sent at once
    std::string dribble;     // then one byte every 100 ms until the server closes
    std::string answerHead;  // what the answer starts with; empty: no answer
  };
  const Case cases[] = {
      {"nothing sent", "", "", ""},
      {"headers that never end", "GET /hello HTTP/1.1\r\n" + host, std::string(100, 'X'), ""},
      {"idle after an answer", "GET /hello HTTP/1.1\r\n" + host + "\r\n", "", "HTTP/1.1 200"},
      {"a body that stops", "POST /hello HTTP/1.1\r\n" + host + "Content-Length: 1000\r\n\r\nab",
       "", "HTTP/1.1 200"},
  };
  for (const Case& c : cases) {
    Connection conn(agent_->port());
    ASSERT_TRUE(conn.connected()) << c.name;
    ASSERT_TRUE(conn.send(c.opening)) << c.name;
    std::string answer;
    bool closed = false;
    const auto end = std::chrono::steady_clock::now() + 10s;
    for (size_t i = 0; !closed && std::chrono::steady_clock::now() < end; ++i) {
      if (i < c.dribble.size()) conn.send(c.dribble.substr(i, 1));
      answer += conn.receive(100ms, closed);
    }
    EXPECT_TRUE(closed) << c.name;
    EXPECT_EQ(answer.substr(0, c.answerHead.size()), c.answerHead) << c.name;
    if (c.answerHead.empty()) {
      EXPECT_EQ(answer, "") << c.name;
    }
  }
}

TEST_F(ServerLimits, ABodyThatKeepsFlowingIsNeverCut) {
  // Three seconds of a byte every 250 ms: longer than every limit, but no
  // wait between bytes reaches the stall limit.
  const std::string body = R"({"path": "/nonexistent-x",   "interval_days": 2})";
  const std::string head =
      "POST /api/folders HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(agent_->port()) +
      "\r\nX-VQ-Token: " + agent_->token() + "\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n";
  Connection conn(agent_->port());
  ASSERT_TRUE(conn.send(head));
  const size_t steps = 12;
  for (size_t i = 0; i < body.size(); i += (body.size() + steps - 1) / steps) {
    ASSERT_TRUE(conn.send(body.substr(i, (body.size() + steps - 1) / steps))) << i;
    std::this_thread::sleep_for(250ms);
  }
  bool closed = false;
  const std::string answer = conn.receive(5s, closed);
  EXPECT_NE(answer.find("\r\n\r\n{\"error\":\"That folder doesn't exist.\"}\n"), std::string::npos)
      << answer;
}

TEST_F(ServerLimits, IdleConnectionsAreClosedAndThePageAnswersAgain) {
  // More than the server serves at once, none of them sending a byte.
  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < 600; ++i) {
    idle.push_back(std::make_unique<Connection>(agent_->port()));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  int closedByServer = 0;
  for (auto& conn : idle) closedByServer += conn->closedWithin(10s);
  EXPECT_EQ(closedByServer, 600);
  EXPECT_EQ(hello(agent_->port()), "velquin-desktop");
}

TEST_F(ServerSizeLimits, EndlessHeadersKeepMemoryBoundedAndGiveItBack) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer holds freed memory in quarantine and pads every block, so "
                  "the agent's resident size says nothing here; the normal build checks it";
#endif
  const pid_t pid = agent_->process().pid();
  const long before = residentKiB(pid);
  ASSERT_GT(before, 0);

  // 400 connections, each sending up to 1 MiB of one unfinished header in
  // 16 KiB pieces, taking turns, while the agent's memory is sampled.
  constexpr int connections = 400;
  const std::string opening = "GET / HTTP/1.1\r\nHost: x\r\nX-Fill: ";
  const std::string piece(16 * 1024, 'f');
  std::vector<std::unique_ptr<Connection>> conns;
  std::vector<bool> open(connections, true);
  for (int i = 0; i < connections; ++i) {
    conns.push_back(std::make_unique<Connection>(agent_->port()));
    open[i] = conns.back()->connected() && conns.back()->send(opening);
  }
  long peak = before;
  for (int round = 0; round < 64; ++round) {
    for (int i = 0; i < connections; ++i) {
      if (open[i]) open[i] = conns[i]->send(piece);
    }
    peak = std::max(peak, residentKiB(pid));
  }
  conns.clear();
  std::this_thread::sleep_for(2s);
  const long after = residentKiB(pid);

  // Each connection holds at most the header limit (64 KiB) and one read
  // more in its buffer, and as much again in parsed fields, until its 431.
  // Once they are gone the allocator keeps no more than the reserve of
  // freed memory the agent asks of it (32 MiB) and a little.
  const std::string figures = "before " + std::to_string(before) + " KiB, peak " +
                              std::to_string(peak) + " KiB, after " + std::to_string(after) +
                              " KiB";
  EXPECT_LT(peak - before, 64 * 1024) << figures;
  EXPECT_LT(after - before, 40 * 1024) << figures;
  EXPECT_EQ(hello(agent_->port()), "velquin-desktop");
}

TEST_F(ServerSizeLimits, HeadersOverTheLimitAreRefusedWith431) {
  struct Case {
    std::string name;
    size_t fill;
    int status;
  };
  // What a page or a browser sends stays far below the limit (64 KiB).
  const Case cases[] = {
      {"16 KiB of cookies", 16 * 1024, 200},
      {"just under the limit", 60 * 1024, 200},
      {"just over the limit", 65 * 1024, 431},
      {"2 MiB", 2 << 20, 431},
  };
  for (const Case& c : cases) {
    std::string request =
        "GET /hello HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(agent_->port()) +
        "\r\nConnection: close\r\n";
    for (size_t left = c.fill; left > 0;) {
      const size_t n = std::min<size_t>(left, 4000);
      request += "Cookie: " + std::string(n, 'c') + "\r\n";
      left -= n;
    }
    request += "\r\n";
    EXPECT_EQ(vqtest::rawExchange(agent_->port(), request).status, c.status) << c.name;
  }
}

// A declared length that no body can have never reaches a route.
TEST_F(ServerSizeLimits, ImpossibleBodyLengthsAreRefusedBeforeTheRoute) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(agent_->port()) + "\r\n";
  const std::vector<std::pair<std::string, int>> lengths = {
      {"10221272516936189725", 413}, {"18446744073709551615", 413}, {"1e3", 400}};
  for (const std::string target : {"PUT /api/state", "POST /api/direct-upload", "POST /hello"}) {
    for (const auto& [length, status] : lengths) {
      const auto a = vqtest::rawExchange(
          agent_->port(), target + " HTTP/1.1\r\n" + host + "X-VQ-Token: " + agent_->token() +
                              "\r\nContent-Length: " + length + "\r\n\r\nabc");
      EXPECT_EQ(a.status, status) << target << " with " << length;
    }
  }
  EXPECT_EQ(hello(agent_->port()), "velquin-desktop");
}

}  // namespace
