// The catalogue as folders: what a person browsing the account's backups
// sees, one folder at a time.
//
// Terms:
// - folder: a leading part of stored paths ("Pictures", "Pictures/2024");
//   the top is the empty path, whose folders are the watched folders' names
//   as the stored paths begin.
// - file: one stored path with its versions (`PathVersions`); its size and
//   time are those of its newest version.
// - a folder's size and file count: those of the files below it at any
//   depth, each counted once by its newest version (what a restore of the
//   newest versions would bring).
//
// Built once from an opened catalogue and then only read, so several
// threads may read one tree at once. Paths compare byte for byte, as the
// catalogue's versions do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "catalogue.h"

namespace vq {

// One row of a folder's listing or of a search.
struct TreeItem {
  std::string name;
  std::string path;
  bool folder = false;
  int64_t size = 0;
  int64_t mtime = 0;    // files: the newest version's; folders: 0
  size_t files = 0;     // folders: files below; files: 1
  size_t versions = 0;  // files: how many; folders: 0
};

// What a restore of a selection brings back.
struct SelectionSize {
  size_t files = 0;
  int64_t bytes = 0;
};

class CatalogueTree {
 public:
  explicit CatalogueTree(std::vector<CatalogueEntry> entries);
  CatalogueTree(const CatalogueTree&) = delete;
  CatalogueTree& operator=(const CatalogueTree&) = delete;

  // The folders, then the files, directly inside `folder` ("" is the top; a
  // trailing "/" is ignored), each group in byte order of names; absent
  // when no stored path lies below `folder`.
  std::optional<std::vector<TreeItem>> children(std::string_view folder) const;

  // Folders and files whose name holds `text`, or, when `text` holds a
  // "/", whose path does; letters compared without case (ASCII). Folders
  // first, then files, in path order, at most `limit`; `more` tells whether
  // others were left out.
  std::vector<TreeItem> search(std::string_view text, size_t limit, bool& more) const;

  // The versions of one stored path, newest first; null when not stored.
  const PathVersions* versions(std::string_view path) const;

  SelectionSize sizeOf(const Selection& selection) const;

  // Listed backups that could not be opened (damaged, another key, not
  // fetched): they are no file of the tree.
  size_t unopened() const { return unopened_; }
  size_t fileCount() const { return paths_.size(); }

 private:
  struct Folder {
    int64_t size = 0;
    size_t files = 0;
    std::vector<std::string> subfolders;  // names
    std::vector<size_t> ownFiles;         // indices into paths_
  };

  TreeItem fileItem(size_t index) const;
  TreeItem folderItem(const std::string& path) const;

  std::vector<CatalogueEntry> entries_;
  std::vector<PathVersions> paths_;  // points into entries_
  std::unordered_map<std::string, Folder> folders_;
  std::vector<std::string> folderPaths_;  // every folder but the top, in byte order
  size_t unopened_ = 0;
};

}  // namespace vq
