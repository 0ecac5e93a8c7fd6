// The answers of net.h read from a table of the system's TCP sockets, each
// with its owner (a user id on Linux, a process id on Windows): which
// socket is the other end of a connection, and which sockets listen where
// a connection to 127.0.0.1 arrives. Shared by both platforms' net files.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "net.h"

namespace vq::platform {

struct SocketRow {
  SocketAddress local, remote;
  bool listening = false;
  // Closed, waiting out its last packets: it has no owner any more.
  bool timeWait = false;
  uint64_t owner = 0;
};

bool sameAddress(const SocketAddress& a, const SocketAddress& b);

// The owner of the socket at the other end of the connection `local`-`remote`
// (as this process sees it); nothing when no such socket is known.
std::optional<uint64_t> peerOwner(const std::vector<SocketRow>& rows, const SocketAddress& local,
                                  const SocketAddress& remote);

// The owners of every socket listening where a connection to
// 127.0.0.1:`port` arrives (bound to it or to every address).
std::vector<uint64_t> loopbackListenerOwners(const std::vector<SocketRow>& rows, uint16_t port);

}  // namespace vq::platform
