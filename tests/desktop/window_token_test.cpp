// The control token on its way to the window: the real agent with a
// stand-in browser first on PATH. Another local user can read every
// program's arguments (and often its environment) and every file that is
// not private, so the token must be in none of them; the window must still
// reach the page that the token opens.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.h"
#include "background_process.h"
#include "testutil.h"

namespace {

using vqtest::exists;
using vqtest::readFile;

// One start of the stand-in browser: what it was given and what it read.
struct BrowserCall {
  std::vector<std::string> args;
  std::string environment;  // NAME=value entries, NUL-separated
  std::string page;         // the file named by --app=file://, when there was one
};

// A stand-in "microsoft-edge" (the first browser the agent tries) that
// records each start in `dir`: its arguments, its environment as the
// system shows it to others, and a copy of the page it was asked to open
// (read at once, as a browser does).
class StandInBrowser {
 public:
  StandInBrowser() {
    ::mkdir((bin_ / "calls").c_str(), 0700);
    // /proc/PID/environ is the environment the program was started with.
    vqtest::writeFile(bin_ / "microsoft-edge",
                      "#!/bin/sh\n"
                      "umask 077\n"
                      "PATH=/usr/bin:/bin\n"
                      "rec=$(mktemp '" +
                          bin_ / "calls" +
                          "/call.XXXXXX')\n"
                          "cat /proc/$$/environ > \"$rec.env\"\n"
                          "case $1 in --app=file://*) cp \"${1#--app=file://}\" \"$rec.page\";; "
                          "esac\n"
                          "printf '%s\\0' \"$@\" > \"$rec.tmp\"\n"
                          "mv \"$rec.tmp\" \"$rec.args\"\n");
    ::chmod((bin_ / "microsoft-edge").c_str(), 0700);
  }
  const std::string& dir() const { return bin_.path(); }

  // The calls so far, once there are at least `n` (fewer on timeout).
  std::vector<BrowserCall> calls(size_t n) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<std::string> done;
    for (;;) {
      done.clear();
      for (const std::string& name : vqtest::listDir(bin_ / "calls")) {
        if (name.ends_with(".args")) done.push_back(name.substr(0, name.size() - 5));
      }
      if (done.size() >= n || std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::vector<BrowserCall> out;
    for (const std::string& base : done) {
      const std::string rec = bin_ / ("calls/" + base);
      BrowserCall call;
      const std::string raw = readFile(rec + ".args");
      for (size_t start = 0, end; (end = raw.find('\0', start)) != std::string::npos;
           start = end + 1) {
        call.args.push_back(raw.substr(start, end - start));
      }
      call.environment = readFile(rec + ".env");
      if (exists(rec + ".page")) call.page = readFile(rec + ".page");
      out.push_back(call);
    }
    return out;
  }

 private:
  vqtest::TempDir bin_;
};

// The control URL that a redirect page leads to.
std::string pageTarget(const std::string& page) {
  static const std::regex target(R"re(url=(http://127\.0\.0\.1:\d+/\?k=[0-9a-f]{32})")re");
  std::smatch m;
  return std::regex_search(page, m, target) ? m[1].str() : "";
}

// Every file under `roots` that holds `token`, each checked to be private
// (links are not followed: they are not files of their own).
std::vector<std::string> filesHolding(const std::vector<std::string>& roots,
                                      const std::string& token) {
  namespace fs = std::filesystem;
  std::vector<std::string> found;
  for (const std::string& root : roots) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
      const std::string path = it->path().string();
      if (readFile(path).find(token) == std::string::npos) continue;
      found.push_back(path);
      struct stat st {};
      EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
      EXPECT_EQ(st.st_mode & 077, 0u) << path << " holds the token and others may read it";
      EXPECT_EQ(st.st_uid, ::getuid()) << path;
    }
  }
  return found;
}

TEST(WindowToken, TheTokenReachesTheWindowOnlyThroughAPrivatePage) {
  const struct {
    const char* name;
    bool runtimeDir;  // XDG_RUNTIME_DIR set (else the cache folder takes the page)
  } cases[] = {
      {"runtime folder", true},
      {"no runtime folder", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vqtest::TempDir home, runtime;
    ::chmod(home.path().c_str(), 0755);  // as homes often are
    StandInBrowser browser;
    std::map<std::string, std::string> env{
        {"HOME", home.path()},
        {"XDG_CONFIG_HOME", home / ".config"},
        {"XDG_DATA_HOME", home / ".local/share"},
        {"XDG_CACHE_HOME", home / ".cache"},
        {"PATH", browser.dir() + ":/usr/bin:/bin"},
        {"DISPLAY", ":99"},
        {"VELQUIN_BACKUP_PORT", std::to_string(vqtest::freePort())},
    };
    if (c.runtimeDir) env["XDG_RUNTIME_DIR"] = runtime.path();
    vqtest::RunOptions opts;
    opts.env = env;
    vqtest::BackgroundProcess agent({vqtest::binPath("velquin-backup")}, opts);

    // The first window, then a second start that hands over to this agent.
    std::vector<BrowserCall> calls = browser.calls(1);
    ASSERT_EQ(calls.size(), 1u) << agent.err();
    const std::string url = pageTarget(calls[0].page);
    ASSERT_FALSE(url.empty()) << "the window was not given the page: " << calls[0].args[0];
    const std::string token = url.substr(url.find("?k=") + 3);
    const vqtest::RunResult second = vqtest::run({vqtest::binPath("velquin-backup")}, opts);
    EXPECT_EQ(second.status, 0) << second.err;
    calls = browser.calls(2);
    ASSERT_EQ(calls.size(), 2u);

    const std::string pageFolder = c.runtimeDir ? runtime.path() : home / ".cache/velquin-backup";
    for (const BrowserCall& call : calls) {
      ASSERT_EQ(call.args.size(), 2u);
      EXPECT_TRUE(call.args[0].starts_with("--app=file://" + pageFolder + "/")) << call.args[0];
      EXPECT_EQ(call.args[1], "--window-size=560,760");
      for (const std::string& arg : call.args) EXPECT_EQ(arg.find(token), std::string::npos);
      EXPECT_FALSE(call.environment.empty());
      EXPECT_EQ(call.environment.find(token), std::string::npos);
      EXPECT_EQ(pageTarget(call.page), url);
    }
    EXPECT_EQ(second.err.find(token), std::string::npos);
    EXPECT_EQ(agent.err().find(token), std::string::npos);

    // The page leads to the control page itself.
    const int port = std::stoi(url.substr(17, url.find('/', 17) - 17));
    const vqtest::RawResponse page = vqtest::rawExchange(
        port, "GET /?k=" + token + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                  "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find(token), std::string::npos) << "the control page itself";

    // Only the pages hold the token, and only their owner may read them;
    // quitting removes them before their time is up.
    const std::vector<std::string> holding = filesHolding({home.path(), runtime.path()}, token);
    EXPECT_GE(holding.size(), 1u);
    for (const std::string& path : holding) EXPECT_TRUE(path.starts_with(pageFolder + "/")) << path;
    EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.err();
    EXPECT_TRUE(filesHolding({home.path(), runtime.path()}, token).empty());
  }
}

}  // namespace
