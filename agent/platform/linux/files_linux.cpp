/*
 * Reads, writes, renames and sweeps files through Linux system calls, turning a failed call into
 * an error with the operation, path and system text. Listings and lookups turn `stat` results into
 * entries; paths are cleaned as text alone, apart from the two functions that ask the file system.
 * New content is written under a name nobody else has and then renamed, either by
 * `writeFileAtomically` or by a `NewFile` that `HeldFolder::place` moves to its final name. A held
 * folder keeps a directory descriptor open and works relative to it, so renaming a folder above it
 * does not redirect later steps.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "../files.h"

namespace vq::platform {
namespace {

namespace fs = std::filesystem;

// Takes the error number as an argument because cleanup such as `close` can overwrite `errno`;
// callers that clean up first save it. ENOENT for opening /a reads "open /a: No such file or
// directory".
Error pathError(const char* op, const std::string& path, int err) {
  return Error::make(std::string(op) + " " + path + ": " + std::strerror(err));
}

Time modTimeOf(const struct stat& st) {
  return Time::fromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec));
}

// A link shows up only for a status taken without following links; sockets, pipes and devices all
// count as special.
EntryKind kindOf(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::file;
  if (S_ISDIR(mode)) return EntryKind::folder;
  if (S_ISLNK(mode)) return EntryKind::link;
  return EntryKind::special;
}

DirEntry entryOf(std::string name, const struct stat& st) {
  // The change time is part of the identity because programs can set the modification time back,
  // while the system moves the change time itself.
  const EntryIdentity identity{
      Time::fromUnix(st.st_ctim.tv_sec, static_cast<int32_t>(st.st_ctim.tv_nsec)),
      static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  DirEntry e{std::move(name), kindOf(st.st_mode), static_cast<int64_t>(st.st_size), modTimeOf(st),
             identity};
  if (S_ISREG(st.st_mode)) e.attributes = posixAttributesOf(st.st_mode);
  return e;
}

// Cuts at the last slash without cleaning, so "/a/b/" gives an empty name; the string_view
// overload further down cleans first and gives "b".
std::string baseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Loops because `write` may take fewer bytes than asked or be interrupted by a signal. The error
// holds only the system's text; callers add the path.
Error writeAll(int fd, const char* data, size_t size) {
  for (size_t done = 0; done < size;) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing sets no `errno`, so it is reported as EIO instead of being
    // retried forever.
    if (n <= 0) return Error::make(std::strerror(n < 0 ? errno : EIO));
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

// Describes a link itself, not what it points to.
Result<DirEntry> lookupEntry(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return pathError("lstat", path, errno);
  return entryOf(baseName(path), st);
}

// Kind, size and times are those of the target, but the name stays the link's own. A link that
// points nowhere is an error.
Result<DirEntry> followLink(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return pathError("stat", path, errno);
  return entryOf(baseName(path), st);
}

namespace {

// What looking up one entry of a folder gave: its status, or errno.
struct Lookup {
  struct stat st {};
  int err = 0;
};

// Entries are looked up a block at a time, the block shared between this
// thread and a second one: a pass over an unchanged tree is mostly these
// lookups, system calls that wait on nothing else, and two cores take them
// in about half the time. Small folders are looked up on this thread alone.
constexpr size_t lookupBlock = 4096;
// Counted per block, not per folder: 5000 names make blocks of 4096 and 904, both shared, while a
// last block of 200 is looked up by one thread.
constexpr size_t sharedLookupFrom = 256;

// `found` gets its full size before the second thread starts, and each thread writes only its own
// index range, so no lock is needed. `errno` is per thread, hence the copy kept beside each
// status.
void lookUpEntries(int dirFd, std::span<const std::string> names, std::vector<Lookup>& found) {
  // The caller reuses `found` for every block; resetting it clears the errors left by the block
  // before.
  found.assign(names.size(), Lookup{});
  const auto lookUp = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      if (::fstatat(dirFd, names[i].c_str(), &found[i].st, AT_SYMLINK_NOFOLLOW) != 0) {
        found[i].err = errno;
      }
    }
  };
  // For a small block `half` is the whole size, which also keeps the thread below from starting.
  const size_t half = names.size() >= sharedLookupFrom ? names.size() / 2 : names.size();
  std::thread second;
  if (half < names.size()) {
    try {
      second = std::thread(lookUp, half, names.size());
    } catch (const std::system_error&) {
      // No thread to be had: this one looks everything up.
    }
  }
  lookUp(0, second.joinable() ? half : names.size());
  // The second thread uses this call's locals by reference, and destroying a joinable thread ends
  // the program, so it is joined before returning.
  if (second.joinable()) second.join();
}

}  // namespace

// Returns what could be read, sorted by name, and tells `onFailure` about the rest; one failing
// entry does not stop the listing. The callback runs on the calling thread. An entry deleted
// between the reading of names and its lookup is reported as a failure.
std::vector<DirEntry> listDirectory(
    const std::string& path,
    const std::function<void(const std::string&, const Error&)>& onFailure) {
  std::vector<DirEntry> entries;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) {
    onFailure(path, pathError("open", path, errno));
    return entries;
  }
  std::vector<std::string> names;
  for (;;) {
    // `readdir` returns null both at the end and on an error; only an `errno` cleared beforehand
    // tells them apart.
    errno = 0;
    const dirent* d = ::readdir(dir);
    if (d == nullptr) {
      if (errno != 0) onFailure(path, pathError("readdirent", path, errno));
      break;
    }
    if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
    names.emplace_back(d->d_name);
  }
  // Order is by byte value, so "B" comes before "a".
  std::sort(names.begin(), names.end());
  entries.reserve(names.size());
  // The descriptor belongs to `dir`, so `closedir` has to wait until the last block has been
  // looked up.
  const int fd = ::dirfd(dir);
  std::vector<Lookup> found;
  for (size_t from = 0; from < names.size(); from += lookupBlock) {
    const std::span block(names.data() + from, std::min(lookupBlock, names.size() - from));
    lookUpEntries(fd, block, found);
    for (size_t i = 0; i < block.size(); ++i) {
      if (found[i].err != 0) {
        const std::string full = childPath(path, block[i]);
        onFailure(full, pathError("lstat", full, found[i].err));
        continue;
      }
      // The name is moved out of `names` through the block; this is possible only because both
      // lookup threads have finished with it.
      entries.push_back(entryOf(std::move(block[i]), found[i].st));
    }
  }
  ::closedir(dir);
  return entries;
}

// With `missing` given, a path that does not exist is a success with an empty `OpenFile` and the
// flag set; with null it is an ordinary error.
Result<OpenFile> openRegularFile(const std::string& path, bool* missing) {
  if (missing != nullptr) *missing = false;
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a named pipe; the type is
  // then checked on the descriptor, so it is the opened object that is judged.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0 && errno == ENOENT && missing != nullptr) {
    *missing = true;
    return OpenFile{};
  }
  if (fd < 0) return pathError("open", path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return pathError("stat", path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    // A folder reads as the system reports reading one.
    if (S_ISDIR(st.st_mode)) return pathError("read", path, EISDIR);
    return Error::make("open " + path + ": not a regular file");
  }
  // From here the stream owns the descriptor, and closing the stream closes both.
  std::FILE* f = ::fdopen(fd, "rb");
  if (f == nullptr) {
    const int err = errno;
    ::close(fd);
    return pathError("open", path, err);
  }
  // The size is the one at opening; the file may grow or shrink while it is read.
  return OpenFile{f, static_cast<int64_t>(st.st_size)};
}

// Readers of `path` see the old content or the whole new one, because the data goes to a temporary
// file that replaces it in one rename. `produce` hands its pieces to the sink in order, and an
// error it returns removes the temporary file and leaves `path` as it was.
Error writeFileAtomically(const std::string& path, unsigned mode,
                          const std::function<Error(const PieceSink&)>& produce) {
  constexpr const char* suffix = ".tmp";
  // The temporary file stands in the same folder because a rename cannot cross file systems:
  // "/d/a" is written as "/d/a.XXXXXX.tmp", with the X's replaced by `mkstemps`.
  std::string temp = path + ".XXXXXX" + suffix;
  const int fd = ::mkstemps(temp.data(), static_cast<int>(std::strlen(suffix)));
  if (fd < 0) return pathError("open", temp, errno);
  auto fail = [&](const char* op, int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return pathError(op, temp, err);
  };
  // `mkstemps` creates the file for its owner alone; `fchmod` then sets exactly `mode`, untouched
  // by the umask.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail("chmod", errno);
  const PieceSink sink = [&](std::string_view piece) -> Error {
    if (Error e = writeAll(fd, piece.data(), piece.size())) {
      return Error::make("write " + temp + ": " + e.message());
    }
    return {};
  };
  if (Error e = produce(sink)) {
    ::close(fd);
    ::unlink(temp.c_str());
    return e;
  }
  // The data must reach the disk before the rename, or a crash could leave the new name on an
  // incomplete file.
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return pathError("close", temp, err);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return pathError("rename", temp, err);
  }
  const std::string dir = fs::path(path).parent_path().string();
  // Syncing the folder makes the rename itself last through a crash. The file is already in place,
  // so a failure here is not reported.
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Error writeFileAtomically(const std::string& path, const std::string& data, unsigned mode) {
  return writeFileAtomically(path, mode, [&](const PieceSink& sink) { return sink(data); });
}

// O_APPEND puts each write at the current end of the file, even with other writers. `mode` matters
// only when the file is created, and the umask applies to it.
Error appendToFile(const std::string& path, std::string_view data, unsigned mode) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return pathError("open", path, errno);
  Error err = writeAll(fd, data.data(), data.size());
  if (err) err = Error::make("write " + path + ": " + err.message());
  ::close(fd);
  return err;
}

void removeOldFiles(const std::string& dir, const std::string& prefix, const std::string& suffix,
                    std::chrono::seconds age) {
  std::error_code ec;
  const auto cutoff = fs::file_time_type::clock::now() - age;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) continue;
    std::error_code tec;
    // `last_write_time` returns the earliest possible time when it fails, which would pass as old,
    // so the error code is checked before anything is removed.
    if (entry.last_write_time(tec) < cutoff && !tec) fs::remove(entry.path(), tec);
  }
}

// Climbs to the nearest folder that exists, then creates downwards: with only /a present, "/a/b/c"
// makes /a/b and then /a/b/c. Folders already there keep their mode.
Error makeFolders(const std::string& path, unsigned mode) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return {};
  const fs::path parent = fs::path(path).parent_path();
  // "/" is its own parent and a bare name has an empty one; both end the climb.
  if (!parent.empty() && parent != fs::path(path)) {
    if (Error e = makeFolders(parent.string(), mode)) return e;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
    return pathError("mkdir", path, errno);
  }
  // mkdir applies the umask; the folder gets exactly `mode`.
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
  // EEXIST was let through above because another process may have made the folder; this check
  // catches something else standing under the name.
  if (!fs::is_directory(path, ec)) return pathError("mkdir", path, ENOTDIR);
  return {};
}

Result<int64_t> freeSpace(const std::string& path) {
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return pathError("statvfs", path, errno);
  // `f_bavail` counts the blocks open to ordinary users, in units of `f_frsize`: 1000 blocks of
  // 4096 bytes give 4096000.
  return static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
}

Result<FileInfo> fileInfo(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return pathError("stat", path, errno);
  return FileInfo{static_cast<int64_t>(st.st_size), modTimeOf(st), S_ISDIR(st.st_mode)};
}

// Works on the text alone, so ".." removes the name before it even when that name is a link on
// disk. "/a/./b//../c" becomes "/a/c", "../x" stays as it is, and both "" and "a/.." become ".".
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." cancels a real name before it. With none left it is kept in a relative path, where it
      // still means something, and dropped at the root, so "/../a" is "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

// "/a/b" gives "/a", "/a" gives "/", and "a" gives "."; "/" is its own parent, which callers that
// climb must use as their stop.
std::string parentPath(std::string_view path) {
  const std::string clean = cleanPath(path);
  const size_t slash = clean.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : clean.substr(0, slash);
}

std::string baseName(std::string_view path) {
  const std::string clean = cleanPath(path);
  if (clean == "/") return "/";
  const size_t slash = clean.rfind('/');
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

std::string joinPath(std::string_view dir, std::string_view name) {
  return cleanPath(std::string(dir) + "/" + std::string(name));
}

// Unlike `joinPath`, leaves the text uncleaned, so the name on the end stays exactly as given: "a"
// and ".." give "a/..", where `joinPath` gives ".".
std::string childPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.ends_with('/')) out += '/';
  out += name;
  return out;
}

bool isPathSeparator(char c) { return c == '/'; }

size_t finalElementStart(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? 0 : slash + 1;
}

// `skip` is where the rest would begin. For root "/a" it is 3: "/a/b" has its slash at index 2 and
// gives "b", while "/ab/c" has "b" there and is refused. The root itself gives nothing, and the
// size test must come first to keep the index in range.
std::optional<std::string> pathBelow(std::string_view root, std::string_view path) {
  const size_t skip = root.ends_with('/') ? root.size() : root.size() + 1;
  if (path.size() <= skip || !path.starts_with(root) || path[skip - 1] != '/') return std::nullopt;
  return std::string(path.substr(skip));
}

std::string slashSeparated(std::string_view path) { return std::string(path); }

Result<std::string> absolutePath(const std::string& path) {
  std::error_code ec;
  const fs::path abs = fs::absolute(path, ec);
  if (ec) return pathError("absolute", path, ec.value());
  return cleanPath(abs.string());
}

// A path that cannot be resolved, such as a missing one, comes back unchanged.
std::string resolveLinks(const std::string& path) {
  std::error_code ec;
  const fs::path resolved = fs::canonical(path, ec);
  return ec ? path : resolved.string();
}

// Writes straight into `to`, emptying it first, so a failure can leave it partly written. `mode`
// applies only if the file is created.
Error copyFile(const std::string& from, const std::string& to, unsigned mode) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return pathError("open", from, errno);
  const int out =
      ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return pathError("open", to, err);
  }
  Error result;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = pathError("read", from, errno);
      break;
    }
    if (n == 0) break;
    if (Error e = writeAll(out, buf, static_cast<size_t>(n))) {
      result = Error::make("write " + to + ": " + e.message());
      break;
    }
  }
  ::close(in);
  // Closing can report a write that failed late, but an earlier error is the cause and is kept.
  if (::close(out) != 0 && !result) result = pathError("close", to, errno);
  return result;
}

// Replaces a file already at `to`; `renameNoReplace` is the form that refuses.
Error renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return pathError("rename", from, errno);
  return {};
}

void removeFile(const std::string& path) { ::unlink(path.c_str()); }

const Error errNameTaken = Error::make("the name is already taken");

namespace {

// `from` renamed to `to`, both relative to the folder `dir` (or AT_FDCWD),
// only if nothing has that name yet; `shown` names `from` in errors.
Error renameNoReplaceAt(int dir, const std::string& from, const std::string& to,
                        const std::string& shown) {
  if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno == EEXIST) return errNameTaken;
  // These codes are taken to mean that the kernel or the file system lacks the no-replace flag;
  // anything else is a real failure and ends here.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
    return pathError("rename", shown, errno);
  }
  // No atomic form here: a hard link fails just the same when the name is
  // taken, and the old name then goes.
  if (::linkat(dir, from.c_str(), dir, to.c_str(), 0) != 0) {
    if (errno == EEXIST) return errNameTaken;
    return pathError("link", shown, errno);
  }
  ::unlinkat(dir, from.c_str(), 0);
  return {};
}

}  // namespace

Error renameNoReplace(const std::string& from, const std::string& to) {
  return renameNoReplaceAt(AT_FDCWD, from, to, from);
}

// A link that points nowhere counts as something, and so does a path that cannot be examined: only
// a definite ENOENT gives true.
bool nothingAt(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

void setMode(const std::string& path, unsigned mode) {
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

void setFileTimes(const std::string& path, int64_t unixSeconds) {
  const timespec t{static_cast<time_t>(unixSeconds), 0};
  const timespec times[2] = {t, t};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// `mkostemps` fills in the X's inside `path` itself, using the suffix length to find them, so
// `path` holds the real name afterwards.
Result<std::unique_ptr<NewFile>> NewFile::create(const std::string& dir, const std::string& prefix,
                                                 const std::string& suffix) {
  std::string path = joinPath(dir, prefix + "XXXXXX" + suffix);
  const int fd = ::mkostemps(path.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) return pathError("open", path, errno);
  return std::unique_ptr<NewFile>(new NewFile(fd, std::move(path)));
}

// Closes the descriptor but leaves the file on disk; only `discard` removes it.
NewFile::~NewFile() {
  if (fd_ >= 0) ::close(fd_);
}

// O_EXCL makes this fail when the name exists in any form, a link included.
Result<std::unique_ptr<NewFile>> NewFile::createAt(const std::string& path, unsigned mode) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return pathError("open", path, errno);
  return std::unique_ptr<NewFile>(new NewFile(fd, path));
}

Error NewFile::write(std::span<const uint8_t> data) {
  if (fd_ < 0) return pathError("write", path_, EBADF);
  if (Error e = writeAll(fd_, reinterpret_cast<const char*>(data.data()), data.size())) {
    return Error::make("write " + path_ + ": " + e.message());
  }
  return {};
}

Error NewFile::flush() {
  if (fd_ >= 0 && ::fsync(fd_) != 0) return pathError("sync", path_, errno);
  return {};
}

Error NewFile::close() {
  if (fd_ < 0) return {};
  const int rc = ::close(fd_);
  // Cleared even when closing failed, since Linux has released the number by then; closing it
  // again could hit a file opened in the meantime.
  fd_ = -1;
  if (rc != 0) return pathError("close", path_, errno);
  return {};
}

void NewFile::discard() {
  (void)close();
  ::unlink(path_.c_str());
}

// The file's current mode is the starting point for `posixModeFor`, so the file must still be
// open.
Error NewFile::applyAttributes(const FileAttributes& stored) {
  if (stored.empty()) return {};
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return pathError("stat", path_, errno);
  return setMode(posixModeFor(stored, st.st_mode));
}

Error NewFile::setMode(unsigned mode) {
  if (::fchmod(fd_, static_cast<mode_t>(mode)) != 0) return pathError("chmod", path_, errno);
  return {};
}

// Belongs after the last write, which would otherwise move the modification time again.
Error NewFile::setTimes(int64_t unixSeconds) {
  const timespec t{static_cast<time_t>(unixSeconds), 0};
  const timespec times[2] = {t, t};
  if (::futimens(fd_, times) != 0) return pathError("utimes", path_, errno);
  return {};
}

// ---------------------------------------------------------------------------
// Held folders

const Error errNotAFolder = Error::make("That is a file, not a folder");
const Error errLinkInTheWay = Error::make("a link is in the way");

namespace {

// The held folder keeps its handle as an `intptr_t`; here it carries a plain file descriptor.
int dirFd(intptr_t handle) { return static_cast<int>(handle); }

// A random name part for new files.
std::string randomPart() {
  // Each thread has its own generator, so no lock is needed; two draws are combined to fill the
  // 64-bit seed.
  thread_local std::mt19937_64 mix(std::random_device{}() ^
                                   (static_cast<uint64_t>(std::random_device{}()) << 32));
  constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out(10, '\0');
  // One is taken off the size for the closing zero byte, leaving 36 characters to choose from.
  for (char& c : out) c = alphabet[mix() % (sizeof alphabet - 1)];
  return out;
}

Error linkInTheWay(const std::string& path) {
  return Error::wrap(path + " is a link; a restore never writes through one", errLinkInTheWay);
}

// Opens the folder `name` below `parent` (AT_FDCWD: a path) as a held
// folder's handle; with `noFollow` a link there is refused.
Result<int> openFolderAt(int parent, const std::string& name, const std::string& path,
                         bool noFollow) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0);
  const int fd = ::openat(parent, name.c_str(), flags);
  if (fd >= 0) return fd;
  // The failed open does not say clearly whether a link or a file was in the way, so the name is
  // looked up again; that call may change `errno`, hence the copy.
  const int err = errno;
  struct stat st {};
  const int found = noFollow ? ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW)
                             : ::fstatat(parent, name.c_str(), &st, 0);
  if (found == 0 && S_ISLNK(st.st_mode)) return linkInTheWay(path);
  if (found == 0 && !S_ISDIR(st.st_mode)) return errNotAFolder;
  return pathError("open", path, err);
}

}  // namespace

// The path itself may lead through links, unlike in `enter`. With `create`, missing parents are
// made first by recursion, and the final open decides whether the result is a folder.
Result<std::unique_ptr<HeldFolder>> HeldFolder::open(const std::string& path, bool create) {
  auto fd = openFolderAt(AT_FDCWD, path, path, false);
  if (!fd && create && nothingAt(path)) {
    const std::string parent = parentPath(path);
    if (parent != path) {
      auto above = open(parent, true);
      if (!above) return above.error();
    }
    // EEXIST is fine: another process may have made the folder since the check.
    if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) return pathError("mkdir", path, errno);
    fd = openFolderAt(AT_FDCWD, path, path, false);
  }
  if (!fd) return fd.error();
  return std::unique_ptr<HeldFolder>(new HeldFolder(*fd, path));
}

HeldFolder::~HeldFolder() { ::close(dirFd(handle_)); }

std::string HeldFolder::childPath(const std::string& name) const {
  return platform::childPath(path_, name);
}

HeldFolder::Holds HeldFolder::holds(const std::string& name) const {
  struct stat st {};
  if (::fstatat(dirFd(handle_), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Only ENOENT proves the name is free; other failures are kept apart so they are not mistaken
    // for that.
    return errno == ENOENT ? Holds::nothing : Holds::unknown;
  }
  if (S_ISDIR(st.st_mode)) return Holds::folder;
  if (S_ISLNK(st.st_mode)) return Holds::link;
  return Holds::other;
}

Result<std::unique_ptr<HeldFolder>> HeldFolder::enter(const std::string& name) const {
  const std::string path = childPath(name);
  if (::mkdirat(dirFd(handle_), name.c_str(), 0777) != 0 && errno != EEXIST) {
    return pathError("mkdir", path, errno);
  }
  // Whatever stands there now, a link swapped in included, is looked at
  // through the open itself.
  auto fd = openFolderAt(dirFd(handle_), name, path, true);
  if (!fd) return fd.error();
  return std::unique_ptr<HeldFolder>(new HeldFolder(*fd, path));
}

Result<std::unique_ptr<NewFile>> HeldFolder::createUnique(const std::string& prefix) const {
  for (int tries = 0;; ++tries) {
    const std::string name = prefix + randomPart();
    const int fd = ::openat(dirFd(handle_), name.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    // A clash draws another name; after 100 retries the error is returned.
    if (fd < 0 && errno == EEXIST && tries < 100) continue;
    if (fd < 0) return pathError("open", childPath(name), errno);
    // Held until the file is closed: `sweep` leaves a locked file alone.
    ::flock(fd, LOCK_EX);
    return std::unique_ptr<NewFile>(new NewFile(fd, childPath(name)));
  }
}

// Takes no lock, unlike `createUnique`, and does not retry when the name exists.
Result<std::unique_ptr<NewFile>> HeldFolder::createNamed(const std::string& name,
                                                         unsigned mode) const {
  const int fd =
      ::openat(dirFd(handle_), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
               static_cast<mode_t>(mode));
  if (fd < 0) return pathError("open", childPath(name), errno);
  return std::unique_ptr<NewFile>(new NewFile(fd, childPath(name)));
}

Error HeldFolder::renameNoReplace(const std::string& from, const std::string& to) const {
  return renameNoReplaceAt(dirFd(handle_), from, to, childPath(from));
}

// `file` must have been created in this folder, since only its last name part is used, relative to
// the held descriptor.
Error HeldFolder::place(NewFile& file, const std::string& name) const {
  // Renamed while still open and locked, so a sweep never takes it between
  // its last write and its name.
  const std::string temp = platform::baseName(file.path());
  // On failure, a taken name included, the file stays open under its temporary name, so the caller
  // can try another name or discard it.
  if (Error e = renameNoReplace(temp, name)) return e;
  // Set before closing, so that an error from `close` shows the name the file now has.
  file.path_ = childPath(name);
  if (Error e = file.close()) {
    ::unlinkat(dirFd(handle_), name.c_str(), 0);
    return e;
  }
  return {};
}

void HeldFolder::sweep(const std::string& prefix, std::chrono::seconds age) const {
  // A fresh descriptor is opened because `closedir` closes the one it was given and reading moves
  // its position; the held one stays usable.
  const int listFd = ::openat(dirFd(handle_), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return;
  DIR* dir = ::fdopendir(listFd);
  if (dir == nullptr) {
    ::close(listFd);
    return;
  }
  const time_t cutoff = ::time(nullptr) - static_cast<time_t>(age.count());
  // Names are gathered before anything is removed, so deletions cannot disturb the reading of the
  // folder.
  std::vector<std::string> names;
  while (const dirent* d = ::readdir(dir)) {
    if (std::string_view(d->d_name).starts_with(prefix)) names.emplace_back(d->d_name);
  }
  ::closedir(dir);
  for (const std::string& name : names) {
    // Opening must neither follow a link nor wait on a named pipe; closing the descriptor later
    // also drops the lock taken below.
    const int fd =
        ::openat(dirFd(handle_), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    struct stat now {};
    // Only an old regular file of this user that nothing holds locked, and
    // still the one under that name when it goes.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        st.st_mtime < cutoff && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::fstatat(dirFd(handle_), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        now.st_ino == st.st_ino && now.st_dev == st.st_dev) {
      ::unlinkat(dirFd(handle_), name.c_str(), 0);
    }
    ::close(fd);
  }
}

std::string storableName(std::string_view name) { return std::string(name); }

// Linux file names may hold any byte except the separator and the zero byte.
bool unstorableInName(char c) { return c == '/' || c == '\0'; }

bool standardErrorIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

void writeToStandardError(std::string_view text) {
  (void)writeAll(STDERR_FILENO, text.data(), text.size());
}

void binaryStandardStreams() {}

// Gives 0 when standard error is not a terminal, so callers must not divide by it unchecked.
int standardErrorColumns() {
  winsize ws{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

Result<std::string> makeTempFolder(const std::string& prefix) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  // The lookup fails when, for example, TMPDIR names something that is not a folder.
  if (ec) base = "/tmp";
  return makeTempFolderIn(base.string(), prefix);
}

Result<std::string> makeTempFolderIn(const std::string& dir, const std::string& prefix) {
  std::string tmpl = (fs::path(dir) / (prefix + "XXXXXX")).string();
  // `mkdtemp` writes the chosen name into `tmpl` and makes the folder accessible to its owner
  // alone.
  if (::mkdtemp(tmpl.data()) == nullptr) return pathError("mkdir", tmpl, errno);
  return tmpl;
}

// Links inside the tree are removed, not followed, and a missing path is no error.
void removeTree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

}  // namespace vq::platform
