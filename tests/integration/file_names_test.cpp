// Real files through the files seam, on every system: names in any script,
// names other systems reserve, paths far past Windows' old 260-character
// limit, and names that differ only in case (one name on Windows, two on
// Linux: what a restore's free-name search and final rename rely on).
// Everything goes through the seam, so the same test runs in the Windows
// build.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/platform.h"
#include "testutil.h"

namespace vq {
namespace {

// A fresh folder of the system's temporary folder, removed at the end.
class Scratch {
 public:
  Scratch() {
    auto made = platform::makeTempFolder("vq-names-");
    EXPECT_TRUE(made) << made.error().message();
    if (made) path_ = *made;
  }
  ~Scratch() {
    if (!path_.empty()) platform::removeTree(path_);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  std::string operator/(std::string_view rel) const { return platform::joinPath(path_, rel); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

Error writeNew(const std::string& path, std::string_view data) {
  auto file = platform::NewFile::createAt(path, 0644);
  if (!file) return file.error();
  if (Error e = (*file)->write({reinterpret_cast<const uint8_t*>(data.data()), data.size()})) {
    return e;
  }
  return (*file)->close();
}

std::string readAll(const std::string& path) {
  auto file = platform::openRegularFile(path);
  if (!file) return "<" + file.error().message() + ">";
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, file->stream)) > 0;) out.append(buf, n);
  std::fclose(file->stream);
  return out;
}

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : platform::listDirectory(dir, [](const std::string&p, const Error&err) {
         ADD_FAILURE() << p << ": " << err.message();
       })) {
    names.push_back(e.name);
  }
  return names;
}

TEST(FileNames, EachNameIsAFileOfItsOwnListedInByteOrder) {
  // Names in several scripts, names Windows keeps for devices, and names
  // it would trim (a trailing dot or space): each is an ordinary file.
  const std::vector<std::string> names = {
      "B",       "a",   "z",       "É",         "é 中文 😀.txt", "CON",
      "nul.txt", "aux", "LPT1.md", "trailing.", "trailing ",
  };
  Scratch dir;
  for (const auto& name : names) {
    ASSERT_FALSE(writeNew(dir / name, "<" + name + ">")) << name;
  }
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());  // byte order of the UTF-8 names
  EXPECT_EQ(namesIn(dir.path()), sorted);
  for (const auto& name : names) {
    EXPECT_EQ(readAll(dir / name), "<" + name + ">") << name;
    auto info = platform::fileInfo(dir / name);
    ASSERT_TRUE(info) << name << ": " << info.error().message();
    EXPECT_EQ(info->size, static_cast<int64_t>(name.size() + 2)) << name;
  }
}

TEST(FileNames, PathsPastTheOldLengthLimitWork) {
  Scratch dir;
  // 12 levels of 40 characters: far past 260 characters in all.
  std::string deep = dir.path();
  for (int i = 0; i < 12; ++i)
    deep = platform::joinPath(deep, std::string(39, 'd') + char('a' + i));
  ASSERT_GT(deep.size(), 400u);
  ASSERT_FALSE(platform::makeFolders(deep, 0700));

  const std::string file = platform::joinPath(deep, "file.txt");
  ASSERT_FALSE(writeNew(file, "deep"));
  EXPECT_EQ(readAll(file), "deep");
  EXPECT_EQ(namesIn(deep), std::vector<std::string>{"file.txt"});
  platform::setFileTimes(file, 1700000000);
  auto info = platform::fileInfo(file);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->modTime.unixSeconds(), 1700000000);

  ASSERT_FALSE(platform::writeFileAtomically(platform::joinPath(deep, "config.json"), "{}", 0600));
  EXPECT_EQ(readAll(platform::joinPath(deep, "config.json")), "{}");
  const std::string moved = platform::joinPath(deep, "moved.txt");
  ASSERT_FALSE(platform::renameNoReplace(file, moved));
  EXPECT_TRUE(platform::nothingAt(file));
  EXPECT_EQ(readAll(moved), "deep");

  platform::removeTree(platform::joinPath(dir.path(), std::string(39, 'd') + 'a'));
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{});
}

TEST(FileNames, NamesDifferingOnlyInCase) {
  // Windows file systems keep a name's case but match names without it.
  const bool oneName = vqtest::onWindows();
  Scratch dir;
  ASSERT_FALSE(writeNew(dir / "Report.txt", "first"));

  EXPECT_EQ(platform::nothingAt(dir / "REPORT.TXT"), !oneName);
  EXPECT_EQ(static_cast<bool>(writeNew(dir / "report.txt", "second")), oneName);

  ASSERT_FALSE(writeNew(dir / "incoming", "third"));
  const Error err = platform::renameNoReplace(dir / "incoming", dir / "REPORT.txt");
  EXPECT_EQ(err.is(platform::errNameTaken), oneName) << err.message();
  EXPECT_EQ(readAll(dir / "Report.txt"), "first");
}

TEST(FileNames, BothSeparatorsReachTheSameFileOnWindows) {
  if (!vqtest::onWindows()) GTEST_SKIP() << "\"\\\" is part of a name on Linux";
  Scratch dir;
  std::string slashed = dir.path();
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  ASSERT_FALSE(platform::makeFolders(slashed + "/sub/deeper", 0700));
  ASSERT_FALSE(writeNew(slashed + "/sub/deeper/f.txt", "via slashes"));
  EXPECT_EQ(readAll(dir.path() + "\\sub\\deeper\\f.txt"), "via slashes");
  EXPECT_EQ(namesIn(dir.path() + "/sub"), std::vector<std::string>{"deeper"});
}

// The room left where a restore would write: some for a folder (deep and
// named in another script too), an error for one that is not there.
TEST(FileNames, FreeSpaceOfAFolder) {
  Scratch dir;
  const std::string deep = dir / "a/\u0444\u0430\u0439\u043b/b";
  ASSERT_FALSE(platform::makeFolders(deep, 0755));
  for (const std::string& folder : {dir.path(), deep}) {
    auto free = platform::freeSpace(folder);
    ASSERT_TRUE(free) << free.error().message();
    EXPECT_GT(*free, 0) << folder;
  }
  auto missing = platform::freeSpace(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("missing"), std::string::npos)
      << missing.error().message();
}

}  // namespace
}  // namespace vq
