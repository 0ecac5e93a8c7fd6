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

int walRead(sqlite3_file* file, void* data, int n, sqlite3_int64 at) {
  WalFile& f = walFile(file);
  if (const int rc = passOn(f)) return rc;
  return f.real->pMethods->xRead(f.real, data, n, at);
}

int walTruncate(sqlite3_file* file, sqlite3_int64 size) {
  WalFile& f = walFile(file);
  if (const int rc = passOn(f)) return rc;
  return f.real->pMethods->xTruncate(f.real, size);
}

int walSync(sqlite3_file* file, int flags) {
  WalFile& f = walFile(file);
  if (const int rc = passOn(f)) return rc;
  return f.real->pMethods->xSync(f.real, flags);
}

int walFileSize(sqlite3_file* file, sqlite3_int64* size) {
  WalFile& f = walFile(file);
  if (const int rc = passOn(f)) return rc;
  return f.real->pMethods->xFileSize(f.real, size);
}

int walFileControl(sqlite3_file* file, int op, void* arg) {
  WalFile& f = walFile(file);
  if (const int rc = passOn(f)) return rc;
  return f.real->pMethods->xFileControl(f.real, op, arg);
}

int walLock(sqlite3_file* file, int level) {
  sqlite3_file* real = walFile(file).real;
  return real->pMethods->xLock(real, level);
}

int walUnlock(sqlite3_file* file, int level) {
  sqlite3_file* real = walFile(file).real;
  return real->pMethods->xUnlock(real, level);
}

int walCheckReservedLock(sqlite3_file* file, int* out) {
  sqlite3_file* real = walFile(file).real;
  return real->pMethods->xCheckReservedLock(real, out);
}

int walSectorSize(sqlite3_file* file) {
  sqlite3_file* real = walFile(file).real;
  return real->pMethods->xSectorSize(real);
}

int walDeviceCharacteristics(sqlite3_file* file) {
  sqlite3_file* real = walFile(file).real;
  return real->pMethods->xDeviceCharacteristics(real);
}

// Version 1: SQLite maps shared memory and pages through the database
// file's methods, never the log's.
const sqlite3_io_methods walMethods = {
    1,
    walClose,
    walRead,
    walWrite,
    walTruncate,
    walSync,
    walFileSize,
    walLock,
    walUnlock,
    walCheckReservedLock,
    walFileControl,
    walSectorSize,
    walDeviceCharacteristics,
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
