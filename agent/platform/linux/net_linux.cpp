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
#include "../socket_table.h"

namespace vq::platform {
namespace {

// Answers whether a TCP peer or loopback listener belongs to the current user, and wraps the few
// socket calls that need Linux's own interfaces. For the ownership questions, both kernel tables
// are read afresh on each call, every line is parsed into a row, and the rows' uids are compared
// with the effective uid. A line that cannot be parsed is dropped rather than reported. The socket
// functions keep no state between calls and pass system errors back through `err`.
constexpr const char* socketTables[] = {"/proc/net/tcp", "/proc/net/tcp6"};
constexpr int stateTimeWait = 0x06;
constexpr int stateListen = 0x0A;

// "0100007F:1F90": the address as the kernel holds it, one 32-bit word at a
// time in this machine's byte order, then the port.
std::optional<SocketAddress> parseTableAddress(const std::string& text) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos || (colon != 8 && colon != 32)) return std::nullopt;
  SocketAddress out;
  out.v6 = colon == 32;
  for (size_t word = 0; word * 8 < colon; ++word) {
    // On a little-endian machine "0100007F" becomes 0x0100007F, whose bytes in memory are 7F 00 00
    // 01, that is 127.0.0.1. The port needs no such step: "1F90" is simply 8080.
    const uint32_t value = static_cast<uint32_t>(std::stoul(text.substr(word * 8, 8), nullptr, 16));
    std::memcpy(out.bytes.data() + word * 4, &value, 4);
  }
  out.port = static_cast<uint16_t>(std::stoul(text.substr(colon + 1), nullptr, 16));
  const bool v4Mapped =
      out.v6 &&
      std::all_of(out.bytes.begin(), out.bytes.begin() + 10, [](uint8_t b) { return b == 0; }) &&
      out.bytes[10] == 0xff && out.bytes[11] == 0xff;
  // An IPv4 peer of an IPv6 socket is listed as ::ffff:a.b.c.d. Folding it to plain IPv4, with the
  // leftover bytes cleared, gives one address one form in both tables.
  if (v4Mapped) {
    out.v6 = false;
    std::memmove(out.bytes.data(), out.bytes.data() + 12, 4);
    std::fill(out.bytes.begin() + 4, out.bytes.end(), 0);
  }
  return out;
}

// One table line: "sl local rem st tx:rx tr:when retrnsmt uid ...".
std::optional<SocketRow> parseTableLine(const std::string& line) {
  std::istringstream in(line);
  std::string slot, local, remote, state, queues, timer, retransmits;
  SocketRow entry;
  if (!(in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> entry.owner)) {
    return std::nullopt;
  }
  // `std::stoul` throws on text that is not hex or is out of range; one such row must not end the
  // whole scan.
  try {
    auto l = parseTableAddress(local);
    auto r = parseTableAddress(remote);
    if (!l || !r) return std::nullopt;
    entry.local = *l;
    entry.remote = *r;
    const int code = static_cast<int>(std::stoul(state, nullptr, 16));
    entry.listening = code == stateListen;
    entry.timeWait = code == stateTimeWait;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return entry;
}

// Every socket of the tables, owned by a user id.
std::vector<SocketRow> socketTable() {
  std::vector<SocketRow> rows;
  for (const char* path : socketTables) {
    std::ifstream table(path);
    std::string line;
    // A table that cannot be opened fails here and in the loop, so it just adds no rows.
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
      if (auto row = parseTableLine(line)) rows.push_back(*row);
    }
  }
  return rows;
}

}  // namespace

bool peerIsOwnUser(const SocketAddress& local, const SocketAddress& remote) {
  return peerOwner(socketTable(), local, remote) == ::geteuid();
}

bool loopbackListenerIsOwnUser(uint16_t port) {
  const std::vector<uint64_t> owners = loopbackListenerOwners(socketTable(), port);
  // `all_of` is true for an empty list, so without the first test a port nobody listens on would
  // pass as the user's own.
  return !owners.empty() &&
         std::all_of(owners.begin(), owners.end(), [](uint64_t uid) { return uid == ::geteuid(); });
}

SocketWait waitForSocket(NativeSocket socket, bool forWrite, int timeoutMs, std::error_code& err) {
  pollfd p{static_cast<int>(socket), static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
  for (;;) {
    const int r = ::poll(&p, 1, timeoutMs);
    // Errors and hang-ups also count as ready; the caller's next socket call reports them.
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
    // Given an offset, `sendfile` advances `at` and leaves the descriptor's position alone: from
    // 1000, sending 400 bytes makes it 1400. The stream is therefore moved by hand below.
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
  // May be less than `max`, and is 0 at the end of the file.
  sent = static_cast<size_t>(n);
  return FileSend::sent;
}

void prepareListener(NativeSocket socket, std::error_code& err) {
  const int on = 1;
  // Takes effect only if set before `bind`; it lets a restarted listener reuse a port whose old
  // connections are still in TIME_WAIT.
  if (::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    err = std::error_code(errno, std::system_category());
  }
}

void closeSocket(NativeSocket socket) { ::close(static_cast<int>(socket)); }

}  // namespace vq::platform
