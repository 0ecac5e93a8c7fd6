#include "restore.h"

namespace vq {

restoreStatus restore;

Json restoreStatus::snapshot() const {
  return Json{{"running", false}, {"finished", false}, {"total", 0}, {"done", 0},
              {"failed", 0},      {"current", ""},     {"dest", ""}, {"last_error", ""}};
}

void runRestore(const std::string&) {}

}  // namespace vq
