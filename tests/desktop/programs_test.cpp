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
#include "platform/linux/desktop_linux.h"
#include "platform/window_page.h"

// Handed to posix_spawnp, so that Xvfb is started with the test's own environment.
extern char** environ;

namespace {

using vqtest::exists;
using vqtest::readFile;

// The one address used for opening, for the expected page content and for the checks of standard
// error, so that a leak can be found by comparing with it.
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

// The redirect page a browser stand-in was given as "--app=file://PAGE" or
// as xdg-open's argument: its path, checked to be private and to lead to
// `url`.
std::string checkedPage(const std::string& arg) {
  const std::string prefix = "file://";
  // Searched for rather than expected at the start, since the browsers get it behind "--app=" and
  // xdg-open gets it alone.
  const size_t at = arg.find(prefix);
  if (at == std::string::npos) {
    ADD_FAILURE() << "not a file: " << arg;
    return "";
  }
  std::string page;
  // Undoes the percent escapes of the URL to get the path on disk: for "%23" the digits give 0x23,
  // which is "#", and i skips both digits. The bound makes sure that two characters follow the
  // percent sign.
  for (size_t i = at + prefix.size(); i < arg.size(); ++i) {
    if (arg[i] == '%' && i + 2 < arg.size()) {
      page += static_cast<char>(std::stoi(arg.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      page += arg[i];
    }
  }
  struct stat st {};
  // lstat does not follow a link, so a link in place of the page fails the regular-file check
  // below.
  EXPECT_EQ(::lstat(page.c_str(), &st), 0) << page;
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The mask covers the set-id and sticky bits as well, so the mode must be exactly 0600: read and
  // write for the owner and nothing else.
  EXPECT_EQ(st.st_mode & 07777, 0600u) << page;
  EXPECT_EQ(st.st_uid, ::getuid());
  // The address is expected inside the page; the command line, which other users may be able to
  // list, carries only the path of the page.
  EXPECT_EQ(readFile(page), vq::platform::desktop::redirectPage(url));
  return page;
}

// A private runtime folder and an empty cache folder for the pages.
struct PageHome {
  // Tests declare this before their EnvScope, so the folders still exist when that scope ends.
  vqtest::TempDir runtime, cache;
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"XDG_RUNTIME_DIR", runtime.path()}, {"XDG_CACHE_HOME", cache.path()}};
  }
};

// Joins two sets of variables; where both name the same one, the value from b wins. An entry
// without a value is kept as such, as it stands for a variable to be unset.
std::map<std::string, std::optional<std::string>> with(
    std::map<std::string, std::optional<std::string>> a,
    const std::map<std::string, std::optional<std::string>>& b) {
  for (const auto& [k, v] : b) a[k] = v;
  return a;
}

TEST(OpenApp, FirstBrowserFoundStartsInAppModeOnAPrivatePage) {
  // Each row leaves out the browsers that earlier rows started, so the next one in the order has
  // to be picked. Later candidates and xdg-open stay installed to show that they are passed over.
  const struct {
    std::vector<std::string> installed;
    std::string started;
  } cases[] = {
      {{"microsoft-edge", "microsoft-edge-stable", "chromium", "google-chrome", "brave-browser",
        "xdg-open"},
       "microsoft-edge"},
      {{"microsoft-edge-stable", "chromium", "chromium-browser", "xdg-open"},
       "microsoft-edge-stable"},
      {{"chromium", "chromium-browser", "google-chrome", "xdg-open"}, "chromium"},
      {{"chromium-browser", "google-chrome", "google-chrome-stable", "xdg-open"},
       "chromium-browser"},
      {{"google-chrome", "google-chrome-stable", "brave-browser", "xdg-open"}, "google-chrome"},
      {{"google-chrome-stable", "brave-browser", "xdg-open"}, "google-chrome-stable"},
      {{"brave-browser", "xdg-open"}, "brave-browser"},
  };
  for (const auto& c : cases) {
    FakeTools tools(c.installed);
    PageHome pages;
    dtest::EnvScope env(
        with(pages.env(),
             {{"PATH", tools.path()}, {"DISPLAY", ":97"}, {"WAYLAND_DISPLAY", std::nullopt}}));
    vq::platform::openApp(url);
    const auto args = dtest::recordedArgs(tools / c.started);
    ASSERT_EQ(args.size(), 3u) << c.started;
    EXPECT_EQ(args[0], tools / c.started);
    EXPECT_TRUE(args[1].starts_with("--app=file://" + pages.runtime.path() + "/")) << args[1];
    EXPECT_EQ(args[2], "--window-size=560,760");
    checkedPage(args[1]);
    for (const std::string& other : c.installed) {
      if (other != c.started) {
        EXPECT_FALSE(exists(tools / other + ".args")) << other;
      }
    }
  }
}

