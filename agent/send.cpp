#include "send.h"

#include <cstdio>

namespace vq {

int runSend(const std::vector<std::string>& args) {
  (void)args;
  std::fputs("no file to send\n", stderr);
  return 2;
}

}  // namespace vq
