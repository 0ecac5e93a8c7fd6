// Entry point: the first argument picks the run mode.
#include <cstdio>
#include <string>
#include <vector>

#include "app.h"
#include "log.h"
#include "platform/platform.h"
#include "platform/secret.h"
#include "recovery.h"
#include "send.h"
#include "version.h"

namespace {

// The run modes a person starts from a terminal and reads the results of
// there (not the resident agent, nor `--send`, which Send To starts and
// which talks through notifications).
bool reportsOnTerminal(const std::string& mode) {
  for (const char* terminalMode : {"--sync-once", "--restore", "--verify", "--list", "--version"}) {
    if (mode == terminalMode) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  vq::platform::tuneAllocator();
  vq::platform::ignoreBrokenPipes();
  const std::vector<std::string> args = vq::platform::commandLineArguments(argc, argv);
  const std::string mode = args.empty() ? "" : args.front();
  if (reportsOnTerminal(mode)) vq::platform::useParentConsole();
  // Prints and ends before anything is set up or started.
  if (mode == "--version") {
    vq::printMessage(stdout, "velquin-backup " + std::string(vq::programVersion()));
    return 0;
  }
  vq::platform::findSessionBus();
  if (auto logFile = vq::platform::setUpLogFile()) vq::copyLogTo(std::move(*logFile));
  const std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  if (mode == "--sync-once") return vq::runHeadlessSyncOnce();
  if (mode == "--restore") return vq::runHeadlessRestore(rest);
  if (mode == "--verify") return vq::runHeadlessVerify(rest);
  if (mode == "--list") return vq::runHeadlessList(rest);
  if (mode == "--send") return vq::runSend(rest);
  return vq::runResident(mode == "--background");
}
