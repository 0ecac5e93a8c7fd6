#include "store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "encoding.h"
#include "log.h"

namespace vqd {
namespace {

namespace fs = std::filesystem;

// Benchmarks turn flushing off: the server stands in for a remote one, whose
// durability costs are not the client's.
std::atomic<bool> flushToDisk{true};
// How long write-behind gathers changes before it writes the state (at
// least).
constexpr auto writeBehindDelay = std::chrono::milliseconds(100);
constexpr size_t incomingBufferSize = 256 * 1024;

int flush(int fd) { return flushToDisk ? ::fsync(fd) : 0; }

vq::Error sysError(const std::string& what) {
  return vq::Error::make(what + ": " + std::strerror(errno));
}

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

struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtimeNs = 0;
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity identityOf(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size,
          int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// An open state file: kept open by the cache, so its inode cannot be reused
// by a later file while the cache compares against it.
struct StateFile {
  int fd = -1;
  FileIdentity identity;
};

// Temporary file in the same folder, flushed, renamed over the state file,
// then the folder flushed: a crash leaves the old state or the new one.
vq::Result<StateFile> writeStateFile(const std::string& dir, const State& state) {
  const std::string text = vq::writeJSONIndented(encodeState(state)) + "\n";
  std::string tmpl = dir + "/.state.json.XXXXXX";
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return sysError("cannot create a temporary state file");
  ::fchmod(fd, 0600);
  vq::Error err = writeAll(fd, text.data(), text.size());
  if (!err && flush(fd) != 0) err = sysError("cannot flush the state file");
  struct stat st {};
  if (!err && ::fstat(fd, &st) != 0) err = sysError("cannot look at the state file");
  if (!err && ::rename(tmpl.c_str(), (dir + "/state.json").c_str()) != 0) {
    err = sysError("cannot replace the state file");
  }
  if (!err) err = syncDir(dir);
  if (err) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return err;
  }
  return StateFile{fd, identityOf(st)};
}

struct LoadedState {
  State state;
  StateFile file;  // fd -1: there is no state file yet
};

vq::Result<LoadedState> readStateFile(const std::string& dir) {
  const std::string path = dir + "/state.json";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return LoadedState{};
    return sysError("cannot open the state file");
  }
  LoadedState loaded;
  loaded.file.fd = fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return sysError("cannot look at the state file");
  }
  loaded.file.identity = identityOf(st);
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
  auto j = vq::parseJSON(text);
  auto state =
      j ? decodeState(*j) : vq::Error::make("the state file is damaged: " + j.error().message());
  if (!state) {
    ::close(fd);
    return state.error();
  }
  loaded.state = std::move(*state);
  return loaded;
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

// What copies of one `Store` share: the lock handle, the cached state and
// the write-behind writer. Transactions of one process run one at a time
// under `mu`; the flock orders them with other processes.
struct Store::Shared {
  explicit Shared(std::string d) : dir(std::move(d)), writeBehind(!flushToDisk) {}
  ~Shared() {
    stopWriter();
    if (dirty()) writeNow();
    if (stateFile.fd >= 0) ::close(stateFile.fd);
    if (lockFd >= 0) ::close(lockFd);
  }

  vq::Error lock(int how);
  void unlockUnlessDirty();
  vq::Error refresh();
  State& mutableState();
  vq::Error writeNow();
  void adoptWritten(StateFile file);
  bool dirty() const { return changes != written; }
  void runWriter();
  void stopWriter();

