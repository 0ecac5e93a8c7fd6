// The system's TCP tables (GetExtendedTcpTable) name each socket's owning
// process; a socket belongs to this user when that process's token names
// this process's user (its SID). Wine names no owner (every process id is
// 0): where none is named the loopback rules alone apply, as before.
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which these need.
#include <iphlpapi.h>
#include <sddl.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "../net.h"
#include "../platform.h"
#include "../socket_table.h"
#include "net_windows.h"
#include "utf16_windows.h"

namespace vq::platform {
namespace {

SocketAddress addressV4(DWORD addr, DWORD port) {
  SocketAddress out;
  std::memcpy(out.bytes.data(), &addr, 4);  // network order, as the bytes go
  out.port = ntohs(static_cast<u_short>(port));
  return out;
}

SocketAddress addressV6(const UCHAR (&addr)[16], DWORD port) {
  SocketAddress out;
  std::memcpy(out.bytes.data(), addr, 16);
  out.port = ntohs(static_cast<u_short>(port));
  const bool v4Mapped = std::all_of(addr, addr + 10, [](UCHAR b) { return b == 0; }) &&
                        addr[10] == 0xff && addr[11] == 0xff;
  if (v4Mapped) {
    std::memmove(out.bytes.data(), out.bytes.data() + 12, 4);
    std::fill(out.bytes.begin() + 4, out.bytes.end(), 0);
  } else {
    out.v6 = true;
  }
  return out;
}

// One of the system's tables (`Table` for the address family, the sockets
// of `kind`), read whole.
std::vector<char> readTable(ULONG family, TCP_TABLE_CLASS kind) {
  std::vector<char> buf(16384);
  for (int tries = 0; tries < 8; ++tries) {
    ULONG size = static_cast<ULONG>(buf.size());
    const DWORD r = ::GetExtendedTcpTable(buf.data(), &size, FALSE, family, kind, 0);
    if (r == NO_ERROR) return buf;
    if (r != ERROR_INSUFFICIENT_BUFFER) break;
    buf.resize(size + 4096);  // sockets come and go between the calls
  }
  return {};
}

// The TCP sockets of `kind` (listeners or connections), owned by a process
// id.
std::vector<SocketRow> socketTable(TCP_TABLE_CLASS kind) {
  std::vector<SocketRow> rows;
  if (auto v4 = readTable(AF_INET, kind); !v4.empty()) {
    const auto* t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(v4.data());
    for (DWORD i = 0; i < t->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& r = t->table[i];
      rows.push_back({addressV4(r.dwLocalAddr, r.dwLocalPort),
                      addressV4(r.dwRemoteAddr, r.dwRemotePort), r.dwState == MIB_TCP_STATE_LISTEN,
                      r.dwState == MIB_TCP_STATE_TIME_WAIT, r.dwOwningPid});
    }
  }
  if (auto v6 = readTable(AF_INET6, kind); !v6.empty()) {
    const auto* t = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(v6.data());
    for (DWORD i = 0; i < t->dwNumEntries; ++i) {
      const MIB_TCP6ROW_OWNER_PID& r = t->table[i];
      rows.push_back({addressV6(r.ucLocalAddr, r.dwLocalPort),
                      addressV6(r.ucRemoteAddr, r.dwRemotePort), r.dwState == MIB_TCP_STATE_LISTEN,
                      r.dwState == MIB_TCP_STATE_TIME_WAIT, r.dwOwningPid});
    }
  }
  return rows;
}

// This process's user: its token's, or the one the tests name in
// VELQUIN_TEST_OWN_SID (two users cannot be had under Wine).
std::optional<std::string> ownUser() {
  if (auto hook = environmentVariable("VELQUIN_TEST_OWN_SID"); hook && !hook->empty()) return hook;
  return win::processUser(::GetCurrentProcessId());
}

bool ownedByUser(uint64_t pid, const std::optional<std::string>& self) {
  return win::sameUser(pid, win::processUser(static_cast<DWORD>(pid)), self);
}

}  // namespace

namespace win {

std::optional<std::string> processUser(DWORD pid) {
  const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return std::nullopt;
  HANDLE token = nullptr;
  std::optional<std::string> sid;
  if (::OpenProcessToken(process, TOKEN_QUERY, &token)) {
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<char> buf(size);
    wchar_t* text = nullptr;
    if (size > 0 && ::GetTokenInformation(token, TokenUser, buf.data(), size, &size) &&
        ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
      sid = narrow(text);
      ::LocalFree(text);
    }
    ::CloseHandle(token);
  }
  ::CloseHandle(process);
  return sid;
}

bool sameUser(uint64_t pid, const std::optional<std::string>& owner,
              const std::optional<std::string>& self) {
  if (pid == 0) return true;  // no owner named (Wine)
  return owner && self && *owner == *self;
}

}  // namespace win

bool peerIsOwnUser(const SocketAddress& local, const SocketAddress& remote) {
  // A system that names no owner even for this process's own listener
  // (Wine) cannot tell users apart; its table of connections, slow to read
  // there (seconds with thousands of sockets), is not read then.
  const std::vector<uint64_t> ours =
      loopbackListenerOwners(socketTable(TCP_TABLE_OWNER_PID_LISTENER), local.port);
  if (!ours.empty() &&
      std::all_of(ours.begin(), ours.end(), [](uint64_t pid) { return pid == 0; })) {
    return true;
  }
  const auto pid = peerOwner(socketTable(TCP_TABLE_OWNER_PID_CONNECTIONS), local, remote);
  return pid && ownedByUser(*pid, ownUser());
}

bool loopbackListenerIsOwnUser(uint16_t port) {
  const std::vector<uint64_t> pids =
      loopbackListenerOwners(socketTable(TCP_TABLE_OWNER_PID_LISTENER), port);
  const auto self = ownUser();
  return !pids.empty() && std::all_of(pids.begin(), pids.end(),
                                      [&](uint64_t pid) { return ownedByUser(pid, self); });
}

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
