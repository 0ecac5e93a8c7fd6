// Who owns a process, for the socket owners of net_windows.cpp (and its
// tests).
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>

namespace vq::platform::win {

// The user (SID text, "S-1-5-21-…") process `pid` runs as; nothing when its
// token cannot be read (another user's process, one that has ended).
std::optional<std::string> processUser(DWORD pid);

// Whether a socket owned by process `pid`, whose user is `owner`, belongs
// to this process's user `self`. Process id 0 names no owner (Wine names
// none): the loopback rules alone apply then. An owner that cannot be read
// is another user's.
bool sameUser(uint64_t pid, const std::optional<std::string>& owner,
              const std::optional<std::string>& self);

}  // namespace vq::platform::win
