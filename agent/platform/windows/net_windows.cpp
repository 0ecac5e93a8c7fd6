// Windows cannot tell here which user owns a loopback socket (its TCP
// tables name processes, not users; mapping them is to be built in the
// next step), so every answer is "own user" and the loopback rules alone
// apply.
#include <winsock2.h>

#include "../net.h"

namespace vq::platform {

bool peerIsOwnUser(const SocketAddress&, const SocketAddress&) { return true; }

bool loopbackListenerIsOwnUser(uint16_t) { return true; }

SocketWait waitForSocket(NativeSocket socket, bool forWrite, int timeoutMs, std::error_code& err) {
  WSAPOLLFD p{static_cast<SOCKET>(socket), static_cast<SHORT>(forWrite ? POLLOUT : POLLIN), 0};
  for (;;) {
    const int r = ::WSAPoll(&p, 1, timeoutMs);
    if (r > 0) return SocketWait::ready;
    if (r == 0) return SocketWait::timedOut;
    const int code = ::WSAGetLastError();
    if (code != WSAEINTR) {
      err = std::error_code(code, std::system_category());
      return SocketWait::failed;
    }
  }
}

// TransmitFile wants a blocking socket or overlapped I/O, and the server's
// sockets are neither: files are copied through the process here.
FileSend sendFileToSocket(NativeSocket, std::FILE*, size_t, size_t& sent, std::error_code&) {
  sent = 0;
  return FileSend::unsupported;
}

void prepareListener(NativeSocket socket, std::error_code& err) {
  const BOOL on = TRUE;
  if (::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    err = std::error_code(::WSAGetLastError(), std::system_category());
  }
}

void closeSocket(NativeSocket socket) { ::closesocket(static_cast<SOCKET>(socket)); }

}  // namespace vq::platform
