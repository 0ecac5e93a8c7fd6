#include <windows.h>
// After windows.h, which these need.
#include <fcntl.h>
#include <io.h>
#include <knownfolders.h>
#include <shellapi.h>
#include <shlobj.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "../files.h"
#include "../platform.h"
#include "known_folder_windows.h"
#include "message_window_windows.h"
#include "quit_windows.h"
#include "utf16_windows.h"

namespace vq::platform {
namespace win {

Result<std::string> knownFolder(const KNOWNFOLDERID& id, const char* what) {
  wchar_t* path = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
  std::optional<std::string> found;
  if (SUCCEEDED(hr) && path != nullptr) found = cleanPath(win::narrow(path));
  ::CoTaskMemFree(path);
  if (!found) return Error::make(std::string("cannot find the ") + what + " folder");
  return *found;
}

}  // namespace win

const char* osName() { return "windows"; }

std::string systemLocale() {
  wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
  if (LCIDToLocaleName(MAKELCID(GetUserDefaultUILanguage(), SORT_DEFAULT), name,
                       LOCALE_NAME_MAX_LENGTH, 0) == 0) {
    return "";
  }
  return win::narrow(name);
}

std::vector<std::string> commandLineArguments(int, char**) {
  std::vector<std::string> args;
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return args;
  for (int i = 1; i < count; ++i) args.push_back(win::narrow(wide[i]));
  ::LocalFree(wide);
  return args;
}

std::optional<std::string> environmentVariable(const char* name) {
  const std::wstring wideName = win::widen(name);
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n =
        ::GetEnvironmentVariableW(wideName.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return win::narrow(value);
    }
    value.resize(n);
  }
}

int32_t localOffsetSeconds(int64_t unixSeconds) {
  constexpr int64_t kEpochGap = 11644473600;  // seconds from 1601 to 1970
  if (unixSeconds < -kEpochGap) return 0;
  const uint64_t ticks = static_cast<uint64_t>(unixSeconds + kEpochGap) * 10000000;
  const FILETIME utc{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utcParts{}, localParts{};
  FILETIME local{};
  if (!::FileTimeToSystemTime(&utc, &utcParts) ||
      !::SystemTimeToTzSpecificLocalTime(nullptr, &utcParts, &localParts) ||
      !::SystemTimeToFileTime(&localParts, &local)) {
    return 0;
  }
  const auto value = [](const FILETIME& ft) {
    return static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) |
                                ft.dwLowDateTime);
  };
  return static_cast<int32_t>((value(local) - value(utc)) / 10000000);
}

Result<std::string> userConfigDir() {
  return win::knownFolder(FOLDERID_RoamingAppData, "application data");
}

Result<std::string> userCacheDir() {
  return win::knownFolder(FOLDERID_LocalAppData, "local application data");
}

Result<std::string> userStateDir() {
  return win::knownFolder(FOLDERID_LocalAppData, "local application data");
}

Result<std::string> homeDir() { return win::knownFolder(FOLDERID_Profile, "home"); }

Result<std::string> selfExePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) {
      return Error::make("cannot find the program's own path: " + win::errorText(::GetLastError()));
    }
    if (n < path.size()) {
      path.resize(n);
      return win::narrow(path);
    }
    path.resize(path.size() * 2);
  }
}

const char* installedExeName() { return "Velquin-Backup.exe"; }

bool isPackagedProgram(const std::string& exe) {
  // The installer's uninstall entry names the folder it installed into.
  constexpr const wchar_t* entry =
      L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velquin Backup";
  std::wstring location(1024, L'\0');
  DWORD size = static_cast<DWORD>(location.size() * sizeof(wchar_t));
  if (::RegGetValueW(HKEY_CURRENT_USER, entry, L"InstallLocation", RRF_RT_REG_SZ, nullptr,
                     location.data(), &size) != ERROR_SUCCESS) {
    return false;
  }
  location.resize(::wcsnlen(location.c_str(), location.size()));
  while (!location.empty() && (location.back() == L'\\' || location.back() == L'/')) {
    location.pop_back();
  }
  const std::wstring path = win::widen(exe);
  const size_t slash = path.find_last_of(L"\\/");
  if (location.empty() || slash == std::wstring::npos) return false;
  // Paths name the same folder whatever the letters' case.
  return ::CompareStringOrdinal(path.c_str(), static_cast<int>(slash), location.c_str(),
                                static_cast<int>(location.size()), TRUE) == CSTR_EQUAL;
}

