// Files on Windows: every path is converted to UTF-16 in its long ("\\?\")
// form at the call. Permission bits have no meaning here: files and folders
// take the access rules of the folder they are made in, and the folders the
// agent writes to lie in the user's own profile.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "../files.h"
#include "utf16_windows.h"

namespace vq::platform {
namespace {

using win::narrow;
using win::pathError;
using win::systemPath;
using win::widen;

// 100-nanosecond steps between 1601-01-01 and 1970-01-01.
constexpr int64_t kEpochGap = 116444736000000000;

// Splits ticks into whole seconds and a remainder that is never negative. Division in C++ rounds
// toward zero, so times before 1970 need the correction below: -1 tick first gives sec 0 and rest
// -1, then sec -1 and rest 9999999, which is 999999900 nanoseconds.
Time timeOf(const FILETIME& ft) {
  const int64_t ticks =
      static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) -
      kEpochGap;
  int64_t sec = ticks / 10000000;
  int64_t rest = ticks % 10000000;
  if (rest < 0) {
    rest += 10000000;
    --sec;
  }
  return Time::fromUnix(sec, static_cast<int32_t>(rest * 100));
}

// The way back from timeOf, for whole seconds: 0 becomes kEpochGap itself. The first cast keeps
// the low 32 bits, the shift supplies the high ones.
FILETIME fileTimeOf(int64_t unixSeconds) {
  const uint64_t ticks = static_cast<uint64_t>(unixSeconds * 10000000 + kEpochGap);
  return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

// The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
// High 1 and low 0 give 4294967296.
int64_t sizeOf(DWORD high, DWORD low) {
  return static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low);
}

// Listings by handle carry the same tick count in another struct; going through FILETIME keeps the
// epoch arithmetic in one place.
Time timeOf(const LARGE_INTEGER& t) {
  return timeOf(FILETIME{static_cast<DWORD>(t.LowPart), static_cast<DWORD>(t.HighPart)});
}

// A folder that is a reparse point is never entered, whatever its tag (Wine
// gives none): a junction, a mount point or a link may lead back up the
// tree or onto another volume. Files are links only when they are symbolic
// links; other reparse files (cloud placeholders, deduplicated files) are
// files.
EntryKind kindOf(DWORD attributes, DWORD reparseTag) {
  // Must come before the plain folder test, because a junction carries the directory bit as well
  // and would otherwise be walked into. A reparse file with any tag other than these two, 0
  // included, falls through to the tests below.
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
      ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || reparseTag == IO_REPARSE_TAG_SYMLINK ||
       reparseTag == IO_REPARSE_TAG_MOUNT_POINT)) {
    return EntryKind::link;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return EntryKind::folder;
  if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) return EntryKind::special;
  return EntryKind::file;
}

// Placeholders of files kept online: reading one downloads it.
constexpr DWORD kRecallOnOpen = 0x00040000;
constexpr DWORD kRecallOnDataAccess = 0x00400000;
// One of the three bits is enough. The answer comes from the attributes alone, so asking does not
// open the file and cannot start a download.
bool onlineOnly(DWORD attributes) {
  return (attributes & (kRecallOnOpen | kRecallOnDataAccess | FILE_ATTRIBUTE_OFFLINE)) != 0;
}

// The test hook's extra attributes (see `testEntryAttributesVariable`).
DWORD withTestAttributes(const std::string& name, DWORD attributes) {
  // Parsed once, on the first call, and kept for the life of the process: a later change of the
  // variable has no effect. The text is a list of hexadecimal bits and names, so
  // "400000:a.txt;2:b.txt" gives a.txt the bits 0x400000 and b.txt the bit 0x2.
  static const std::vector<std::pair<std::string, DWORD>> extra = [] {
    std::vector<std::pair<std::string, DWORD>> out;
    const wchar_t* raw = ::_wgetenv(widen(testEntryAttributesVariable).c_str());
    if (raw == nullptr) return out;
    const std::string text = narrow(raw);
    // The last pair needs no semicolon: its end becomes the text's size, and the step past it ends
    // the loop.
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find(';', at);
      if (end == std::string::npos) end = text.size();
      const std::string pair = text.substr(at, end - at);
      // A piece without a colon is skipped. The first colon splits, so the bits can hold none but
      // the name may.
      if (const size_t colon = pair.find(':'); colon != std::string::npos) {
        out.emplace_back(pair.substr(colon + 1), static_cast<DWORD>(std::strtoul(
                                                     pair.substr(0, colon).c_str(), nullptr, 16)));
      }
      at = end + 1;
    }
    return out;
  }();
  // Bits are only added, never cleared, and several pairs for one name add up. Names must match
  // exactly, case included.
  for (const auto& [n, bits] : extra) {
    if (n == name) attributes |= bits;
  }
  return attributes;
}

// Read-only, hidden and system, of files only.
void setAttributes(DirEntry& e, DWORD attributes) {
  // Reads e.kind, so it has to run after the entry has been built with its kind; folders, links
  // and special entries keep the default.
  if (e.kind == EntryKind::file) e.attributes = windowsAttributesOf(attributes);
}

// For an entry found by name. The system puts the reparse tag in dwReserved0 when the reparse bit
// is set. A name search gives neither change time nor file index, so the identity stays unset
// here, and so does onlineOnly.
DirEntry entryOf(std::string name, const WIN32_FIND_DATAW& d) {
  DirEntry e{std::move(name), kindOf(d.dwFileAttributes, d.dwReserved0),
             sizeOf(d.nFileSizeHigh, d.nFileSizeLow), timeOf(d.ftLastWriteTime)};
  setAttributes(e, d.dwFileAttributes);
  return e;
}

