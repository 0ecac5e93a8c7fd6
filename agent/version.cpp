// The project's version comes in as a definition made from CMake's
// PROJECT_VERSION, so there is one place to change it.
#include "version.h"

#include <charconv>
#include <optional>
#include <string>

#include "platform/platform.h"

namespace vq {
namespace {

// The next number of a dotted version, taking it off the front; 0 once
// none is left.
unsigned long takeNumber(std::string_view& text) {
  unsigned long n = 0;
  const size_t dot = text.find('.');
  const std::string_view part = text.substr(0, dot);
  std::from_chars(part.data(), part.data() + part.size(), n);
  text.remove_prefix(dot == std::string_view::npos ? text.size() : dot + 1);
  return n;
}

}  // namespace

std::string_view programVersion() {
  // The tests make a newer or an older build of the same program with
  // VELQUIN_TEST_VERSION.
  static const std::string version =
      platform::environmentVariable("VELQUIN_TEST_VERSION").value_or(VELQUIN_VERSION);
  return version;
}

bool versionNewer(std::string_view a, std::string_view b) {
  while (!a.empty() || !b.empty()) {
    const unsigned long x = takeNumber(a), y = takeNumber(b);
    if (x != y) return x > y;
  }
  return false;
}

}  // namespace vq
