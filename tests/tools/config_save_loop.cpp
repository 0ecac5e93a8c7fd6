// Saves one of two configuration records over and over until killed: the
// crash test kills it at random moments and checks what is left on disk.
#include <cstdio>

#include "config.h"

namespace {

vq::Config record(const char* server, int folders) {
  vq::Config c;
  c.ServerURL = server;
  c.DeviceToken = "device";
  c.Folders.emplace();
  for (int i = 0; i < folders; ++i) {
    vq::WatchedFolder f;
    f.Path = "/data/folder" + std::to_string(i);
    f.IntervalDays = 2;
    for (int k = 0; k < 50; ++k) f.FileState[f.Path + "/file" + std::to_string(k)] = {k, {}};
    c.Folders->push_back(std::move(f));
  }
  return c;
}

}  // namespace

int main() {
  const vq::Config a = record("https://old.example", 20);
  const vq::Config b = record("https://new.example", 40);
  if (vq::Error e = a.save()) {
    std::fprintf(stderr, "%s\n", e.message().c_str());
    return 1;
  }
  std::puts("ready");
  std::fflush(stdout);
  for (unsigned i = 0;; ++i) {
    if (vq::Error e = (i % 2 ? a : b).save()) {
      std::fprintf(stderr, "%s\n", e.message().c_str());
      return 1;
    }
  }
}
