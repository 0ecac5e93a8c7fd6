// Sockets: who is at the other end of a loopback socket, and waiting on
// one.
//
// On a machine shared by several users any of them may connect to this
// user's loopback port, or listen first on the port this user prefers; the
// control server uses these answers to serve and hand over only within its
// own user. Where the platform names no owner (Wine names no socket's
// owning process), the answer is "own user" and the loopback rules alone
// apply.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <system_error>

namespace vq::platform {

// An address and port of a TCP socket. An IPv4 address (also one that an
// IPv6 socket sees as "::ffff:a.b.c.d") fills the first four bytes.
struct SocketAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};
  uint16_t port = 0;
};

// Whether the socket at the other end of the connection `local`-`remote`
// (as this process sees it) belongs to this process's user. False when no
// such socket is known any more.
bool peerIsOwnUser(const SocketAddress& local, const SocketAddress& remote);

// Whether every socket listening where a connection to 127.0.0.1:`port`
// arrives belongs to this process's user; false when none does.
bool loopbackListenerIsOwnUser(uint16_t port);

// A connected socket as the system names it (a descriptor on Linux, a
// SOCKET on Windows).
using NativeSocket = intptr_t;

// How waiting on a socket ended.
enum class SocketWait { ready, timedOut, failed };

// Waits until `socket` can be read from (or written to, with `forWrite`),
// for at most `timeoutMs` milliseconds (-1: no limit). An interrupted wait
// goes on. On failure `err` holds the system's error.
SocketWait waitForSocket(NativeSocket socket, bool forWrite, int timeoutMs, std::error_code& err);

// How one call of `sendFileToSocket` ended.
enum class FileSend { sent, wouldBlock, unsupported, failed };

// Sends up to `max` bytes of `file` from its current position to `socket`
// straight from the system's file cache, without copying them through this
// process (sendfile on Linux), and moves the file's position past them;
// `sent` says how many (0: the file ended). `unsupported`: this platform or
// file cannot, and nothing was sent; the caller copies instead. On failure
// `err` holds the system's error.
FileSend sendFileToSocket(NativeSocket socket, std::FILE* file, size_t max, size_t& sent,
                          std::error_code& err);

// Readies a listening socket, before it is bound, so that no other socket
// can take its port while it listens: a restart may reuse a port whose old
// connections are still closing (SO_REUSEADDR on Linux), and a second
// listener on the same port is refused (SO_EXCLUSIVEADDRUSE on Windows,
// where SO_REUSEADDR would let it in).
void prepareListener(NativeSocket socket, std::error_code& err);

// Closes a socket that no server took over.
void closeSocket(NativeSocket socket);

}  // namespace vq::platform
