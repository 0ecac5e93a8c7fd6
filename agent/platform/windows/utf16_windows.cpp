/*
 * Converts between the agent's UTF-8 and the UTF-16 of the Windows API, and builds the paths,
 * command lines and error texts that go with its calls. The builders work in UTF-8 and widen only
 * the finished string, while errorText takes the system's UTF-16 and narrows it. Nothing here
 * keeps state between calls.
 */
#include "utf16_windows.h"

#include <windows.h>

#include "../files.h"

namespace vq::platform::win {

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int size = static_cast<int>(utf8.size());
  // The first call only measures. With the length given, no terminator is counted: "é" is two
  // bytes and yields n = 1.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int size = static_cast<int>(utf16.size());
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring systemPath(std::string_view path) {
  constexpr std::string_view verbatim = "\\\\?\\";
  std::string p(path);
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  if (p.starts_with(verbatim)) return widen(p);
  const bool unc = p.size() > 2 && p[0] == '\\' && p[1] == '\\';
  const bool drive = p.size() > 2 && p[1] == ':' && p[2] == '\\';
  // Relative paths, "C:x" and "\x" among them, depend on a current folder or drive, which the
  // verbatim form can't express.
  if (!unc && !drive) return widen(p);
  // The verbatim form takes every character as it stands, so the path is
  // cleaned first, as the system would have done.
  const std::string clean = cleanPath(p);
  // Dropping the two leading backslashes turns "\\srv\share\a" into "\\?\UNC\srv\share\a".
  if (unc) return widen(std::string(verbatim) + "UNC\\" + clean.substr(2));
  return widen(std::string(verbatim) + clean);
}

std::wstring commandLine(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& arg : args) {
    if (!line.empty()) line += ' ';
    // An empty argument needs its quotes too, or it would vanish from the line.
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) {
      line += arg;
      continue;
    }
    line += '"';
    size_t backslashes = 0;
    for (const char c : arg) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      // Backslashes count double only before a quote.
      line.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
      backslashes = 0;
      line += c;
    }
    // Backslashes at the end stand before the closing quote, so they double as well: `a b\`
    // becomes `"a b\\"`.
    line.append(backslashes * 2, '\\');
    line += '"';
  }
  return widen(line);
}

std::string errorText(unsigned long code) {
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out = n > 0 ? narrow({text, n}) : "error " + std::to_string(code);
  // The system allocated this buffer; `out` already holds its own copy.
  if (text != nullptr) ::LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) {
    out.pop_back();
  }
  return out;
}

Error pathError(const char* op, std::string_view path, unsigned long code) {
  return Error::make(std::string(op) + " " + std::string(path) + ": " + errorText(code));
}

}  // namespace vq::platform::win
