// Text and paths at the Windows API: the agent holds UTF-8 everywhere, the
// system speaks UTF-16, so every call converts here (never through the ANSI
// code page that std::filesystem::path::string() gives).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "../../error.h"

namespace vq::platform::win {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// `path` as a file call takes it: "\" between elements, and an absolute
// path cleaned and given the "\\?\" form ("\\?\UNC\" for a network path),
// which lifts the 260-character limit and keeps names such as "CON" or a
// trailing dot as the names they are.
std::wstring systemPath(std::string_view path);

// The command line that gives a program exactly `args` (the program first)
// as the C runtime and CommandLineToArgvW split it: an argument holding a
// space, a tab or a quote is quoted, with the backslashes before a quote
// doubled.
std::wstring commandLine(const std::vector<std::string>& args);

// The system's sentence for the error `code`, without its line end.
std::string errorText(unsigned long code);

// "<op> <path>: <the system's sentence>".
Error pathError(const char* op, std::string_view path, unsigned long code);

}  // namespace vq::platform::win