namespace {

// Whether the process was given a standard stream: a console program has
// its console's, a GUI program only what its starter handed it (a
// redirection), and none when Explorer starts it.
bool hasStandardHandle(DWORD which) {
  const HANDLE h = ::GetStdHandle(which);
  return h != nullptr && h != INVALID_HANDLE_VALUE;
}

// Whether a standard stream the process was given can be written: a
// console's handle handed to a process outside that console cannot.
bool usableStandardHandle(DWORD which) {
  if (!hasStandardHandle(which)) return false;
  ::SetLastError(NO_ERROR);
  return ::GetFileType(::GetStdHandle(which)) != FILE_TYPE_UNKNOWN || ::GetLastError() == NO_ERROR;
}

// Points the C runtime's descriptor `fd` (1 or 2) and its stream at the
// open descriptor `file`, which it takes over. A stream that started without
// a handle cannot be reopened (Wine's runtime refuses), and may have been
// given no descriptor at all: it is pointed at `fd` by hand.
void pointDescriptorAt(int fd, std::FILE* stream, int file) {
  if (file < 0) return;
  // Without standard streams the lowest free descriptor may be `fd` itself.
  if (file != fd) {
    (void)::_dup2(file, fd);
    ::_close(file);
  }
  if (::_fileno(stream) != fd) stream->_file = fd;
}

// Makes the console's output the standard stream `which` (descriptor `fd`).
void streamToConsole(DWORD which, int fd, std::FILE* stream) {
  const HANDLE h =
      ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  ::SetStdHandle(which, h);
  pointDescriptorAt(fd, stream, ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY));
}

UINT consoleCodePageBefore = 0;

void restoreConsoleCodePage() { ::SetConsoleOutputCP(consoleCodePageBefore); }

}  // namespace

std::optional<std::string> setUpLogFile() {
  // Messages end in "\n" alone, as the log lines written past the C
  // runtime do, and as on Linux.
  if (hasStandardHandle(STD_OUTPUT_HANDLE)) (void)::_setmode(1, _O_BINARY);
  if (hasStandardHandle(STD_ERROR_HANDLE)) (void)::_setmode(2, _O_BINARY);
  auto base = userStateDir();
  if (!base) return std::nullopt;
  return joinPath(joinPath(*base, "velquin-stoweld"), "velquin-backup.log");
}

bool lacksStandardStream(std::FILE* stream) {
  return !hasStandardHandle(stream == stdout ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

void useParentConsole() {
  const bool out = usableStandardHandle(STD_OUTPUT_HANDLE);
  const bool err = usableStandardHandle(STD_ERROR_HANDLE);
  if (out && err) return;
  // Refused with "access denied" when this process has a console already
  // (Wine gives a GUI program its parent's).
  if (!::AttachConsole(ATTACH_PARENT_PROCESS) && ::GetLastError() != ERROR_ACCESS_DENIED) return;
  if (!out) streamToConsole(STD_OUTPUT_HANDLE, 1, stdout);
  if (!err) streamToConsole(STD_ERROR_HANDLE, 2, stderr);
  // The messages are UTF-8 ("—" among them); the console's own code page
  // comes back when the run mode ends.
  consoleCodePageBefore = ::GetConsoleOutputCP();
  if (consoleCodePageBefore != CP_UTF8 && ::SetConsoleOutputCP(CP_UTF8)) {
    std::atexit(restoreConsoleCodePage);
  }
}

// The process heap keeps freed blocks for reuse on its own.
void tuneAllocator() {}

// Windows has no broken-pipe signal: such a write fails with an error.
void ignoreBrokenPipes() {}

namespace {

struct QuitState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<int> status;
};

QuitState& quitState() {
  static QuitState s;
  return s;
}

// The exit statuses a Linux process reports for the same requests:
// an interrupt (128 + SIGINT) or a stop (128 + SIGTERM).
constexpr int kInterrupted = 130;
constexpr int kStopped = 143;

BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      win::requestQuit(kInterrupted);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      win::requestQuit(kStopped);
      // The system ends the process when this returns; waiting here gives
      // the main thread its few seconds to save and exit first.
      ::Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

// The requests a program without a console gets: `taskkill` closes its
// windows, and the session's end is announced to each of them.
LRESULT CALLBACK quitProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CLOSE:
      win::requestQuit(kStopped);
      return 0;
    case WM_ENDSESSION:
      if (wParam == FALSE) return 0;
      win::requestQuit(kStopped);
      // The system may end the process once this returns: the main thread
      // saves and ends it first.
      ::Sleep(INFINITE);
      return 0;
    default:
      return ::DefWindowProcW(window, message, wParam, lParam);
  }
}

void runQuitWindow() {
  if (win::makeMessageWindow(win::quitWindowClass, quitProcedure,
                             win::WindowKind::hiddenTopLevel) == nullptr) {
    return;
  }
  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) ::DispatchMessageW(&msg);
}

}  // namespace

void prepareQuit() {
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  std::thread(runQuitWindow).detach();
}

int waitForQuit() {
  QuitState& s = quitState();
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return s.status.has_value(); });
  return *s.status;
}

namespace win {

void requestQuit(int status) {
  QuitState& s = quitState();
  {
    std::lock_guard lock(s.mu);
    if (s.status) return;
    s.status = status;
  }
  s.cv.notify_all();
}

}  // namespace win

}  // namespace vq::platform
