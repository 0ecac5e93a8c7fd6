// Reads or sets files' attributes through the system's own calls, for the
// tests that see what a restore left: "file-attributes PATH..." prints
// "<hex> PATH" a line each; "file-attributes =HEX PATH..." sets them.
// Exits 1 when a call fails.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/platform.h"

namespace {

std::wstring widen(const std::string& s) {
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, wide.data(), n);
  return wide;
}

}  // namespace

int main(int argc, char** argv) {
  auto args = vq::platform::commandLineArguments(argc, argv);
  std::optional<DWORD> set;
  if (!args.empty() && args[0].rfind('=', 0) == 0) {
    set = static_cast<DWORD>(std::strtoul(args[0].c_str() + 1, nullptr, 16));
    args.erase(args.begin());
  }
  int status = 0;
  for (const std::string& path : args) {
    if (set) {
      if (!::SetFileAttributesW(widen(path).c_str(), *set)) {
        std::printf("refused %s: %lu\n", path.c_str(), ::GetLastError());
        status = 1;
      }
      continue;
    }
    const DWORD a = ::GetFileAttributesW(widen(path).c_str());
    if (a == INVALID_FILE_ATTRIBUTES) {
      std::printf("refused %s: %lu\n", path.c_str(), ::GetLastError());
      status = 1;
    } else {
      std::printf("%lx %s\n", a, path.c_str());
    }
  }
  return status;
}
