#include <malloc.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "../files.h"
#include "../platform.h"

namespace vq::platform {

const char* osName() { return "linux"; }

std::string systemLocale() {
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == 0) continue;
    const std::string text = value;
    return text.substr(0, text.find(':'));  // LANGUAGE lists several
  }
  return "";
}

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

std::optional<std::string> environmentVariable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

int32_t localOffsetSeconds(int64_t unixSeconds) {
  const time_t t = static_cast<time_t>(unixSeconds);
  tm parts{};
  if (localtime_r(&t, &parts) == nullptr) return 0;
  return static_cast<int32_t>(parts.tm_gmtoff);
}

void tuneAllocator() {
  // glibc maps blocks above its threshold on their own and trims freed
  // memory above another; both adapt to what was freed last, which with the
  // encryptor's two buffers per file means returning and re-faulting them
  // for every file. Fixed values keep megabyte buffers in the heap, and up
  // to 32 MiB of freed memory for reuse.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 32 << 20);
  // Each thread that allocates would otherwise get an arena of its own that
  // keeps what it freed: the restore's 32 downloads held 90 MiB of freed
  // buffers for 3 MiB of live data. Two arenas keep that within bounds; the
  // threads spend their time in transfers and ciphers, not in the allocator.
  mallopt(M_ARENA_MAX, 2);
}

void ignoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

namespace {

// An XDG base folder: the variable's absolute path, else $HOME/`fallback`.
Result<std::string> xdgDir(const char* variable, const char* fallback) {
  if (const char* xdg = std::getenv(variable); xdg != nullptr && *xdg != '\0') {
    if (xdg[0] != '/') return Error::make(std::string("path in $") + variable + " is relative");
    return std::string(xdg);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return Error::make(std::string("neither $") + variable + " nor $HOME are defined");
  }
  return std::string(home) + "/" + fallback;
}

}  // namespace

Result<std::string> userConfigDir() { return xdgDir("XDG_CONFIG_HOME", ".config"); }

Result<std::string> userCacheDir() { return xdgDir("XDG_CACHE_HOME", ".cache"); }

Result<std::string> userStateDir() { return xdgDir("XDG_STATE_HOME", ".local/state"); }

Result<std::string> homeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    return std::string(home);
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return std::string(pw->pw_dir);
  }
  return Error::make("cannot find the home folder");
}

Result<std::string> selfExePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error::make("cannot find the program's own path: " + ec.message());
  return p.string();
}

const char* installedExeName() { return "Velquin-Backup"; }

bool isPackagedProgram(const std::string& exe) { return exe.starts_with("/usr/"); }

std::optional<std::string> setUpLogFile() {
  auto dir = userStateDir();
  if (!dir) return std::nullopt;
  return joinPath(joinPath(*dir, "velquin-stoweld"), "velquin-backup.log");
}

bool lacksStandardStream(std::FILE*) { return false; }

// A Linux program always has the streams its starter gave it.
void useParentConsole() {}

namespace {
sigset_t quitSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}
}  // namespace

void prepareQuit() {
  const sigset_t set = quitSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int waitForQuit() {
  const sigset_t set = quitSignals();
  int sig = 0;
  sigwait(&set, &sig);
  return 128 + sig;
}

}  // namespace vq::platform