// An entry of a listing by handle, on the volume `volume`. The reparse tag
// is where the extended-attribute size would be.
DirEntry entryOf(std::string name, const FILE_ID_BOTH_DIR_INFO& d, uint64_t volume) {
  // Taken before the name is moved into the entry below; after that move the lookup would compare
  // against an emptied string.
  const DWORD attributes = withTestAttributes(name, d.FileAttributes);
  // Without the reparse bit the field really is the size of the extended attributes, and must not
  // be mistaken for a tag.
  const DWORD tag = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? d.EaSize : 0;
  DirEntry e{std::move(name), kindOf(attributes, tag), static_cast<int64_t>(d.EndOfFile.QuadPart),
             timeOf(d.LastWriteTime),
             EntryIdentity{timeOf(d.ChangeTime), volume, static_cast<uint64_t>(d.FileId.QuadPart)}};
  e.onlineOnly = onlineOnly(attributes);
  setAttributes(e, attributes);
  return e;
}

// Closes a handle when it goes out of scope.
struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  explicit Handle(HANDLE handle) : h(handle) {}
  ~Handle() {
    if (ok()) ::CloseHandle(h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  // Windows has two values for "no handle": CreateFileW answers INVALID_HANDLE_VALUE, other calls
  // null. Both count as nothing to close.
  bool ok() const { return h != INVALID_HANDLE_VALUE && h != nullptr; }
  // Passes ownership to the caller. The invalid value left behind keeps the destructor from
  // closing the handle a second time.
  HANDLE release() { return std::exchange(h, INVALID_HANDLE_VALUE); }
};

// Other programs may go on reading, writing, renaming and deleting what is open with this. Folders
// that must stay put are opened by openFolder, which leaves the deletion share out.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Never creates anything, and follows links. Folders can be opened only with the backup flag. An
// access of 0 is enough to ask for attributes and times, even where reading the contents is
// refused. The raw handle belongs to the caller, who wraps it in Handle.
HANDLE openExisting(const std::string& path, DWORD access, DWORD flags = 0) {
  return ::CreateFileW(systemPath(path).c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                       flags | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// The entry a handle names, links followed.
Result<DirEntry> entryOfHandle(HANDLE h, std::string name, const std::string& path) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return pathError("stat", path, ::GetLastError());
  FILE_BASIC_INFO basic{};
  // A failure here costs only the change time, which is left at its default; the entry itself is
  // still returned.
  const Time changed = ::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)
                           ? timeOf(basic.ChangeTime)
                           : Time();
  const DWORD attributes = withTestAttributes(name, info.dwFileAttributes);
  // The handle has already followed any link, so the reparse bit is masked off and the result is
  // never a link. The file index is joined from two halves: high 1 and low 5 give 4294967301.
  DirEntry e{
      std::move(name), kindOf(attributes & ~FILE_ATTRIBUTE_REPARSE_POINT, 0),
      sizeOf(info.nFileSizeHigh, info.nFileSizeLow), timeOf(info.ftLastWriteTime),
      EntryIdentity{changed, info.dwVolumeSerialNumber,
                    (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow}};
  e.onlineOnly = onlineOnly(attributes);
  setAttributes(e, attributes);
  return e;
}

// Writes everything or fails; size 0 succeeds without a call. The error holds only the system's
// text, and callers put the operation and the path in front.
Error writeAll(HANDLE h, const char* data, size_t size) {
  while (size > 0) {
    // WriteFile takes a 32-bit count, so large data goes out in steps of at most 1 GiB: 2.5 GiB
    // takes at least three calls.
    const DWORD want = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(h, data, want, &n, nullptr))
      return Error::make(win::errorText(::GetLastError()));
    // A call that succeeds without progress would otherwise repeat for ever.
    if (n == 0) return Error::make("nothing was written");
    data += n;
    size -= n;
  }
  return {};
}

// A random name part for new files and folders.
std::string randomPart() {
  // Seed, counter and clock are mixed for each call, so two calls within one clock tick still
  // start from different values. The result is likely to be unused but not certain to be, which is
  // why callers create without replacing and try again.
  static std::atomic<uint64_t> counter{0};
  static const uint64_t seed = [] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }();
  std::mt19937_64 mix(seed ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull) ^ ::GetTickCount64());
  constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out(8, '\0');
  // The subtraction drops the terminating zero of the array, leaving 36 characters to choose from.
  // With it included, a name could contain a zero character.
  for (char& c : out) c = alphabet[mix() % (sizeof alphabet - 1)];
  return out;
}

// The system has two codes for one condition: creating a file with CREATE_NEW reports the first,
// creating a folder or moving a file the second.
bool nameTakenError(DWORD err) { return err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS; }

// Creates a new file named by `makePath` (tried again under another random
// name while one is taken), open for writing.
Result<std::pair<HANDLE, std::string>> createUnique(const std::function<std::string()>& makePath) {
  // CREATE_NEW makes the test for a free name and the creation one step, so two processes cannot
  // both get the same file. The caller owns the returned handle.
  for (int tries = 0;; ++tries) {
    std::string path = makePath();
    // Its attributes are read before a restore changes them.
    const HANDLE h =
        ::CreateFileW(systemPath(path).c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES,
                      FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) return std::pair{h, std::move(path)};
    const DWORD err = ::GetLastError();
    // Only a taken name is worth another try, up to 101 attempts in all (0 to 100). Any other
    // error, such as a missing folder, ends the loop at once.
    if (!nameTakenError(err) || tries == 100) return pathError("open", path, err);
  }
}

// The root at the start of a path whose separators are "\": "C:\", "C:"
// (relative to that drive's current folder), "\\server\share", "\\?\C:\",
// "\\?\UNC\server\share", "\" or nothing. `rooted` tells whether what
// follows starts at the root.
struct PathRoot {
  // "C:\dir" has length 3 and is rooted; "C:dir" has length 2 and is not, because "dir" starts at
  // that drive's current folder.
  size_t length = 0;
  bool rooted = false;
};

