/*
 * Supports the desktop tests: it changes environment variables for a scope, writes shell scripts
 * that record how they were started, and runs child processes that exchange lines with the test. A
 * child's output passes from a pipe into a buffer, is cut into lines and parsed into messages,
 * which the waiting calls then search in order. The environment belongs to the whole process, so
 * nested scopes must end in the reverse of the order they began, or a stale value comes back.
 */
#include "desktop_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace dtest {

namespace {

// A value of nullopt unsets the variable. The old state is copied before each change, because
// setenv may invalidate the pointer getenv gave; nullopt in the result means the variable was not
// set.
std::vector<std::pair<std::string, std::optional<std::string>>> apply(
    const std::map<std::string, std::optional<std::string>>& vars) {
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const auto& [name, value] : vars) {
    const char* old = std::getenv(name.c_str());
    saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  return saved;
}

void restore(const std::vector<std::pair<std::string, std::optional<std::string>>>& saved) {
  for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

}  // namespace

Home::Home() : home_(dir_.path()) {
  // With XDG_DATA_HOME unset, programs that follow the XDG rules fall back to .local/share under
  // the new HOME.
  saved_ = apply(
      {{"HOME", home_}, {"XDG_CONFIG_HOME", home_ + "/.config"}, {"XDG_DATA_HOME", std::nullopt}});
}

Home::Home(const std::string& name) : home_(dir_ / name) {
  ::mkdir(home_.c_str(), 0700);
  saved_ = apply(
      {{"HOME", home_}, {"XDG_CONFIG_HOME", home_ + "/.config"}, {"XDG_DATA_HOME", std::nullopt}});
}

// This body runs before the members are destroyed, so the variables stop naming the folder while
// dir_ still exists.
Home::~Home() { restore(saved_); }

EnvScope::EnvScope(const std::map<std::string, std::optional<std::string>>& vars)
    : saved_(apply(vars)) {}

EnvScope::~EnvScope() { restore(saved_); }

// The noise is put between single quotes as it stands, so it must hold none itself.
void writeRecorder(const std::string& path, int status, const std::string& noise) {
  // Tests give it a PATH of stand-ins only.
  std::string script = "#!/bin/sh\nPATH=/usr/bin:/bin\n";
  if (!noise.empty()) {
    script += "echo '" + noise + "'\necho '" + noise + "' >&2\n";
  }
  // The records go beside `path` even when it is started through a link.
  std::string quoted = "'";
  // A quote inside the path closes the string, adds an escaped quote and reopens it: a'b becomes
  // 'a'\''b'.
  for (char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  // The arguments take their final name only after standard input is read to its end, so once the
  // .args file exists both records are complete.
  script += "rec=" + quoted +
            "\n"
            "printf '%s\\0' \"$0\" \"$@\" > \"$rec.args.tmp\"\n"
            "cat > \"$rec.stdin\"\n"
            "mv \"$rec.args.tmp\" \"$rec.args\"\n"
            "exit " +
            std::to_string(status) + "\n";
  vqtest::writeFile(path, script);
  ::chmod(path.c_str(), 0755);
}

// The first element is the name the script was started by. The result is empty if no record
// appears in time.
std::vector<std::string> recordedArgs(const std::string& path, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!vqtest::exists(path + ".args")) {
    if (std::chrono::steady_clock::now() > deadline) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string raw = vqtest::readFile(path + ".args");
  std::vector<std::string> args;
  size_t start = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    // Each argument ends with a NUL, so empty ones and ones with newlines survive: x, NUL, NUL
    // gives "x" and "".
    if (raw[i] == '\0') {
      args.push_back(raw.substr(start, i - start));
      start = i + 1;
    }
  }
  return args;
}

Peer::Peer(const std::vector<std::string>& argv,
           const std::map<std::string, std::optional<std::string>>& env) {
  // The pointer arrays refer into these strings, which must stay alive and unchanged until the
  // spawn returns.
  std::vector<std::string> envStrings = environmentWith(env);
  std::vector<char*> envp, args;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvCopy = argv;
  for (auto& s : argvCopy) args.push_back(s.data());
  args.push_back(nullptr);

  int in[2], out[2];
  // Close-on-exec keeps the parent's pipe ends out of the child; holding the write end of its own
  // input, it would never see that input end.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // No PATH search is made, so argv[0] must be a path. The error comes back as the result, not in
  // errno.
  const int rc = ::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  in_ = in[1];
  out_ = out[0];
  ::signal(SIGPIPE, SIG_IGN);
}

Peer::~Peer() {
  if (!exited_) {
    ::kill(pid_, SIGKILL);
    (void)exitStatus(std::chrono::seconds(5));
  }
  if (in_ >= 0) ::close(in_);
  ::close(out_);
}

// The constructor ignores SIGPIPE, so writing to a child that has gone does not kill the test; the
// failure is not reported.
void Peer::send(const std::string& line) {
  const std::string data = line + "\n";
  (void)!::write(in_, data.data(), data.size());
}

// Adds one message to seen_, taking a buffered line first, even past the deadline. False means the
// time ran out or the output ended.
bool Peer::readLine(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (const size_t nl = buffer_.find('\n'); nl != std::string::npos) {
      const std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      try {
        seen_.push_back(json::parse(line));
      } catch (const std::exception&) {
        // A line that is not JSON is kept as an event named "text", so tests can wait for plain
        // output too.
        seen_.push_back(json{{"event", "text"}, {"text", line}});
      }
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    // A timeout or an interrupting signal goes round again, where the deadline is checked afresh.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<size_t>(n));
  }
}

std::optional<json> Peer::next(const std::function<bool(const json&)>& match,
                               std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    while (taken_ < seen_.size()) {
      // Messages that do not match are passed over for good: after waiting for the second, a later
      // call cannot find the first.
      const json& j = seen_[taken_++];
      if (match(j)) return j;
    }
    if (!readLine(deadline)) return std::nullopt;
  }
}

std::optional<json> Peer::nextEvent(const std::string& event, std::chrono::milliseconds timeout) {
  return next([&](const json& j) { return j.value("event", "") == event; }, timeout);
}

void Peer::signal(int sig) { ::kill(pid_, sig); }

std::optional<int> Peer::exitStatus(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so its status is kept for later calls.
  if (exited_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  exited_ = true;
  // Death by a signal is given as a shell does: SIGKILL, number 9, gives 137.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return status_;
}

std::vector<std::string> environmentWith(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    // Only the first equals sign splits, so A=b=c gives A the value b=c.
    const size_t eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : changes) {
    if (v) {
      vars[k] = *v;
    } else {
      vars.erase(k);
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

std::string peerPath(const std::string& name) {
  return std::string(VQ_DESKTOP_PEERS_DIR) + "/" + name;
}

bool onPrivateBus() {
  const char* mark = std::getenv("VQ_DESKTOP_BUS");
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return mark != nullptr && std::string(mark) == "private" && addr != nullptr && *addr != 0;
}

}  // namespace dtest