TEST(OpenApp, WithoutABrowserTheDefaultOneOpensThePage) {
  FakeTools tools({"xdg-open"});
  PageHome pages;
  // Only WAYLAND_DISPLAY is set here, which shows that a Wayland session without an X display
  // counts as having a screen.
  dtest::EnvScope env(
      with(pages.env(),
           {{"PATH", tools.path()}, {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", "wayland-7"}}));
  vq::platform::openApp(url);
  const auto args = dtest::recordedArgs(tools / "xdg-open");
  // xdg-open gets the page alone; the app mode and window size options belong to the browsers.
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[0], tools / "xdg-open");
  checkedPage(args[1]);
}

// Where the page goes: the runtime folder only when it is this user's and
// no one else can change it, else a private folder in the cache folder;
// nothing opens when neither is private. The page is gone after its time.
TEST(OpenApp, ThePageGoesToAFolderOnlyThisUserControls) {
  // The states in which the runtime folder is offered. Only the first is acceptable; each of the
  // others breaks one condition and must lead to the cache folder.
  enum class Runtime { privateDir, unset, relative, groupWritable, worldWritable, link };
  const struct {
    const char* name;
    Runtime runtime;
    bool cacheOpen;     // the cache's own folder exists and anyone may write to it
    const char* where;  // "runtime", "cache" or "" for nothing opened
  } cases[] = {
      {"private runtime folder", Runtime::privateDir, false, "runtime"},
      {"no runtime folder", Runtime::unset, false, "cache"},
      {"relative runtime folder", Runtime::relative, false, "cache"},
      {"group may write", Runtime::groupWritable, false, "cache"},
      {"anyone may write", Runtime::worldWritable, false, "cache"},
      {"runtime folder is a link", Runtime::link, false, "cache"},
      {"neither is private", Runtime::worldWritable, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools tools({"chromium"});
    vqtest::TempDir runtime, cache;
    // Starts as the private folder; the switch then changes either this value or the folder
    // itself. No value means that the variable is unset.
    std::optional<std::string> runtimeVar = runtime.path();
    switch (c.runtime) {
      case Runtime::privateDir:
        break;
      case Runtime::unset:
        runtimeVar = std::nullopt;
        break;
      case Runtime::relative:
        runtimeVar = "run/user";
        break;
      // Mode 0770 keeps other users out but lets the group add or replace files, which is enough
      // to refuse the folder.
      case Runtime::groupWritable:
        ::chmod(runtime.path().c_str(), 0770);
        break;
      // Mode 01777 is that of a shared temporary folder. The sticky bit stops others from removing
      // the page, but they can still write to the folder, so it does not count as private.
      case Runtime::worldWritable:
        ::chmod(runtime.path().c_str(), 01777);
        break;
      // The link leads to a private folder of the same user, so it is refused for being a link and
      // not for what it points to.
      case Runtime::link:
        ::symlink(cache.path().c_str(), (tools / "runtime-link").c_str());
        runtimeVar = tools / "runtime-link";
        break;
    }
    // A name that the page's file URL must escape.
    const std::string cacheHome = cache / "my cache #1 ü%";
    const std::string cacheDir = cacheHome + "/velquin-backup";
    // The mode given to mkdir is reduced by the umask, so chmod sets the write bits for all. The
    // parent stays private, which leaves the folder's own mode as the thing under test.
    if (c.cacheOpen) {
      ::mkdir(cacheHome.c_str(), 0700);
      ::mkdir(cacheDir.c_str(), 0777);
      ::chmod(cacheDir.c_str(), 0777);
    }
    dtest::EnvScope env({{"PATH", tools.path()},
                         {"DISPLAY", ":97"},
                         {"XDG_RUNTIME_DIR", runtimeVar},
                         {"XDG_CACHE_HOME", cacheHome}});
    // This form takes the lifetime of the page; 700 milliseconds is short enough for the test to
    // see the page go.
    vq::platform::desktop::openApp(url, std::chrono::milliseconds(700));
    if (*c.where == '\0') {
      // A program that must not start gives no event to wait for, so the test allows it a moment
      // to leave its record before checking that there is none.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_FALSE(exists(tools / "chromium.args"));
      EXPECT_TRUE(vqtest::listDir(cacheDir).empty());
      EXPECT_TRUE(vqtest::listDir(runtime.path()).empty());
      continue;
    }
    const auto args = dtest::recordedArgs(tools / "chromium");
    ASSERT_EQ(args.size(), 3u);
    // Has to run while the page still exists, that is within the 700 milliseconds given above.
    const std::string page = checkedPage(args[1]);
    const std::string folder = std::string(c.where) == "runtime" ? runtime.path() : cacheDir;
    // Cuts the file name off at the last slash: "/a/b/page" gives "/a/b".
    EXPECT_EQ(page.substr(0, page.rfind('/')), folder);
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // 022 are the write bits of group and others; neither may be set on the folder that was used.
    EXPECT_EQ(st.st_mode & 022, 0u);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polls instead of sleeping once, so the test ends soon after the removal and a slow machine
    // still has up to 5 seconds.
    while (exists(page) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(exists(page)) << "removed after its time";
  }
}

TEST(OpenApp, BrowserThatCannotStartFallsBackToTheNext) {
  FakeTools tools({"chromium", "xdg-open"});
  // The file exists and is executable, so a search of PATH finds it, but its interpreter does not
  // exist and starting it fails. That failure has to be noticed for chromium to get its turn.
  vqtest::writeFile(tools / "microsoft-edge", "#!/nonexistent/interpreter\n");
  ::chmod((tools / "microsoft-edge").c_str(), 0755);
  PageHome pages;
  dtest::EnvScope env(with(pages.env(), {{"PATH", tools.path()}, {"DISPLAY", ":97"}}));
  vq::platform::openApp(url);
  EXPECT_FALSE(dtest::recordedArgs(tools / "chromium").empty());
}

// Runs `desktop-helper open-app` with its standard error on a terminal or
// in a file, and returns what reached standard error.
std::string openAppStderr(bool terminal,
                          const std::map<std::string, std::optional<std::string>>& env) {
  int master = -1, errFd = -1;
  vqtest::TempDir dir;
  // The child gets the slave side as standard error, which makes it a terminal there, and the test
  // reads from the master side. A plain file plays the part of a log.
  if (terminal) {
    int slave = -1;
    EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    errFd = slave;
  } else {
    errFd = ::open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  std::vector<std::string> envStrings = dtest::environmentWith(env);
  std::vector<char*> envp;
  // The pointers lead into envStrings, which must stay alive and unchanged until the child has
  // been started.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string helper = dtest::peerPath("desktop-helper"), mode = "open-app", arg = url;
  char* argv[] = {helper.data(), mode.data(), arg.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Only standard error is redirected; the helper shares standard input and output with the test.
  posix_spawn_file_actions_adddup2(&fa, errFd, 2);
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, argv[0], &fa, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(errFd);
  // The test's own copy of the descriptor is closed and the child is waited for before anything is
  // read, so the output is complete. On a terminal it has to fit into the terminal's buffer, as
  // nobody reads it in the meantime.
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  if (!terminal) return readFile(dir / "stderr");
  std::string out;
  char buf[1024];
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  // The master is non-blocking, so the loop ends when the buffer is empty, even if another process
  // still holds the slave side open. End of data shows as a result of 0 or less.
  for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<size_t>(n));
  ::close(master);
  return out;
}

TEST(OpenApp, WithoutADisplayNothingStartsAndOnlyATerminalSeesTheURL) {
  // Browsers and xdg-open are all installed, so it is the missing display alone that keeps them
  // from starting.
  FakeTools tools({"microsoft-edge", "chromium", "google-chrome", "xdg-open"});
  PageHome pages;
  const auto env =
      with(pages.env(),
           {{"PATH", tools.path()}, {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
  EXPECT_EQ(openAppStderr(false, env), "") << "the address holds the token: never in a log";
  const std::string onTerminal = openAppStderr(true, env);
  // Searched for rather than compared, since the message may hold other words and a terminal turns
  // line ends into "\r\n".
  EXPECT_NE(onTerminal.find(url), std::string::npos) << onTerminal;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (const char* n : {"microsoft-edge", "chromium", "google-chrome", "xdg-open"}) {
    EXPECT_FALSE(exists(tools / n + ".args")) << n;
  }
  EXPECT_TRUE(vqtest::listDir(pages.runtime.path()).empty()) << "no page without a window";
}

TEST(OpenApp, BrowserOutputDoesNotReachTheAgentsLog) {
  FakeTools tools({"chromium"});
  PageHome pages;
  const std::string err =
      openAppStderr(false, with(pages.env(), {{"PATH", tools.path()}, {"DISPLAY", ":97"}}));
  // Makes sure that the browser did start; otherwise the empty standard error checked next would
  // prove nothing.
  EXPECT_FALSE(dtest::recordedArgs(tools / "chromium").empty());
  EXPECT_EQ(err, "");
}

// Quotes, a variable, a command separator and backticks would change if a shell saw the text; the
// line ends, tab and non-ASCII letters would change if it were converted on the way.
const std::string awkward = "it's \"quoted\" $HOME; rm -rf / `id`\nsecond line\r\n\ttab ünïcødé";

TEST(Clipboard, ToolsAreTriedInOrderWithTheTextOnStandardInput) {
  // DISPLAY is set in all rows. The first row shows that wl-copy goes first in a Wayland session,
  // the second that it is skipped outside one although it is installed.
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
    // An Error counts as true when something failed, so false means that the copy worked.
    EXPECT_FALSE(vq::platform::copyToClipboard(awkward)) << c.used;
    std::vector<std::string> want{tools / c.used};
    want.insert(want.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(dtest::recordedArgs(tools / c.used), want);
    // The text must arrive byte for byte on standard input; the arguments compared above do not
    // contain it.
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
    // The tool is the only one on PATH, so its exit status of 3 is what the caller is told.
    EXPECT_EQ(err.message(), "xclip failed (exit status 3)");
  }
  {
    // Two objects are needed because one FakeTools gives all its tools the same exit status. xclip
    // fails with 3, then xsel, found in the second folder, succeeds and the failure is forgotten.
    FakeTools tools({"xclip"}, 3);
    FakeTools more({"xsel"});
    dtest::EnvScope env({{"PATH", tools.path() + ":" + more.path()}, {"DISPLAY", ":97"}});
    EXPECT_FALSE(vq::platform::copyToClipboard("x")) << "the next tool is tried";
  }
  {
    // With an empty folder as PATH no tool can be found, which is reported differently from a tool
    // that ran and failed.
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
  // Starts the server and waits until it has written its display number to the pipe, which it does
  // once it is ready for clients. If the pipe, the start or the server fails, the display stays
  // empty and the test has to check for that.
  Xvfb() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    // The child inherits the write end under the same descriptor number, so the number can be
    // passed as an argument.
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
    // The write end is closed here first; otherwise a server that died early would leave the read
    // waiting forever instead of giving end of file. The digits are collected up to the line end,
    // so "99\n" becomes ":99".
    std::string number;
    char c;
    while (pid_ > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~Xvfb() {
    // The check matters: kill with -1 would signal every process this user may signal. Waiting
    // afterwards collects the ended server, so it does not stay behind as a zombie.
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
  // Declared before the environment scope, so the server outlives it and keeps running for all the
  // copies below.
  Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb is needed (scripts/install-deps installs it)";
  // WAYLAND_DISPLAY is unset so that the copy goes to the X server started here and not to a
  // Wayland session of the machine.
  dtest::EnvScope env({{"DISPLAY", x.display()}, {"WAYLAND_DISPLAY", std::nullopt}});
  ASSERT_FALSE(vq::platform::copyToClipboard(awkward));
  // In X the text stays with the program that owns the selection. Reading it back after the copy
  // has returned shows that an owner is still running and answers.
  const vqtest::RunResult r = vqtest::run({"/usr/bin/xclip", "-selection", "clipboard", "-o"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, awkward);
  // A second copy replaces the first.
  ASSERT_FALSE(vq::platform::copyToClipboard("https://velquin.example/s/abc"));
  EXPECT_EQ(vqtest::run({"/usr/bin/xclip", "-selection", "clipboard", "-o"}).out,
            "https://velquin.example/s/abc");
}

}  // namespace
