// Leave-out rules: the .gitignore meaning of each pattern, rules that cannot
// be used and the sentence that says why, the size limit and cache tags.
#include "rules.h"

#include <gtest/gtest.h>

#include "config.h"
#include "platform/files.h"
#include "testutil.h"

namespace vq {
namespace {

// Whether `rules`, in order, leave out the entry at `rel`.
bool leftOut(const std::vector<std::string>& rules, const std::string& rel, bool isFolder) {
  // A rule that doesn't parse fails the test but doesn't stop it: ASSERT can't be used in a
  // function that returns a value, so the helper goes on with no rules.
  auto parsed = parseLeaveOutRules(rules);
  EXPECT_TRUE(parsed) << parsed.error().message();
  // Cache tags off and size limit 0, so only the rules can decide; the size of 1 passed for a file
  // then plays no part.
  const LeaveOut l = LeaveOut::of(parsed ? *parsed : std::vector<LeaveOutRule>{}, false, 0);
  return isFolder ? l.leavesOutFolder(rel) : l.leavesOutFile(rel, 1);
}

// Each call judges one entry by its own path. "dir.tmp/file" is not left out by "*.tmp" although
// "dir.tmp" is, so whoever walks a tree must not go into a folder that is left out.
TEST(LeaveOutRules, MatchAsInGitignore) {
  struct Case {
    std::vector<std::string> rules;
    const char* rel;
    bool isFolder;
    bool out;
  };
  const Case cases[] = {
      // A name without "/" matches at any depth, files and folders alike.
      {{"*.tmp"}, "a.tmp", false, true},
      {{"*.tmp"}, "deep/down/b.tmp", false, true},
      {{"*.tmp"}, "x.tmp", true, true},
      {{"*.tmp"}, "a.tmp.txt", false, false},
      {{"*.tmp"}, "tmp", false, false},
      {{"*.tmp"}, "dir.tmp/file", false, false},  // the folder itself is decided on its own
      {{"node_modules"}, "web/node_modules", true, true},
      {{"node_modules"}, "web/node_modules", false, true},
      {{"node_modules"}, "node_modules_old", true, false},
      // A trailing "/": folders only.
      {{"node_modules/"}, "app/node_modules", true, true},
      {{"node_modules/"}, "app/node_modules", false, false},
      // A leading or inner "/" anchors at the watched folder's root.
      {{"/build/"}, "build", true, true},
      {{"/build/"}, "src/build", true, false},
      {{"/build"}, "build", false, true},
      {{"doc/*.pdf"}, "doc/a.pdf", false, true},
      {{"doc/*.pdf"}, "x/doc/a.pdf", false, false},
      {{"doc/*.pdf"}, "doc/sub/a.pdf", false, false},  // "*" stays within one element
      // "**" as a whole element.
      {{"**/cache/"}, "cache", true, true},
      {{"**/cache/"}, "a/b/cache", true, true},
      {{"**/cache/"}, "a/cachex", true, false},
      {{"a/**/b"}, "a/b", false, true},
      {{"a/**/b"}, "a/x/y/b", false, true},
      {{"a/**/b"}, "ab/b", false, false},
      {{"logs/**"}, "logs/2026/jan.txt", false, true},
      {{"logs/**"}, "logs", true, false},
      {{"a**b"}, "axxb", false, true},  // not a whole element: a plain "*"
      {{"a**b"}, "ax/xb", false, false},
      // "?" and classes: one character, never "/".
      {{"file?.txt"}, "file1.txt", false, true},
      {{"file?.txt"}, "file10.txt", false, false},
      {{"a?b"}, "a/b", false, false},
      {{"[Tt]humbs.db"}, "Thumbs.db", false, true},
      {{"v[0-9].iso"}, "v7.iso", false, true},
      {{"v[0-9].iso"}, "vx.iso", false, false},
      {{"v[!0-9].iso"}, "vx.iso", false, true},
      {{"v[^0-9].iso"}, "v7.iso", false, false},
      {{"[]a]"}, "]", false, true},
      {{"[a-]"}, "-", false, true},
      // "\" takes the next character as it is.
      {{"\\#notes"}, "#notes", false, true},
      {{"\\!important"}, "!important", false, true},
      {{"star\\*"}, "star*", false, true},
      {{"star\\*"}, "starx", false, false},
      {{"trail\\ "}, "trail ", false, true},
      // Blanks around a rule are not part of it.
      {{"  *.bak  "}, "x.bak", false, true},
      // The last rule that matches decides.
      {{"*.tmp", "!keep.tmp"}, "keep.tmp", false, false},
      {{"*.tmp", "!keep.tmp"}, "sub/keep.tmp", false, false},
      {{"*.tmp", "!keep.tmp"}, "other.tmp", false, true},
      {{"!keep.tmp", "*.tmp"}, "keep.tmp", false, true},
      {{"*", "!*/", "!*.txt"}, "notes.txt", false, false},
      {{"*", "!*/", "!*.txt"}, "photo.jpg", false, true},
      {{"*", "!*/", "!*.txt"}, "dir", true, false},
      // No rule, nothing left out.
      {{}, "anything", false, false},
  };
  for (const auto& c : cases) {
    // Joined for the failure message only, each rule in brackets so that blanks in it can be seen.
    std::string name;
    for (const auto& r : c.rules) name += "[" + r + "]";
    EXPECT_EQ(leftOut(c.rules, c.rel, c.isFolder), c.out) << name << " on " << c.rel;
  }
}

// The sentences are compared whole, so a change of wording has to be made here too. Blanks are
// trimmed before the check, so "   " reads as an empty rule, and "!//" is judged by what is left
// after the "!".
TEST(LeaveOutRules, RulesThatCannotBeUsedSayWhy) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "Type a rule, such as *.tmp or node_modules/."},
      {"   ", "Type a rule, such as *.tmp or node_modules/."},
      {"# a comment",
       "A rule can't start with #: that makes it a comment. Write \\# for a name that starts "
       "with #."},
      {"!", "Add a name after the !, such as !keep.tmp."},
      {"/", "A rule needs a name, not only /."},
      {"!//", "A rule needs a name, not only /."},
      {"[abc", "This rule opens a [ that it never closes."},
      {"a/[!x", "This rule opens a [ that it never closes."},
      {"back\\", "This rule ends with a \\ that escapes nothing."},
      {"one\ntwo", "A rule is one line."},
  };
  for (const auto& [text, sentence] : cases) {
    auto rule = LeaveOutRule::parse(text);
    ASSERT_FALSE(rule) << text;
    EXPECT_EQ(rule.error().message(), sentence) << text;
  }
  // The first bad rule of a list is the one said.
  auto list = parseLeaveOutRules({"*.tmp", "[x", "!"});
  // "!" has a sentence of its own, so the message shows which of the two bad rules was reported.
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), "This rule opens a [ that it never closes.");
}

