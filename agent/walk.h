// The walk of a watched folder: the folder itself, then depth first the
// entries of each folder in byte order of their names.
//
// What it hands its visitor: each file to back up (a link to a file as that
// file under the link's name), each entry it cannot use (a failure: gone,
// unreadable, a dangling link, a pipe), and what it leaves out: a
// placeholder of a file kept online, which reading would download, and what
// the folder's leave-out choices say (rules.h), a folder of those never
// entered. A bind mount or a link the system does not report as one never
// leads into a folder already visited.
#pragma once

#include <string>

#include "error.h"
#include "platform/files.h"

namespace vq {

class LeaveOut;

// Reading a placeholder of a file kept online would download it: a walk
// would fetch the user's whole cloud drive.
inline constexpr const char* leftOutOnlineOnly = "online only";

// Reacts to each entry the walk meets; false from `file` ends the walk.
struct WalkVisitor {
  virtual ~WalkVisitor() = default;
  virtual void failure(const std::string& path, const Error& err) = 0;
  // A file that is not read, for `reason` (`leftOutOnlineOnly`,
  // `leftOutByRules`).
  virtual void leftOut(const std::string& path, const char* reason) = 0;
  // A folder the user's rules leave out, not entered.
  virtual void leftOutFolder(const std::string& path) = 0;
  virtual bool file(const std::string& path, const platform::DirEntry& entry) = 0;
};

// Visits `root` for `visitor`, leaving out what `leaveOut` says. A link at
// the root is followed (a watched folder may be one); below it only real
// folders are entered.
void walkTree(const std::string& root, const LeaveOut& leaveOut, WalkVisitor& visitor);

}  // namespace vq
