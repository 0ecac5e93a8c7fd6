#include "store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "encoding.h"

namespace vqd {
namespace {

namespace fs = std::filesystem;

// Benchmarks turn flushing off: the server stands in for a remote one, whose
// durability costs are not the client's.
std::atomic<bool> flushToDisk{true};

int flush(int fd) { return flushToDisk ? ::fsync(fd) : 0; }

vq::Error sysError(const std::string& what) {
  return vq::Error::make(what + ": " + std::strerror(errno));
}

// The flock on DIR/lock for one transaction.
class LockHandle {
 public:
  LockHandle(const std::string& dir, bool exclusive) {
    fd_ = ::open((dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      err_ = sysError("cannot open the lock file");
      return;
    }
    while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
      if (errno != EINTR) {
        err_ = sysError("cannot lock the data folder");
        return;
      }
    }
  }
  ~LockHandle() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  LockHandle(const LockHandle&) = delete;
  LockHandle& operator=(const LockHandle&) = delete;
  const vq::Error& error() const { return err_; }

 private:
  int fd_ = -1;
  vq::Error err_;
};

vq::Error writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return sysError("write failed");
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

vq::Error syncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return sysError("cannot open " + dir);
  const int rc = flush(fd);
  ::close(fd);
  if (rc != 0) return sysError("cannot flush " + dir);
  return {};
}

// Temporary file in the same folder, flushed, renamed over the state file,
// then the folder flushed: a crash leaves the old state or the new one.
vq::Error writeStateFile(const std::string& dir, const std::string& text) {
  std::string tmpl = dir + "/.state.json.XXXXXX";
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return sysError("cannot create a temporary state file");
  ::fchmod(fd, 0600);
  vq::Error err = writeAll(fd, text.data(), text.size());
  if (!err && flush(fd) != 0) err = sysError("cannot flush the state file");
  if (::close(fd) != 0 && !err) err = sysError("cannot close the state file");
  if (!err && ::rename(tmpl.c_str(), (dir + "/state.json").c_str()) != 0) {
    err = sysError("cannot replace the state file");
  }
  if (err) {
    ::unlink(tmpl.c_str());
    return err;
  }
  return syncDir(dir);
}

vq::Result<State> readStateFile(const std::string& dir) {
  const std::string path = dir + "/state.json";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return State{};
    return sysError("cannot open the state file");
  }
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return sysError("cannot read the state file");
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  auto j = vq::parseJSON(text);
  if (!j) return vq::Error::make("the state file is damaged: " + j.error().message());
  return decodeState(*j);
}

std::string randomFrom(std::string_view alphabet, size_t n) {
  // Rejection keeps every character equally likely.
  const size_t limit = 256 - 256 % alphabet.size();
  std::string out;
  while (out.size() < n) {
    auto bytes = vq::randomBytes(n * 2);
    if (!bytes) std::abort();  // no random source: nothing safe to hand out
    for (uint8_t b : *bytes) {
      if (b < limit && out.size() < n) out += alphabet[b % alphabet.size()];
    }
  }
  return out;
}

}  // namespace

void setFlushToDisk(bool on) { flushToDisk = on; }

vq::Result<Store> Store::open(const std::string& dir) {
  std::error_code ec;
  const bool existed = fs::exists(dir, ec);
  for (const char* sub : {"", "/blobs", "/tmp"}) {
    fs::create_directories(dir + sub, ec);
    if (ec) return vq::Error::make("cannot create " + dir + sub + ": " + ec.message());
  }
  // Device codes are hashed, but the files are still nobody else's business.
  if (!existed) fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  std::string abs = fs::absolute(dir, ec).lexically_normal().string();
  if (ec) abs = dir;
  while (abs.size() > 1 && abs.back() == '/') abs.pop_back();
  return Store(abs);
}

std::string Store::blobPath(const std::string& blobId) const { return dir_ + "/blobs/" + blobId; }

vq::Result<State> Store::load() const {
  LockHandle lock(dir_, false);
  if (lock.error()) return lock.error();
  return readStateFile(dir_);
}

vq::Error Store::update(const std::function<bool(State&)>& fn) const {
  std::vector<std::string> dropped;
  {
    LockHandle lock(dir_, true);
    if (lock.error()) return lock.error();
    auto state = readStateFile(dir_);
    if (!state) return state.error();
    dropped = state->sweep(vq::Time::now());
    const bool changed = fn(*state);
    if (changed || !dropped.empty()) {
      if (auto err = writeStateFile(dir_, vq::writeJSONIndented(encodeState(*state)) + "\n")) {
        return err;
      }
    }
  }
  removeBlobFiles(dropped);
  return {};
}

void Store::removeBlobFiles(const std::vector<std::string>& blobIds) const {
  for (const auto& id : blobIds) ::unlink(blobPath(id).c_str());
}

std::string newBlobId() {
  return randomFrom("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 10);
}

std::string newRecordId(std::string_view prefix) {
  return std::string(prefix) + randomFrom("0123456789abcdef", 16);
}

vq::Result<std::unique_ptr<IncomingBlob>> IncomingBlob::create(const Store& store) {
  std::string tmpl = store.tmpDir() + "/upload-XXXXXX";
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return sysError("cannot create an upload file");
  return std::unique_ptr<IncomingBlob>(new IncomingBlob(tmpl, fd));
}

IncomingBlob::~IncomingBlob() {
  if (fd_ >= 0) ::close(fd_);
  if (!moved_) ::unlink(path_.c_str());
}

vq::Error IncomingBlob::write(const char* data, size_t n) {
  if (fd_ < 0) return vq::Error::make("upload file is closed");
  hash_.update(std::string_view(data, n));
  size_ += static_cast<int64_t>(n);
  return writeAll(fd_, data, n);
}

vq::Result<std::string> IncomingBlob::finish() {
  if (fd_ < 0) return vq::Error::make("upload file is closed");
  vq::Error err;
  if (flush(fd_) != 0) err = sysError("cannot flush an upload");
  if (::close(fd_) != 0 && !err) err = sysError("cannot close an upload");
  fd_ = -1;
  if (err) return err;
  const auto digest = hash_.finish();
  return vq::hexEncode(digest);
}

vq::Error IncomingBlob::moveTo(const std::string& path) {
  if (::rename(path_.c_str(), path.c_str()) != 0) return sysError("cannot store an upload");
  moved_ = true;
  return syncDir(fs::path(path).parent_path().string());
}

}  // namespace vqd
