// The agent's run modes through the real binary: exit statuses, exact
// messages and what each mode leaves on disk.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"
#include "testutil.h"
#include "version.h"

namespace {

using vqtest::TempDir;

// GoogleTest builds a new fixture object for every test, so each test starts with its own home
// folder. Loops inside one test share that folder unless they make another.
class RunModes : public ::testing::Test {
 protected:
  // Runs the agent to its end with an environment built around the temporary home. Tests that need
  // an extra variable or a process still running build their own RunOptions instead.
  vqtest::RunResult agent(const std::vector<std::string>& args) {
    vqtest::RunOptions opts;
    opts.env = vqtest::agentEnv(home.path());
    return vqtest::run(vqtest::agentCommand(args), opts);
  }
  std::string configFile() const { return home / ".config/velquin-stoweld/config.json"; }

  TempDir home;
};

TEST_F(RunModes, SyncOnceOnFreshComputerCreatesOnlyTheConfigFolder) {
  // The stray second word must not change the outcome: the first argument alone selects the mode
  // here.
  const auto r = agent({"--sync-once", "ignored"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "not configured yet — run the app normally once to pair it with your Velquin "
            "account\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(vqtest::listDir(home / ".config"), std::vector<std::string>{"velquin-stoweld"});
  EXPECT_TRUE(vqtest::listDir(home / ".config/velquin-stoweld").empty());
  // Under Wine the harness made the profile's folders; modes are Linux's.
  if (vqtest::agentUnderWine()) return;
  // An exact match on the whole home also rules out the .local/state log folder that a resident
  // run creates.
  EXPECT_EQ(vqtest::listDir(home.path()), std::vector<std::string>{".config"});
  struct stat st {};
  ASSERT_EQ(::stat((home / ".config/velquin-stoweld").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving only the permissions:
  // access for the owner and nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(RunModes, VersionPrintsTheProjectVersionAndStartsNothing) {
  const auto r = agent({"--version", "--background"});
  EXPECT_EQ(r.status, 0);
  // Printed before the streams are set up: a Windows console's line end.
  const std::string lineEnd = vqtest::agentUnderWine() ? "\r\n" : "\n";
  EXPECT_EQ(r.out, "velquin-backup " + std::string(vq::programVersion()) + lineEnd);
  EXPECT_EQ(r.err, "");
  if (vqtest::agentUnderWine()) return;
  EXPECT_TRUE(vqtest::listDir(home.path()).empty()) << "no configuration, log or window page";
}

// A listener on the control port that never accepts: a run that looked for
// a running agent would leave a connection waiting on it.
class WatchedPort {
 public:
  WatchedPort() {
    // Non-blocking matters for contacted(): accept() then returns at once when no connection is
    // queued, where a blocking socket would hang the test.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero from the value initialisation, so bind() lets the kernel pick a free
    // one and getsockname() reads it back into the same struct.
    socklen_t len = sizeof(addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "listen: " << errno;
    }
    port_ = ntohs(addr.sin_port);
  }
  ~WatchedPort() { ::close(fd_); }
  int port() const { return port_; }
  // The kernel completes connections to a listening socket by itself and queues them, so one made
  // during the run can still be found after the agent has ended. Each call takes one connection
  // off the queue, and a failed accept() counts as no contact.
  bool contacted() const {
    const int conn = ::accept(fd_, nullptr, nullptr);
    if (conn >= 0) ::close(conn);
    return conn >= 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(RunModes, HelpAndVersionPrintAndStartOrContactNothing) {
  const std::string lineEnd = vqtest::agentUnderWine() ? "\r\n" : "\n";
  const std::vector<std::vector<std::string>> runs = {
      {"--help"}, {"-h"}, {"--help", "--sync-once"}, {"--version"}};
  for (const auto& args : runs) {
    SCOPED_TRACE(args.front());
    // A new listener for each run keeps a connection left by one run from being counted against
    // the next.
    WatchedPort port;
    vqtest::RunOptions opts;
    opts.env = vqtest::agentEnv(home.path());
    (*opts.env)["VELQUIN_BACKUP_PORT"] = std::to_string(port.port());
    const auto r = vqtest::run(vqtest::agentCommand(args), opts);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    if (args.front() == "--version") {
      EXPECT_EQ(r.out, "velquin-backup " + std::string(vq::programVersion()) + lineEnd);
    } else {
      // rfind with position 0 can match only at the very start, so a result of 0 means "begins
      // with this text"; anything else gives npos.
      EXPECT_EQ(r.out.rfind("usage: velquin-backup [--background]", 0), 0u) << r.out;
      for (const char* mode : {"--sync-once", "--restore DIR", "--verify", "--send", "--version"}) {
        EXPECT_NE(r.out.find(mode), std::string::npos) << mode;
      }
    }
    EXPECT_FALSE(port.contacted());
    if (!vqtest::agentUnderWine()) {
      EXPECT_TRUE(vqtest::listDir(home.path()).empty());
    }
  }
}

TEST_F(RunModes, UnknownOptionPrintsTheUsageAndExits2) {
  // Covers an unknown long and short option, a known option in the wrong case, and a lone dash.
  for (const char* option : {"--frobnicate", "-x", "--Background", "-"}) {
    SCOPED_TRACE(option);
    WatchedPort port;
    vqtest::RunOptions opts;
    opts.env = vqtest::agentEnv(home.path());
    (*opts.env)["VELQUIN_BACKUP_PORT"] = std::to_string(port.port());
    const auto r = vqtest::run(vqtest::agentCommand({option}), opts);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    const std::string first = std::string("velquin-backup: unknown option ") + option;
    EXPECT_EQ(r.err.rfind(first, 0), 0u) << r.err;
    EXPECT_NE(r.err.find("usage: velquin-backup [--background]"), std::string::npos) << r.err;
    EXPECT_FALSE(port.contacted());
  }
}

TEST_F(RunModes, SyncOnceRefusesADamagedConfigAndLeavesItAlone) {
  struct Case {
    const char* name;
    std::string content;
    // Compared as a prefix of stderr. Messages ending in a newline pin the whole first line, while
    // "invalid character" leaves the rest of its line open.
    std::string message;
  };
  const Case cases[] = {
      {"cut short", "{\n  \"server_url\": \"https://x\",\n  \"devi",
       "could not load config: unexpected end of JSON input\n"},
      {"empty", "", "could not load config: unexpected end of JSON input\n"},
      {"not JSON", "server_url=https://x\n", "could not load config: invalid character"},
      {"wrong type", "{\"folders\": 3}",
       "could not load config: config: \"folders\" is not a list\n"},
  };
  for (const auto& c : cases) {
    vqtest::writeFile(configFile(), c.content);
    const auto r = agent({"--sync-once"});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << c.name << ": " << r.err;
    EXPECT_EQ(vqtest::readFile(configFile()), c.content) << c.name << ": never overwritten";
  }
}

TEST_F(RunModes, UnreadableConfigIsReportedWithTheSystemMessage) {
  ASSERT_EQ(::mkdir((home / ".config").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((home / ".config/velquin-stoweld").c_str(), 0700), 0);
  // Opening a folder for reading succeeds on Linux and the read then fails with EISDIR. Unlike
  // removed permission bits, this also fails for root.
  ASSERT_EQ(::mkdir(configFile().c_str(), 0700), 0);  // a folder where the file should be
  const auto r = agent({"--sync-once"});
  EXPECT_EQ(r.status, 1);
  if (vqtest::agentUnderWine()) {
    // The agent names the file by its place in the Windows profile.
    const std::string start = "could not load config: read C:\\users\\";
    // Only the two ends of the path are compared, because the user name between them depends on
    // the Wine profile.
    const std::string end = "\\AppData\\Roaming\\velquin-stoweld\\config.json: is a folder\n";
    EXPECT_EQ(r.err.rfind(start, 0), 0u) << r.err;
    EXPECT_TRUE(r.err.ends_with(end)) << r.err;
    return;
  }
  EXPECT_EQ(r.err.rfind("could not load config: read " + configFile() + ": Is a directory", 0), 0u)
      << r.err;
}

TEST_F(RunModes, ResidentAgentStopsOnDamagedConfigWithTheLoggedLine) {
  vqtest::writeFile(configFile(), "{");
  const auto r = agent({});
  EXPECT_EQ(r.status, 1);
  // Log lines start with the local date and time.
  EXPECT_NE(r.err.find(" could not load config: unexpected end of JSON input\n"), std::string::npos)
      << r.err;
  // With a stamp shaped YYYY/MM/DD hh:mm:ss, index 4 is the first slash and index 13 the colon
  // after the hour. The size test comes first so that short output fails the check without being
  // indexed out of range.
  EXPECT_TRUE(r.err.size() > 20 && r.err[4] == '/' && r.err[13] == ':') << r.err;
  EXPECT_EQ(vqtest::readFile(configFile()), "{");
  if (vqtest::agentUnderWine()) return;  // the Windows log file: tests/windows
  // And in the log file of the state folder, stamped.
  const std::string log = home.path() + "/.local/state/velquin-stoweld/velquin-backup.log";
  ASSERT_TRUE(vqtest::exists(log));
  EXPECT_EQ(vqtest::countLogLines(vqtest::readFile(log),
                                  "could not load config: unexpected end of JSON input"),
            1);
}

TEST_F(RunModes, ResidentAgentQuitsOnSigtermAndSigint) {
  if (vqtest::agentUnderWine()) GTEST_SKIP() << "Windows programs get no signals";
  for (const int sig : {SIGTERM, SIGINT}) {
    // The empty string stands for no argument at all, and a plain word that is not an option must
    // also start the resident agent.
    for (const char* arg : {"", "--background", "anything"}) {
      std::vector<std::string> argv = vqtest::agentCommand();
      if (*arg) argv.push_back(arg);
      // The wait below takes the configuration folder as the sign of a start, so a home reused
      // from an earlier round would end it too soon.
      TempDir fresh;
      vqtest::RunOptions opts;
      opts.env = vqtest::agentEnv(fresh.path());
      vqtest::Process p(argv, opts);
      // The agent has started once it created its configuration folder.
      for (int i = 0; i < 500 && !vqtest::exists(fresh / ".config/velquin-stoweld"); ++i) {
        usleep(10000);
      }
      // The folder shows only that startup has begun. A signal that arrives before its handler is
      // in place would kill the process by default instead of giving status 0.
      usleep(100000);
      p.signal(sig);
      const auto r = p.wait(30);
      EXPECT_EQ(r.status, 0) << "signal " << sig << " arg '" << arg << "': " << r.err;
    }
  }
}

// The running agent ignores SIGPIPE from its start: a peer that closes a
// socket can never end it.
TEST_F(RunModes, AgentIgnoresBrokenPipes) {
  if (vqtest::agentUnderWine()) GTEST_SKIP() << "Windows has no SIGPIPE";
  vqtest::RunOptions opts;
  opts.env = vqtest::agentEnv(home.path());
  vqtest::Process p(vqtest::agentCommand({"--background"}), opts);
  const std::string statusFile = "/proc/" + std::to_string(p.pid()) + "/status";
  unsigned long long ignored = 0;
  // Signal n is bit n-1 of the mask: SIGPIPE is 13 on Linux, so bit 12, or 0x1000. Polling stops
  // once the bit is set, or after 500 rounds of 10 ms, about five seconds.
  for (int i = 0; i < 500 && (ignored & (1ull << (SIGPIPE - 1))) == 0; ++i) {
    const std::string text = vqtest::readFile(statusFile);
    const size_t at = text.find("SigIgn:\t");
    // The label with its tab is 8 characters long, followed by 16 hex digits. For example,
    // 0000000000001000 parses to 4096, which has bit 12 set. If the label is not found, the last
    // value stays and the loop tries again.
    if (at != std::string::npos) ignored = std::stoull(text.substr(at + 8, 16), nullptr, 16);
    usleep(10000);
  }
  EXPECT_NE(ignored & (1ull << (SIGPIPE - 1)), 0u);
  // Stopped once it has started (its configuration folder is there).
  for (int i = 0; i < 500 && !vqtest::exists(home / ".config/velquin-stoweld"); ++i) usleep(10000);
  usleep(100000);
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(30).status, 0);
}

// Writing to a socket whose peer has gone is an error of that write, not
// the end of the process (checked in a child, which the signal would end).
TEST(BrokenPipes, AreAnErrorNotTheEnd) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves only through _exit(), so it never returns into the test runner or flushes
  // output buffers copied from the parent. Its status tells the outcomes apart: 0 for EPIPE, 2 for
  // any other write result, 3 if the socket pair could not be made.
  if (child == 0) {
    vq::platform::ignoreBrokenPipes();
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) ::_exit(3);
    ::close(pair[1]);
    const ssize_t n = ::write(pair[0], "x", 1);
    ::_exit(n < 0 && errno == EPIPE ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // WEXITSTATUS has a meaning only after a normal exit, so death by a signal has to stop the test
  // first.
  ASSERT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
