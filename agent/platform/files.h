// The platform seam for the file system: directory listings with the size,
// kind and time of each entry, opening files for reading, whole-file reads,
// atomic replacement, private folders, file copies, new files under unique
// names and renames that never replace. Error messages name
// the operation and the path ("open /x: Permission denied").
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "../error.h"
#include "../stream.h"
#include "../timeutil.h"
#include "attributes.h"

namespace vq::platform {

// What a listing entry is. `special` covers named pipes, sockets and
// devices: entries with no contents to read.
enum class EntryKind { file, folder, link, special };

// ---------------------------------------------------------------------------
// The backup walk's view of an entry: what tells a file rewritten with its
// size and time kept, and a folder already entered by another way.

// The inode change time and number (Windows: the change time and the file
// index) and the device (volume serial) holding it. A change time that is
// zero means the system gave none; the numbers are then not known either.
struct EntryIdentity {
  Time changeTime;  // in UTC
  uint64_t device = 0;
  uint64_t fileID = 0;
  bool known() const { return !changeTime.isZero() || fileID != 0; }
};

// Only for tests where the system cannot make an attribute (online-only
// placeholders under Wine): extra attribute bits that listings report for
// entries of a name, as "<hex>:<name>" pairs joined by ";" in the
// environment variable VQ_TEST_ENTRY_ATTRIBUTES. Ignored where the system
// has no such attributes.
inline constexpr const char* testEntryAttributesVariable = "VQ_TEST_ENTRY_ATTRIBUTES";

// ---------------------------------------------------------------------------

// One entry as the listing reports it: links are not followed, so a link to
// a folder is a link, with the link's own size and time.
struct DirEntry {
  std::string name;
  EntryKind kind = EntryKind::file;
  int64_t size = 0;
  Time modTime;  // in UTC
  EntryIdentity identity = {};
  // Only a placeholder of a file kept online: reading it would download it.
  bool onlineOnly = false;
  // A file's permission bits (Linux) or attributes (Windows).
  FileAttributes attributes = {};
};

// The entry at `path` itself (links not followed).
Result<DirEntry> lookupEntry(const std::string& path);

// The entry a link at `path` leads to, every link on the way followed,
// under the link's own name; a dangling link is an error.
Result<DirEntry> followLink(const std::string& path);

// The entries of a folder in byte order of their names. A failure to open
// the folder, a listing cut short and entries that vanish before they can be
// looked up are reported through `onFailure` (path, error); the entries read
// so far are still returned.
std::vector<DirEntry> listDirectory(
    const std::string& path,
    const std::function<void(const std::string&, const Error&)>& onFailure);

// A regular file open for reading, with its size read from the open file.
// Named pipes, devices and folders are refused, so opening never blocks.
// With `missing`, a file that does not exist sets it and gives a null stream
// instead of an error.
struct OpenFile {
  std::FILE* stream = nullptr;  // the caller closes it
  int64_t size = 0;
};
Result<OpenFile> openRegularFile(const std::string& path, bool* missing = nullptr);

// Writes to a new temporary file beside `path` ("<path>.<random>.tmp") what
// `produce` passes to its sink, flushes it to disk, renames it over `path`
// and flushes the folder: a crash leaves either the old or the new file.
// Nothing is renamed when `produce` or a write fails.
using PieceSink = std::function<Error(std::string_view)>;
Error writeFileAtomically(const std::string& path, unsigned mode,
                          const std::function<Error(const PieceSink&)>& produce);
Error writeFileAtomically(const std::string& path, const std::string& data, unsigned mode);

// Adds `data` at the end of `path` in one write, creating the file with
// `mode` when missing. Writes by several processes never mix: each lands
// whole at the end of the file (short of a crash in the middle of one).
Error appendToFile(const std::string& path, std::string_view data, unsigned mode);

// Removes files in `dir` named `<prefix>…<suffix>` that are older than `age`.
void removeOldFiles(const std::string& dir, const std::string& prefix, const std::string& suffix,
                    std::chrono::seconds age);

// Creates a folder and its missing parents; the ones created get `mode`.
Error makeFolders(const std::string& path, unsigned mode);

// The bytes this user may still write on the volume holding `path` (a
// quota or a share reserved for the system left out).
Result<int64_t> freeSpace(const std::string& path);

// What the file system says of a path, links followed.
struct FileInfo {
  int64_t size = 0;
  Time modTime;
  bool isDir = false;
};
Result<FileInfo> fileInfo(const std::string& path);

// The shortest path naming the same place by purely lexical processing:
// repeated separators, "." elements and ".." elements after a name are
// removed, a trailing separator is dropped; "" becomes ".".
std::string cleanPath(std::string_view path);
// The folder above `path`, cleaned; a root is its own parent.
std::string parentPath(std::string_view path);
// The final element of `path`; "/" for a root.
std::string baseName(std::string_view path);
// `dir` and `name` joined with one separator and cleaned.
std::string joinPath(std::string_view dir, std::string_view name);
// `dir` and `name` with one separator between them, not cleaned: the paths
// a folder walk hands on keep the form of the folder it started from.
std::string childPath(std::string_view dir, std::string_view name);
// Whether `c` separates the elements of a path ("/"; "\" or "/" on Windows).
bool isPathSeparator(char c);
// Where the final element of `path` begins: just after its last separator,
// 0 when it has none.
size_t finalElementStart(std::string_view path);
// The part of `path` below `root`: what follows `root` and one separator
// (none added when `root` ends in one, as a drive root does). Nothing when
// `path` does not lie strictly inside `root`. Purely lexical, and exact as
// text: both are expected in the form `cleanPath` gives.
std::optional<std::string> pathBelow(std::string_view root, std::string_view path);
// `path` with the system's separators written as "/": the form a stored
// relative path has on every system. A "\" inside a Linux name stays.
std::string slashSeparated(std::string_view path);
// `path` made absolute against the current folder and cleaned.
Result<std::string> absolutePath(const std::string& path);

// The path with every link resolved, or the path unchanged when that fails.
std::string resolveLinks(const std::string& path);

// Copies `from` to `to` (created or truncated with `mode`); on failure `to`
// may hold part of the copy.
Error copyFile(const std::string& from, const std::string& to, unsigned mode);

Error renameFile(const std::string& from, const std::string& to);
void removeFile(const std::string& path);

// What `renameNoReplace` returns when something already has the new name.
extern const Error errNameTaken;

// Gives `from` the name `to` only if nothing has that name yet: an existing
// file, folder or link at `to` is never replaced (`errNameTaken`), even one
// that appears at the last moment. File systems without an atomic form get
// a hard link followed by the removal of the old name.
Error renameNoReplace(const std::string& from, const std::string& to);

// True only when the system answers that nothing exists at `path` (a link
// counts as there, whatever it points to); any other answer, such as a
// refused look-up, is false.
bool nothingAt(const std::string& path);

// Sets the permission bits; best effort.
void setMode(const std::string& path, unsigned mode);
// Sets the access and modification times to `unixSeconds`; best effort.
void setFileTimes(const std::string& path, int64_t unixSeconds);

class HeldFolder;

// A new file with a unique name, open for writing and readable only by its
// owner. Destroying it before `close` closes it; the file stays until
// `discard`.
class NewFile final : public Writer {
 public:
  // Creates "<dir>/<prefix><random><suffix>" exclusively.
  static Result<std::unique_ptr<NewFile>> create(const std::string& dir, const std::string& prefix,
                                                 const std::string& suffix = "");
  // Creates `path` itself with `mode`; fails when anything exists there
  // already ("open <path>: File exists").
  static Result<std::unique_ptr<NewFile>> createAt(const std::string& path, unsigned mode);
  ~NewFile() override;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  const std::string& path() const { return path_; }
  Error write(std::span<const uint8_t> data) override;
  // Makes what was written reach the disk before the file is renamed into place.
  Error flush();
  // Closes the file; the error of the last write-back shows here.
  Error close();
  // Closes the file if still open and removes it.
  void discard();
  // Sets the permission bits through the open file (none on Windows).
  Error setMode(unsigned mode);
  // Sets the access and modification times through the open file; the
  // last write must come before.
  Error setTimes(int64_t unixSeconds);
  // Gives the file what of `stored` this system keeps (`posixModeFor`,
  // `windowsAttributesFor`) through the open file; the times must come before.
  Error applyAttributes(const FileAttributes& stored);

