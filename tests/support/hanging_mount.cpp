/*
 * Mounts a FUSE file system on a temporary folder and speaks the kernel's protocol itself over
 * /dev/fuse. start() mounts and launches a thread in serve(), which completes the INIT handshake
 * and then queues request ids unanswered, so callers block. release() refuses the queue and
 * switches serve() to refusing at once; both use held_ and released_ under mu_.
 */
#include "hanging_mount.h"

#include <fcntl.h>
#include <linux/fuse.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vqtest {

std::string HangingMount::start() {
  if (::geteuid() != 0) return "mounting a FUSE file system needs root";
  fd_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd_ < 0) return std::string("no /dev/fuse: ") + std::strerror(errno);
  const std::string opts =
      "fd=" + std::to_string(fd_) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
  if (::mount("vqhang", path().c_str(), "fuse.vqhang", MS_NOSUID | MS_NODEV, opts.c_str()) != 0) {
    return std::string("mount refused: ") + std::strerror(errno);
  }
  mounted_ = true;
  thread_ = std::thread([this] { serve(); });
  return "";
}

void HangingMount::refuse(uint64_t unique) {
  fuse_out_header out{};
  out.len = sizeof out;
  out.unique = unique;
  out.error = -ENOENT;
  (void)!::write(fd_, &out, sizeof out);
}

void HangingMount::serve() {
  std::vector<char> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) {
      if (n < 0 && errno == EINTR) continue;
      return;  // unmounted
    }
    fuse_in_header in;
    std::memcpy(&in, buf.data(), sizeof in);
    if (in.opcode == FUSE_INIT) {
      fuse_init_in init;
      std::memcpy(&init, buf.data() + sizeof in, sizeof init);
      struct {
        fuse_out_header head;
        fuse_init_out body;
      } reply{};
      reply.head.len = sizeof reply;
      reply.head.unique = in.unique;
      reply.body.major = FUSE_KERNEL_VERSION;
      // The lower minor wins: a kernel offering 38 gets 31, one offering 27 gets 27.
      reply.body.minor = init.minor < 31 ? init.minor : 31;
      reply.body.max_readahead = init.max_readahead;
      reply.body.max_write = 65536;
      (void)!::write(fd_, &reply, sizeof reply);
      continue;
    }
    // The kernel expects no reply to these, so they must not count as held.
    if (in.opcode == FUSE_FORGET || in.opcode == FUSE_BATCH_FORGET) continue;
    // The check and the push share release()'s lock, or a request could be queued just after the
    // drain and stay unanswered.
    std::lock_guard lock(mu_);
    if (released_) {
      refuse(in.unique);
    } else {
      held_.push_back(in.unique);
      ++heldCount_;
    }
  }
}

void HangingMount::release() {
  std::lock_guard lock(mu_);
  released_ = true;
  for (uint64_t unique : held_) refuse(unique);
  held_.clear();
}

HangingMount::~HangingMount() {
  // Order matters: blocked callers are freed first, the unmount then ends the read in serve(), and
  // fd_ closes only after the join.
  release();
  if (mounted_) ::umount2(path().c_str(), MNT_DETACH);
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace vqtest
