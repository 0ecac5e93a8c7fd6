// The installed copy of the running program under the configuration folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "app.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;

// Sends the configuration folder into a fresh temporary home, calls installedExe and checks the
// path it returns, in most tests along with what lies there. The running test binary stands for
// the program, so self is both the source of the copy and the answer when none can be made. home
// is declared first because target is built from it.
class InstalledExe : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("XDG_CONFIG_HOME", (home / "cfg").c_str(), 1); }
  void TearDown() override { ::unsetenv("XDG_CONFIG_HOME"); }

  static struct stat statOf(const std::string& path) {
    // Zeroed first, so a missing file reads as mode, size and inode 0.
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st;
  }

  vqtest::TempDir home;
  const std::string self = fs::canonical("/proc/self/exe").string();
  const std::string target = home / "cfg/velquin-stoweld/bin/Velquin-Backup";
};

TEST_F(InstalledExe, CopiesOnceThenReusesTheCurrentCopy) {
  EXPECT_EQ(vq::installedExe(), target);
  EXPECT_EQ(vqtest::readFile(target), vqtest::readFile(self));
  EXPECT_EQ(statOf(target).st_mode & 0777, 0755u);
  EXPECT_EQ(statOf(home / "cfg/velquin-stoweld/bin").st_mode & 0777, 0700u);
  EXPECT_FALSE(vqtest::exists(target + ".new"));

  // A replacement would be a new file with another inode, even with equal bytes.
  const ino_t first = statOf(target).st_ino;
  EXPECT_EQ(vq::installedExe(), target);
  EXPECT_EQ(statOf(target).st_ino, first) << "a current copy is not replaced";
}

TEST_F(InstalledExe, ReplacesACopyOfAnotherSize) {
  vqtest::writeFile(target, "old build");
  EXPECT_EQ(vq::installedExe(), target);
  EXPECT_EQ(statOf(target).st_size, statOf(self).st_size);
  EXPECT_FALSE(vqtest::exists(target + ".new"));
}

TEST_F(InstalledExe, FailedReplaceKeepsTheOlderCopyInUse) {
  // A non-empty folder in the target's place cannot be renamed over.
  vqtest::writeFile(target + "/busy", "x");
  // The path is still returned although the rename failed.
  EXPECT_EQ(vq::installedExe(), target);
  EXPECT_FALSE(vqtest::exists(target + ".new"));
}

TEST_F(InstalledExe, FallsBackToItselfWhenNoCopyCanBeMade) {
  vqtest::writeFile(home / "cfg/velquin-stoweld/bin", "a file where the folder should be");
  EXPECT_EQ(vq::installedExe(), self);
}

}  // namespace
