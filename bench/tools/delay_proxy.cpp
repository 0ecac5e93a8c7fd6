// A TCP proxy on loopback that holds every byte for a fixed delay in each
// direction, so a server on this machine answers as one a few milliseconds
// away would: a round trip costs twice the delay, bandwidth is not limited.
//
//   delay_proxy UPSTREAM_PORT DELAY_MS
//
// Listens on a free port of 127.0.0.1, prints "http://127.0.0.1:<port>" and
// forwards each connection to 127.0.0.1:UPSTREAM_PORT until it is killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// What one direction has read and not yet passed on; an empty piece marks
// the end of the stream.
struct Piece {
  Clock::time_point due;
  std::vector<char> bytes;
};

class Delayed {
 public:
  void push(Piece piece) {
    std::lock_guard lock(mu_);
    pieces_.push_back(std::move(piece));
    cv_.notify_one();
  }
  Piece pop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !pieces_.empty(); });
    Piece piece = std::move(pieces_.front());
    pieces_.pop_front();
    return piece;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Piece> pieces_;
};

bool writeAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Copies `from` to `to`, each piece leaving `delay` after it arrived. A
// reader and a writer thread, so the delay does not limit throughput.
void pump(int from, int to, std::chrono::milliseconds delay) {
  auto queue = std::make_shared<Delayed>();
  std::thread writer([queue, to] {
    for (;;) {
      Piece piece = queue->pop();
      std::this_thread::sleep_until(piece.due);
      if (piece.bytes.empty() || !writeAll(to, piece.bytes.data(), piece.bytes.size())) break;
    }
    ::shutdown(to, SHUT_WR);
  });
  std::vector<char> buf(256 * 1024);
  for (;;) {
    const ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
    const auto due = Clock::now() + delay;
    if (n <= 0) {
      queue->push({due, {}});
      break;
    }
    queue->push({due, std::vector<char>(buf.begin(), buf.begin() + n)});
  }
  writer.join();
}

int connectUpstream(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void noDelay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void relay(int client, int upstreamPort, std::chrono::milliseconds delay) {
  const int upstream = connectUpstream(upstreamPort);
  if (upstream < 0) {
    ::close(client);
    return;
  }
  noDelay(client);
  noDelay(upstream);
  std::thread back(pump, upstream, client, delay);
  pump(client, upstream, delay);
  back.join();
  ::close(upstream);
  ::close(client);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: delay_proxy UPSTREAM_PORT DELAY_MS\n");
    return 2;
  }
  const int upstreamPort = std::atoi(argv[1]);
  const std::chrono::milliseconds delay(std::atoi(argv[2]));

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listener, 512) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("delay_proxy: listen");
    return 1;
  }
  std::printf("http://127.0.0.1:%d\n", ntohs(addr.sin_port));
  std::fflush(stdout);
  for (;;) {
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::thread(relay, client, upstreamPort, delay).detach();
  }
}
