// The resident agent as a test fixture: the real binary in a temporary home,
// with a stand-in browser first on PATH that records every window the agent
// opens, so the control URL (and its token) is read from there.
//
// Also a raw HTTP/1.1 exchange over a socket, for requests that a client
// library would not send (another Host, no Host, an absolute-form target).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "background_process.h"
#include "json.h"
#include "testutil.h"

namespace vqtest {

// A watched folder's record as the window saves it when the folder is added:
// never backed up, so due at once.
vq::Json neverSyncedFolder(const std::string& path, int intervalDays = 2);

class AgentProcess {
 public:
  // Starts the agent (`agentCommand(args, program)`) with `env` (HOME and
  // the rest) plus a display, the stand-in browser and VELQUIN_BACKUP_PORT =
  // `port`.
  AgentProcess(const std::string& home, std::map<std::string, std::string> env, int port,
               const std::vector<std::string>& args = {}, const std::string& program = "");

  // Windows opened so far (the URL of each).
  std::vector<std::string> windows() const;
  // Waits until at least `n` windows were opened; false on timeout.
  bool waitForWindows(size_t n, int timeoutSeconds = 20) const;

  // From the first window: the control URL, its port and token.
  const std::string& controlURL() const { return url_; }
  int port() const { return port_; }
  const std::string& token() const { return token_; }

  BackgroundProcess& process() { return *proc_; }
  // The environment it was started with (for a second start).
  const std::map<std::string, std::string>& env() const { return env_; }

 private:
  // Stand-ins that note each window's address in `record_`: a script first
  // on PATH for the Linux agent, a program in Edge's place under Wine.
  void useFakeBrowser();
  void useFakeEdge();

  std::string home_;
  std::string record_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<BackgroundProcess> proc_;
  std::string url_, token_;
  int port_ = 0;
};

struct RawResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  // A header's value; empty when absent. `name` in lower case.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// Sends `request` as it stands to 127.0.0.1:`port` and reads the answer
// until the server closes the connection (send "Connection: close").
RawResponse rawExchange(int port, const std::string& request);

// A control API call's answer; `body` is null when it is not JSON.
struct Answer {
  int status = 0;
  vq::Json body;
  std::string text;
};

// The control API of a running agent, called with its token.
class ControlClient {
 public:
  explicit ControlClient(const AgentProcess& agent) : agent_(agent) {}

  Answer call(const std::string& method, const std::string& target,
              const std::string& body = "") const;
  Answer post(const std::string& target, const vq::Json& body) const;
  vq::Json state() const { return call("GET", "/api/state").body; }

  // Polls the state until `done` holds; returns the last state read.
  template <class Pred>
  vq::Json waitFor(Pred done, int seconds = 120) const {
    vq::Json s;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      s = state();
      if (done(s)) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return s;
  }

 private:
  const AgentProcess& agent_;
};

}  // namespace vqtest