 private:
  friend class HeldFolder;
  NewFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

// What `HeldFolder::open` says of a path that names a file.
extern const Error errNotAFolder;
// What a link met below a held folder is, wrapped in a sentence naming it.
extern const Error errLinkInTheWay;

// A folder held open, below which files arrive: every folder and file is
// made relative to the open handle of its parent, one name at a time, and a
// link met on the way is refused, never followed (on Windows any reparse
// point counts as a link, and a held folder can be neither renamed nor
// replaced). So nothing lands outside the folder, whatever another process
// plants in it. New files and folders take 0666 and 0777 less the umask.
class HeldFolder {
 public:
  // The folder at `path` (links in `path` itself followed: the caller chose
  // it). With `create`, a missing folder is made with its parents. A file
  // there, or a link to one, is `errNotAFolder`, and nothing is changed.
  static Result<std::unique_ptr<HeldFolder>> open(const std::string& path, bool create = false);
  ~HeldFolder();
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;

  const std::string& path() const { return path_; }

  enum class Holds { nothing, folder, link, other, unknown };
  // What this folder holds under `name`, links not followed; `unknown`
  // when the system does not say.
  Holds holds(const std::string& name) const;

  // The folder `name` in this one, made when missing. A link there is an
  // error that `is(errLinkInTheWay)` and names it; a file there is
  // `errNotAFolder`.
  Result<std::unique_ptr<HeldFolder>> enter(const std::string& name) const;