// The size test comes first, so neither index can run past the end. Only ASCII letters name a
// drive.
bool driveAt(std::string_view p, size_t i) {
  return p.size() >= i + 2 && p[i + 1] == ':' &&
         ((p[i] >= 'A' && p[i] <= 'Z') || (p[i] >= 'a' && p[i] <= 'z'));
}

// The end of a "server\share" part starting at `from`.
size_t shareEnd(std::string_view p, size_t from) {
  // In "\\srv\share\dir", searched from 2, the first separator found is at 5 and the second at 11,
  // so the root is "\\srv\share" without a trailing separator. With nothing after the share, or no
  // share at all, the whole text is the root.
  size_t end = p.find('\\', from);
  if (end == std::string_view::npos) return p.size();
  end = p.find('\\', end + 1);
  return end == std::string_view::npos ? p.size() : end;
}

// Expects backslashes only, so paths go through backslashed first. The "\\?\" form is tested
// before "\\", or "\\?\C:\a" would be read as a share "C:" on a server "?".
PathRoot rootOf(std::string_view p) {
  if (p.starts_with("\\\\?\\")) {
    if (p.substr(4).starts_with("UNC\\")) return {shareEnd(p, 8), true};
    // The separator belongs to the root when present: "\\?\C:\a" has a root of 7 characters,
    // "\\?\C:" one of 6.
    if (driveAt(p, 4)) return {p.size() > 6 && p[6] == '\\' ? 7u : 6u, true};
    return {4, true};
  }
  if (p.starts_with("\\\\")) return {shareEnd(p, 2), true};
  // Without the separator the path is relative to the drive, and cleanPath must then neither add
  // one nor drop a leading "..".
  if (driveAt(p, 0)) return p.size() > 2 && p[2] == '\\' ? PathRoot{3, true} : PathRoot{2, false};
  if (p.starts_with("\\")) return {1, true};
  return {0, false};
}

// rootOf and cleanPath search for "\" alone, so "C:/a" has to become "C:\a" before either sees it.
std::string backslashed(std::string_view path) {
  std::string p(path);
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  return p;
}

}  // namespace

// Describes the entry itself: a link is reported as a link. followLink is the counterpart that
// reports what the link leads to.
Result<DirEntry> lookupEntry(const std::string& path) {
  WIN32_FIND_DATAW d{};
  const HANDLE find = ::FindFirstFileExW(systemPath(path).c_str(), FindExInfoBasic, &d,
                                         FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    // A root ("C:\") is no entry of any folder; the system still knows it.
    WIN32_FILE_ATTRIBUTE_DATA a{};
    // If this fails too, its error is the one reported, not that of the name search.
    if (!::GetFileAttributesExW(systemPath(path).c_str(), GetFileExInfoStandard, &a)) {
      return pathError("lstat", path, ::GetLastError());
    }
    return DirEntry{baseName(path), kindOf(a.dwFileAttributes, 0),
                    sizeOf(a.nFileSizeHigh, a.nFileSizeLow), timeOf(a.ftLastWriteTime)};
  }
  ::FindClose(find);
  // The name is the caller's spelling taken from the path, which can differ in case from the one
  // stored on disk.
  return entryOf(baseName(path), d);
}

// Opening with no access rights follows the link and still permits the query; a link whose target
// is gone fails here.
Result<DirEntry> followLink(const std::string& path) {
  Handle h(openExisting(path, 0));
  if (!h.ok()) return pathError("stat", path, ::GetLastError());
  return entryOfHandle(h.h, baseName(path), path);
}

