// What the user leaves out of a watched folder's backup.
//
// Terms:
// - rule: one pattern with the meaning it has in a .gitignore file, matched
//   on a path relative to the watched folder with "/" between its parts:
//   `*.tmp` (a name anywhere), `node_modules/` (a folder of that name
//   anywhere), `/build/` (anchored at the folder's root), `**/cache/`,
//   `!keep.tmp` (takes back what an earlier rule left out). The last rule
//   that matches decides; a folder left out is not entered, so nothing
//   below it can be taken back.
// - cache folder: a folder holding a `CACHEDIR.TAG` file that begins with
//   the Cache Directory Tagging signature.
// - size limit: files larger than a number of MB (MiB) are left out.
// A file left out is never read nor stamped; once no rule leaves it out it
// is due like any file that was never uploaded.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "platform/files.h"

namespace vq {

struct WatchedFolder;

// The reason the progress record counts these files under.
inline constexpr const char* leftOutByRules = "left out by your rules";
inline constexpr std::string_view cacheTagName = "CACHEDIR.TAG";
inline constexpr std::string_view cacheTagSignature = "Signature: 8a477f597d28d172789f06886806bc55";

// One parsed rule.
class LeaveOutRule {
 public:
  // The rule as typed; an error holds the sentence saying why it cannot be
  // used.
  static Result<LeaveOutRule> parse(std::string_view text);

  // Whether the rule matches the entry at `rel` (relative, "/"-separated,
  // not empty) whose final element is `name`.
  bool matches(std::string_view rel, std::string_view name, bool isFolder) const;
  bool takesBack() const { return negated_; }

 private:
  // How the pattern is compared, cheapest first: most rules people write
  // are a plain name or `*` and an ending.
  enum class Kind { name, ending, glob };
  std::string pattern_;  // without "!", a leading "/" and a trailing "/"
  Kind kind_ = Kind::glob;
  bool negated_ = false;
  bool foldersOnly_ = false;
  bool anchored_ = false;  // compared with the whole path, not the name
};

// A folder's leave-out choices, ready for a walk.
class LeaveOut {
 public:
  LeaveOut() = default;
  // Rules that no longer parse (a file edited by hand) are passed over and
  // said in `unusable`.
  static LeaveOut of(const WatchedFolder& folder, std::vector<std::string>* unusable = nullptr);
  static LeaveOut of(const std::vector<LeaveOutRule>& rules, bool caches, int64_t largerThanMB);

  bool any() const { return !rules_.empty() || caches_ || maxBytes_ > 0; }
  bool leavesOutCaches() const { return caches_; }
  // `rel` relative to the watched folder, "/" between its parts.
  bool leavesOutFolder(std::string_view rel) const;
  bool leavesOutFile(std::string_view rel, int64_t size) const;

 private:
  bool ruled(std::string_view rel, bool isFolder) const;
  std::vector<LeaveOutRule> rules_;
  bool caches_ = false;
  int64_t maxBytes_ = 0;  // 0: no limit
};

// Every rule parsed, or the first one that cannot be, its sentence saying
// which.
Result<std::vector<LeaveOutRule>> parseLeaveOutRules(const std::vector<std::string>& texts);

// Whether the folder at `path` holds a cache tag: `CACHEDIR.TAG`, a regular
// file whose first bytes are the signature. `listing` is the folder's, in
// byte order of names, so a folder without one costs nothing more.
bool holdsCacheTag(const std::string& path, const std::vector<platform::DirEntry>& listing);

// What the choices would leave out of a folder: counted from a walk that
// also enters the folders they leave out.
struct LeftOutCount {
  int64_t files = 0;
  int64_t bytes = 0;
};
LeftOutCount countLeftOut(const std::string& folderPath, const LeaveOut& leaveOut);

}  // namespace vq