  const std::string dir;
  const bool writeBehind;
  std::mutex mu;
  int lockFd = -1;
  int held = LOCK_UN;
  std::shared_ptr<State> state;  // null until read
  StateFile stateFile;           // the file `state` matches
  uint64_t changes = 0;          // count of changes made, and of those written
  uint64_t written = 0;
  std::condition_variable wake;
  std::thread writer;
  bool stopping = false;
  std::chrono::steady_clock::duration lastWriteTook{};
};

vq::Error Store::Shared::lock(int how) {
  if (held == LOCK_EX || held == how) return {};
  if (lockFd < 0) {
    lockFd = ::open((dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd < 0) return sysError("cannot open the lock file");
  }
  while (::flock(lockFd, how) != 0) {
    if (errno != EINTR) return sysError("cannot lock the data folder");
  }
  held = how;
  return {};
}

// While write-behind holds changes the file does not have yet, the lock
// stays with this process.
void Store::Shared::unlockUnlessDirty() {
  if (held == LOCK_UN || dirty()) return;
  ::flock(lockFd, LOCK_UN);
  held = LOCK_UN;
}

// Makes `state` the state of the file, reading it only when another
// transaction replaced it since.
vq::Error Store::Shared::refresh() {
  if (dirty()) return {};  // held locked since the change: the cache is the truth
  if (state) {
    struct stat st {};
    const bool exists = ::stat((dir + "/state.json").c_str(), &st) == 0;
    if (!exists && errno != ENOENT) return sysError("cannot look at the state file");
    const bool same =
        exists ? stateFile.fd >= 0 && identityOf(st) == stateFile.identity : stateFile.fd < 0;
    if (same) return {};
  }
  auto loaded = readStateFile(dir);
  if (!loaded) return loaded.error();
  state = std::make_shared<State>(std::move(loaded->state));
  if (stateFile.fd >= 0) ::close(stateFile.fd);
  stateFile = loaded->file;
  return {};
}

// Readers may still hold the current snapshot; a change then works on a copy.
State& Store::Shared::mutableState() {
  if (state.use_count() > 1) state = std::make_shared<State>(*state);
  return *state;
}

void Store::Shared::adoptWritten(StateFile file) {
  if (stateFile.fd >= 0) ::close(stateFile.fd);
  stateFile = file;
}

vq::Error Store::Shared::writeNow() {
  auto file = writeStateFile(dir, *state);
  if (!file) {
    // The change is lost and reported; the file has the truth again.
    state.reset();
    written = changes;
    return file.error();
  }
  adoptWritten(*file);
  written = changes;
  return {};
}

// Writes the state some time after a change, outside `mu`, from a snapshot;
// changes made meanwhile leave the lock held for the next round.
void Store::Shared::runWriter() {
  std::unique_lock lk(mu);
  for (;;) {
    wake.wait(lk, [&] { return stopping || dirty(); });
    // Writing a large state costs; a tenth of the time at most goes to it.
    const auto delay =
        std::max<std::chrono::steady_clock::duration>(writeBehindDelay, 10 * lastWriteTook);
    if (!stopping) wake.wait_for(lk, delay, [&] { return stopping; });
    if (!dirty()) {
      if (stopping) return;
      continue;
    }
    const uint64_t upTo = changes;
    std::shared_ptr<const State> snapshot = state;
    lk.unlock();
    const auto started = std::chrono::steady_clock::now();
    auto file = writeStateFile(dir, *snapshot);
    snapshot.reset();
    lastWriteTook = std::chrono::steady_clock::now() - started;
    lk.lock();
    if (!file) {
      vq::logLine("devserver: " + file.error().message());
      if (stopping) return;
      continue;  // kept dirty and locked: tried again after the delay
    }
    adoptWritten(*file);
    written = upTo;
    unlockUnlessDirty();
  }
}

void Store::Shared::stopWriter() {
  {
    std::lock_guard lk(mu);
    stopping = true;
  }
  wake.notify_all();
  if (writer.joinable()) writer.join();
}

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
  auto shared = std::make_shared<Shared>(abs);
  if (shared->writeBehind) shared->writer = std::thread([s = shared.get()] { s->runWriter(); });
  return Store(abs, std::move(shared));
}

std::string Store::blobPath(const std::string& blobId) const { return dir_ + "/blobs/" + blobId; }

vq::Result<StateSnapshot> Store::load() const {
  Shared& sh = *shared_;
  std::lock_guard lk(sh.mu);
  if (auto err = sh.lock(LOCK_SH)) return err;
  auto err = sh.refresh();
  StateSnapshot snapshot = sh.state;
  sh.unlockUnlessDirty();
  if (err) return err;
  return snapshot;
}

vq::Error Store::update(const std::function<bool(State&)>& fn) const {
  Shared& sh = *shared_;
  std::vector<std::string> dropped;
  {
    std::lock_guard lk(sh.mu);
    if (auto err = sh.lock(LOCK_EX)) return err;
    vq::Error err = sh.refresh();
    if (!err) {
      State& state = sh.mutableState();
      dropped = state.sweep(vq::Time::now());
      const bool changed = fn(state);
      if (changed || !dropped.empty()) {
        ++sh.changes;
        if (sh.writeBehind) {
          sh.wake.notify_all();
        } else {
          err = sh.writeNow();
        }
      }
    }
    sh.unlockUnlessDirty();
    if (err) return err;
  }
  removeBlobFiles(dropped);
  return {};
}

vq::Error Store::close() const {
  Shared& sh = *shared_;
  sh.stopWriter();
  std::lock_guard lk(sh.mu);
  if (!sh.dirty()) return {};
  auto err = sh.writeNow();
  sh.unlockUnlessDirty();
  return err;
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
  if (buffer_.capacity() < incomingBufferSize) buffer_.reserve(incomingBufferSize);
  while (n > 0) {
    const size_t take = std::min(n, incomingBufferSize - buffer_.size());
    buffer_.insert(buffer_.end(), data, data + take);
    data += take;
    n -= take;
    if (buffer_.size() == incomingBufferSize) {
      if (auto err = writeBuffered()) return err;
    }
  }
  return {};
}

vq::Error IncomingBlob::writeBuffered() {
  auto err = writeAll(fd_, buffer_.data(), buffer_.size());
  buffer_.clear();
  return err;
}

vq::Result<std::string> IncomingBlob::finish() {
  if (fd_ < 0) return vq::Error::make("upload file is closed");
  vq::Error err = writeBuffered();
  if (!err && flush(fd_) != 0) err = sysError("cannot flush an upload");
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
