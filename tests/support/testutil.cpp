#include "testutil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vqtest {

namespace {

std::string envOr(const char* name, const std::string& fallback = "") {
  const char* v = std::getenv(name);
  return v != nullptr ? v : fallback;
}

// The Windows user's profile folder in the Wine prefix.
std::string wineProfile() {
  const std::string users = envOr("VQ_WINEPREFIX") + "/drive_c/users";
  for (const std::string& name : listDir(users)) {
    // listDir() sorts the names, so the same profile is picked on each call.
    if (name != "Public") return users + "/" + name;
  }
  throw std::runtime_error("no user profile in " + users);
}

// The profile's own folders, set aside while links stand in for them, and
// put back when the tests end (scripts/wine-run puts them back after a
// crash).
constexpr const char* setAsideSuffix = ".vqtest-saved";

struct SetAsideFolders {
  std::vector<std::string> paths;
  ~SetAsideFolders() {
    std::error_code ec;
    for (const std::string& at : paths) {
      // The link has to go first: a folder cannot be renamed onto it. Removing a link leaves its
      // target alone.
      std::filesystem::remove(at, ec);
      std::filesystem::rename(at + setAsideSuffix, at, ec);
    }
  }
};

// Replaces the profile's `entry` with a link to `target`, made if missing.
void linkProfileEntry(const std::string& entry, const std::string& target) {
  namespace fs = std::filesystem;
  // Being static, this puts the folders back when the program exits, not after each call, so later
  // tests can point the links elsewhere.
  static SetAsideFolders setAside;
  fs::create_directories(target);
  const std::string at = wineProfile() + "/" + entry;
  // On a later call the entry at `at` is the link made here, not the profile's own folder. It is
  // just replaced, because the saved name is already taken by the real one.
  const bool ours =
      std::find(setAside.paths.begin(), setAside.paths.end(), at) != setAside.paths.end();
  if (!ours && fs::exists(fs::symlink_status(at))) {
    fs::rename(at, at + setAsideSuffix);
    setAside.paths.push_back(at);
  }
  fs::remove(at);
  fs::create_directory_symlink(target, at);
}

}  // namespace

int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::map<std::string, std::string> privateAgentVariables(const std::string& home) {
  return {{"HOME", home},
          {"XDG_CONFIG_HOME", home + "/.config"},
          {"XDG_DATA_HOME", home + "/.local/share"},
          {"XDG_STATE_HOME", home + "/.local/state"},
          {"XDG_CACHE_HOME", home + "/.cache"},
          // No system bus: the machine's own NetworkManager and UPower
          // (a metered connection, a laptop on battery) hold no test back.
          {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + home + "/.no-system-bus"},
          {"VELQUIN_BACKUP_PORT", std::to_string(freePort())}};
}