// Failures go to onFailure and do not discard what was read: the result holds the entries gathered
// until then, sorted. An empty result therefore means an empty folder only if onFailure was not
// called. If the path is itself a link, its target is listed.
std::vector<DirEntry> listDirectory(
    const std::string& path,
    const std::function<void(const std::string&, const Error&)>& onFailure) {
  std::vector<DirEntry> entries;
  // Listed through a handle: each entry then carries its change time and
  // file index, which a name search does not give.
  Handle dir(openExisting(path, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES));
  if (!dir.ok()) {
    onFailure(path, pathError("open", path, ::GetLastError()));
    return entries;
  }
  // If the volume cannot be asked, the entries carry volume 0 and the listing goes on.
  BY_HANDLE_FILE_INFORMATION self{};
  const uint64_t volume =
      ::GetFileInformationByHandle(dir.h, &self) ? self.dwVolumeSerialNumber : 0;
  // 8-byte aligned, as the entries are.
  std::vector<uint64_t> buffer(64 * 1024 / sizeof(uint64_t));
  const DWORD bytes = static_cast<DWORD>(buffer.size() * sizeof(uint64_t));
  // The first call uses the restart class to begin at the first entry, the following ones the
  // plain class to continue. Keeping the restart class would return the first batch again and
  // again.
  FILE_INFO_BY_HANDLE_CLASS which = FileIdBothDirectoryRestartInfo;
  // The loop ends only when the call fails, at the regular end too, so the error code must be read
  // directly afterwards to tell the two apart.
  while (::GetFileInformationByHandleEx(dir.h, which, buffer.data(), bytes)) {
    which = FileIdBothDirectoryInfo;
    const auto* at = reinterpret_cast<const uint8_t*>(buffer.data());
    for (;;) {
      const auto* d = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
      // The length counts bytes and the name has no terminating zero: 10 bytes are 5 characters.
      const std::wstring_view name(d->FileName, d->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") entries.push_back(entryOf(narrow(name), *d, volume));
      // Entries vary in size and are chained by their offsets; an offset of 0 marks the last one
      // in this buffer.
      if (d->NextEntryOffset == 0) break;
      at += d->NextEntryOffset;
    }
  }
  // An empty drive root has no entries at all, not even "." and "..".
  if (const DWORD err = ::GetLastError();
      err != ERROR_NO_MORE_FILES && err != ERROR_FILE_NOT_FOUND) {
    onFailure(path, pathError("readdirent", path, err));
  }
  // Byte order of the UTF-8 names, as on every system.
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

// With `missing` given, an absent file is no error: the flag is set and an empty OpenFile
// returned, so callers must test the flag before using the stream. Without it, absence is an
// ordinary open error. The caller closes the returned stream.
Result<OpenFile> openRegularFile(const std::string& path, bool* missing) {
  if (missing != nullptr) *missing = false;
  // The backup flag lets even a folder open, so that the check below can say it is a folder
  // instead of passing on a bare access error.
  Handle h(::CreateFileW(systemPath(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!h.ok()) {
    const DWORD err = ::GetLastError();
    if ((err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) && missing != nullptr) {
      *missing = true;
      return OpenFile{};
    }
    return pathError("open", path, err);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.h, &info)) {
    return pathError("stat", path, ::GetLastError());
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return Error::make("read " + path + ": is a folder");
  }
  // Pipes and character devices can be opened by name as well, but have no size to return.
  if (::GetFileType(h.h) != FILE_TYPE_DISK) {
    return Error::make("open " + path + ": not a regular file");
  }
  // Ownership moves in steps: from the handle to the descriptor here, then to the stream. The
  // Handle gives up its claim only after this has worked; released earlier, a failure would leak
  // it, and never released, it would be closed twice.
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h.h), _O_RDONLY | _O_BINARY);
  if (fd < 0) return Error::make("open " + path + ": no descriptor left");
  h.release();
  std::FILE* f = ::_fdopen(fd, "rb");
  if (f == nullptr) {
    ::_close(fd);
    return Error::make("open " + path + ": no stream left");
  }
  // The size is the one at opening. Writers are not shut out, so the file may hold more or less by
  // the time it is read.
  return OpenFile{f, sizeOf(info.nFileSizeHigh, info.nFileSizeLow)};
}

// Readers of `path` see the old content or the whole new one. The data goes into a neighbour such
// as "a.json.k3x9q0zt.tmp", in the same folder so that the final rename stays on one volume, and
// takes the real name only after everything was written and flushed. An error from `produce` is
// returned and leaves the target untouched.
Error writeFileAtomically(const std::string& path, unsigned,
                          const std::function<Error(const PieceSink&)>& produce) {
  auto created = createUnique([&] { return path + "." + randomPart() + ".tmp"; });
  if (!created) return created.error();
  Handle h(created->first);
  const std::string& temp = created->second;
  // The handle is closed before the deletion, because it does not share deletion and the system
  // would refuse.
  const auto fail = [&](Error e) {
    ::CloseHandle(h.release());
    ::DeleteFileW(systemPath(temp).c_str());
    return e;
  };
  const PieceSink sink = [&](std::string_view piece) -> Error {
    if (Error e = writeAll(h.h, piece.data(), piece.size())) {
      return Error::make("write " + temp + ": " + e.message());
    }
    return {};
  };
  if (Error e = produce(sink)) return fail(e);
  // Flushed before the rename, so that the final name never stands for data that has not reached
  // the disk.
  if (!::FlushFileBuffers(h.h)) return fail(pathError("sync", temp, ::GetLastError()));
  ::CloseHandle(h.release());
  // The temporary file must be closed by now, as an open handle that does not share deletion
  // blocks its renaming.
  if (!::MoveFileExW(systemPath(temp).c_str(), systemPath(path).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    // Saved first, since the deletion that follows may overwrite the last error.
    const DWORD err = ::GetLastError();
    ::DeleteFileW(systemPath(temp).c_str());
    return pathError("rename", temp, err);
  }
  return {};
}

// Hands the whole text over as one piece. Empty data still creates or replaces the file, with
// nothing in it.
Error writeFileAtomically(const std::string& path, const std::string& data, unsigned mode) {
  return writeFileAtomically(path, mode, [&](const PieceSink& sink) { return sink(data); });
}

Error appendToFile(const std::string& path, std::string_view data, unsigned) {
  // Append-only access: the system puts each write at the end of the file,
  // whoever else writes to it.
  Handle h(::CreateFileW(systemPath(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE, kShareAll,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.ok()) return pathError("open", path, ::GetLastError());
  // Data above 1 GiB takes several writes, and what another process appends may land between them.
  if (Error e = writeAll(h.h, data.data(), data.size())) {
    return Error::make("write " + path + ": " + e.message());
  }
  return {};
}

void removeOldFiles(const std::string& dir, const std::string& prefix, const std::string& suffix,
                    std::chrono::seconds age) {
  // With an age of one hour at 12:00, the cutoff is 11:00 and only files last modified before that
  // go.
  const Time cutoff = Time::now().add(-std::chrono::duration_cast<std::chrono::nanoseconds>(age));
  for (const DirEntry& e : listDirectory(dir, [](const std::string&, const Error&) {})) {
    // Looks at this one folder only: folders and links are passed over, whatever their names. An
    // empty prefix or suffix matches any name.
    if (e.kind != EntryKind::file || !e.name.starts_with(prefix) || !e.name.ends_with(suffix)) {
      continue;
    }
    if (cutoff.after(e.modTime)) removeFile(childPath(dir, e.name));
  }
}

// Works upward to the first folder that exists, then creates downward. For "C:\a\b" with only
// "C:\" there, it calls itself for "C:\a", which does so for "C:\" and returns, and the two
// missing folders follow in order. A link to a folder counts as a folder.
Error makeFolders(const std::string& path, unsigned mode) {
  auto info = fileInfo(path);
  if (info && info->isDir) return {};
  const std::string parent = parentPath(path);
  // A root is its own parent, which ends the recursion on a drive that does not exist.
  if (parent != cleanPath(path)) {
    if (Error e = makeFolders(parent, mode)) return e;
  }
  if (!::CreateDirectoryW(systemPath(path).c_str(), nullptr)) {
    const DWORD err = ::GetLastError();
    // Another process may have made the folder since the check above. That is fine if it is a
    // folder; a file of that name is an error.
    if (err != ERROR_ALREADY_EXISTS) return pathError("mkdir", path, err);
    info = fileInfo(path);
    if (!info || !info->isDir) return pathError("mkdir", path, ERROR_DIRECTORY);
  }
  return {};
}

// Counts the bytes available to the calling user, which a disk quota can make fewer than the
// volume has free.
Result<int64_t> freeSpace(const std::string& path) {
  ULARGE_INTEGER available{};
  if (!::GetDiskFreeSpaceExW(systemPath(path).c_str(), &available, nullptr, nullptr)) {
    return pathError("GetDiskFreeSpaceEx", path, ::GetLastError());
  }
  return static_cast<int64_t>(available.QuadPart);
}

// Follows links, so a link to a folder has isDir set. The name is left empty because FileInfo has
// no place for one.
Result<FileInfo> fileInfo(const std::string& path) {
  Handle h(openExisting(path, 0));
  if (!h.ok()) return pathError("stat", path, ::GetLastError());
  auto e = entryOfHandle(h.h, "", path);
  if (!e) return e.error();
  return FileInfo{e->size, e->modTime, e->kind == EntryKind::folder};
}

// Works on the text alone and never asks the disk: "C:/a/./b/../c" becomes "C:\a\c" even if b is a
// link to somewhere else. An empty path becomes ".".
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const std::string p = backslashed(path);
  const PathRoot root = rootOf(p);
  std::string out = p.substr(0, root.length);
  // These are views into p, so p must not change until the result has been put together.
  std::vector<std::string_view> parts;
  std::string_view rest = std::string_view(p).substr(root.length);
  while (!rest.empty()) {
    const size_t sep = rest.find('\\');
    const std::string_view part = rest.substr(0, sep);
    rest = sep == std::string_view::npos ? std::string_view() : rest.substr(sep + 1);
    // Doubled and trailing separators give empty parts, which vanish here.
    if (part.empty() || part == ".") continue;
    // A ".." removes the part before it. At a root there is nothing above, so "C:\..\a" becomes
    // "C:\a". In a relative path it has to stay: "..\a" and "C:..\a" come out unchanged, and a
    // second ".." does not cancel the first.
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!root.rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  // A network root ("\\server\share") has no separator of its own.
  const bool needsSeparator = !out.empty() && out.back() != '\\' && root.rooted;
  // A drive-relative root must not gain a separator here: "C:a" and "C:\a" are different files.
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0 || needsSeparator) out += '\\';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

// Callers that climb a tree rely on a root, and also ".", being its own parent: they stop when the
// answer equals the cleaned path.
std::string parentPath(std::string_view path) {
  const std::string clean = cleanPath(path);
  const PathRoot root = rootOf(clean);
  if (clean.size() <= root.length) return clean;
  const size_t sep = clean.rfind('\\');
  // The last separator may be part of the root. In "C:\a" it is at index 2, inside the 3-character
  // root, so the answer is "C:\". Without any separator, "C:a" gives "C:" and "a" gives ".".
  if (sep == std::string::npos || sep < root.length) {
    return root.length > 0 ? clean.substr(0, root.length) : ".";
  }
  return clean.substr(0, std::max(sep, root.length));
}

// "C:\a\b.txt" gives "b.txt". A root has no last element and is returned whole, so the base name
// of "C:\" contains separators.
std::string baseName(std::string_view path) {
  const std::string clean = cleanPath(path);
  const PathRoot root = rootOf(clean);
  if (clean.size() <= root.length) return clean;
  return clean.substr(std::max(finalElementStart(clean), root.length));
}

// The result is cleaned, so a ".." in the name climbs: "C:\a" and "..\b" give "C:\b". An empty dir
// gives a path at the root, "\x" for the name "x"; childPath gives "x" there.
std::string joinPath(std::string_view dir, std::string_view name) {
  return cleanPath(std::string(dir) + "\\" + std::string(name));
}

// Plain concatenation without cleaning, so a name from a listing is kept to the letter. A
// separator is added only where dir has none at its end.
std::string childPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && !isPathSeparator(out.back())) out += '\\';
  out += name;
  return out;
}

bool isPathSeparator(char c) { return c == '\\' || c == '/'; }

// Takes paths that were not cleaned, with either separator. A path ending in one gives its own
// size, an empty last element; "C:a" gives 2.
size_t finalElementStart(std::string_view path) {
  const size_t sep = path.find_last_of("\\/");
  if (sep != std::string_view::npos) return sep + 1;
  return driveAt(path, 0) ? 2 : 0;
}

// Gives the part strictly below root; root itself is not below itself. For "C:\a" and "C:/a/b\c",
// skip is 5 and the answer "b\c". Letters are compared exactly, so a difference in case means not
// below.
std::optional<std::string> pathBelow(std::string_view root, std::string_view path) {
  const bool rootEndsInSeparator = !root.empty() && isPathSeparator(root.back());
  const size_t skip = rootEndsInSeparator ? root.size() : root.size() + 1;
  if (path.size() <= skip) return std::nullopt;
  for (size_t i = 0; i < root.size(); ++i) {
    const bool same = root[i] == path[i] || (isPathSeparator(root[i]) && isPathSeparator(path[i]));
    if (!same) return std::nullopt;
  }
  // Keeps "C:\abc" from passing as something below "C:\a": the character after the root must be a
  // separator.
  if (!isPathSeparator(path[skip - 1])) return std::nullopt;
  return std::string(path.substr(skip));
}

std::string slashSeparated(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

Result<std::string> absolutePath(const std::string& path) {
  const std::wstring wide = widen(path);
  std::wstring out(MAX_PATH, L'\0');
  for (;;) {
    // The result has two meanings: on success the length without the terminating zero, and for a
    // short buffer the size needed with it. A path of 300 characters first returns 301, the buffer
    // grows to 301, and the second call returns 300, which is smaller and so final.
    const DWORD n =
        ::GetFullPathNameW(wide.c_str(), static_cast<DWORD>(out.size()), out.data(), nullptr);
    if (n == 0) return pathError("absolute", path, ::GetLastError());
    if (n < out.size()) {
      out.resize(n);
      return cleanPath(narrow(out));
    }
    out.resize(n);
  }
}

// On any failure the path comes back unchanged, so the result is no proof that the file exists.
std::string resolveLinks(const std::string& path) {
  Handle h(openExisting(path, 0));
  if (!h.ok()) return path;
  std::wstring out(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(h.h, out.data(), static_cast<DWORD>(out.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return path;
    if (n < out.size()) {
      out.resize(n);
      break;
    }
    out.resize(n);
  }
  // The system answers in the verbatim form; the agent keeps the usual one.
  std::string resolved = narrow(out);
  // Tested before the shorter prefix, which this one starts with. "\\?\UNC\srv\share\a" becomes
  // "\\srv\share\a"; cutting only four characters would leave "UNC\srv\share\a".
  if (resolved.starts_with("\\\\?\\UNC\\")) return "\\\\" + resolved.substr(8);
  if (resolved.starts_with("\\\\?\\")) return resolved.substr(4);
  return resolved;
}

// Writes straight into the target, unlike writeFileAtomically: an existing file is emptied at
// once, and a failure on the way leaves the part copied so far.
Error copyFile(const std::string& from, const std::string& to, unsigned) {
  Handle in(openExisting(from, GENERIC_READ, FILE_FLAG_SEQUENTIAL_SCAN));
  if (!in.ok()) return pathError("open", from, ::GetLastError());
  Handle out(::CreateFileW(systemPath(to).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!out.ok()) return pathError("open", to, ::GetLastError());
  std::vector<char> buf(1 << 16);
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(in.h, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
      return pathError("read", from, ::GetLastError());
    }
    if (n == 0) break;
    if (Error e = writeAll(out.h, buf.data(), n)) {
      return Error::make("write " + to + ": " + e.message());
    }
  }
  // Closed by hand so that a failure is reported; the destructor would swallow it.
  if (!::CloseHandle(out.release())) return pathError("close", to, ::GetLastError());
  return {};
}

// Replaces a file already at `to`. Copying is not allowed as a fallback, so a move to another
// volume fails.
Error renameFile(const std::string& from, const std::string& to) {
  if (!::MoveFileExW(systemPath(from).c_str(), systemPath(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return pathError("rename", from, ::GetLastError());
  }
  return {};
}

void removeFile(const std::string& path) { ::DeleteFileW(systemPath(path).c_str()); }

const Error errNameTaken = Error::make("the name is already taken");

Error renameNoReplace(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING the system refuses a taken name, also
  // one that differs only in case.
  if (::MoveFileExW(systemPath(from).c_str(), systemPath(to).c_str(), MOVEFILE_WRITE_THROUGH)) {
    return {};
  }
  // Read at once, before another call can replace it. A taken name gets its own error value so
  // that callers can tell it from other failures.
  const DWORD err = ::GetLastError();
  if (nameTakenError(err)) return errNameTaken;
  return pathError("rename", from, err);
}

// True only if the system says there is nothing. An error such as a refused access gives false,
// because something may well be there. A link whose target is missing counts as something.
bool nothingAt(const std::string& path) {
  if (::GetFileAttributesW(systemPath(path).c_str()) != INVALID_FILE_ATTRIBUTES) return false;
  const DWORD err = ::GetLastError();
  return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
}

void setMode(const std::string&, unsigned) {}

// Best effort: a file that cannot be opened keeps its times. Sets the access and the write time;
// the null argument leaves the creation time alone.
void setFileTimes(const std::string& path, int64_t unixSeconds) {
  Handle h(openExisting(path, FILE_WRITE_ATTRIBUTES));
  if (!h.ok()) return;
  const FILETIME t = fileTimeOf(unixSeconds);
  ::SetFileTime(h.h, nullptr, &t, &t);
}

namespace {

// The descriptor of a new file, its handle kept by the C runtime.
Result<int> descriptorOf(HANDLE h, const std::string& path) {
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
  // Takes over the handle in either case. On success the descriptor owns it; on failure it is
  // closed and the empty file just created is deleted, so callers have nothing to clean up.
  if (fd < 0) {
    ::CloseHandle(h);
    ::DeleteFileW(systemPath(path).c_str());
    return Error::make("open " + path + ": no descriptor left");
  }
  return fd;
}

// Borrowed from the descriptor: closing it here would leave the runtime with a dead handle.
HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

}  // namespace

Result<std::unique_ptr<NewFile>> NewFile::create(const std::string& dir, const std::string& prefix,
                                                 const std::string& suffix) {
  auto created = createUnique([&] { return childPath(dir, prefix + randomPart() + suffix); });
  if (!created) return created.error();
  auto fd = descriptorOf(created->first, created->second);
  if (!fd) return fd.error();
  return std::unique_ptr<NewFile>(new NewFile(*fd, std::move(created->second)));
}

// Closes the file but leaves it on disk. A file that is not wanted has to be removed with discard.
NewFile::~NewFile() {
  if (fd_ >= 0) ::_close(fd_);
}

// Unlike create, makes one attempt under the given name and fails if it is taken.
Result<std::unique_ptr<NewFile>> NewFile::createAt(const std::string& path, unsigned) {
  const HANDLE h = ::CreateFileW(systemPath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                 CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return pathError("open", path, ::GetLastError());
  auto fd = descriptorOf(h, path);
  if (!fd) return fd.error();
  return std::unique_ptr<NewFile>(new NewFile(*fd, path));
}

// Goes directly to the system, past the C runtime, so no data waits in a buffer there. Writing
// after close is an error, while flush and a second close succeed quietly.
Error NewFile::write(std::span<const uint8_t> data) {
  if (fd_ < 0) return pathError("write", path_, ERROR_INVALID_HANDLE);
  if (Error e = writeAll(handleOf(fd_), reinterpret_cast<const char*>(data.data()), data.size())) {
    return Error::make("write " + path_ + ": " + e.message());
  }
  return {};
}

Error NewFile::flush() {
  if (fd_ >= 0 && ::_commit(fd_) != 0) {
    return Error::make("sync " + path_ + ": " + std::strerror(errno));
  }
  return {};
}

Error NewFile::close() {
  if (fd_ < 0) return {};
  const int rc = ::_close(fd_);
  // Cleared before the result is looked at: even after a failed close, the descriptor must not be
  // closed again by the destructor, when its number may already belong to another file.
  fd_ = -1;
  if (rc != 0) return Error::make("close " + path_ + ": " + std::strerror(errno));
  return {};
}

// The close has to come first, since the open file does not share deletion and could not be
// removed.
void NewFile::discard() {
  (void)close();
  // A read-only file is not deleted.
  ::SetFileAttributesW(systemPath(path_).c_str(), FILE_ATTRIBUTE_NORMAL);
  ::DeleteFileW(systemPath(path_).c_str());
}

Error NewFile::setMode(unsigned) { return {}; }

// Works through the open handle, so a file marked read-only here can still be written by this
// object. The mark would block its deletion, which is why discard resets the attributes.
Error NewFile::applyAttributes(const FileAttributes& stored) {
  if (stored.empty()) return {};
  FILE_BASIC_INFO basic{};
  const HANDLE h = handleOf(fd_);
  if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) {
    return pathError("stat", path_, ::GetLastError());
  }
  // Times of 0 are left as they are.
  FILE_BASIC_INFO change{};
  change.FileAttributes = windowsAttributesFor(stored, basic.FileAttributes);
  if (!::SetFileInformationByHandle(h, FileBasicInfo, &change, sizeof change)) {
    return pathError("chmod", path_, ::GetLastError());
  }
  return {};
}

Error NewFile::setTimes(int64_t unixSeconds) {
  const FILETIME t = fileTimeOf(unixSeconds);
  if (!::SetFileTime(handleOf(fd_), nullptr, &t, &t)) {
    return pathError("utimes", path_, ::GetLastError());
  }
  return {};
}

// ---------------------------------------------------------------------------
// Held folders: each handle shares reading and writing but not deletion, so
// while it is held the folder can be neither renamed nor replaced (by a
// link or anything else); what is made in it is made by its path, below
// folders that are all held.

const Error errNotAFolder = Error::make("That is a file, not a folder");
const Error errLinkInTheWay = Error::make("a link is in the way");

namespace {

HANDLE heldHandle(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

Error linkInTheWay(const std::string& path) {
  return Error::wrap(path + " is a link; a restore never writes through one", errLinkInTheWay);
}

// Opens the folder at `path`; with `noFollow` a reparse point there (a
// link, a junction, a mount point, whatever its tag) is refused.
Result<HANDLE> openFolder(const std::string& path, bool noFollow) {
  // With the reparse flag the link itself is opened, not its target, so the check below judges the
  // very object that will be held. A check by path before opening would leave time for a swap.
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (noFollow ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  Handle h(::CreateFileW(systemPath(path).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags,
                         nullptr));
  if (!h.ok()) return pathError("open", path, ::GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.h, &info)) return pathError("stat", path, ::GetLastError());
  // Precedes the folder test, so that a link to a file is reported as a link too.
  if (noFollow && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return linkInTheWay(path);
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return errNotAFolder;
  return h.release();
}

}  // namespace

// Links are followed here, at the starting folder, but not in enter, for what lies below it.
Result<std::unique_ptr<HeldFolder>> HeldFolder::open(const std::string& path, bool create) {
  auto h = openFolder(path, false);
  // Creation is tried only where there is certainly nothing. If something exists but cannot be
  // opened, such as a file or a folder with access refused, the first error is returned.
  if (!h && create && nothingAt(path)) {
    const std::string parent = parentPath(path);
    if (parent != cleanPath(path)) {
      auto above = open(parent, true);
      if (!above) return above.error();
    }
    if (!::CreateDirectoryW(systemPath(path).c_str(), nullptr) &&
        ::GetLastError() != ERROR_ALREADY_EXISTS) {
      return pathError("mkdir", path, ::GetLastError());
    }
    // Opened again rather than assumed: if the name was taken in the meantime, this finds out
    // whether by a folder.
    h = openFolder(path, false);
  }
  if (!h) return h.error();
  return std::unique_ptr<HeldFolder>(new HeldFolder(reinterpret_cast<intptr_t>(*h), path));
}

HeldFolder::~HeldFolder() { ::CloseHandle(heldHandle(handle_)); }

std::string HeldFolder::childPath(const std::string& name) const {
  return platform::childPath(path_, name);
}

// Looks at the entry without following it. The link test comes before the folder test because a
// junction has both bits. An entry that cannot be examined is unknown, not nothing, so that it is
// not taken for a free name.
HeldFolder::Holds HeldFolder::holds(const std::string& name) const {
  const DWORD attributes = ::GetFileAttributesW(systemPath(childPath(name)).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD err = ::GetLastError();
    return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ? Holds::nothing
                                                                      : Holds::unknown;
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return Holds::link;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return Holds::folder;
  return Holds::other;
}

Result<std::unique_ptr<HeldFolder>> HeldFolder::enter(const std::string& name) const {
  const std::string path = childPath(name);
  // An existing name is accepted at this point; openFolder then refuses it if it is a link or a
  // file.
  if (!::CreateDirectoryW(systemPath(path).c_str(), nullptr) &&
      ::GetLastError() != ERROR_ALREADY_EXISTS) {
    return pathError("mkdir", path, ::GetLastError());
  }
  auto h = openFolder(path, true);
  if (!h) return h.error();
  return std::unique_ptr<HeldFolder>(new HeldFolder(reinterpret_cast<intptr_t>(*h), path));
}

// The qualifier is needed: inside the class the plain name means this member, not the function
// that does the work. The childPath here is the member as well and supplies the folder.
Result<std::unique_ptr<NewFile>> HeldFolder::createUnique(const std::string& prefix) const {
  auto created = platform::createUnique([&] { return childPath(prefix + randomPart()); });
  if (!created) return created.error();
  auto fd = descriptorOf(created->first, created->second);
  if (!fd) return fd.error();
  return std::unique_ptr<NewFile>(new NewFile(*fd, std::move(created->second)));
}

Result<std::unique_ptr<NewFile>> HeldFolder::createNamed(const std::string& name, unsigned) const {
  const std::string path = childPath(name);
  // The reparse flag makes a link at this name count as taken, even one whose target is missing;
  // without it the file could be created where the link points.
  const HANDLE h =
      ::CreateFileW(systemPath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return pathError("open", path, ::GetLastError());
  auto fd = descriptorOf(h, path);
  if (!fd) return fd.error();
  return std::unique_ptr<NewFile>(new NewFile(*fd, path));
}

Error HeldFolder::renameNoReplace(const std::string& from, const std::string& to) const {
  return platform::renameNoReplace(childPath(from), childPath(to));
}

Error HeldFolder::place(NewFile& file, const std::string& name) const {
  // The open file shares no deletion, so it is closed before the rename.
  if (Error e = file.close()) return e;
  // Never replaces anything. If the name is taken, the file stays closed under its temporary path,
  // and the caller can still discard it.
  return platform::renameNoReplace(file.path(), childPath(name));
}

// The prefix is the only test on the name, so it has to be one that other files in the folder do
// not begin with.
void HeldFolder::sweep(const std::string& prefix, std::chrono::seconds age) const {
  // A file still being written cannot be deleted: its writer shares no
  // deletion. The files of another user are not this user's to delete.
  removeOldFiles(path_, prefix, "", age);
}

std::string storableName(std::string_view name) { return windowsOpenableName(name); }

// Meant for a single name, not a path: both separators are refused.
bool unstorableInName(char c) {
  switch (c) {
    case ':':
    case '*':
    case '?':
    case '"':
    case '<':
    case '>':
    case '|':
    case '\\':
    case '/':
      return true;
    default:
      // Control characters (1 to 31) are refused in names too.
      return static_cast<unsigned char>(c) < 32;
  }
}

namespace {

HANDLE standardError() { return ::GetStdHandle(STD_ERROR_HANDLE); }

// GetConsoleMode fails for files and pipes, which makes it the test; the mode itself is not used.
bool isConsole(HANDLE h) {
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode);
}

}  // namespace

bool standardErrorIsTerminal() { return isConsole(standardError()); }

// In text mode the runtime would turn each "\n" written into "\r\n" and take a Ctrl-Z byte in the
// input for its end. To be called before the first byte is read or written.
void binaryStandardStreams() {
  (void)::_setmode(::_fileno(stdin), _O_BINARY);
  (void)::_setmode(::_fileno(stdout), _O_BINARY);
}

int standardErrorColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!::GetConsoleScreenBufferInfo(standardError(), &info)) return 0;
  // Both edges are inclusive: 0 to 119 is 120 columns. This is the visible window, not the buffer,
  // which may be wider.
  return info.srWindow.Right - info.srWindow.Left + 1;
}

void writeToStandardError(std::string_view text) {
  const HANDLE h = standardError();
  // A program without a console may have no standard error at all; the text is then dropped.
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  if (isConsole(h)) {
    // A console shows UTF-16 whatever its code page.
    const std::wstring wide = widen(text);
    DWORD n = 0;
    ::WriteConsoleW(h, wide.data(), static_cast<DWORD>(wide.size()), &n, nullptr);
    return;
  }
  (void)writeAll(h, text.data(), text.size());
}

Result<std::string> makeTempFolder(const std::string& prefix) {
  std::wstring buf(MAX_PATH + 1, L'\0');
  const DWORD n = ::GetTempPathW(static_cast<DWORD>(buf.size()), buf.data());
  // A result larger than the buffer is the size that would be needed, not a length, and nothing
  // usable was written.
  if (n == 0 || n > buf.size()) return Error::make("cannot find the temporary folder");
  buf.resize(n);
  // The system's answer ends in a separator, which cleanPath removes.
  return makeTempFolderIn(cleanPath(narrow(buf)), prefix);
}

Result<std::string> makeTempFolderIn(const std::string& dir, const std::string& prefix) {
  for (int tries = 0;; ++tries) {
    std::string path = childPath(dir, prefix + randomPart());
    // Creating is also the test for a free name, as in createUnique, so the folder returned is new
    // and was made by this call.
    if (::CreateDirectoryW(systemPath(path).c_str(), nullptr)) return path;
    const DWORD err = ::GetLastError();
    if (err != ERROR_ALREADY_EXISTS || tries == 100) return pathError("mkdir", path, err);
  }
}

// Best effort, without a report: what cannot be deleted stays, and so do the folders above it.
void removeTree(const std::string& path) {
  auto top = lookupEntry(path);
  if (!top) return;
  if (top->kind == EntryKind::folder) {
    // A link inside is removed, never followed.
    for (const DirEntry& e : listDirectory(path, [](const std::string&, const Error&) {})) {
      // Contents go first, because the system removes only empty folders.
      removeTree(childPath(path, e.name));
    }
  }
  // A link may stand for a folder or a file, and its kind does not tell which. RemoveDirectoryW
  // removes a folder link without touching the target and fails on a file link, which is then
  // deleted as a file below.
  if ((top->kind == EntryKind::folder || top->kind == EntryKind::link) &&
      ::RemoveDirectoryW(systemPath(path).c_str())) {
    return;
  }
  ::SetFileAttributesW(systemPath(path).c_str(), FILE_ATTRIBUTE_NORMAL);
  ::DeleteFileW(systemPath(path).c_str());
}

}  // namespace vq::platform
