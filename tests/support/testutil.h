// Shared test helpers: temporary folders, file access and running the real
// programs with a chosen environment.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vq {
struct Config;
}

namespace vqtest {

// Whether the tests run in the Windows build (under Wine here): some cases
// differ per system, and some mean nothing on one of them.
bool onWindows();

// A fresh folder under $TMPDIR, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets an environment variable for the length of a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::string readFile(const std::string& path);
// `n` pseudo-random bytes, the same for the same seed.
std::string randomData(size_t n, unsigned seed);
// `n` letters in a pattern that repeats only far apart, so a piece out of
// place shows.
std::string letterPattern(size_t n);
// How many lines of a log are "<local date and time> `message`".
int countLogLines(const std::string& log, const std::string& message);
// A paired configuration (its server unreachable) holding `masterKey` in
// the form `keyStore` names.
vq::Config pairedConfig(const std::string& masterKey, const std::string& keyStore, bool confirmed);
void writeFile(const std::string& path, const std::string& data);
bool exists(const std::string& path);
// Names in a folder, sorted; empty when it does not exist.
std::vector<std::string> listDir(const std::string& path);

// Every file under `root` (relative path → content), folders left out.
std::map<std::string, std::string> filesUnder(const std::string& root);
// The modification time in whole seconds; -1 when there is no such file.
int64_t mtimeOf(const std::string& path);
// Writes `tree` (relative path → content) under `root`, each file an hour
// and a second after the one before; the times by relative path.
std::map<std::string, int64_t> plantTree(const std::string& root,
                                         const std::map<std::string, std::string>& tree);

// Path of a built program ("velquin-backup", "vqs", ...).
std::string binPath(const std::string& name);
// Path under the shared folder ("testvectors/config/config-full.json").
std::string sharedPath(const std::string& rel);

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

struct RunOptions {
  // Replaces the whole environment when set; PATH is kept unless given.
  std::optional<std::map<std::string, std::string>> env;
  // Added to (or overriding) the environment.
  std::map<std::string, std::string> setEnv;
  std::string stdinData;
  int timeoutSeconds = 120;
};

// Runs a program to its end (killed after the time limit). Standard input is
// written before the output is read, so keep `stdinData` small.
RunResult run(const std::vector<std::string>& argv, const RunOptions& opts = {});

// A program running in the background; its output is collected as it comes.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const RunOptions& opts = {});
  ~Process();  // kills the program if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int pid() const { return pid_; }
  void signal(int sig);
  // Waits for the end (at most `timeoutSeconds`, then kills) and returns
  // the status and the whole output.
  RunResult wait(int timeoutSeconds = 60);
  // Waits until standard output holds `text`; false on timeout or exit.
  bool waitForOutput(const std::string& text, int timeoutSeconds = 30);
  std::string out() const;
  std::string err() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;  // shared with the output reader
  int pid_ = -1;
};

// A loopback port that was free a moment ago.
int freePort();

// What keeps a program under test off the user's own agent and files: HOME
// and the desktop's per-user folders below `home`, and a free control port
// (VELQUIN_BACKUP_PORT), and no system bus (DBUS_SYSTEM_BUS_ADDRESS names a
// socket that is not there). The runtime folder (XDG_RUNTIME_DIR) is the
// caller's to leave out: without one the agent keeps its page in the cache.
std::map<std::string, std::string> privateAgentVariables(const std::string& home);

// Environment for the agent whose per-user folders live under `home`
// (`privateAgentVariables`, plus PATH and the sanitizers' settings).
// Under Wine it also points the Windows user profile's roaming folder at
// `home`/.config and its Downloads at `home`/Downloads, so the agent's files
// land where they do on Linux; such tests run one at a time.
std::map<std::string, std::string> agentEnv(const std::string& home);

// The agent under test: the Linux program, or the Windows program under
// Wine when VQ_AGENT_EXE names it (run through VQ_WINE_RUN, in the prefix
// VQ_WINEPREFIX).
bool agentUnderWine();
// The agent's per-user state folder for the home folder `home` (under Wine
// the profile's local application data, which every test shares).
std::string agentStateDir(const std::string& home);
// The agent's command line with `args`; `program` in the built agent's
// place when given (a copy of it elsewhere).
std::vector<std::string> agentCommand(const std::vector<std::string>& args = {},
                                      const std::string& program = "");
// A local path as the agent takes and reports it: unchanged on Linux,
// "Z:\tmp\x" for "/tmp/x" under Wine.
std::string agentPath(const std::string& path);

}  // namespace vqtest
