/*
 * Runs velquin-devserver as a child process on a temporary data folder, and prepares accounts and
 * agent homes that use it. Both constructors end in start(), which takes the server's address from
 * its first output line; restart() stops the process and goes through start() again, so the
 * address can change while the data stays. One-off commands run the same program on the same
 * folder.
 */
#include "devserver.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <stdexcept>

#include "agent_process.h"
#include "crypto.h"
#include "encoding.h"
#include "json.h"

namespace vqtest {

DevServer::DevServer(std::vector<std::string> serveArgs) : serveArgs_(std::move(serveArgs)) {
  start();
}

DevServer::DevServer(std::vector<std::string> serveArgs,
                     const std::function<void(const std::string& dataDir)>& prepare)
    : serveArgs_(std::move(serveArgs)) {
  prepare(data_.path());
  start();
}

namespace {

// A stop on SIGTERM is a clean exit, without a sanitizer's report.
void expectCleanStop(BackgroundProcess& p) {
  const int status = p.stop();
  // The process has ended by now, so a report written during its exit is included.
  const std::string err = p.err();
  EXPECT_EQ(status, 0) << err;
  EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
  EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
}

}  // namespace

DevServer::~DevServer() {
  if (proc_) expectCleanStop(*proc_);
}

void DevServer::start() {
  // Port 0 lets the system pick a free port; the printed address tells which one.
  std::vector<std::string> argv = {
      binPath("velquin-devserver"), "serve", "--data", data_.path(), "--listen", "127.0.0.1:0"};
  argv.insert(argv.end(), serveArgs_.begin(), serveArgs_.end());
  proc_ = std::make_unique<BackgroundProcess>(argv);
  base_ = proc_->firstLine();
  // firstLine() gives an empty string on an early end or a timeout, which fails this test too.
  if (base_.rfind("http://127.0.0.1:", 0) != 0) {
    throw std::runtime_error("velquin-devserver did not start: " + proc_->err());
  }
}

RunResult DevServer::command(const std::string& command,
                             const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {binPath("velquin-devserver"), command, "--data", data_.path()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

std::string DevServer::addDevice(const std::string& name) const {
  const RunResult r = command("add-device", {"--name", name});
  // EXPECT is used because ASSERT needs a function that returns void.
  EXPECT_EQ(r.status, 0) << r.err;
  std::string code = r.out;
  while (!code.empty() && (code.back() == '\n' || code.back() == '\r')) code.pop_back();
  return code;
}

void DevServer::restart(bool hard) {
  if (hard) {
    // A killed process cannot exit with status 0, so the clean stop check is left out here.
    proc_->stop(SIGKILL);
  } else {
    expectCleanStop(*proc_);
  }
  start();
}

std::map<std::string, std::string> DevServer::agentEnvFor(const std::string& home) const {
  auto env = agentEnv(home);
  // The address is copied, so an environment made before a restart has to be made again if the
  // address changed.
  env["VELQUIN_BACKUP_SERVER"] = base_;
  env["VELQUIN_PIXELDRAIN_URL"] = base_;
  return env;
}

void newAccountKey(const DevServer& server, const std::string& device, vq::SecretBytes& master) {
  auto key = vq::randomSecret(32);
  ASSERT_TRUE(key) << key.error().message();
  master = std::move(*key);
  // The command gets the check value made from the key; the key itself goes back to the caller
  // through `master`.
  const auto made = server.command("account", {"--key-check", vq::keyCheck(master), "--key-device",
                                               device, "--direct-upload", "yes"});
  ASSERT_EQ(made.status, 0) << made.err;
}

void pairComputer(const std::string& home, const std::string& server, const std::string& token,
                  const vq::SecretBytes& master, const std::string& folder) {
  vq::Json config = {{"server_url", server},
                     {"device_token", token},
                     {"master_key", vq::base64Encode(master.span())},
                     {"key_confirmed", true}};
  // Without a folder the "folders" entry is left out altogether.
  if (!folder.empty()) config["folders"] = vq::Json::array({neverSyncedFolder(folder)});
  writeFile(home + "/.config/velquin-stoweld/config.json", vq::writeJSONIndented(config));
}

}  // namespace vqtest
