// Shared pieces of the desktop tests: a throwaway home, recording stand-ins
// for the programs the agent starts, and peers spoken to line by line.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "testutil.h"

namespace dtest {

using nlohmann::json;

// HOME, XDG_CONFIG_HOME and XDG_DATA_HOME in a fresh folder for the length
// of a test (XDG_DATA_HOME unset, so the default under HOME is used).
class Home {
 public:
  Home();
  // The home is the folder `name` inside the fresh folder.
  explicit Home(const std::string& name);
  ~Home();
  const std::string& path() const { return home_; }
  std::string operator/(const std::string& rel) const { return home_ + "/" + rel; }

 private:
  vqtest::TempDir dir_;
  std::string home_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Unsets (nullopt) or sets environment variables until the scope ends.
class EnvScope {
 public:
  explicit EnvScope(const std::map<std::string, std::optional<std::string>>& vars);
  ~EnvScope();

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Writes an executable stand-in at `path` that records its arguments
// (with $0 first, NUL-separated) in "<path>.args" and its standard input in
// "<path>.stdin", prints `noise` on both outputs and exits with `status`.
void writeRecorder(const std::string& path, int status = 0, const std::string& noise = "");
// The recorded arguments once they are there (empty after `timeout`).
std::vector<std::string> recordedArgs(const std::string& path,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(5));

// A program whose standard input stays open and whose standard output is
// read as JSON lines.
class Peer {
 public:
  Peer(const std::vector<std::string>& argv,
       const std::map<std::string, std::optional<std::string>>& env = {});
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  void send(const std::string& line);
  // The first line not yet taken that satisfies `match`, waiting at most
  // `timeout`; lines before it are taken too.
  std::optional<json> next(const std::function<bool(const json&)>& match,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::optional<json> nextEvent(const std::string& event,
                                std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Every line read so far (taken or not).
  std::vector<json> seen() const { return seen_; }
  void signal(int sig);
  // The exit status (128 + signal when killed), or nullopt after `timeout`.
  std::optional<int> exitStatus(std::chrono::milliseconds timeout);
  pid_t pid() const { return pid_; }

 private:
  bool readLine(std::chrono::steady_clock::time_point deadline);
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
  std::vector<json> seen_;
  size_t taken_ = 0;
  bool exited_ = false;
  int status_ = 0;
};

// This process's environment with `changes` applied (nullopt unsets), as
// NAME=value entries.
std::vector<std::string> environmentWith(
    const std::map<std::string, std::optional<std::string>>& changes);

std::string peerPath(const std::string& name);
// True on the private bus that ctest gives the suite.
bool onPrivateBus();

#define VQ_REQUIRE_PRIVATE_BUS()                                                           \
  do {                                                                                     \
    if (!::dtest::onPrivateBus()) GTEST_SKIP() << "needs the suite's private session bus"; \
  } while (0)

}  // namespace dtest
