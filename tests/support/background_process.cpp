/*
 * Starts a child process whose output goes to files, then follows it by polling. The constructor
 * builds the argument and environment arrays and spawns; `firstLine` and `stop` both loop over
 * `running`, which collects the child once it has ended and stores its result in `status_`. A
 * negative `status_` means the child has not been collected yet. Once it is set, nothing signals
 * or waits for `pid_` again, as the system may give that number to another process.
 */
#include "background_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vqtest {

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const RunOptions& opts)
    : dir_(std::make_unique<TempDir>()) {
  std::map<std::string, std::string> env;
  if (opts.env) {
    env = *opts.env;
  } else {
    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;
      const size_t eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  }
  // Applied last, so these entries win over the same names from either source above.
  for (const auto& [k, v] : opts.setEnv) env[k] = v;
  std::vector<std::string> envStrings, args = argv;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp, argp;
  // The pointers lead into the strings' own storage, so they are taken only once both vectors are
  // complete; a later push_back could move the strings.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  const std::string outPath = *dir_ / "stdout", errPath = *dir_ / "stderr";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int rc = ::posix_spawn(&pid_, argp[0], &fa, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}

BackgroundProcess::~BackgroundProcess() {
  if (pid_ > 0 && status_ < 0) stop(SIGTERM, std::chrono::seconds(5));
}

std::string BackgroundProcess::out() const {
  return exists(*dir_ / "stdout") ? readFile(*dir_ / "stdout") : "";
}

std::string BackgroundProcess::err() const {
  return exists(*dir_ / "stderr") ? readFile(*dir_ / "stderr") : "";
}

std::string BackgroundProcess::firstLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::string text = out();
    const size_t nl = text.find('\n');
    // Only a line that already has its line end counts, so a half-written address is not returned.
    if (nl != std::string::npos) return text.substr(0, nl);
    if (!running() || std::chrono::steady_clock::now() > deadline) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool BackgroundProcess::running() {
  if (status_ >= 0) return false;
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) == pid_) {
    // A death by signal becomes 128 plus its number, as in a shell: SIGKILL (9) gives 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

int BackgroundProcess::stop(int sig, std::chrono::milliseconds timeout) {
  if (!running()) return status_;
  ::kill(pid_, sig);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      // SIGKILL cannot be caught or ignored, so this wait may block without a time limit.
      int st = 0;
      ::waitpid(pid_, &st, 0);
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

}  // namespace vqtest
