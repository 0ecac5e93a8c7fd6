// The attribute decisions, made the same on every system so that both
// systems' rules are tested everywhere; each build applies its own.
#include "attributes.h"

namespace vq::platform {
namespace {

constexpr uint32_t permissionBits = 0777;
constexpr uint32_t storedModeBits = 07777;
constexpr uint32_t writeBits = 0222;
constexpr uint32_t ownerWrite = 0200;
// The bits that come from the stored file alone; windowsAttributesFor() clears them from the
// current ones first.
constexpr uint32_t carried = windowsReadOnly | windowsHidden | windowsSystem;

}  // namespace

FileAttributes posixAttributesOf(uint32_t stMode) {
  FileAttributes a;
  a.mode = stMode & storedModeBits;
  return a;
}

FileAttributes windowsAttributesOf(uint32_t bits) {
  FileAttributes a;
  a.readOnly = (bits & windowsReadOnly) != 0;
  a.hidden = (bits & windowsHidden) != 0;
  a.system = (bits & windowsSystem) != 0;
  return a;
}

uint32_t posixModeFor(const FileAttributes& stored, uint32_t current) {
  // A stored mode wins over readOnly and current; the mask drops setuid, setgid and sticky.
  if (stored.mode) return *stored.mode & permissionBits;
  current &= permissionBits;
  // For a read-only file created as 0644, 0644 & ~0222 gives 0444.
  return stored.readOnly ? current & ~writeBits : current;
}

uint32_t windowsAttributesFor(const FileAttributes& stored, uint32_t current) {
  // A stored mode of 0444 lacks 0200, so it counts as read-only.
  const bool readOnly = stored.readOnly || (stored.mode && (*stored.mode & ownerWrite) == 0);
  // windowsNormal is valid only alone, so it goes too: current 0x21 with only hidden stored
  // becomes 0x20, then 0x22.
  uint32_t bits = current & ~(carried | windowsNormal);
  if (readOnly) bits |= windowsReadOnly;
  if (stored.hidden) bits |= windowsHidden;
  if (stored.system) bits |= windowsSystem;
  return bits == 0 ? windowsNormal : bits;
}

}  // namespace vq::platform
