// Runs pieces of the desktop layer in a process of their own, for tests
// that need its environment, its standard error or its exit.
//   desktop-helper tray          the tray with recording actions; reads
//                                "begin", "file PATH", "uploaded", "end"
//                                on standard input to drive the progress
//   desktop-helper open-app URL
//   desktop-helper notify TITLE MESSAGE
// Findings are JSON lines on standard output.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "error.h"
#include "platform/desktop.h"
#include "platform/platform.h"
#include "sync.h"
#include "tray.h"

namespace {

std::mutex outMu;

void print(const nlohmann::json& j) {
  std::lock_guard lock(outMu);
  std::printf("%s\n", j.dump().c_str());
  std::fflush(stdout);
}

void driveProgress() {
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "begin") {
      (void)vq::status.begin();
    } else if (line.starts_with("file ")) {
      vq::status.file(line.substr(5));
    } else if (line == "uploaded") {
      vq::status.result(true, vq::Error());
    } else if (line == "end") {
      vq::status.end();
    }
  }
}

int tray() {
  vq::platform::prepareQuit();
  const auto mainThread = std::this_thread::get_id();
  std::thread(driveProgress).detach();
  vq::runTray(
      [mainThread] {
        print(
            {{"event", "open-window"}, {"main_thread", std::this_thread::get_id() == mainThread}});
      },
      [mainThread] {
        print({{"event", "backup-now"}, {"main_thread", std::this_thread::get_id() == mainThread}});
        std::this_thread::sleep_for(std::chrono::seconds(3));
        print({{"event", "backup-done"}});
      });
  print({{"event", "tray-returned"}});
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "tray") return tray();
  if (mode == "open-app" && argc == 3) {
    vq::platform::openApp(argv[2]);
    return 0;
  }
  if (mode == "notify" && argc == 4) {
    const auto start = std::chrono::steady_clock::now();
    const std::string id = vq::platform::notifyReplace("", argv[2], argv[3]);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    print({{"id", id}, {"ms", ms}});
    return 0;
  }
  std::fprintf(stderr, "usage: desktop-helper tray | open-app URL | notify TITLE MESSAGE\n");
  return 2;
}
