// Downloads that the website asks the agent to make: a storage file fetched
// with a short-lived key into the inbox folder, in the background.
#pragma once

#include <string>

#include "error.h"

namespace vq {

// Checks the identifier, makes the request and creates "<final>.part"
// exclusively, then leaves the copy to a background task that notifies the
// user of its outcome. Returns the final path at once.
Result<std::string> startKeyedDownload(const std::string& key, const std::string& pixeldrainID,
                                       const std::string& name);

}  // namespace vq