std::map<std::string, std::string> agentEnv(const std::string& home) {
  std::map<std::string, std::string> env = privateAgentVariables(home);
  for (const char* keep : {"PATH", "TMPDIR", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LANG"}) {
    if (const char* v = std::getenv(keep)) env[keep] = v;
  }
  if (agentUnderWine()) {
    linkProfileEntry("AppData/Roaming", home + "/.config");
    linkProfileEntry("Downloads", home + "/Downloads");
    linkProfileEntry("Desktop", home + "/Desktop");
  }
  return env;
}

bool agentUnderWine() { return !envOr("VQ_AGENT_EXE").empty(); }

std::string agentStateDir(const std::string& home) {
  return agentUnderWine() ? wineProfile() + "/AppData/Local" : home + "/.local/state";
}

std::vector<std::string> agentCommand(const std::vector<std::string>& args,
                                      const std::string& program) {
  std::vector<std::string> argv;
  if (agentUnderWine()) {
    argv = {envOr("VQ_WINE_RUN"), program.empty() ? envOr("VQ_AGENT_EXE") : program};
  } else {
    argv = {program.empty() ? binPath("velquin-backup") : program};
  }
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::string agentPath(const std::string& path) {
  if (!agentUnderWine()) return path;
  std::string out = "Z:" + path;
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

// `mu` guards the output and the open flags, which the reader thread changes; `cv` is signalled
// after each change. `waited` is read without the lock, so wait() belongs to one thread.
struct Process::Impl {
  std::mutex mu;
  std::condition_variable cv;
  std::string out, err;
  bool outOpen = true, errOpen = true;
  std::thread reader;
  bool waited = false;
  RunResult result;
};

namespace {

std::vector<std::string> environmentFor(const RunOptions& opts) {
  std::map<std::string, std::string> env;
  if (opts.env) {
    env = *opts.env;
  } else {
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      const size_t eq = kv.find('=');
      // The split is at the first "=", so "A=b=c" gives A the value "b=c".
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  }
  // Going through the map leaves one entry per name, so an override replaces the inherited value
  // instead of standing beside it.
  for (const auto& [k, v] : opts.setEnv) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, const RunOptions& opts)
    : impl_(std::make_shared<Impl>()) {
  // envp and args point into these strings, so the vectors must stay unchanged until posix_spawn
  // has returned.
  std::vector<std::string> envStrings = environmentFor(opts);
  std::vector<char*> envp, args;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvCopy = argv;
  for (auto& s : argvCopy) args.push_back(s.data());
  args.push_back(nullptr);

  int in[2], out[2], err[2];
  // The child's copies of these descriptors close on exec, while the dup2 copies on 0, 1 and 2
  // stay open. Otherwise the child would hold the write end of its own input and never see it end.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // posix_spawn does not search PATH, so argv[0] must be a path to the program.
  const int rc = ::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  ::signal(SIGPIPE, SIG_IGN);
  // A short write carries on from where it stopped. An error, such as a child that closed its
  // input early, just ends the feeding, as SIGPIPE is ignored by now.
  for (size_t fed = 0; fed < opts.stdinData.size();) {
    const ssize_t n = ::write(in[1], opts.stdinData.data() + fed, opts.stdinData.size() - fed);
    if (n <= 0) break;
    fed += static_cast<size_t>(n);
  }
  ::close(in[1]);

  // The thread owns a share of Impl, because wait() may detach it while a grandchild still holds a
  // pipe, and it then outlives this Process.
  std::shared_ptr<Impl> impl = impl_;
  const int outFd = out[0], errFd = err[0];
  impl->reader = std::thread([impl, outFd, errFd] {
    bool outOpen = true, errOpen = true;
    char buf[65536];
    while (outOpen || errOpen) {
      // poll() skips an entry whose descriptor is -1, so a stream that has ended no longer wakes
      // the loop.
      pollfd fds[2] = {{outOpen ? outFd : -1, POLLIN, 0}, {errOpen ? errFd : -1, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        // A hangup may come without POLLIN; reading then returns 0 and closes the stream here,
        // where ignoring it would make the loop spin.
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        std::lock_guard lock(impl->mu);
        if (n > 0) {
          (i == 0 ? impl->out : impl->err).append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          (i == 0 ? outOpen : errOpen) = false;
        }
        impl->cv.notify_all();
      }
    }
    ::close(outFd);
    ::close(errFd);
    std::lock_guard lock(impl->mu);
    impl->outOpen = impl->errOpen = false;
    impl->cv.notify_all();
  });
}

Process::~Process() {
  // A child that has ended but was never waited for takes this path too, so it is reaped and
  // leaves no zombie.
  if (!impl_->waited) {
    ::kill(pid_, SIGKILL);
    wait();
  }
}

void Process::signal(int sig) { ::kill(pid_, sig); }

RunResult Process::wait(int timeoutSeconds) {
  // Once reaped, the pid may belong to another process, so later calls return the stored result.
  if (impl_->waited) return impl_->result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || r < 0) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Children of the program may still hold the pipes; output is complete
  // for the program itself once it has ended, so wait briefly only.
  {
    std::unique_lock lock(impl_->mu);
    impl_->cv.wait_for(lock, std::chrono::seconds(5),
                       [&] { return !impl_->outOpen && !impl_->errOpen; });
  }
  if (impl_->reader.joinable()) {
    if (impl_->outOpen || impl_->errOpen) {
      impl_->reader.detach();
    } else {
      impl_->reader.join();
    }
  }
  std::lock_guard lock(impl_->mu);
  // An exit code of 3 gives 3; a child killed by SIGKILL, as on timeout, gives 128 + 9 = 137.
  impl_->result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  impl_->result.out = impl_->out;
  impl_->result.err = impl_->err;
  impl_->waited = true;
  return impl_->result;
}

bool Process::waitForOutput(const std::string& text, int timeoutSeconds) {
  std::unique_lock lock(impl_->mu);
  // The wait also ends when both streams close, as the text can no longer come; the second search
  // tells a match from that end or a timeout.
  return impl_->cv.wait_for(lock, std::chrono::seconds(timeoutSeconds), [&] {
    return impl_->out.find(text) != std::string::npos || (!impl_->outOpen && !impl_->errOpen);
  }) && impl_->out.find(text) != std::string::npos;
}

std::string Process::out() const {
  std::lock_guard lock(impl_->mu);
  return impl_->out;
}

std::string Process::err() const {
  std::lock_guard lock(impl_->mu);
  return impl_->err;
}

std::map<std::string, std::string> filesUnder(const std::string& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = readFile(e.path());
  }
  return out;
}

int64_t mtimeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_mtim.tv_sec;
}

std::map<std::string, int64_t> plantTree(const std::string& root,
                                         const std::map<std::string, std::string>& tree) {
  std::map<std::string, int64_t> mtimes;
  int64_t stamp = 1500000000;
  // The map's key order sets the times, not the order in which the test wrote the entries: the
  // first file gets 1500003601, the second 1500007202.
  for (const auto& [rel, content] : tree) {
    const std::string path = root + "/" + rel;
    writeFile(path, content);
    stamp += 3601;
    const timespec t[2] = {{stamp, 0}, {stamp, 0}};
    // The time is set after the content, since writing would move it to the present.
    if (::utimensat(AT_FDCWD, path.c_str(), t, 0) != 0) {
      throw std::runtime_error("cannot set the time of " + path);
    }
    mtimes[rel] = stamp;
  }
  return mtimes;
}

RunResult run(const std::vector<std::string>& argv, const RunOptions& opts) {
  Process p(argv, opts);
  return p.wait(opts.timeoutSeconds);
}

}  // namespace vqtest
