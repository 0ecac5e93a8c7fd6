// The Windows desktop (Run value, shortcuts, Send To entries, balloons, the
// clipboard, the browser window) is to be built in the next step. Until
// then each switch answers "not available" and each action does nothing;
// the drive roots, the download folder and the MIME fallback are real.
#include <windows.h>
// After windows.h, which these need.
#include <knownfolders.h>
#include <shlobj.h>

#include "../desktop.h"
#include "../files.h"
#include "utf16_windows.h"

namespace vq::platform {
namespace {

const Error errNotYet = Error::make("not available on Windows yet");

}  // namespace

bool autostartEnabled() { return false; }
Error setAutostart(bool, const std::string&) { return errNotYet; }

bool shortcutEnabled() { return false; }
Error setShortcut(bool, const std::string&) { return errNotYet; }

bool sendToEnabled() { return false; }
Error setSendTo(bool, const std::string&) { return errNotYet; }

void notify(const std::string&, const std::string&) {}

std::string notifyReplace(const std::string&, const std::string&, const std::string&) { return ""; }

Error copyToClipboard(const std::string&) { return errNotYet; }

std::vector<std::string> driveRoots() {
  std::vector<std::string> roots;
  const DWORD drives = ::GetLogicalDrives();
  for (int i = 0; i < 26; ++i) {
    if ((drives & (1u << i)) != 0)
      roots.push_back(std::string(1, static_cast<char>('A' + i)) + ":\\");
  }
  return roots;
}

void openApp(const std::string&) {}
void removeWindowPages() {}

std::string mimeTypeFor(const std::string&) { return "application/octet-stream"; }

std::string downloadDir() {
  wchar_t* path = nullptr;
  std::string dir;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Downloads, KF_FLAG_DEFAULT, nullptr, &path)) &&
      path != nullptr) {
    dir = cleanPath(win::narrow(path));
  }
  ::CoTaskMemFree(path);
  return dir;
}

}  // namespace vq::platform
