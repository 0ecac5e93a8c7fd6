#include "walk.h"

#include <optional>
#include <set>
#include <vector>

#include "rules.h"

namespace vq {

namespace {

using platform::DirEntry;
using platform::EntryKind;

// The folders a walk has entered, by device and number: a bind mount, or a
// link the system does not report as one, never leads into one again.
class VisitedFolders {
 public:
  // False when the folder was entered before. A folder the system gives no
  // number for is always new.
  bool enter(const platform::EntryIdentity& id) {
    if (id.fileID == 0) return true;
    return seen_.emplace(id.device, id.fileID).second;
  }

 private:
  std::set<std::pair<uint64_t, uint64_t>> seen_;
};

const Error errFolderVisited = Error::make("a folder already visited in this walk");

// What the walk visits as a file for an entry that is not a folder: a file,
// or what a link leads to when that is a file (its size and time, the
// link's name). A link to a folder is passed over, not entered. Entries
// with nothing to read (a dangling link, a pipe, a socket, a device) are
// reported as failures, so they count neither as uploaded nor as failed.
std::optional<DirEntry> fileEntry(const std::string& path, const DirEntry& entry,
                                  WalkVisitor& visitor) {
  DirEntry target = entry;
  if (entry.kind == EntryKind::link) {
    auto followed = platform::followLink(path);
    if (!followed) {
      visitor.failure(path, followed.error());
      return std::nullopt;
    }
    target = std::move(*followed);
  }
  switch (target.kind) {
    case EntryKind::file:
      if (target.onlineOnly) {
        visitor.leftOut(path, leftOutOnlineOnly);
        return std::nullopt;
      }
      return target;
    case EntryKind::folder:
      return std::nullopt;
    case EntryKind::link:
    case EntryKind::special:
      break;
  }
  visitor.failure(path, Error::make("not a regular file"));
  return std::nullopt;
}

// The entry's path below the watched folder as the user's rules see it.
std::string ruledPath(const std::string& parentRel, const std::string& name) {
  return parentRel.empty() ? name : parentRel + "/" + name;
}

}  // namespace

// Iterative, so depth costs no stack.
void walkTree(const std::string& root, const LeaveOut& leaveOut, WalkVisitor& visitor) {
  auto top = platform::lookupEntry(root);
  if (top && top->kind == EntryKind::link) top = platform::followLink(root);
  if (!top) {
    visitor.failure(root, top.error());
    return;
  }
  if (top->kind != EntryKind::folder) {
    if (auto file = fileEntry(root, *top, visitor)) visitor.file(root, *file);
    return;
  }
  const auto onFailure = [&](const std::string& path, const Error& err) {
    visitor.failure(path, err);
  };
  VisitedFolders visited;
  platform::EntryIdentity rootID = top->identity;
  if (!rootID.known()) {
    if (auto self = platform::followLink(root)) rootID = self->identity;
  }
  visited.enter(rootID);
  struct Frame {
    std::string path;
    std::string rel;  // below the root, "/" between the parts
    std::vector<DirEntry> entries;
    size_t next = 0;
  };
  const bool ruled = leaveOut.any();
  std::vector<Frame> stack;
  stack.push_back({root, "", platform::listDirectory(root, onFailure)});
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.entries.size()) {
      stack.pop_back();
      continue;
    }
    const DirEntry& entry = frame.entries[frame.next++];
    std::string path = platform::childPath(frame.path, entry.name);
    std::string rel = ruled ? ruledPath(frame.rel, entry.name) : std::string();
    if (entry.kind == EntryKind::folder) {
      if (ruled && leaveOut.leavesOutFolder(rel)) {
        visitor.leftOutFolder(path);
        continue;
      }
      if (!visited.enter(entry.identity)) {
        visitor.failure(path, errFolderVisited);
        continue;
      }
      auto children = platform::listDirectory(path, onFailure);
      if (leaveOut.leavesOutCaches() && holdsCacheTag(path, children)) {
        visitor.leftOutFolder(path);
        continue;
      }
      // `frame` is gone after this.
      stack.push_back({std::move(path), std::move(rel), std::move(children)});
      continue;
    }
    auto file = fileEntry(path, entry, visitor);
    if (file && ruled && leaveOut.leavesOutFile(rel, file->size)) {
      visitor.leftOut(path, leftOutByRules);
      continue;
    }
    if (file && !visitor.file(path, *file)) return;
  }
}

}  // namespace vq
