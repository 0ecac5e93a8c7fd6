// What of a file's stored attributes each system applies on restore, and
// what each system's own bits say: the decisions of both systems, tested on
// both, with the attribute values a real Windows gives.
#include <gtest/gtest.h>

#include "platform/attributes.h"

namespace vq::platform {
namespace {

// Windows bits as GetFileAttributesW reports them on NTFS.
constexpr uint32_t archive = 0x20;
constexpr uint32_t desktopIni = archive | windowsHidden | windowsSystem;  // 0x26
constexpr uint32_t readOnlyDocument = archive | windowsReadOnly;          // 0x21
constexpr uint32_t notContentIndexed = 0x2000;

FileAttributes windows(bool readOnly, bool hidden, bool system) {
  return {std::nullopt, readOnly, hidden, system};
}
FileAttributes posix(uint32_t mode) { return {mode}; }

TEST(FileAttributes, WhatEachSystemsBitsSay) {
  struct Case {
    FileAttributes read, want;
  } cases[] = {
      {windowsAttributesOf(desktopIni), windows(false, true, true)},
      {windowsAttributesOf(readOnlyDocument), windows(true, false, false)},
      {windowsAttributesOf(archive), windows(false, false, false)},
      {windowsAttributesOf(windowsNormal), windows(false, false, false)},
      {windowsAttributesOf(readOnlyDocument | windowsHidden | notContentIndexed),
       windows(true, true, false)},
      // A regular file's st_mode: the type goes, setuid and the rest stay.
      {posixAttributesOf(0100640), posix(0640)},
      {posixAttributesOf(0104755), posix(04755)},
      {posixAttributesOf(0101777), posix(01777)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read, c.want);
  EXPECT_TRUE(windowsAttributesOf(archive).empty());
  EXPECT_FALSE(posixAttributesOf(0100000).empty());
}

TEST(FileAttributes, ModeOnASystemWithModes) {
  struct Case {
    FileAttributes stored;
    uint32_t created, want;
  } cases[] = {
      {posix(0640), 0644, 0640},
      {posix(0755), 0600, 0755},
      {posix(0), 0644, 0},
      // Never setuid, setgid or sticky.
      {posix(04755), 0644, 0755},
      {posix(02750), 0644, 0750},
      {posix(01777), 0644, 0777},
      // From Windows: read-only takes every write bit away, the rest is
      // as the file was created; hidden and system have no counterpart.
      {windows(true, false, false), 0644, 0444},
      {windows(true, true, true), 0664, 0444},
      {windows(false, true, true), 0644, 0644},
      {windows(false, false, false), 0600, 0600},
      {{}, 0100644, 0644},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(posixModeFor(c.stored, c.created), c.want)
        << std::oct << c.created << " " << (c.stored.mode ? *c.stored.mode : 0u);
  }
}

TEST(FileAttributes, AttributesOnWindows) {
  struct Case {
    FileAttributes stored;
    uint32_t created, want;
  } cases[] = {
      {windowsAttributesOf(desktopIni), archive, desktopIni},
      {windowsAttributesOf(readOnlyDocument), archive, readOnlyDocument},
      {windows(true, true, true), archive, archive | 0x7},
      // Set only as stored: a file created with them loses them.
      {windows(false, false, false), archive | windowsHidden, archive},
      // Nothing set is "normal", never 0 ("leave unchanged").
      {windows(false, false, false), windowsNormal, windowsNormal},
      {windows(true, false, false), windowsNormal, windowsReadOnly},
      {windows(false, false, false), windowsNormal | windowsReadOnly, windowsNormal},
      // Other attributes of the new file are kept.
      {windows(false, true, false), archive | notContentIndexed,
       archive | notContentIndexed | windowsHidden},
      // From Linux: read-only exactly when the owner may not write.
      {posix(0444), archive, readOnlyDocument},
      {posix(0555), windowsNormal, windowsReadOnly},
      {posix(0644), archive, archive},
      {posix(0466), archive, readOnlyDocument},
      {posix(04755), archive, archive},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windowsAttributesFor(c.stored, c.created), c.want)
        << std::hex << c.created << " " << c.stored.readOnly << c.stored.hidden << c.stored.system;
  }
}

}  // namespace
}  // namespace vq::platform
