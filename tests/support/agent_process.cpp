#include "agent_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vqtest {

vq::Json neverSyncedFolder(const std::string& path, int intervalDays) {
  // A year 1 time lies before any real clock reading, so an interval counted from it has long run
  // out.
  constexpr const char* never = "0001-01-01T00:00:00Z";
  return {{"path", path},
          {"interval_days", intervalDays},
          {"last_sync_at", never},
          {"first_at", never},
          {"retry_at", never}};
}

AgentProcess::AgentProcess(const std::string& home, std::map<std::string, std::string> env,
                           int port, const std::vector<std::string>& args,
                           const std::string& program)
    : home_(home), record_(home + "/windows.txt"), env_(std::move(env)) {
  if (agentUnderWine()) {
    useFakeEdge();
  } else {
    useFakeBrowser();
  }
  env_["VELQUIN_BACKUP_PORT"] = std::to_string(port);
  // The windows of an earlier start in this home are not this one's.
  std::filesystem::remove(record_);

  const std::vector<std::string> argv = agentCommand(args, program);
  RunOptions opts;
  opts.env = env_;
  proc_ = std::make_unique<BackgroundProcess>(argv, opts);
  // When this throws, the already built proc_ is destroyed with the other members, which stops the
  // agent.
  if (!waitForWindows(1)) {
    throw std::runtime_error("the agent opened no window: " + proc_->err());
  }
  const std::string first = windows().front();
  const std::string prefix = "--app=";
  url_ = first.substr(first.rfind(prefix, 0) == 0 ? prefix.size() : 0);
  const size_t colon = url_.find(':', 7), slash = url_.find('/', 7);
  port_ = std::stoi(url_.substr(colon + 1, slash - colon - 1));
  token_ = url_.substr(url_.find("?k=") + 3);
}

void AgentProcess::useFakeBrowser() {
  // The first browser the agent looks for; it notes its first argument, with
  // a redirect page it was given replaced by the address the page leads to.
  const std::string bin = home_ + "/fake-bin";
  ::mkdir(bin.c_str(), 0700);
  const std::string browser = bin + "/microsoft-edge";
  writeFile(browser,
            "#!/bin/sh\na=$1\n"
            "case $a in --app=file://*) a=--app=$(sed -n "
            "'s/.*content=\"0;url=\\([^\"]*\\)\".*/\\1/p' \"${a#--app=file://}\");; esac\n"
            "printf '%s\\n' \"$a\" >> \"" +
                record_ + "\"\n");
  ::chmod(browser.c_str(), 0700);
  const char* path = std::getenv("PATH");
  env_["PATH"] = bin + ":" + (path != nullptr ? path : "/usr/bin:/bin");
  // The script draws nothing, so no X server has to listen here.
  env_["DISPLAY"] = ":99";
}

void AgentProcess::useFakeEdge() {
  // Edge's place in the prefix holds a Windows program that notes the same
  // line as the Linux stand-in, in the file VQ_WINDOW_RECORD names.
  namespace fs = std::filesystem;
  const fs::path edge = fs::path(std::getenv("VQ_WINEPREFIX")) / "drive_c/Program Files (x86)" /
                        "Microsoft/Edge/Application/msedge.exe";
  fs::create_directories(edge.parent_path());
  // Overwriting lets a later start in the same prefix succeed when the copy is already in place.
  fs::copy_file(std::getenv("VQ_FAKE_EDGE"), edge, fs::copy_options::overwrite_existing);
  env_["VQ_WINDOW_RECORD"] = agentPath(record_);
}

std::vector<std::string> AgentProcess::windows() const {
  std::vector<std::string> out;
  // The first window creates the file, so a missing file means no window yet.
  if (!exists(record_)) return out;
  std::istringstream in(readFile(record_));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// `n` is a total since this agent started, not a number of further windows: with one open, waiting
// for the next takes n = 2.
bool AgentProcess::waitForWindows(size_t n, int timeoutSeconds) const {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  while (std::chrono::steady_clock::now() < end) {
    if (windows().size() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

RawResponse rawExchange(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // A server that never answers fails the test instead of stopping the run.
  const timeval limit{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  for (size_t sent = 0; sent < request.size();) {
    // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE would end the test
    // program.
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may answer and close before reading all
    sent += static_cast<size_t>(n);
  }
  std::string text;
  char buf[65536];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  // recv gives 0 when the server closed and -1 on an error or the time limit, so the last value
  // tells a finished answer from a broken one.
  if (n < 0) throw std::runtime_error("no whole answer within 60 s to: " + request.substr(0, 80));

  RawResponse res;
  const size_t headEnd = text.find("\r\n\r\n");
  // Without an HTTP/1.1 status line and a finished head the result keeps status 0 and stays empty.
  if (text.rfind("HTTP/1.1 ", 0) != 0 || headEnd == std::string::npos) return res;
  // "HTTP/1.1 " is nine characters long, so the three digits of the status start at index 9.
  res.status = std::stoi(text.substr(9, 3));
  std::istringstream head(text.substr(0, headEnd));
  std::string line;
  std::getline(head, line);
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    // emplace keeps the first value when a header is repeated.
    res.headers.emplace(name, value);
  }
  res.body = text.substr(headEnd + 4);
  return res;
}

Answer ControlClient::call(const std::string& method, const std::string& target,
                           const std::string& body) const {
  std::string req = method + " " + target +
                    " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(agent_.port()) +
                    "\r\nX-VQ-Token: " + agent_.token() + "\r\n";
  if (method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // rawExchange reads until the server closes, so without this header a kept-alive connection
  // would hold the call until the receive limit.
  req += "Connection: close\r\n\r\n" + body;
  const RawResponse raw = rawExchange(agent_.port(), req);
  Answer a{raw.status, vq::Json(), raw.body};
  if (auto j = vq::parseJSON(raw.body)) a.body = *j;
  return a;
}

Answer ControlClient::post(const std::string& target, const vq::Json& body) const {
  return call("POST", target, vq::writeJSON(body));
}

}  // namespace vqtest
