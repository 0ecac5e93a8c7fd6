// Where a restored file lands: stored paths joined under the destination
// (`safeJoin`), the free name beside a taken one (`freeName`), and the final
// rename that never replaces what exists.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/files.h"
#include "restore.h"
#include "testutil.h"

namespace vq {
namespace {

// Stored paths split at both "/" and "\", and empty and "." pieces are dropped, so
// "//server/share/f" lands at /r/server/share/f. Any ".." piece is refused, even in "a/..", which
// would not leave the root. A path with no pieces left is reported as empty. The explicit lengths
// keep the NUL bytes in the strings, which would otherwise end there.
TEST(SafeJoin, StoredPathsUnderTheRoot) {
  // An empty `err` marks a path that must be accepted; otherwise `want` is unused and the message
  // must match exactly.
  struct Case {
    std::string root, rel, want, err;
  };
  const Case cases[] = {
      {"/r", "Documents/Taxes/2023.pdf", "/r/Documents/Taxes/2023.pdf", ""},
      {"/r", "./a/./b", "/r/a/b", ""},
      {"/r", "a//b/", "/r/a/b", ""},
      {"/r", "Docs\\Sub\\x.txt", "/r/Docs/Sub/x.txt", ""},
      {"/r", "//server/share/f", "/r/server/share/f", ""},
      // What other systems forbid is an ordinary character here.
      {"/r", "C:/Users/a.txt", "/r/C:/Users/a.txt", ""},
      {"/r", "a:b*c?d\"e<f>g|h", "/r/a:b*c?d\"e<f>g|h", ""},
      {"/r", "Docs/quo\"te.txt", "/r/Docs/quo\"te.txt", ""},
      {"/r", "spaces and %20 é 中文", "/r/spaces and %20 é 中文", ""},
      {"/r", "line\nbreak", "/r/line\nbreak", ""},
      {"/r", "...", "/r/...", ""},
      {"/r", "..a/b..", "/r/..a/b..", ""},
      {"/r/./x//", "a", "/r/x/a", ""},
      {"/r/", "a", "/r/a", ""},
      {"/", "a/b", "/a/b", ""},
      {"/", "/etc/x", "/etc/x", ""},
      {"/r", "..", "", "unsafe path in backup"},
      {"/r", "a/../../etc/passwd", "", "unsafe path in backup"},
      {"/r", "a/..", "", "unsafe path in backup"},
      {"/r", "..\\x", "", "unsafe path in backup"},
      {"/r", "/../x", "", "unsafe path in backup"},
      {"/r", std::string("a\0/../x", 7), "", "unsafe path in backup"},
      {"/r", std::string("..\0", 3), "", "unsafe path in backup"},
      {"/r", "", "", "empty path in backup"},
      {"/r", "/", "", "empty path in backup"},
      {"/r", "./././", "", "empty path in backup"},
      {"/r", "//.//\\.\\", "", "empty path in backup"},
  };
  for (const auto& c : cases) {
    auto got = safeJoin(c.root, c.rel);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.rel << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.rel;
    } else {
      ASSERT_FALSE(got) << c.rel << " gave " << *got;
      EXPECT_EQ(got.error().message(), c.err) << c.rel;
    }
  }
}

TEST(SafeJoin, OnlyWhatTheSystemCannotStoreIsReplaced) {
  // A piece never holds "/" (it splits there) and NUL is refused, so a
  // Linux name comes back with every byte it had.
  for (int c = 0; c < 256; ++c) {
    // The loop counts in an int because a char could not reach 256 to end it; the cast still
    // covers every byte value, including those that are negative as a char.
    const char ch = static_cast<char>(c);
    EXPECT_EQ(platform::unstorableInName(ch), ch == '/' || ch == '\0') << c;
  }
}

TEST(FreeName, FirstNameNotTaken) {
  struct Case {
    std::string name;
    std::vector<std::string> taken;
    std::string want;
  };
  const Case cases[] = {
      {"2023.pdf", {}, "2023.pdf"},
      {"2023.pdf", {"2023.pdf"}, "2023 (restored).pdf"},
      {"2023.pdf", {"2023.pdf", "2023 (restored).pdf"}, "2023 (restored 2).pdf"},
      {"2023.pdf",
       {"2023.pdf", "2023 (restored).pdf", "2023 (restored 2).pdf"},
       "2023 (restored 3).pdf"},
      {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar (restored).gz"},
      {"README", {"README"}, "README (restored)"},
      {".profile", {".profile"}, " (restored).profile"},
      {"a.", {"a."}, "a (restored)."},
      // A folder or a link (even a dangling one) takes a name as a file does.
      {"dir.d", {"dir.d/"}, "dir (restored).d"},
      {"link", {"link@"}, "link (restored)"},
  };
  for (const auto& c : cases) {
    // A fresh folder for each case, so names taken in one do not count in the next.
    vqtest::TempDir dir;
    for (const auto& t : c.taken) {
      // The last character of a taken name says what to create: "/" a folder, "@" a link, anything
      // else a file.
      if (t.ends_with('/')) {
        ::mkdir((dir / t).c_str(), 0755);
      } else if (t.ends_with('@')) {
        // The target does not exist, so a check that followed the link would wrongly call the name
        // free.
        ASSERT_EQ(::symlink("nowhere", (dir / t.substr(0, t.size() - 1)).c_str()), 0);
      } else {
        vqtest::writeFile(dir / t, "x");
      }
    }
    auto got = freeName(dir / c.name);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, dir / c.want) << c.name;
  }
}

// The dot in the folder "v1.2" must not be taken for the start of an extension, which would put
// the suffix inside the folder's name.
TEST(FreeName, ExtensionComesFromTheLastElementOnly) {
  vqtest::TempDir dir;
  vqtest::writeFile(dir / "v1.2/notes", "x");
  auto got = freeName(dir / "v1.2/notes");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, dir / "v1.2/notes (restored)");
}

