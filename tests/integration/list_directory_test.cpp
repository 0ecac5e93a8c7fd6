// Folder listings: large folders are looked up by two threads a block at a
// time, and must still list every entry once, in name order, each with its
// own size and kind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "platform/files.h"
#include "testutil.h"

namespace vq {
namespace {

TEST(ListDirectory, EveryEntryOnceInNameOrderWithItsOwnStatus) {
  // Below the size looked up by one thread, above it, and over a block.
  for (const int files : {10, 300, 5000}) {
    SCOPED_TRACE(std::to_string(files) + " files");
    vqtest::TempDir dir;
    // Made in reverse order, so the folder's own order is not name order.
    for (int i = files - 1; i >= 0; --i) {
      char name[16];
      std::snprintf(name, sizeof name, "f%05d", i);
      const int fd = ::open((dir / name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::ftruncate(fd, i), 0);
      ::close(fd);
    }
    std::filesystem::create_directory(dir / "sub");
    std::filesystem::create_symlink("f00001", dir / "link");

    std::vector<std::string> failures;
    const auto entries = platform::listDirectory(
        dir.path(), [&](const std::string& path, const Error&) { failures.push_back(path); });
    EXPECT_TRUE(failures.empty());
    ASSERT_EQ(entries.size(), static_cast<size_t>(files) + 2);
    for (int i = 0; i < files; ++i) {
      const auto& e = entries[static_cast<size_t>(i)];
      char name[16];
      std::snprintf(name, sizeof name, "f%05d", i);
      ASSERT_EQ(e.name, name);
      EXPECT_EQ(e.kind, platform::EntryKind::file) << e.name;
      EXPECT_EQ(e.size, i) << e.name;
    }
    EXPECT_EQ(entries[static_cast<size_t>(files)].name, "link");
    EXPECT_EQ(entries[static_cast<size_t>(files)].kind, platform::EntryKind::link);
    EXPECT_EQ(entries.back().name, "sub");
    EXPECT_EQ(entries.back().kind, platform::EntryKind::folder);
  }
}

}  // namespace
}  // namespace vq
