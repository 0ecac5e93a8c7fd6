// Entry point: the first argument picks the run mode.
#include <string>
#include <vector>

#include "app.h"
#include "platform/platform.h"
#include "platform/secret.h"
#include "recovery.h"
#include "send.h"

int main(int argc, char** argv) {
  vq::platform::tuneAllocator();
  vq::platform::ignoreBrokenPipes();
  vq::platform::findSessionBus();
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "--sync-once") return vq::runHeadlessSyncOnce();
  if (mode == "--restore") return vq::runHeadlessRestore({argv + 2, argv + argc});
  if (mode == "--verify") return vq::runHeadlessVerify({argv + 2, argv + argc});
  if (mode == "--send") return vq::runSend(std::vector<std::string>(argv + 2, argv + argc));
  return vq::runResident(mode == "--background");
}
