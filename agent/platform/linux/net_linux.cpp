// The kernel's socket tables (/proc/net/tcp and tcp6) list every TCP socket
// with its addresses, state and owner's uid, whoever owns it.
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "../net.h"

namespace vq::platform {
namespace {

constexpr const char* socketTables[] = {"/proc/net/tcp", "/proc/net/tcp6"};
constexpr int stateTimeWait = 0x06;
constexpr int stateListen = 0x0A;

struct SocketEntry {
  SocketAddress local, remote;
  int state = 0;
  unsigned long uid = 0;
};

bool sameAddress(const SocketAddress& a, const SocketAddress& b) {
  return a.v6 == b.v6 && a.bytes == b.bytes && a.port == b.port;
}

// "0100007F:1F90": the address as the kernel holds it, one 32-bit word at a
// time in this machine's byte order, then the port.
std::optional<SocketAddress> parseTableAddress(const std::string& text) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos || (colon != 8 && colon != 32)) return std::nullopt;
  SocketAddress out;
  out.v6 = colon == 32;
  for (size_t word = 0; word * 8 < colon; ++word) {
    const uint32_t value = static_cast<uint32_t>(std::stoul(text.substr(word * 8, 8), nullptr, 16));
    std::memcpy(out.bytes.data() + word * 4, &value, 4);
  }
  out.port = static_cast<uint16_t>(std::stoul(text.substr(colon + 1), nullptr, 16));
  const bool v4Mapped =
      out.v6 &&
      std::all_of(out.bytes.begin(), out.bytes.begin() + 10, [](uint8_t b) { return b == 0; }) &&
      out.bytes[10] == 0xff && out.bytes[11] == 0xff;
  if (v4Mapped) {
    out.v6 = false;
    std::memmove(out.bytes.data(), out.bytes.data() + 12, 4);
    std::fill(out.bytes.begin() + 4, out.bytes.end(), 0);
  }
  return out;
}

// One table line: "sl local rem st tx:rx tr:when retrnsmt uid ...".
std::optional<SocketEntry> parseTableLine(const std::string& line) {
  std::istringstream in(line);
  std::string slot, local, remote, state, queues, timer, retransmits;
  SocketEntry entry;
  if (!(in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> entry.uid)) {
    return std::nullopt;
  }
  try {
    auto l = parseTableAddress(local);
    auto r = parseTableAddress(remote);
    if (!l || !r) return std::nullopt;
    entry.local = *l;
    entry.remote = *r;
    entry.state = static_cast<int>(std::stoul(state, nullptr, 16));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return entry;
}

// Calls `visit` with every socket of the tables until it answers true.
template <class Visit>
void scanSocketTables(Visit visit) {
  for (const char* path : socketTables) {
    std::ifstream table(path);
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
      const auto entry = parseTableLine(line);
      if (entry && visit(*entry)) return;
    }
  }
}

// Whether a listener bound to `address` takes connections to 127.0.0.1.
bool takesLoopbackV4(const SocketAddress& address) {
  const bool any =
      std::all_of(address.bytes.begin(), address.bytes.end(), [](uint8_t b) { return b == 0; });
  if (any) return true;  // 0.0.0.0 or "::"
  return !address.v6 && address.bytes[0] == 127 && address.bytes[1] == 0 && address.bytes[2] == 0 &&
         address.bytes[3] == 1;
}

}  // namespace

bool peerIsOwnUser(const SocketAddress& local, const SocketAddress& remote) {
  const unsigned long self = ::geteuid();
  bool own = false;
  scanSocketTables([&](const SocketEntry& e) {
    // The peer's socket sees the two ends the other way round. A socket in
    // TIME_WAIT has no owner any more and is never a live peer.
    if (e.state == stateTimeWait || !sameAddress(e.local, remote) ||
        !sameAddress(e.remote, local)) {
      return false;
    }
    own = e.uid == self;
    return true;
  });
  return own;
}

bool loopbackListenerIsOwnUser(uint16_t port) {
  const unsigned long self = ::geteuid();
  bool found = false, other = false;
  scanSocketTables([&](const SocketEntry& e) {
    if (e.state != stateListen || e.local.port != port || !takesLoopbackV4(e.local)) return false;
    found = true;
    other = e.uid != self;
    return other;
  });
  return found && !other;
}

SocketWait waitForSocket(NativeSocket socket, bool forWrite, int timeoutMs, std::error_code& err) {
  pollfd p{static_cast<int>(socket), static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
  for (;;) {
    const int r = ::poll(&p, 1, timeoutMs);
    if (r > 0) return SocketWait::ready;
    if (r == 0) return SocketWait::timedOut;
    if (errno != EINTR) {
      err = std::error_code(errno, std::system_category());
      return SocketWait::failed;
    }
  }
}

FileSend sendFileToSocket(NativeSocket socket, std::FILE* file, size_t max, size_t& sent,
                          std::error_code& err) {
  sent = 0;
  // The stream's position, not the descriptor's: stdio may have read ahead.
  off_t at = ::ftello(file);
  if (at < 0) return FileSend::unsupported;
  ssize_t n;
  do {
    n = ::sendfile(static_cast<int>(socket), ::fileno(file), &at, max);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN) return FileSend::wouldBlock;
    if (errno == EINVAL || errno == ENOSYS) return FileSend::unsupported;
    err = std::error_code(errno, std::system_category());
    return FileSend::failed;
  }
  if (::fseeko(file, at, SEEK_SET) != 0) {
    err = std::error_code(errno, std::system_category());
    return FileSend::failed;
  }
  sent = static_cast<size_t>(n);
  return FileSend::sent;
}

void prepareListener(NativeSocket socket, std::error_code& err) {
  const int on = 1;
  if (::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    err = std::error_code(errno, std::system_category());
  }
}

void closeSocket(NativeSocket socket) { ::close(static_cast<int>(socket)); }

}  // namespace vq::platform
