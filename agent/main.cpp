// Entry point: the first argument picks the run mode.
#include <string>
#include <vector>

#include "app.h"
#include "log.h"
#include "platform/platform.h"
#include "platform/secret.h"
#include "recovery.h"
#include "send.h"

int main(int argc, char** argv) {
  vq::platform::tuneAllocator();
  vq::platform::ignoreBrokenPipes();
  vq::platform::findSessionBus();
  // Comes before any run mode starts, because the log path is set without a lock and must be in
  // place before other threads log.
  if (auto logFile = vq::platform::setUpLogFile()) vq::copyLogTo(std::move(*logFile));
  const std::vector<std::string> args = vq::platform::commandLineArguments(argc, argv);
  const std::string mode = args.empty() ? "" : args.front();
  // The offset of 0 for an empty list keeps the start from passing the end; "--send a b" leaves
  // "a" and "b".
  const std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  if (mode == "--sync-once") return vq::runHeadlessSyncOnce();
  if (mode == "--restore") return vq::runHeadlessRestore(rest);
  if (mode == "--verify") return vq::runHeadlessVerify(rest);
  if (mode == "--send") return vq::runSend(rest);
  return vq::runResident(mode == "--background");
}
