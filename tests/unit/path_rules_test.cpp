// Lexical path rules of each system, one table per system: cleaning,
// parents and final elements, joins, what lies below a folder and the "/"
// form of stored paths. Each table runs on its own system.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/platform.h"
#include "testutil.h"

namespace vq {
namespace {

enum class Op { clean, parent, base, join, child, below, slashed };

struct Case {
  Op op;
  std::string a, b;
  std::optional<std::string> want;  // nothing: no path below
};

std::optional<std::string> apply(const Case& c) {
  switch (c.op) {
    case Op::clean:
      return platform::cleanPath(c.a);
    case Op::parent:
      return platform::parentPath(c.a);
    case Op::base:
      return platform::baseName(c.a);
    case Op::join:
      return platform::joinPath(c.a, c.b);
    case Op::child:
      return platform::childPath(c.a, c.b);
    case Op::below:
      return platform::pathBelow(c.a, c.b);
    case Op::slashed:
      return platform::slashSeparated(c.a);
  }
  return std::nullopt;
}

void check(std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(apply(c), c.want) << "op " << static_cast<int>(c.op) << " on \"" << c.a << "\", \""
                                << c.b << "\"";
  }
}

TEST(PathRules, Linux) {
  if (vqtest::onWindows()) GTEST_SKIP() << "the Linux table";
  check({
      {Op::clean, "/a//b/./c/..", "", "/a/b"},
      {Op::clean, "/../x", "", "/x"},
      {Op::clean, "../a/../../b", "", "../../b"},
      {Op::clean, "a\\b", "", "a\\b"},  // a name, not a separator
      {Op::clean, "", "", "."},
      {Op::parent, "/", "", "/"},
      {Op::parent, "/a", "", "/"},
      {Op::parent, "/a/b/", "", "/a"},
      {Op::parent, "a", "", "."},
      {Op::base, "/", "", "/"},
      {Op::base, "/a/b/", "", "b"},
      {Op::join, "/r/", "../x", "/x"},
      {Op::child, "/r", "a", "/r/a"},
      {Op::child, "/", "a", "/a"},
      {Op::child, "/r/./", "a", "/r/./a"},  // the walk keeps its folder's form
      {Op::below, "/", "/a/b", "a/b"},
      {Op::below, "/r", "/r/a", "a"},
      {Op::below, "/r/", "/r/a", "a"},
      {Op::below, "/r", "/r", std::nullopt},
      {Op::below, "/r", "/r/", std::nullopt},
      {Op::below, "/r", "/rx/a", std::nullopt},
      {Op::below, "/r", "/R/a", std::nullopt},
      {Op::slashed, "a\\b/c", "", "a\\b/c"},
  });
}

TEST(PathRules, Windows) {
  if (!vqtest::onWindows()) GTEST_SKIP() << "the Windows table";
  check({
      // "/" and "\" are both separators; "\" is the one written.
      {Op::clean, "C:/Users/x/", "", "C:\\Users\\x"},
      {Op::clean, "C:\\a\\\\b\\.\\c\\..", "", "C:\\a\\b"},
      {Op::clean, "c:\\a/b", "", "c:\\a\\b"},
      // Drive roots: ".." stops there, and the root keeps its separator.
      {Op::clean, "C:\\..\\..\\x", "", "C:\\x"},
      {Op::clean, "C:\\", "", "C:\\"},
      {Op::clean, "C:/", "", "C:\\"},
      // A drive without a separator is relative to that drive's folder.
      {Op::clean, "C:a\\..\\..", "", "C:.."},
      {Op::clean, "\\a\\..\\..\\b", "", "\\b"},
      // Network paths: "\\server\share" is the root.
      {Op::clean, "//srv/share/x/../y", "", "\\\\srv\\share\\y"},
      {Op::clean, "\\\\srv\\share\\..\\..", "", "\\\\srv\\share"},
      // The long form keeps its prefix.
      {Op::clean, "\\\\?\\C:\\a\\.\\b\\..\\c", "", "\\\\?\\C:\\a\\c"},
      {Op::clean, "\\\\?\\UNC\\srv\\share\\a\\..", "", "\\\\?\\UNC\\srv\\share"},
      {Op::clean, "..\\a\\..\\..\\b", "", "..\\..\\b"},
      {Op::clean, "", "", "."},
      {Op::parent, "C:\\a\\b", "", "C:\\a"},
      {Op::parent, "C:\\a", "", "C:\\"},
      {Op::parent, "C:\\", "", "C:\\"},
      {Op::parent, "D:/Photos/", "", "D:\\"},
      {Op::parent, "\\\\srv\\share\\a", "", "\\\\srv\\share"},
      {Op::parent, "\\\\srv\\share", "", "\\\\srv\\share"},
      {Op::parent, "a", "", "."},
      {Op::base, "C:\\a\\b.txt", "", "b.txt"},
      {Op::base, "C:/a/b/", "", "b"},
      {Op::base, "C:\\", "", "C:\\"},
      {Op::base, "C:b.txt", "", "b.txt"},
      {Op::join, "C:\\", "a", "C:\\a"},
      {Op::join, "D:\\r", "x/y", "D:\\r\\x\\y"},
      {Op::child, "C:\\", "a", "C:\\a"},
      {Op::child, "C:\\r", "a", "C:\\r\\a"},
      {Op::child, "C:/r/", "a", "C:/r/a"},
      {Op::below, "C:\\", "C:\\a\\b", "a\\b"},
      {Op::below, "C:\\r", "C:\\r\\a", "a"},
      {Op::below, "C:\\r", "C:/r/a", "a"},
      {Op::below, "C:\\r", "C:\\r", std::nullopt},
      {Op::below, "C:\\r", "C:\\rx\\a", std::nullopt},
      {Op::below, "C:\\r", "D:\\r\\a", std::nullopt},
      {Op::slashed, "a\\b/c", "", "a/b/c"},
  });
}

}  // namespace
}  // namespace vq
