// Stand-in for the Linux desktop layer.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include <cstdio>

#include "../desktop.h"

namespace vq::platform {

bool autostartEnabled() { return false; }
Error setAutostart(bool, const std::string&) { return {}; }
bool shortcutEnabled() { return false; }
Error setShortcut(bool, const std::string&) { return {}; }
bool sendToEnabled() { return false; }
Error setSendTo(bool, const std::string&) { return {}; }
void notify(const std::string&, const std::string&) {}
std::string notifyReplace(const std::string&, const std::string&, const std::string&) { return ""; }
Error copyToClipboard(const std::string&) { return Error::make("no clipboard"); }
std::vector<std::string> driveRoots() { return {"/"}; }
void openApp(const std::string& url) {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((display == nullptr || *display == 0) && (wayland == nullptr || *wayland == 0)) {
    if (::isatty(STDERR_FILENO)) std::fprintf(stderr, "Open %s\n", url.c_str());
    return;
  }
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "";
  for (const char* name : {"microsoft-edge", "chromium", "google-chrome"}) {
    size_t start = 0;
    while (start <= dirs.size()) {
      const size_t end = std::min(dirs.find(':', start), dirs.size());
      const std::string exe = dirs.substr(start, end - start) + "/" + name;
      start = end + 1;
      if (::access(exe.c_str(), X_OK) != 0) continue;
      const std::string app = "--app=" + url;
      char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>(app.c_str()),
                      const_cast<char*>("--window-size=560,760"), nullptr};
      pid_t pid = 0;
      if (::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ) == 0) {
        std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
        return;
      }
    }
  }
}
std::string mimeTypeFor(const std::string&) { return "application/octet-stream"; }
std::string downloadDir() { return ""; }
void runTray(const TrayOptions&) {}
void setTrayTooltip(const std::string&) {}
void quitTray() {}

}  // namespace vq::platform
