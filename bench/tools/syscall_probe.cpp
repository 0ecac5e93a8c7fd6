// The machine's speed at system calls, for the benchmarks' noise check:
// rounds per second of what a small-file pass is made of, a loopback TCP
// request and answer between two threads and a small file created,
// written, renamed and removed; the median of five slices of 0.3 s, since
// on a virtual machine this speed wanders from one second to the next, and
// apart from the CPU's, which a hashing check alone misses.
//
// Usage: syscall_probe [DIR] (default /tmp); prints "<rounds per second>".
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

constexpr size_t messageBytes = 64;
constexpr size_t fileBytes = 2048;
constexpr auto sliceTime = std::chrono::milliseconds(300);
constexpr size_t slices = 5;

[[noreturn]] void fail(const char* what) {
  std::perror(what);
  std::exit(1);
}

bool exact(ssize_t n, size_t want) { return n == static_cast<ssize_t>(want); }

// A connected pair of loopback TCP sockets, without Nagle's delay.
void loopbackPair(int& client, int& server) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    fail("listen");
  }
  client = ::socket(AF_INET, SOCK_STREAM, 0);
  if (client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    fail("connect");
  }
  server = ::accept(listener, nullptr, nullptr);
  if (server < 0) fail("accept");
  ::close(listener);
  const int one = 1;
  for (int fd : {client, server}) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void fileRound(const std::string& dir) {
  static const std::string content(fileBytes, 'x');
  const std::string part = dir + "/.syscall-probe.part", done = dir + "/.syscall-probe";
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || !exact(::write(fd, content.data(), content.size()), content.size())) {
    fail("write");
  }
  ::close(fd);
  if (::rename(part.c_str(), done.c_str()) != 0 || ::unlink(done.c_str()) != 0) fail("rename");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : "/tmp";
  int client = -1, server = -1;
  loopbackPair(client, server);
  std::thread echo([server] {
    char buf[messageBytes];
    while (exact(::recv(server, buf, sizeof buf, MSG_WAITALL), sizeof buf)) {
      if (!exact(::send(server, buf, sizeof buf, 0), sizeof buf)) break;
    }
  });
  char buf[messageBytes] = {};
  std::array<double, slices> rates{};
  for (double& rate : rates) {
    long rounds = 0;
    const auto start = std::chrono::steady_clock::now();
    auto now = start;
    while (now - start < sliceTime) {
      if (!exact(::send(client, buf, sizeof buf, 0), sizeof buf) ||
          !exact(::recv(client, buf, sizeof buf, MSG_WAITALL), sizeof buf)) {
        fail("ping");
      }
      fileRound(dir);
      ++rounds;
      now = std::chrono::steady_clock::now();
    }
    rate = static_cast<double>(rounds) / std::chrono::duration<double>(now - start).count();
  }
  ::shutdown(client, SHUT_RDWR);
  echo.join();
  ::close(client);
  ::close(server);
  std::nth_element(rates.begin(), rates.begin() + slices / 2, rates.end());
  std::printf("%.0f\n", rates[slices / 2]);
  return 0;
}
