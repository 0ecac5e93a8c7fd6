/*
 * Answers who owns a socket by scanning table rows that the caller has already read; nothing here
 * asks the system or keeps state between calls.
 */
#include "socket_table.h"

#include <algorithm>

namespace vq::platform {
namespace {

// Whether a listener bound to `address` takes connections to 127.0.0.1.
bool takesLoopbackV4(const SocketAddress& address) {
  // The bytes that an IPv4 address does not use must be zero, so one test covers both families;
  // ::1 ends in 1 and fails it.
  const bool any =
      std::all_of(address.bytes.begin(), address.bytes.end(), [](uint8_t b) { return b == 0; });
  if (any) return true;  // 0.0.0.0 or "::"
  return !address.v6 && address.bytes[0] == 127 && address.bytes[1] == 0 && address.bytes[2] == 0 &&
         address.bytes[3] == 1;
}

}  // namespace

bool sameAddress(const SocketAddress& a, const SocketAddress& b) {
  // The family counts too: equal bytes with differing v6 flags do not match.
  return a.v6 == b.v6 && a.bytes == b.bytes && a.port == b.port;
}

std::optional<uint64_t> peerOwner(const std::vector<SocketRow>& rows, const SocketAddress& local,
                                  const SocketAddress& remote) {
  for (const SocketRow& row : rows) {
    // The peer's socket sees the two ends the other way round.
    if (!row.timeWait && sameAddress(row.local, remote) && sameAddress(row.remote, local)) {
      return row.owner;
    }
  }
  return std::nullopt;
}

std::vector<uint64_t> loopbackListenerOwners(const std::vector<SocketRow>& rows, uint16_t port) {
  std::vector<uint64_t> owners;
  for (const SocketRow& row : rows) {
    if (row.listening && row.local.port == port && takesLoopbackV4(row.local)) {
      owners.push_back(row.owner);
    }
  }
  // One entry per matching row, so an owner may repeat; empty when nothing listens there.
  return owners;
}

}  // namespace vq::platform
