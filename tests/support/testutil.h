// Shared test helpers: temporary folders, file access and running the real
// programs with a chosen environment.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vqtest {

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

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& data);
bool exists(const std::string& path);
// Names in a folder, sorted; empty when it does not exist.
std::vector<std::string> listDir(const std::string& path);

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

RunResult run(const std::vector<std::string>& argv, const RunOptions& opts = {});

// Environment for the agent whose per-user folders live under `home`.
std::map<std::string, std::string> agentEnv(const std::string& home);

}  // namespace vqtest
