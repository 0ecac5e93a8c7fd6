// Where paths of the system meet the stored form ("/" between the parts)
// on Windows: the relative path a backup records, and the place a restore
// writes a stored path to. The Linux tables are in sync_schedule_test and
// restore_names_test.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/platform.h"
#include "restore.h"
#include "sync.h"
#include "testutil.h"

namespace vq {
namespace {

struct Case {
  std::string a, b, want;  // or the error's sentence
};

TEST(StoredPaths, WindowsBackupPathHasSlashes) {
  if (!vqtest::onWindows()) GTEST_SKIP() << "the Windows table";
  const Case cases[] = {
      // A backup records "/" between the parts whatever the system's form.
      {"C:\\Users\\x\\Documents", "C:\\Users\\x\\Documents\\Tax\\2024.pdf",
       "Documents/Tax/2024.pdf"},
      {"D:\\", "D:\\Photos\\a.jpg", "Photos/a.jpg"},
      {"\\\\srv\\share\\docs", "\\\\srv\\share\\docs\\a\\b.txt", "docs/a/b.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(backupPathOf(c.a, c.b), c.want) << c.b;
}

TEST(StoredPaths, WindowsRestoreJoinsUnderTheFolder) {
  if (!vqtest::onWindows()) GTEST_SKIP() << "the Windows table";
  const Case cases[] = {
      // A restore writes under its folder with the system's separator, and
      // a name's characters the system cannot hold become "_".
      {"E:\\Restore", "Documents/Taxes/2023.pdf", "E:\\Restore\\Documents\\Taxes\\2023.pdf"},
      // A backslash is a character of a name, one Windows cannot hold.
      {"D:\\", "Docs\\a.txt", "D:\\Docs_a.txt"},
      {"E:\\r", "CON/aux.txt", "E:\\r\\CON_\\aux_.txt"},
      {"E:\\r", "trail./trail ", "E:\\r\\trail_\\trail_"},
      {"E:/r/", "./a/./b", "E:\\r\\a\\b"},
      {"E:\\r", "C:/Users/a.txt", "E:\\r\\C_\\Users\\a.txt"},
      {"E:\\r", "//server/share/f", "E:\\r\\server\\share\\f"},
      {"E:\\r", "a:b*c?d\"e<f>g|h", "E:\\r\\a_b_c_d_e_f_g_h"},
      {"E:\\r", "tab\there", "E:\\r\\tab_here"},
      {"E:\\r", "..\\x", "E:\\r\\.._x"},
      {"E:\\r", "a/../../x", "unsafe path in backup"},
      {"E:\\r", "/./", "empty path in backup"},
      {"E:\\r", "/\\./", "E:\\r\\__"},
  };
  for (const auto& c : cases) {
    auto got = safeJoin(c.a, c.b);
    EXPECT_EQ(got ? *got : got.error().message(), c.want) << c.b;
  }
}

}  // namespace
}  // namespace vq
