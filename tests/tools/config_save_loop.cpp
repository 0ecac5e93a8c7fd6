// Saves one of two configuration records over and over until killed: the
// crash test kills it at random moments and checks what is left on disk.
// With "journal": records stamps as a backup pass does, one journal line
// per file and a save every `checkpointEvery` files.
#include <cstdio>
#include <cstring>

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

vq::SecretBytes journalKey() {
  vq::SecretBytes k(32);
  for (size_t i = 0; i < k.size(); ++i) k.data()[i] = static_cast<uint8_t>(3 * i + 1);
  return k;
}

constexpr int checkpointEvery = 64;

int fail(const vq::Error& e) {
  std::fprintf(stderr, "%s\n", e.message().c_str());
  return 1;
}

int journalLoop() {
  vq::Config c;
  c.ServerURL = "https://server.example";
  c.DeviceToken = "device";
  c.master = journalKey();
  c.KeyConfirmed = true;
  c.Folders.emplace();
  vq::WatchedFolder& f = c.Folders->emplace_back();
  f.Path = "/data";
  f.IntervalDays = 2;
  if (vq::Error e = c.save()) return fail(e);
  auto path = vq::configPath();
  if (!path) return fail(path.error());
  const std::string journal = vq::stampJournalPath(*path);
  const std::string binding = vq::stampBinding(c);
  std::puts("ready");
  std::fflush(stdout);
  for (int i = 0;; ++i) {
    const std::string file = "/data/" + std::string(150, 'n') + std::to_string(i);
    const vq::FileStamp stamp{i, vq::Time::fromUnix(1700000000 + i, i)};
    f.FileState[file] = stamp;
    if (vq::Error e = vq::appendStamp(journal, binding, f.Path, file, stamp)) return fail(e);
    if (i % checkpointEvery == checkpointEvery - 1) {
      if (vq::Error e = c.save()) return fail(e);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "journal") == 0) return journalLoop();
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
