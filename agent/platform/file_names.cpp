// Names Windows programs can open, decided the same on every system so the
// rules are tested everywhere; only the Windows build applies them.
#include <array>
#include <string>
#include <string_view>

#include "files.h"

namespace vq::platform {
namespace {

bool forbiddenOnWindows(char c) {
  return static_cast<unsigned char>(c) < 32 ||
         std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos;
}

bool sameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// How long the device name at the start of `base` is (the name before its
// first dot, trailing spaces left out); 0 when it names no device.
size_t deviceNameLength(std::string_view base) {
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  for (const char* device : {"con", "prn", "aux", "nul"}) {
    if (sameLetters(base, device)) return base.size();
  }
  if (base.size() < 4 ||
      !(sameLetters(base.substr(0, 3), "com") || sameLetters(base.substr(0, 3), "lpt"))) {
    return 0;
  }
  const std::string_view digit = base.substr(3);
  // The superscript digits one, two and three in UTF-8.
  static constexpr std::array<std::string_view, 3> superscripts = {"\xC2\xB9", "\xC2\xB2",
                                                                   "\xC2\xB3"};
  const bool plain = digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9';
  bool super = false;
  for (std::string_view s : superscripts) super = super || digit == s;
  return plain || super ? base.size() : 0;
}

}  // namespace

std::string windowsOpenableName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (forbiddenOnWindows(c)) c = '_';
  }
  for (size_t i = out.size(); i > 0 && (out[i - 1] == '.' || out[i - 1] == ' '); --i)
    out[i - 1] = '_';
  if (const size_t device = deviceNameLength(std::string_view(out).substr(0, out.find('.')));
      device > 0) {
    std::string mapped = out.substr(0, device);
    mapped += '_';
    mapped.append(out, device, std::string::npos);
    return mapped;
  }
  return out;
}

}  // namespace vq::platform
