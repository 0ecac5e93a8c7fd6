// Where a restored file lands: stored paths joined under the destination
// (`safeJoin`), the free name beside a taken one (`freeName`), and the final
// rename that never replaces what exists.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.h"
#include "restore.h"
#include "testutil.h"

namespace vq {
namespace {

// The stored path is split at "/", empty pieces and "." are dropped, and the rest is joined under
// the root, so a leading "/" doesn't make it absolute. A ".." piece is refused even where it would
// stay inside the root, as in "a/..".
TEST(SafeJoin, StoredPathsUnderTheRoot) {
  struct Case {
    // An empty `err` means the join must succeed and give `want`; otherwise `want` isn't looked
    // at.
    std::string root, rel, want, err;
  };
  // The rows with a NUL give their length, as a plain literal would stop there and "a\0/../x"
  // would be tested as just "a". In the last row the backslashes split nothing, so "\.\" is one
  // ordinary piece and not a "." to drop.
  const Case cases[] = {
      {"/r", "Documents/Taxes/2023.pdf", "/r/Documents/Taxes/2023.pdf", ""},
      {"/r", "./a/./b", "/r/a/b", ""},
      {"/r", "a//b/", "/r/a/b", ""},
      // A backslash is part of a name here.
      {"/r", "Docs\\Sub\\x.txt", "/r/Docs\\Sub\\x.txt", ""},
      {"/r", "back\\slash.txt", "/r/back\\slash.txt", ""},
      {"/r", "..\\x", "/r/..\\x", ""},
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
      {"/r", "/../x", "", "unsafe path in backup"},
      {"/r", std::string("a\0/../x", 7), "", "unsafe path in backup"},
      {"/r", std::string("..\0", 3), "", "unsafe path in backup"},
      {"/r", "", "", "empty path in backup"},
      {"/r", "/", "", "empty path in backup"},
      {"/r", "./././", "", "empty path in backup"},
      {"/r", "//.//./", "", "empty path in backup"},
      {"/r", "//.//\\.\\", "/r/\\.\\", ""},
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
    // The counter is an int so that it can reach 256 and end the loop; the cast then gives every
    // byte value, including those from 128 up that make up UTF-8 text.
    const char ch = static_cast<char>(c);
    EXPECT_EQ(platform::unstorableInName(ch), ch == '/' || ch == '\0') << c;
  }
}

// A device name is looked for in the part before the first dot, whatever its case and without its
// trailing blanks, and the "_" goes right behind it: "nul.tar.gz" becomes "nul_.tar.gz" and "AUX
// .txt" becomes "AUX_ .txt".
TEST(WindowsNames, EveryNameOpensThroughAnOrdinaryPath) {
  struct Case {
    std::string in, want;
  };
  // The bytes C2 B9, C2 B2 and C2 B3 are the superscript digits 1, 2 and 3 in UTF-8, which Windows
  // also takes as device numbers. Dots and blanks at the end are replaced one for one, so "trail.
  // ." gets three "_". "Prn." needs only that step: its dot becomes the "_" that already sets it
  // apart.
  const Case cases[] = {
      {"report.pdf", "report.pdf"},
      {"CON", "CON_"},
      {"con", "con_"},
      {"aux.txt", "aux_.txt"},
      {"nul.tar.gz", "nul_.tar.gz"},
      {"Prn.", "Prn_"},
      {"AUX .txt", "AUX_ .txt"},
      {"COM1", "COM1_"},
      {"lpt9.log", "lpt9_.log"},
      {"COM0", "COM0_"},
      {"COM\xC2\xB9", "COM\xC2\xB9_"},
      {"lpt\xC2\xB2.txt", "lpt\xC2\xB2_.txt"},
      {"COM\xC2\xB3", "COM\xC2\xB3_"},
      {"trail.", "trail_"},
      {"trail ", "trail_"},
      {"trail. .", "trail___"},
      {"...", "___"},
      {"back\\slash.txt", "back_slash.txt"},
      {"a:b*c?d\"e<f>g|h", "a_b_c_d_e_f_g_h"},
      {"tab\there", "tab_here"},
      // Only the exact device names are reserved.
      {"CONSOLE", "CONSOLE"},
      {"COM10", "COM10"},
      {"COM", "COM"},
      {"xcon.txt", "xcon.txt"},
      {"my aux.txt", "my aux.txt"},
      {".nul", ".nul"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::windowsOpenableName(c.in), c.want) << c.in;
}

// The name itself is tried first, then " (restored)" put in before the last dot, then numbers from
// 2 up.
TEST(FreeName, FirstNameNotTaken) {
  struct Case {
    std::string name;
    // A "/" at the end stands for a folder and an "@" for a link; anything else is made as a file.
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
    // A new folder for each case, so the names one case takes don't count in the next.
    vqtest::TempDir dir;
    for (const auto& t : c.taken) {
      if (t.ends_with('/')) {
        ::mkdir((dir / t).c_str(), 0755);
      } else if (t.ends_with('@')) {
        // The link's target doesn't exist. A look-up that followed links would find nothing and
        // call the name free.
        ASSERT_EQ(::symlink("nowhere", (dir / t.substr(0, t.size() - 1)).c_str()), 0);
      } else {
        vqtest::writeFile(dir / t, "x");
      }
    }
    auto held = platform::HeldFolder::open(dir.path());
    ASSERT_TRUE(held) << held.error().message();
    auto got = freeName(**held, c.name);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(FreeName, ExtensionComesFromTheNameOnly) {
  vqtest::TempDir dir;
  // The folder has a dot and the file has none, so an extension sought in the whole path would be
  // cut at "v1".
  vqtest::writeFile(dir / "v1.2/notes", "x");
  auto held = platform::HeldFolder::open(dir / "v1.2");
  ASSERT_TRUE(held);
  auto got = freeName(**held, "notes");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "notes (restored)");
}

TEST(FreeName, AFolderPieceTakesAFolderButNotAFile) {
  vqtest::TempDir dir;
  vqtest::writeFile(dir / "notes", "a file");
  ASSERT_EQ(::mkdir((dir / "notes (restored)").c_str(), 0755), 0);
  auto held = platform::HeldFolder::open(dir.path());
  ASSERT_TRUE(held);
  // Says what a name may hold and still be used. The file "notes" doesn't fit, but the folder
  // "notes (restored)" does and is returned as it is, where the default would go on to "notes
  // (restored 2)".
  const auto folderFits = [](platform::HeldFolder::Holds h) {
    return h == platform::HeldFolder::Holds::nothing || h == platform::HeldFolder::Holds::folder;
  };
  auto got = freeName(**held, "notes", folderFits);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "notes (restored)");
}

TEST(FreeName, GivesUpWhenNoNameCanBeConfirmedFree) {
  if (::geteuid() == 0) GTEST_SKIP() << "root looks up everything";
  // In a folder that may not be searched, every look-up is refused.
  vqtest::TempDir dir;
  ASSERT_EQ(::mkdir((dir / "shut").c_str(), 0700), 0);
  // Opened while the folder still has mode 0700, since an ordinary user can't open it at mode 0.
  auto held = platform::HeldFolder::open(dir / "shut");
  ASSERT_TRUE(held);
  // The mode is put back before anything is asserted: a failed ASSERT leaves the test at once and
  // would leave the folder shut for the clean-up.
  ASSERT_EQ(::chmod((dir / "shut").c_str(), 0), 0);
  auto got = freeName(**held, "a.txt");
  ::chmod((dir / "shut").c_str(), 0700);
  ASSERT_FALSE(got);
  // "/" binds tighter than "+", so the path is joined first and then added to the sentence.
  EXPECT_EQ(got.error().message(), "couldn't find a free name for " + dir / "shut/a.txt");
}

TEST(FreeName, TriesExactlyTheBoundedNumberOfNames) {
  vqtest::TempDir dir;
  vqtest::writeFile(dir / "a.txt", "x");
  vqtest::writeFile(dir / "a (restored).txt", "x");
  // With the two names above, this takes all but one of the names tried. Were the limit 5,
  // "a.txt", "(restored)", 2 and 3 would be taken and only 4 left.
  for (int n = 2; n < freeNameLimit - 1; ++n) {
    vqtest::writeFile(dir / ("a (restored " + std::to_string(n) + ").txt"), "x");
  }
  auto held = platform::HeldFolder::open(dir.path());
  ASSERT_TRUE(held);
  auto last = freeName(**held, "a.txt");
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_EQ(*last, "a (restored " + std::to_string(freeNameLimit - 1) + ").txt");
  // Now every name within the limit is taken, and the search must fail and not go on counting.
  vqtest::writeFile(dir / *last, "x");
  EXPECT_FALSE(freeName(**held, "a.txt"));
}

TEST(RenameNoReplace, MovesOntoAFreeNameOnly) {
  vqtest::TempDir dir;
  vqtest::writeFile(dir / "new", "fresh");
  vqtest::writeFile(dir / "taken", "original");
  ::mkdir((dir / "folder").c_str(), 0755);

  // A plain rename would replace the file "taken" without a word; here a file and a folder in the
  // way must give the same error.
  for (const char* name : {"taken", "folder"}) {
    Error err = platform::renameNoReplace(dir / "new", dir / name);
    EXPECT_TRUE(err.is(platform::errNameTaken)) << name << ": " << err.message();
  }
  // Both sides are read back, as a refused rename must leave the target and the source as they
  // were.
  EXPECT_EQ(vqtest::readFile(dir / "taken"), "original");
  EXPECT_EQ(vqtest::readFile(dir / "new"), "fresh");

  // The source outlived both refusals, so the same file can still be moved to a free name.
  EXPECT_FALSE(platform::renameNoReplace(dir / "new", dir / "free"));
  EXPECT_EQ(vqtest::readFile(dir / "free"), "fresh");
  EXPECT_FALSE(vqtest::exists(dir / "new"));
}

}  // namespace
}  // namespace vq
