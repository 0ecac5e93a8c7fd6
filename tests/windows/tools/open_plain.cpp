// Opens each path given (UTF-8) for reading with CreateFileW through the
// ordinary form an everyday program uses, never "\\?\": prints "opened P"
// or "refused P: <code>" a line each, and exits 1 when any was refused.
#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/platform.h"

int main(int argc, char** argv) {
  int status = 0;
  for (const std::string& path : vq::platform::commandLineArguments(argc, argv)) {
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, nullptr, 0);
    std::wstring wide(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, wide.data(), n);
    const HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    BY_HANDLE_FILE_INFORMATION info{};
    // A device name opens a device, not the file: only a disk file counts.
    if (h != INVALID_HANDLE_VALUE && ::GetFileType(h) == FILE_TYPE_DISK &&
        ::GetFileInformationByHandle(h, &info)) {
      std::printf("opened %s\n", path.c_str());
    } else {
      std::printf("refused %s: %lu\n", path.c_str(), ::GetLastError());
      status = 1;
    }
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
  return status;
}
