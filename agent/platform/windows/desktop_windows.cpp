// The Windows desktop: the Run value, the shortcuts and Send To entries
// (shell links written through COM), balloons, the clipboard, the drive
// roots, MIME types from the registry, the download folder and the control
// window. Values reach the system as API arguments, never inside a script
// or a command line of a shell.
//
// The control window: Edge in app mode from its two install folders, else
// the default handler through rundll32, each given a redirect page in
// %LOCALAPPDATA%\velquin-stoweld\windows (the token is never an argument).
#include <windows.h>
// After windows.h, which these need.
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <cstring>
#include <memory>
#include <optional>

#include "../desktop.h"
#include "../files.h"
#include "../icon.h"
#include "../platform.h"
#include "../window_page.h"
#include "known_folder_windows.h"
#include "notify_icon_windows.h"
#include "utf16_windows.h"

namespace vq::platform {
namespace {

constexpr const wchar_t* runKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* runValue = L"Velquin Backup";
constexpr const char* shortcutName = "Velquin Backup.lnk";
constexpr const char* shortcutDescription = "Velquin Backup - automatic, encrypted folder backup";
constexpr const char* iconFileName = "velquin.ico";
const Error errNoProgramPath = Error::make("cannot find the program's own path");

// The Send To entries and their arguments; the first one answers whether
// the entries are on.
struct SendToEntry {
  const char* name;
  const char* arguments;
};
constexpr SendToEntry sendToEntries[] = {
    {"Send to Velquin.lnk", "--send"},
    {"Send to Velquin and copy a link.lnk", "--send --link 168"},
};

// The folder, or "" when the shell names none.
std::string knownFolder(const KNOWNFOLDERID& id) {
  Result<std::string> dir = win::knownFolder(id, "");
  return dir ? *dir : "";
}

Error systemError(const std::string& what, unsigned long code) {
  return Error::make(what + ": " + win::errorText(code));
}

// --- The Run value ---------------------------------------------------------

// The Run key, closed on every way out. Reading never creates it; setting
// a value does where it is missing.
class RunKey {
 public:
  explicit RunKey(REGSAM access) {
    status_ = access == KEY_QUERY_VALUE
                  ? ::RegOpenKeyExW(HKEY_CURRENT_USER, runKey, 0, access, &key_)
                  : ::RegCreateKeyExW(HKEY_CURRENT_USER, runKey, 0, nullptr, 0, access, nullptr,
                                      &key_, nullptr);
  }
  ~RunKey() {
    if (status_ == ERROR_SUCCESS) ::RegCloseKey(key_);
  }
  RunKey(const RunKey&) = delete;
  RunKey& operator=(const RunKey&) = delete;
  LSTATUS status() const { return status_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
  LSTATUS status_;
};

// --- Shell links -----------------------------------------------------------

// COM for the calling thread, for the life of one operation.
class ComScope {
 public:
  ComScope() : hr_(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
  ~ComScope() {
    if (SUCCEEDED(hr_)) ::CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  // A thread already in the other apartment kind still has COM.
  bool ready() const { return SUCCEEDED(hr_) || hr_ == RPC_E_CHANGED_MODE; }

 private:
  HRESULT hr_;
};

template <class T>
struct ComRelease {
  void operator()(T* p) const {
    if (p != nullptr) p->Release();
  }
};

struct LinkSpec {
  std::string target;
  std::string arguments;
  std::string iconFile;
  std::string description;
};

Error linkError(const std::string& path, HRESULT hr) {
  return systemError("shortcut " + path, static_cast<unsigned long>(hr));
}

// Writes the shell link at `path`, replacing what was there.
Error writeLink(const std::string& path, const LinkSpec& spec) {
  ComScope com;
  if (!com.ready()) return Error::make("shortcut " + path + ": COM is not available");
  IShellLinkW* raw = nullptr;
  HRESULT hr = ::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                  reinterpret_cast<void**>(&raw));
  if (FAILED(hr)) return linkError(path, hr);
  std::unique_ptr<IShellLinkW, ComRelease<IShellLinkW>> link(raw);
  const std::wstring target = win::widen(spec.target);
  const std::wstring arguments = win::widen(spec.arguments);
  const std::wstring icon = win::widen(spec.iconFile);
  const std::wstring description = win::widen(spec.description);
  const std::wstring dir = win::widen(parentPath(spec.target));
  for (HRESULT step :
       {link->SetPath(target.c_str()), link->SetArguments(arguments.c_str()),
        link->SetIconLocation(icon.c_str(), 0), link->SetDescription(description.c_str()),
        link->SetWorkingDirectory(dir.c_str())}) {
    if (FAILED(step)) return linkError(path, step);
  }
  IPersistFile* rawFile = nullptr;
  hr = link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&rawFile));
  if (FAILED(hr)) return linkError(path, hr);
  std::unique_ptr<IPersistFile, ComRelease<IPersistFile>> file(rawFile);
  hr = file->Save(win::widen(path).c_str(), TRUE);
  return FAILED(hr) ? linkError(path, hr) : Error();
}

// Removing what is not there succeeds.
Error removeLink(const std::string& path) {
  if (::DeleteFileW(win::systemPath(path).c_str())) return {};
  const DWORD code = ::GetLastError();
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {};
  return win::pathError("remove", path, code);
}

bool linkExists(const KNOWNFOLDERID& folder, const char* name) {
  const std::string dir = knownFolder(folder);
  if (dir.empty()) return false;
  const Result<FileInfo> info = fileInfo(joinPath(dir, name));
  return info && !info->isDir;
}

// Writes the icon file; a failure leaves the shortcuts pointing at a
// missing icon, which the shell draws as the program's own.
void writeIconFile(const std::string& path) {
  (void)writeFileAtomically(path, std::string(icon::ico()), 0644);
}

// --- The clipboard ---------------------------------------------------------

// The clipboard is one per session: another program may hold it a moment.
bool openClipboard() {
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (::OpenClipboard(nullptr)) return true;
    ::Sleep(20);
  }
  return false;
}

// --- The control window ----------------------------------------------------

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

bool autostartEnabled() {
  RunKey key(KEY_QUERY_VALUE);
  if (key.status() != ERROR_SUCCESS) return false;
  DWORD size = 0;
  // RRF_RT_REG_SZ takes REG_EXPAND_SZ too (unexpanded with the flag below).
  return ::RegGetValueW(key.get(), nullptr, runValue,
                        RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, nullptr,
                        &size) == ERROR_SUCCESS;
}

Error setAutostart(bool on, const std::string& exe) {
  if (on && exe.empty()) return errNoProgramPath;
  RunKey key(KEY_SET_VALUE);
  if (key.status() != ERROR_SUCCESS) return systemError("autostart", key.status());
  if (!on) {
    const LSTATUS status = ::RegDeleteValueW(key.get(), runValue);
    if (status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND) return {};
    return systemError("autostart", status);
  }
  const std::wstring command = L"\"" + win::widen(exe) + L"\" --background";
  const LSTATUS status = ::RegSetValueExW(
      key.get(), runValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
      static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
  return status == ERROR_SUCCESS ? Error() : systemError("autostart", status);
}

bool shortcutEnabled() { return linkExists(FOLDERID_Desktop, shortcutName); }

Error setShortcut(bool on, const std::string& exe) {
  if (exe.empty()) return errNoProgramPath;
  const std::string iconFile = joinPath(parentPath(exe), iconFileName);
  writeIconFile(iconFile);
  struct Place {
    const KNOWNFOLDERID& id;
    const char* name;
  };
  for (const Place& place :
       {Place{FOLDERID_Desktop, "Desktop"}, Place{FOLDERID_Programs, "Programs"}}) {
    const Result<std::string> dir = win::knownFolder(place.id, place.name);
    if (!dir) {
      if (on) return dir.error();
      continue;
    }
    const std::string path = joinPath(*dir, shortcutName);
    const Error err =
        on ? writeLink(path, {exe, "", iconFile, shortcutDescription}) : removeLink(path);
    if (err) return err;
  }
  return {};
}

bool sendToEnabled() { return linkExists(FOLDERID_SendTo, sendToEntries[0].name); }

Error setSendTo(bool on, const std::string& exe) {
  if (exe.empty()) return errNoProgramPath;
  const Result<std::string> dir = win::knownFolder(FOLDERID_SendTo, "Send To");
  if (!dir) return on ? dir.error() : Error();
  for (const SendToEntry& entry : sendToEntries) {
    const std::string path = joinPath(*dir, entry.name);
    // The entries take the program's own icon.
    const Error err = on ? writeLink(path, {exe, entry.arguments, exe, ""}) : removeLink(path);
    if (err) return err;
  }
  return {};
}

void notify(const std::string& title, const std::string& message) {
  (void)win::showBalloon("", title, message);
}

std::string notifyReplace(const std::string& id, const std::string& title,
                          const std::string& message) {
  return win::showBalloon(id, title, message);
}

// A click on the balloon is not listened for (yet): nothing to keep.
void setNoticeActivation(std::function<void()>) {}

Error copyToClipboard(const std::string& text) {
  const std::wstring wide = win::widen(text);
  const size_t bytes = (wide.size() + 1) * sizeof(wchar_t);
  HGLOBAL memory = ::GlobalAlloc(GMEM_MOVEABLE, bytes);
  if (memory == nullptr) return systemError("clipboard", ::GetLastError());
  std::memcpy(::GlobalLock(memory), wide.c_str(), bytes);
  ::GlobalUnlock(memory);
  if (!openClipboard()) {
    const DWORD code = ::GetLastError();
    ::GlobalFree(memory);
    return systemError("clipboard", code);
  }
  ::EmptyClipboard();
  // On success the clipboard owns the memory.
  const bool placed = ::SetClipboardData(CF_UNICODETEXT, memory) != nullptr;
  const DWORD code = ::GetLastError();
  ::CloseClipboard();
  if (placed) return {};
  ::GlobalFree(memory);
  return systemError("clipboard", code);
}

std::vector<std::string> driveRoots() {
  // No "insert a disk" prompt for an empty drive.
  DWORD previous = 0;
  ::SetThreadErrorMode(SEM_FAILCRITICALERRORS, &previous);
  std::vector<std::string> roots;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    const std::string root = std::string(1, letter) + ":\\";
    if (::GetFileAttributesW(win::widen(root).c_str()) != INVALID_FILE_ATTRIBUTES) {
      roots.push_back(root);
    }
  }
  ::SetThreadErrorMode(previous, nullptr);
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

std::string mimeTypeFor(const std::string& fileName) {
  const std::string base = baseName(fileName);
  const size_t dot = base.rfind('.');
  constexpr const char* fallback = "application/octet-stream";
  if (dot == std::string::npos || dot + 1 == base.size()) return fallback;
  const std::wstring extension = win::widen(base.substr(dot));
  wchar_t type[256];
  DWORD size = sizeof type;
  if (::RegGetValueW(HKEY_CLASSES_ROOT, extension.c_str(), L"Content Type", RRF_RT_REG_SZ, nullptr,
                     type, &size) != ERROR_SUCCESS ||
      type[0] == L'\0') {
    return fallback;
  }
  return win::narrow(type);
}

std::string downloadDir() { return knownFolder(FOLDERID_Downloads); }

}  // namespace vq::platform
