// A file's attributes as the system that backed it up keeps them, and what
// of them another system can apply.
//
// Terms:
// - mode: the POSIX permission bits (setuid, setgid and sticky included, as
//   read); only `mode & 0777` is ever applied.
// - Windows attributes: read-only, hidden and system; the others (archive,
//   compressed, ...) belong to the system that holds the file.
// A read-only file is one without its owner's write bit on Linux; hidden and
// system have no Linux counterpart and are not applied there.
#pragma once

#include <cstdint>
#include <optional>

namespace vq::platform {

struct FileAttributes {
  std::optional<uint32_t> mode;  // where the system has permission bits
  bool readOnly = false;         // Windows
  bool hidden = false;
  bool system = false;

  bool empty() const { return !mode && !readOnly && !hidden && !system; }
  bool operator==(const FileAttributes&) const = default;
};

// The Windows attribute bits, as GetFileAttributesW gives them.
inline constexpr uint32_t windowsReadOnly = 0x1;
inline constexpr uint32_t windowsHidden = 0x2;
inline constexpr uint32_t windowsSystem = 0x4;
inline constexpr uint32_t windowsNormal = 0x80;

// What a Linux file's `st_mode` says.
FileAttributes posixAttributesOf(uint32_t stMode);
// What a Windows file's attribute bits say.
FileAttributes windowsAttributesOf(uint32_t bits);

// The permission bits a restored file gets on a system with modes, given
// the ones it was created with: the stored mode's `& 0777`, or without one
// `current` less every write bit when it was read-only.
uint32_t posixModeFor(const FileAttributes& stored, uint32_t current);

// The attribute bits a restored file gets on Windows, given the ones it
// was created with: read-only, hidden and system as stored (read-only also
// for a mode without the owner's write bit), the others kept; never 0,
// which the system reads as "leave unchanged".
uint32_t windowsAttributesFor(const FileAttributes& stored, uint32_t current);

}  // namespace vq::platform