TEST(FreeName, GivesUpWhenNoNameCanBeConfirmedFree) {
  // Under a file, every look-up answers "not a folder", never "missing".
  vqtest::TempDir dir;
  vqtest::writeFile(dir / "file", "x");
  auto got = freeName(dir / "file/a.txt");
  ASSERT_FALSE(got);
  // The message names the path asked for, not the last one tried.
  EXPECT_EQ(got.error().message(), "couldn't find a free name for " + dir / "file/a.txt");
}

TEST(FreeName, TriesExactlyTheBoundedNumberOfNames) {
  vqtest::TempDir dir;
  vqtest::writeFile(dir / "a.txt", "x");
  vqtest::writeFile(dir / "a (restored).txt", "x");
  // Fills numbers 2 to the limit minus 2, leaving one candidate. The plain name, the unnumbered
  // one and numbers 2 to the limit minus 1 add up to exactly `freeNameLimit` names.
  for (int n = 2; n < freeNameLimit - 1; ++n) {
    vqtest::writeFile(dir / ("a (restored " + std::to_string(n) + ").txt"), "x");
  }
  auto last = freeName(dir / "a.txt");
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_EQ(*last, dir / ("a (restored " + std::to_string(freeNameLimit - 1) + ").txt"));
  // Taking the last candidate as well must make the search fail rather than go on to a higher
  // number.
  vqtest::writeFile(*last, "x");
  EXPECT_FALSE(freeName(dir / "a.txt"));
}

TEST(RenameNoReplace, MovesOntoAFreeNameOnly) {
  vqtest::TempDir dir;
  vqtest::writeFile(dir / "new", "fresh");
  vqtest::writeFile(dir / "taken", "original");
  ::mkdir((dir / "folder").c_str(), 0755);

  // A file and an empty folder both count as taken, and both must give the same error, which
  // callers can tell from other failures.
  for (const char* name : {"taken", "folder"}) {
    Error err = platform::renameNoReplace(dir / "new", dir / name);
    EXPECT_TRUE(err.is(platform::errNameTaken)) << name << ": " << err.message();
  }
  // A refused rename must leave both sides as they were: the target keeps its content and the
  // source stays under its name, ready for another try.
  EXPECT_EQ(vqtest::readFile(dir / "taken"), "original");
  EXPECT_EQ(vqtest::readFile(dir / "new"), "fresh");

  EXPECT_FALSE(platform::renameNoReplace(dir / "new", dir / "free"));
  EXPECT_EQ(vqtest::readFile(dir / "free"), "fresh");
  // The old name must be gone, which tells a move from a copy.
  EXPECT_FALSE(vqtest::exists(dir / "new"));
}

}  // namespace
}  // namespace vq
