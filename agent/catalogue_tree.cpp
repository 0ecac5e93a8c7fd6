/*
 * Turns the flat list of backups into folders that can be browsed and searched. The constructor
 * groups the entries by path, makes a record for each leading part of a path and adds sizes and
 * counts to it. The const methods then answer from those tables: listings and searches get their
 * rows from folderItem and fileItem, while sizeOf leaves the choice to selectEntries.
 */
#include "catalogue_tree.h"

#include <algorithm>

namespace vq {

namespace {

std::string_view withoutTrailingSlashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

std::string_view lastPiece(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool holdsWithoutCase(std::string_view hay, std::string_view needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end(),
                     [](char a, char b) { return lowerASCII(a) == lowerASCII(b); }) != hay.end();
}

}  // namespace

CatalogueTree::CatalogueTree(std::vector<CatalogueEntry> entries) : entries_(std::move(entries)) {
  // Must run on the member, after the move: the versions hold pointers into entries_, so entries_
  // must not change from here on.
  paths_ = versionsByPath(entries_);
  for (const CatalogueEntry& e : entries_) {
    if (!e.restorable()) ++unopened_;
  }
  // The top exists even in an empty catalogue, so listing it gives no rows instead of an absent
  // result.
  folders_[""];
  for (size_t i = 0; i < paths_.size(); ++i) {
    const std::string& path = paths_[i].path;
    const int64_t size = paths_[i].newest().size;
    std::string parent;
    // A 10-byte "Pictures/2024/a.jpg" adds 10 bytes and one file to "" and "Pictures" in this
    // loop, then to "Pictures/2024" below it, which alone records the file as its own.
    for (size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      Folder& above = folders_[parent];
      above.size += size;
      ++above.files;
      std::string folder = path.substr(0, slash);
      if (!folders_.contains(folder)) {
        above.subfolders.emplace_back(lastPiece(folder));
        folderPaths_.push_back(folder);
        folders_[folder];
      }
      parent = std::move(folder);
    }
    Folder& own = folders_[parent];
    own.size += size;
    ++own.files;
    own.ownFiles.push_back(i);
  }
  // Paths in byte order do not give folder names in order: "a.b/x" comes before "a/x", yet "a"
  // sorts before "a.b".
  for (auto& [path, folder] : folders_)
    std::sort(folder.subfolders.begin(), folder.subfolders.end());
  std::sort(folderPaths_.begin(), folderPaths_.end());
}

TreeItem CatalogueTree::fileItem(size_t index) const {
  const PathVersions& pv = paths_[index];
  return {std::string(lastPiece(pv.path)),
          pv.path,
          false,
          pv.newest().size,
          pv.newest().mtime,
          1,
          pv.versions.size()};
}

TreeItem CatalogueTree::folderItem(const std::string& path) const {
  const Folder& f = folders_.at(path);
  return {std::string(lastPiece(path)), path, true, f.size, 0, f.files, 0};
}

std::optional<std::vector<TreeItem>> CatalogueTree::children(std::string_view folder) const {
  const std::string path(withoutTrailingSlashes(folder));
  const auto it = folders_.find(path);
  if (it == folders_.end() || (it->second.files == 0 && !path.empty())) return std::nullopt;
  std::vector<TreeItem> out;
  out.reserve(it->second.subfolders.size() + it->second.ownFiles.size());
  for (const std::string& name : it->second.subfolders) {
    out.push_back(folderItem(path.empty() ? name : path + "/" + name));
  }
  for (size_t i : it->second.ownFiles) out.push_back(fileItem(i));
  return out;
}

std::vector<TreeItem> CatalogueTree::search(std::string_view text, size_t limit, bool& more) const {
  more = false;
  std::vector<TreeItem> out;
  if (text.empty()) return out;
  const bool byPath = text.find('/') != std::string_view::npos;
  const auto matches = [&](std::string_view path) {
    return holdsWithoutCase(byPath ? path : lastPiece(path), text);
  };
  // Refuses only when a match arrives with the list already full, so exactly `limit` matches leave
  // `more` false.
  const auto add = [&](TreeItem item) {
    if (out.size() == limit) {
      more = true;
      return false;
    }
    out.push_back(std::move(item));
    return true;
  };
  for (const std::string& path : folderPaths_) {
    if (matches(path) && !add(folderItem(path))) return out;
  }
  for (size_t i = 0; i < paths_.size(); ++i) {
    if (matches(paths_[i].path) && !add(fileItem(i))) return out;
  }
  return out;
}

const PathVersions* CatalogueTree::versions(std::string_view path) const {
  // Relies on paths_ being in byte order. The search gives the first path not below `path`, hence
  // the test for equality.
  const auto it =
      std::lower_bound(paths_.begin(), paths_.end(), path,
                       [](const PathVersions& pv, std::string_view p) { return pv.path < p; });
  return it != paths_.end() && it->path == path ? &*it : nullptr;
}

SelectionSize CatalogueTree::sizeOf(const Selection& selection) const {
  SelectionSize out;
  for (const CatalogueEntry* e : selectEntries(entries_, selection)) {
    // Counts versions, not paths: an older version that the selection takes adds its own size.
    ++out.files;
    out.bytes += e->size;
  }
  return out;
}

}  // namespace vq
