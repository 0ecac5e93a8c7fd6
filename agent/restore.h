// Stand-in for the restore unit.
#pragma once

#include <string>

#include "json.h"

namespace vq {

class restoreStatus {
 public:
  Json snapshot() const;
};
extern restoreStatus restore;

void runRestore(const std::string& dest);

}  // namespace vq
