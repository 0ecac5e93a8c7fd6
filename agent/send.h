// Send mode: files handed over on the command line go to the account.
#pragma once

#include <string>
#include <vector>

namespace vq {

// Returns the process's exit status (0, 1 or 2).
int runSend(const std::vector<std::string>& args);

}  // namespace vq
