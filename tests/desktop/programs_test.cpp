// The programs the desktop layer starts: the control window's browser and
// the clipboard tools, as recording stand-ins on PATH, and the clipboard
// once more for real: xclip on an Xvfb display, read back with xclip.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop_support.h"
#include "platform/desktop.h"

extern char** environ;

namespace {

using vqtest::exists;
using vqtest::readFile;

const std::string url = "http://127.0.0.1:47821/?t=SECRET-TOKEN";

// A PATH holding only recording stand-ins for `names` (the machine may
// have real browsers and clipboard tools).
struct FakeTools {
  vqtest::TempDir dir;
  explicit FakeTools(const std::vector<std::string>& names, int status = 0) {
    for (const std::string& n : names) dtest::writeRecorder(dir / n, status, "noise " + url);
  }
  std::string path() const { return dir.path(); }
  std::string operator/(const std::string& n) const { return dir / n; }
};

TEST(OpenApp, FirstBrowserFoundStartsInAppMode) {
  const struct {
    std::vector<std::string> installed;
    std::string started;
  } cases[] = {
      {{"microsoft-edge", "chromium", "google-chrome", "xdg-open"}, "microsoft-edge"},
      {{"chromium", "google-chrome", "xdg-open"}, "chromium"},
      {{"google-chrome", "xdg-open"}, "google-chrome"},
  };
  for (const auto& c : cases) {
    FakeTools tools(c.installed);
    dtest::EnvScope env(
        {{"PATH", tools.path()}, {"DISPLAY", ":97"}, {"WAYLAND_DISPLAY", std::nullopt}});
    vq::platform::openApp(url);
    EXPECT_EQ(
        dtest::recordedArgs(tools / c.started),
        (std::vector<std::string>{tools / c.started, "--app=" + url, "--window-size=560,760"}));
    for (const std::string& other : c.installed) {
      if (other != c.started) {
        EXPECT_FALSE(exists(tools / other + ".args")) << other;
      }
    }
  }
}

TEST(OpenApp, WithoutABrowserTheDefaultOneOpensTheURL) {
  FakeTools tools({"xdg-open"});
  dtest::EnvScope env(
      {{"PATH", tools.path()}, {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", "wayland-7"}});
  vq::platform::openApp(url);
  EXPECT_EQ(dtest::recordedArgs(tools / "xdg-open"),
            (std::vector<std::string>{tools / "xdg-open", url}));
}

TEST(OpenApp, BrowserThatCannotStartFallsBackToTheNext) {
  FakeTools tools({"chromium", "xdg-open"});
  vqtest::writeFile(tools / "microsoft-edge", "#!/nonexistent/interpreter\n");
  ::chmod((tools / "microsoft-edge").c_str(), 0755);
  dtest::EnvScope env({{"PATH", tools.path()}, {"DISPLAY", ":97"}});
  vq::platform::openApp(url);
  EXPECT_FALSE(dtest::recordedArgs(tools / "chromium").empty());
}

// Runs `desktop-helper open-app` with its standard error on a terminal or
// in a file, and returns what reached standard error.
std::string openAppStderr(bool terminal,
                          const std::map<std::string, std::optional<std::string>>& env) {
  int master = -1, errFd = -1;
  vqtest::TempDir dir;
  if (terminal) {
    int slave = -1;
    EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    errFd = slave;
  } else {
    errFd = ::open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  std::vector<std::string> envStrings = dtest::environmentWith(env);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string helper = dtest::peerPath("desktop-helper"), mode = "open-app", arg = url;
  char* argv[] = {helper.data(), mode.data(), arg.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, errFd, 2);
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, argv[0], &fa, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(errFd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  if (!terminal) return readFile(dir / "stderr");
  std::string out;
  char buf[1024];
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<size_t>(n));
  ::close(master);
  return out;
}

TEST(OpenApp, WithoutADisplayNothingStartsAndOnlyATerminalSeesTheURL) {
  FakeTools tools({"microsoft-edge", "chromium", "google-chrome", "xdg-open"});
  const std::map<std::string, std::optional<std::string>> env{
      {"PATH", tools.path()}, {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
  EXPECT_EQ(openAppStderr(false, env), "") << "the address holds the token: never in a log";
  const std::string onTerminal = openAppStderr(true, env);
  EXPECT_NE(onTerminal.find(url), std::string::npos) << onTerminal;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (const char* n : {"microsoft-edge", "chromium", "google-chrome", "xdg-open"}) {
    EXPECT_FALSE(exists(tools / n + ".args")) << n;
  }
}

TEST(OpenApp, BrowserOutputDoesNotReachTheAgentsLog) {
  FakeTools tools({"chromium"});
  const std::string err = openAppStderr(false, {{"PATH", tools.path()}, {"DISPLAY", ":97"}});
  EXPECT_FALSE(dtest::recordedArgs(tools / "chromium").empty());
  EXPECT_EQ(err, "");
}

const std::string awkward = "it's \"quoted\" $HOME; rm -rf / `id`\nsecond line\r\n\ttab ünïcødé";

TEST(Clipboard, ToolsAreTriedInOrderWithTheTextOnStandardInput) {
  const struct {
    std::vector<std::string> installed;
    bool wayland;
    std::string used;
    std::vector<std::string> args;
  } cases[] = {
      {{"wl-copy", "xclip", "xsel"}, true, "wl-copy", {}},
      {{"wl-copy", "xclip", "xsel"}, false, "xclip", {"-selection", "clipboard"}},
      {{"xsel"}, false, "xsel", {"--clipboard", "--input"}},
  };
  for (const auto& c : cases) {
    FakeTools tools(c.installed);
    dtest::EnvScope env(
        {{"PATH", tools.path()},
         {"DISPLAY", ":97"},
         {"WAYLAND_DISPLAY", c.wayland ? std::optional<std::string>("wayland-7") : std::nullopt}});
    EXPECT_FALSE(vq::platform::copyToClipboard(awkward)) << c.used;
    std::vector<std::string> want{tools / c.used};
    want.insert(want.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(dtest::recordedArgs(tools / c.used), want);
    EXPECT_EQ(readFile(tools / c.used + ".stdin"), awkward);
  }
}

TEST(Clipboard, FailuresAreReported) {
  {
    FakeTools tools({"xclip"}, 3);
    dtest::EnvScope env(
        {{"PATH", tools.path()}, {"DISPLAY", ":97"}, {"WAYLAND_DISPLAY", std::nullopt}});
    const vq::Error err = vq::platform::copyToClipboard("x");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "xclip failed (exit status 3)");
  }
  {
    FakeTools tools({"xclip"}, 3);
    FakeTools more({"xsel"});
    dtest::EnvScope env({{"PATH", tools.path() + ":" + more.path()}, {"DISPLAY", ":97"}});
    EXPECT_FALSE(vq::platform::copyToClipboard("x")) << "the next tool is tried";
  }
  {
    vqtest::TempDir empty;
    dtest::EnvScope env(
        {{"PATH", empty.path()}, {"DISPLAY", ":97"}, {"WAYLAND_DISPLAY", std::nullopt}});
    const vq::Error err = vq::platform::copyToClipboard("x");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "no clipboard tool found: install wl-clipboard, xclip or xsel");
  }
}

// An X server of the test's own, on a display number it picks itself.
class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    const std::string fd = std::to_string(fds[1]);
    std::vector<std::string> argv{"Xvfb", "-displayfd", fd,  "-nolisten",
                                  "tcp",  "-screen",    "0", "320x240x24"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (::posix_spawnp(&pid_, "Xvfb", &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    std::string number;
    char c;
    while (pid_ > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

TEST(Clipboard, XclipHoldsTheTextOnARealDisplay) {
  Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb is needed (scripts/install-deps installs it)";
  dtest::EnvScope env({{"DISPLAY", x.display()}, {"WAYLAND_DISPLAY", std::nullopt}});
  ASSERT_FALSE(vq::platform::copyToClipboard(awkward));
  const vqtest::RunResult r = vqtest::run({"/usr/bin/xclip", "-selection", "clipboard", "-o"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, awkward);
  // A second copy replaces the first.
  ASSERT_FALSE(vq::platform::copyToClipboard("https://velquin.example/s/abc"));
  EXPECT_EQ(vqtest::run({"/usr/bin/xclip", "-selection", "clipboard", "-o"}).out,
            "https://velquin.example/s/abc");
}

}  // namespace