  // Creates "<prefix><random>" exclusively, never through a link, and marks
  // it as being written (an advisory lock on Linux, no sharing of deletion
  // on Windows) until `place` or `discard`.
  Result<std::unique_ptr<NewFile>> createUnique(const std::string& prefix) const;
  // Creates `name` itself exclusively, never through a link, with `mode`
  // less the umask.
  Result<std::unique_ptr<NewFile>> createNamed(const std::string& name, unsigned mode) const;

  // Gives the complete `file` (made in this folder) the name `name` only if
  // nothing has it yet (`errNameTaken` otherwise, the file kept), and
  // closes it; its close error is returned and the file then removed.
  Error place(NewFile& file, const std::string& name) const;
  // Renames `from` to `to` in this folder if nothing has that name yet.
  Error renameNoReplace(const std::string& from, const std::string& to) const;

  // Removes the files `<prefix>…` of this user that nothing is writing and
  // that have not changed for `age`: what interrupted work left behind.
  void sweep(const std::string& prefix, std::chrono::seconds age) const;

 private:
  HeldFolder(intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  std::string childPath(const std::string& name) const;
  intptr_t handle_;
  std::string path_;
};

// `name`, one piece of a stored path, as this system stores it so that its
// programs open it: characters the system cannot keep become "_" and, on
// Windows, reserved device names and trailing dots and spaces are mapped
// too (`windowsOpenableName`). Elsewhere the name stays as it is.
std::string storableName(std::string_view name);

// `name` as Windows programs open it through an ordinary path: each of
// \ / : * ? " < > | and control characters becomes "_"; a reserved device
// name (CON, PRN, AUX, NUL, COM0-9, LPT0-9 and the superscript-digit forms,
// in any case, with any extension) gets "_" after the device name
// ("aux.txt" becomes "aux_.txt"); every trailing dot and space becomes "_".
std::string windowsOpenableName(std::string_view name);

// True for a character this system cannot keep in a file name. Only the
// system's own limits count, so a name comes back as it was wherever the
// system can hold it.
bool unstorableInName(char c);

// Whether standard error is a terminal a person watches (progress lines go
// there), and its width in columns (0 when unknown).
bool standardErrorIsTerminal();
// Makes standard input and output carry bytes unchanged (Windows would
// otherwise translate line ends); call before either is used.
void binaryStandardStreams();
int standardErrorColumns();
// Writes `text` to standard error in one write where the system allows, so
// that lines of several threads never mix; best effort.
void writeToStandardError(std::string_view text);

// A new private folder in the system's temporary folder named `prefix`
// followed by a random suffix.
Result<std::string> makeTempFolder(const std::string& prefix);
// The same in `dir`: for work that ends on `dir`'s own file system.
Result<std::string> makeTempFolderIn(const std::string& dir, const std::string& prefix);
// Removes `path` and everything in it; silent on failure.
void removeTree(const std::string& path);

}  // namespace vq::platform