TEST(LeaveOutRules, SizeLimitInMegabytes) {
  // A megabyte is 1048576 bytes here, so a limit of 2 keeps a file of 2097152 bytes and leaves out
  // one of 2097153.
  const LeaveOut l = LeaveOut::of({}, false, 2);
  EXPECT_FALSE(l.leavesOutFile("a", 2 * 1048576)) << "at the limit stays in";
  EXPECT_TRUE(l.leavesOutFile("a", 2 * 1048576 + 1));
  EXPECT_FALSE(LeaveOut::of({}, false, 0).leavesOutFile("a", int64_t{1} << 40)) << "0: no limit";
  // With no rule, no cache tags and no limit there is nothing to apply, and `any` says so.
  EXPECT_FALSE(LeaveOut::of({}, false, 0).any());
}

// `parseLeaveOutRules` fails the whole list for one bad rule; a stored list instead keeps the
// rules that work and hands back the others in `unusable`.
TEST(LeaveOutRules, StoredRulesThatNoLongerParseArePassedOver) {
  WatchedFolder f;
  f.LeaveOut = {"*.tmp", "[broken"};
  std::vector<std::string> unusable;
  const LeaveOut l = LeaveOut::of(f, &unusable);
  EXPECT_EQ(unusable, std::vector<std::string>{"[broken"});
  EXPECT_TRUE(l.leavesOutFile("a.tmp", 1));
  // The broken rule isn't used as a plain name either: a file called just that stays in.
  EXPECT_FALSE(l.leavesOutFile("[broken", 1));
}

