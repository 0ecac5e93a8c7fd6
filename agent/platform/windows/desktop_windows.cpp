// The Windows desktop (Run value, shortcuts, Send To entries, balloons, the
// clipboard) is to be built in the next step. Until then each switch
// answers "not available" and each action does nothing; the drive roots,
// the download folder, the MIME fallback and the control window are real.
//
// The control window: Edge in app mode from its two install folders, else
// the default handler through rundll32, each given a redirect page in
// %LOCALAPPDATA%\velquin-stoweld\windows (the token is never an argument).
#include <windows.h>
// After windows.h, which these need.
#include <knownfolders.h>
#include <shlobj.h>

#include <optional>

#include "../desktop.h"
#include "../files.h"
#include "../platform.h"
#include "../window_page.h"
#include "utf16_windows.h"

namespace vq::platform {
namespace {

const Error errNotYet = Error::make("not available on Windows yet");

std::string knownFolder(const KNOWNFOLDERID& id) {
  wchar_t* path = nullptr;
  std::string dir;
  if (SUCCEEDED(::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path)) && path != nullptr) {
    dir = cleanPath(win::narrow(path));
  }
  ::CoTaskMemFree(path);
  return dir;
}

// The profile's local folder is readable by its user alone.
std::string windowPageDir() {
  const std::string local = knownFolder(FOLDERID_LocalAppData);
  if (local.empty()) return "";
  const std::string dir = joinPath(joinPath(local, "velquin-stoweld"), "windows");
  return makeFolders(dir, 0700) ? "" : dir;
}

// Starts `args` without waiting; `hidden` asks for its first window hidden.
bool startDetached(const std::vector<std::string>& args, bool hidden) {
  std::wstring line = win::commandLine(args);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  if (hidden) {
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
  }
  PROCESS_INFORMATION pi{};
  const std::wstring program = win::widen(args.front());
  const bool started = ::CreateProcessW(hidden ? program.c_str() : nullptr, line.data(), nullptr,
                                        nullptr, FALSE, 0, nullptr, nullptr, &si, &pi) != 0;
  if (started) {
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
  }
  return started;
}

std::optional<std::string> edgeUnder(const char* variable) {
  const std::optional<std::string> base = environmentVariable(variable);
  if (!base || base->empty()) return std::nullopt;
  std::string path = *base;
  for (const char* element : {"Microsoft", "Edge", "Application", "msedge.exe"}) {
    path = joinPath(path, element);
  }
  return path;
}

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

void openApp(const std::string& url) {
  const std::string page =
      desktop::writeWindowPage(windowPageDir(), url, desktop::windowPageLifetime);
  if (page.empty()) return;
  const std::string pageURL = desktop::fileURL(page);
  for (const char* variable : {"ProgramFiles(x86)", "ProgramFiles"}) {
    const std::optional<std::string> edge = edgeUnder(variable);
    if (edge && fileInfo(*edge) &&
        startDetached({*edge, "--app=" + pageURL, "--window-size=560,760"}, true)) {
      return;
    }
  }
  (void)startDetached({"rundll32", "url.dll,FileProtocolHandler", pageURL}, false);
}

std::string mimeTypeFor(const std::string&) { return "application/octet-stream"; }

std::string downloadDir() { return knownFolder(FOLDERID_Downloads); }

}  // namespace vq::platform
