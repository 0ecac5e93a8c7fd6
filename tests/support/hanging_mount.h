// A folder whose file system never answers until told to: a FUSE mount
// served in process that holds every request, the way a network mount to a
// server that went away does. Needs root (or a user allowed to mount FUSE);
// `start` says why it could not mount.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"

namespace vqtest {

class HangingMount {
 public:
  HangingMount() = default;
  ~HangingMount();
  HangingMount(const HangingMount&) = delete;
  HangingMount& operator=(const HangingMount&) = delete;

  // Mounts; an empty answer on success, else the reason.
  std::string start();
  const std::string& path() const { return dir_.path(); }
  // Requests received and held so far.
  int held() const { return heldCount_; }
  // Answers every held and later request "no such file".
  void release();

 private:
  void serve();
  void refuse(uint64_t unique);

  TempDir dir_;
  int fd_ = -1;
  bool mounted_ = false;
  std::thread thread_;
  std::mutex mu_;
  bool released_ = false;
  std::vector<uint64_t> held_;
  std::atomic<int> heldCount_{0};
};

}  // namespace vqtest
