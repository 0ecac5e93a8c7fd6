// Desktop notices about backups: which of a pass's troubles a person is
// told of, and how often.
//
// Terms:
// - kind: what a notice is about: "files_failed", "full", "inactive",
//   "disconnected", "folder", "key", "overdue", "finished".
// - standing kind: one that was told and has not cleared since (a pass
//   without that trouble clears it); it is not told again until it clears.
// - told files: the failed files a notice has counted; a file that fails
//   pass after pass is told once, until it is backed up again.
//
// At most one notice of a kind per local day. A clean pass is told
// ("finished") only when the person asked for it (`eachPass`). The memory
// lives in "notices.json" beside the run history, with that choice and the
// language of the control page, which the notices speak.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "error.h"
#include "plain_error.h"

namespace vq {

// What one pass came to, as the notices judge it.
struct PassReport {
  // False when no pass ran because the key could not be opened: only the
  // key is judged then.
  bool ran = true;
  int64_t uploaded = 0;
  int64_t failed = 0;
  std::vector<std::string> failedPaths;  // those kept of the failed files
  std::vector<std::string> folders;      // the folders the pass went through
  // A final refusal that ended the pass: full, inactive or disconnected.
  ErrorKind refusal = ErrorKind::none;
  // The server could not be reached: every file failed for that.
  bool unreachable = false;
  std::vector<std::string> unreadableFolders;  // missing or access refused
  bool keyUnusable = false;
  // Folders overdue by more than a day, with the whole days since their
  // last backup.
  std::map<std::string, int64_t> overdueDays;
  // For a full account: the ping's figures and the website to make room on.
  int64_t usedBytes = 0;
  int64_t totalBytes = 0;
  std::string website;
};

struct NoticeMemory {
  std::map<std::string, std::string> toldOn;  // kind → local day last told
  std::set<std::string> standing;
  std::set<std::string> toldFiles;
  bool eachPass = false;
  std::string language;  // the control page's, "" until it was seen
};

// One notice: an English text of the page's dictionaries and the values of
// its placeholders ("{n}", "{path}").
struct Notice {
  std::string kind;
  std::string text;
  std::map<std::string, std::string> values;
};

// The notices `pass` earns on the local day `today` ("2027-01-04"), and the
// memory after them.
std::vector<Notice> decideNotices(const PassReport& pass, NoticeMemory& memory,
                                  const std::string& today);

// The memory in `path`; an empty one when missing or unreadable.
NoticeMemory loadNoticeMemory(const std::string& path);
Error saveNoticeMemory(const std::string& path, const NoticeMemory& memory);
// "notices.json" in the state folder.
Result<std::string> noticeMemoryPath();

// The notice's text in `language` (English when it has no entry), its
// placeholders filled.
std::string noticeText(const Notice& notice, const std::string& language);

// Decides on `pass` with the user's memory, saves it and shows each notice
// (title "Velquin"). Safe from any thread; one pass at a time decides.
void tellAboutPass(const PassReport& pass);

// No pass can run because the stored key cannot be opened: that alone is
// judged.
void tellKeyUnusable();

// The person's choice of a notice after every clean pass.
bool noticeEachPass();
Error setNoticeEachPass(bool on);
// The language notices speak: the control page's when it told one, else
// the system's.
void rememberPageLanguage(const std::string& language);

}  // namespace vq
