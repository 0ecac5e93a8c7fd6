#include "wal_writes.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace vqd {
namespace {

constexpr int frameHeaderSize = 24;
// A commit larger than this reaches the file in several calls. The default
// layer takes less than 128 KiB a call: it cuts a longer write's length to
// its low 17 bits and reports a remainder of exactly 128 KiB as a full disk.
constexpr size_t maxWaiting = size_t{64} << 10;

sqlite3_vfs* baseVfs = nullptr;

// Log bytes not yet written: one run from `start`. `end` is how far this
// generation of the log reaches, waiting bytes included.
struct Waiting {
  sqlite3_int64 start = 0;
  std::vector<char> bytes;
  sqlite3_int64 end = 0;
  bool commitPageNext = false;
};

struct WalFile {
  sqlite3_file base;  // this layer's methods
  sqlite3_file* real;
  Waiting* waiting;
};

// The default layer's file sits behind ours, suitably aligned.
constexpr size_t realOffset = (sizeof(WalFile) + alignof(std::max_align_t) - 1) /
                              alignof(std::max_align_t) * alignof(std::max_align_t);

WalFile& walFile(sqlite3_file* file) { return *reinterpret_cast<WalFile*>(file); }

uint32_t bigEndian32(const unsigned char* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

int passOn(WalFile& f) {
  Waiting& w = *f.waiting;
  if (w.bytes.empty()) return SQLITE_OK;
  const int rc =
      f.real->pMethods->xWrite(f.real, w.bytes.data(), static_cast<int>(w.bytes.size()), w.start);
  w.bytes.clear();
  return rc;
}

int walWrite(sqlite3_file* file, const void* data, int n, sqlite3_int64 at) {
  WalFile& f = walFile(file);
  Waiting& w = *f.waiting;
  const auto* bytes = static_cast<const char*>(data);
  const sqlite3_int64 end = w.start + static_cast<sqlite3_int64>(w.bytes.size());
  if (!w.bytes.empty() && at >= w.start && at + n <= end) {
    // A frame of this commit written again.
    std::memcpy(w.bytes.data() + (at - w.start), bytes, static_cast<size_t>(n));
  } else {
    if (at != end || w.bytes.size() + static_cast<size_t>(n) > maxWaiting) {
      if (const int rc = passOn(f)) return rc;
      w.start = at;
    }
    w.bytes.insert(w.bytes.end(), bytes, bytes + n);
  }
  // A frame header that carries the database's size after the commit
  // belongs to the commit's last frame. New, it is followed by its page,
  // which ends the commit; written again (SQLite fixes the checksums of a
  // commit that rewrote its own frames), it is the commit's last write.
  const bool endsCommit = std::exchange(w.commitPageNext, false);
  const bool isNew = at >= w.end;
  w.end = at == 0 ? n : std::max(w.end, at + n);  // at 0: the log starts over
  if (n == frameHeaderSize && bigEndian32(static_cast<const unsigned char*>(data) + 4) != 0) {
    if (!isNew) return passOn(f);
    w.commitPageNext = true;
  }
  return endsCommit ? passOn(f) : SQLITE_OK;
}

int walClose(sqlite3_file* file) {
  WalFile& f = walFile(file);
  const int written = passOn(f);
  const int closed = f.real->pMethods->xClose(f.real);
  delete f.waiting;
  return written != SQLITE_OK ? written : closed;
}

// A method of the default layer's file, reached through this layer's:
// `direct` as it is, `afterWaiting` once what waits is written.
template <auto method>
struct Forward;
template <class... Args, int (*sqlite3_io_methods::*method)(sqlite3_file*, Args...)>
struct Forward<method> {
  static int direct(sqlite3_file* file, Args... args) {
    sqlite3_file* real = walFile(file).real;
    return (real->pMethods->*method)(real, args...);
  }
  static int afterWaiting(sqlite3_file* file, Args... args) {
    if (const int rc = passOn(walFile(file))) return rc;
    return direct(file, args...);
  }
};

// Version 1: SQLite maps shared memory and pages through the database
// file's methods, never the log's.
const sqlite3_io_methods walMethods = {
    1,
    walClose,
    Forward<&sqlite3_io_methods::xRead>::afterWaiting,
    walWrite,
    Forward<&sqlite3_io_methods::xTruncate>::afterWaiting,
    Forward<&sqlite3_io_methods::xSync>::afterWaiting,
    Forward<&sqlite3_io_methods::xFileSize>::afterWaiting,
    Forward<&sqlite3_io_methods::xLock>::direct,
    Forward<&sqlite3_io_methods::xUnlock>::direct,
    Forward<&sqlite3_io_methods::xCheckReservedLock>::direct,
    Forward<&sqlite3_io_methods::xFileControl>::afterWaiting,
    Forward<&sqlite3_io_methods::xSectorSize>::direct,
    Forward<&sqlite3_io_methods::xDeviceCharacteristics>::direct,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

int openFile(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  if ((flags & SQLITE_OPEN_WAL) == 0) return baseVfs->xOpen(baseVfs, name, file, flags, outFlags);
  WalFile& f = walFile(file);
  f.real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + realOffset);
  f.real->pMethods = nullptr;
  int rc = baseVfs->xOpen(baseVfs, name, f.real, flags, outFlags);
  f.waiting = rc == SQLITE_OK ? new (std::nothrow) Waiting : nullptr;
  if (rc == SQLITE_OK && f.waiting == nullptr) rc = SQLITE_NOMEM;
  if (rc != SQLITE_OK) {
    if (f.real->pMethods != nullptr) f.real->pMethods->xClose(f.real);
    file->pMethods = nullptr;
    return rc;
  }
  file->pMethods = &walMethods;
  return SQLITE_OK;
}

}  // namespace

const char* walWritesVfs() {
  static const char* name = [] {
    static sqlite3_vfs layer;
    baseVfs = sqlite3_vfs_find(nullptr);
    layer = *baseVfs;
    layer.pNext = nullptr;
    layer.zName = "vqd-wal-writes";
    layer.szOsFile = static_cast<int>(realOffset) + baseVfs->szOsFile;
    layer.xOpen = openFile;
    sqlite3_vfs_register(&layer, 0);
    return layer.zName;
  }();
  return name;
}

}  // namespace vqd
