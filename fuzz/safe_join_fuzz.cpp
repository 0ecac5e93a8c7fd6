// Fuzzes the restore's path joiner (`safeJoin`): the first byte picks the
// folder restored into, the rest is a stored path as a container's
// metadata holds it. A joined path lies strictly inside the folder, is
// clean, and holds no ".." element and no NUL byte; a stored path is
// refused only for a "..", a NUL byte or nothing left, with its sentence.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "platform/files.h"
#include "restore.h"

namespace {

using vqfuzz::check;

// Folders as `restoreFolder` gives them (absolute), and one not yet clean.
const char* const roots[] = {"/home/a/Restored", "/", "/tmp/x//y/"};

// What the stored path asks for, read by the joiner's own rules.
struct Reading {
  bool climbs = false;  // a ".." element or a NUL byte
  bool empty = true;    // no element but empty and "." ones
};

Reading read(const std::string& rel) {
  Reading r;
  size_t start = 0;
  for (size_t i = 0; i <= rel.size(); ++i) {
    if (i < rel.size() && rel[i] != '/') continue;  // a "\\" is part of a name
    const std::string piece = rel.substr(start, i - start);
    start = i + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == ".." || piece.find('\0') != std::string::npos) r.climbs = true;
    r.empty = false;
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vqfuzz::Input in(data, size);
  const std::string root = roots[in.byte() % std::size(roots)];
  const auto rest = in.rest();
  const std::string rel(reinterpret_cast<const char*>(rest.data()), rest.size());

  const vq::Result<std::string> joined = vq::safeJoin(root, rel);
  const Reading want = read(rel);
  if (!joined) {
    const std::string& m = joined.error().message();
    check(m == "unsafe path in backup" || m == "empty path in backup", "unexpected sentence");
    check(want.climbs || want.empty, "a harmless path refused");
    check((m == "empty path in backup") == (want.empty && !want.climbs), "the wrong sentence");
    return 0;
  }
  check(!want.climbs && !want.empty, "a climbing or empty path joined");
  const std::string& path = *joined;
  const std::string base = vq::platform::cleanPath(root);
  check(vq::platform::pathBelow(base, path).has_value(), "joined outside the folder");
  check(vq::platform::cleanPath(path) == path, "joined path not clean");
  check(path.find('\0') == std::string::npos, "a NUL byte kept");
  check(read(path.substr(base.size())).climbs == false, "a \"..\" kept");
  return 0;
}
