// The reference server as a test fixture: `velquin-devserver serve` on
// 127.0.0.1 with a free port, its data folder in a temporary folder that
// outlives restarts of the process.
//
// Pairing an agent with it: `addDevice` gives a device code; the agent's
// config.json then holds "server_url" = `base()` and "device_token" = that
// code, and the agent runs with VELQUIN_BACKUP_SERVER and
// VELQUIN_PIXELDRAIN_URL set to `base()` (`agentEnvFor`).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "background_process.h"
#include "secret_bytes.h"
#include "testutil.h"

namespace vqtest {

class DevServer {
 public:
  // Starts the server; `serveArgs` are added to "serve --data DIR --listen 127.0.0.1:0".
  explicit DevServer(std::vector<std::string> serveArgs = {});
  // Calls `prepare` with the data folder before the server starts on it.
  DevServer(std::vector<std::string> serveArgs,
            const std::function<void(const std::string& dataDir)>& prepare);
  ~DevServer();

  const std::string& base() const { return base_; }
  const std::string& dataDir() const { return data_.path(); }
  BackgroundProcess& process() { return *proc_; }

  // Runs `velquin-devserver <command> --data DIR <args...>` on the same folder.
  RunResult command(const std::string& command, const std::vector<std::string>& args = {}) const;
  // A new device's code (fails the test when the command fails).
  std::string addDevice(const std::string& name) const;

  // Stops the process (SIGTERM, or SIGKILL when `hard`) and starts a new one
  // on the same folder; the address may change. A SIGTERM stop, here and
  // when the object goes away, must end the server cleanly.
  void restart(bool hard = false);

  // The agent's environment for a home folder, pointed at this server.
  std::map<std::string, std::string> agentEnvFor(const std::string& home) const;

 private:
  void start();
  TempDir data_;
  std::vector<std::string> serveArgs_;
  std::unique_ptr<BackgroundProcess> proc_;
  std::string base_;
};

// A new master key, registered as the account's by the computer `device`;
// the account uploads straight to storage. Fails the test on failure
// (check with ASSERT_NO_FATAL_FAILURE).
void newAccountKey(const DevServer& server, const std::string& device, vq::SecretBytes& master);

// Makes `home` a computer of the account on `server`: a configuration that
// pairs it with the device code `token` and holds `master` as an import of
// the recovery key leaves it, watching `folder` (as the agent names it)
// when given.
void pairComputer(const std::string& home, const std::string& server, const std::string& token,
                  const vq::SecretBytes& master, const std::string& folder = "");

}  // namespace vqtest
