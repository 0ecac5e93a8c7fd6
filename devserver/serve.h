// `serve`: the HTTP server on one address, the Velquin API and the storage
// API side by side, until SIGINT or SIGTERM.
//
// The first line on standard output is the base address
// ("http://127.0.0.1:PORT"), printed once the port is bound, so a caller
// that asked for port 0 learns the real one. Requests are logged on
// standard error as method, path and status; never a header or a body.
#pragma once

#include <chrono>
#include <string>

#include "faults.h"

namespace vqd {

struct ServeOptions {
  std::string dataDir;
  std::string host = "127.0.0.1";
  int port = 47830;
  // Longest wait for the next bytes of a request before the connection ends.
  std::chrono::seconds readTimeout{30};
  std::chrono::seconds tokenTtl{6 * 3600};
  std::chrono::seconds keyTtl{3600};
  FaultOptions faults;  // none unless a test asks
};

int runServe(const ServeOptions& opts);

}  // namespace vqd