TEST(CacheTag, OnlyTheSignatureAtTheStartCounts) {
  struct Case {
    const char* name;
    std::string content;
    bool tagged;
  };
  // A string of its own, so the rows can add to it or cut it. The wrong signature differs in its
  // last digit only, 6 for 5, so the whole of it has to be compared.
  const std::string sig(cacheTagSignature);
  const Case cases[] = {
      {"the signature alone", sig, true},
      {"with the usual comment", sig + "\n# This file is a cache directory tag.\n", true},
      {"a wrong signature", "Signature: 8a477f597d28d172789f06886806bc56\n", false},
      {"cut short", sig.substr(0, 30), false},
      {"after a blank line", "\n" + sig, false},
      {"lower case", "signature: 8a477f597d28d172789f06886806bc55", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    vqtest::TempDir dir;
    // Files beside the tag, so it has to be found among other entries of the listing.
    vqtest::writeFile(dir / "a", "x");
    vqtest::writeFile(dir / "CACHEDIR.TAG", c.content);
    vqtest::writeFile(dir / "z", "x");
    const auto listing =
        platform::listDirectory(dir.path(), [](const std::string&, const Error&) {});
    EXPECT_EQ(holdsCacheTag(dir.path(), listing), c.tagged) << c.name;
  }
  // The right content under another name: the name must match in full, not just at its start.
  vqtest::TempDir none;
  vqtest::writeFile(none / "CACHEDIR.TAG.bak", sig);
  const auto listing =
      platform::listDirectory(none.path(), [](const std::string&, const Error&) {});
  EXPECT_FALSE(holdsCacheTag(none.path(), listing)) << "another name";
}

// The preview's count enters what the rules leave out and counts it all.
TEST(LeftOutCount, CountsFilesBelowLeftOutFolders) {
  // The sizes all differ, so a wrong total points to the file that was missed or counted by
  // mistake.
  vqtest::TempDir dir;
  vqtest::writeFile(dir / "keep.txt", "12345");
  vqtest::writeFile(dir / "a.tmp", "123");
  vqtest::writeFile(dir / "web/node_modules/x/y.js", "1234567");
  vqtest::writeFile(dir / "web/node_modules/z.js", "12");
  vqtest::writeFile(dir / "cache/CACHEDIR.TAG", std::string(cacheTagSignature));
  vqtest::writeFile(dir / "cache/blob", "1234");
  // One byte over 1048576, the least that a limit of 1 leaves out.
  vqtest::writeFile(dir / "big.iso", std::string(1048577, 'b'));
  auto rules = parseLeaveOutRules({"*.tmp", "node_modules/"});
  ASSERT_TRUE(rules);
  // "a.tmp" has 3 bytes and the two files below node_modules have 7 and 2: three files, 12 bytes.
  // The left-out folder itself isn't counted as a file.
  const LeftOutCount byRules = countLeftOut(dir.path(), LeaveOut::of(*rules, false, 0));
  EXPECT_EQ(byRules.files, 3);
  EXPECT_EQ(byRules.bytes, 3 + 7 + 2);
  // Cache tags and a limit of 1 MB come on top. The tagged folder adds two files, the 43 bytes of
  // the signature and the 4 of "blob", and "big.iso" adds one. Only "keep.txt" stays in.
  const LeftOutCount all = countLeftOut(dir.path(), LeaveOut::of(*rules, true, 1));
  EXPECT_EQ(all.files, 3 + 2 + 1);
  EXPECT_EQ(all.bytes, 3 + 7 + 2 + 43 + 4 + 1048577);
  // A default `LeaveOut` leaves out nothing, so nothing is counted.
  EXPECT_EQ(countLeftOut(dir.path(), LeaveOut()).files, 0);
}

}  // namespace
}  // namespace vq
