#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "../platform.h"

namespace vq::platform {

const char* osName() { return "linux"; }

Result<std::string> userConfigDir() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg != '\0') {
    if (xdg[0] != '/') return Error::make("path in $XDG_CONFIG_HOME is relative");
    return std::string(xdg);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return Error::make("neither $XDG_CONFIG_HOME nor $HOME are defined");
  }
  return std::string(home) + "/.config";
}

Result<std::string> selfExePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error::make("cannot find the program's own path: " + ec.message());
  return p.string();
}

const char* installedExeName() { return "Velquin-Backup"; }

namespace {
sigset_t quitSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void prepareQuit() {
  const sigset_t set = quitSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void waitForQuit() {
  const sigset_t set = quitSignals();
  int sig = 0;
  sigwait(&set, &sig);
}

}  // namespace vq::platform
