/*
 * Hands a browser its URL through a short-lived redirect page on disk. Writing a page records its
 * path in a set guarded by a mutex and starts a timer thread. The timer and the bulk removal both
 * take paths out of that set, so whichever comes first deletes the file. A separate helper turns a
 * file path into a URL.
 */
#include "window_page.h"

#include <cctype>
#include <cstdint>
#include <mutex>
#include <set>
#include <span>
#include <thread>

#include "../http.h"
#include "desktop.h"
#include "files.h"

namespace vq::platform {
namespace {

// The pages written for windows still opening.
std::mutex windowPagesMu;
std::set<std::string> windowPages;

void forgetWindowPage(const std::string& path) {
  std::lock_guard lock(windowPagesMu);
  // A path no longer in the set was already dealt with by removeWindowPages, so the late timer
  // does nothing.
  if (windowPages.erase(path) > 0) removeFile(path);
}

bool startsWithDrive(std::string_view path) {
  return path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':';
}

}  // namespace

namespace desktop {

std::string redirectPage(const std::string& url) {
  return "<!DOCTYPE html>\n<meta charset=\"utf-8\">\n"
         "<meta http-equiv=\"refresh\" content=\"0;url=" +
         url + "\">\n<title>Velquin Backup</title>\n";
}

std::string writeWindowPage(const std::string& dir, const std::string& url,
                            std::chrono::milliseconds lifetime) {
  if (dir.empty()) return "";
  auto file = NewFile::create(dir, "velquin-backup-window-", ".html");
  if (!file) return "";
  const std::string page = redirectPage(url);
  const std::string path = (*file)->path();
  if ((*file)->write(std::span(reinterpret_cast<const uint8_t*>(page.data()), page.size())) ||
      (*file)->close()) {
    (*file)->discard();
    return "";
  }
  {
    std::lock_guard lock(windowPagesMu);
    windowPages.insert(path);
  }
  // The detached thread outlives this call, so it holds its own copies of the path and lifetime.
  std::thread([path, lifetime] {
    std::this_thread::sleep_for(lifetime);
    forgetWindowPage(path);
  }).detach();
  return path;
}

std::string fileURL(const std::string& path) {
  std::string_view rest = path;
  std::string out = "file://";
  if (startsWithDrive(rest)) {
    out.append("/").append(rest.substr(0, 2));
    rest.remove_prefix(2);
  }
  // Every piece after a separator, escaped; the separators become "/".
  size_t start = 0;
  // For "C:\a b" the drive has already given "/C:"; this loop then adds "/" and the escaped "a b".
  // Escaping piece by piece keeps the separators out of it.
  while (start < rest.size() && isPathSeparator(rest[start])) {
    size_t end = start + 1;
    while (end < rest.size() && !isPathSeparator(rest[end])) ++end;
    out += '/' + escapePathSegment(rest.substr(start + 1, end - start - 1));
    start = end;
  }
  return out;
}

}  // namespace desktop

void removeWindowPages() {
  std::lock_guard lock(windowPagesMu);
  for (const std::string& path : windowPages) removeFile(path);
  windowPages.clear();
}

}  // namespace vq::platform
