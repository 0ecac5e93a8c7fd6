// The entries of a packaged program (one under /usr): each starts it by its
// own path and carries TryExec, the menu entry takes the package's
// desktop-file ID so that it replaces the package's own, the icon is the
// theme's, and nothing is written beside the program. Nothing here needs the
// program to exist: the switches only write files in a throwaway home.
#include <gtest/gtest.h>

#include <string>

#include "desktop_support.h"
#include "platform/desktop.h"
#include "platform/linux/desktop_linux.h"
#include "platform/platform.h"

namespace {

namespace desk = vq::platform::desktop;
using vqtest::exists;
using vqtest::readFile;
using vqtest::writeFile;

const std::string packaged = "/usr/bin/velquin-backup";
const std::string tryExec = "TryExec=/usr/bin/velquin-backup\n";

TEST(PackagedProgram, IsTheOneUnderUsr) {
  const struct {
    const char* path;
    bool packaged;
  } cases[] = {
      {"/usr/bin/velquin-backup", true},
      {"/usr/local/bin/velquin-backup", true},
      {"/home/ann/.config/velquin-stoweld/bin/Velquin-Backup", false},
      {"/opt/velquin/velquin-backup", false},
      {"/usrx/bin/velquin-backup", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vq::platform::isPackagedProgram(c.path), c.packaged) << c.path;
  }
}

TEST(PackagedProgram, AutostartStartsItAndTriesItFirst) {
  dtest::Home home;
  ASSERT_FALSE(vq::platform::setAutostart(true, packaged));
  const std::string text = readFile(desk::autostartFile());
  EXPECT_NE(text.find("Exec=\"/usr/bin/velquin-backup\" --background\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find(tryExec), std::string::npos) << text;
  EXPECT_TRUE(vq::platform::autostartEnabled());
}

TEST(PackagedProgram, MenuEntryTakesThePackagesIDAndReplacesACopysEntry) {
  dtest::Home home;
  // What an earlier copy run from a folder wrote.
  writeFile(desk::menuShortcutFile(), "[Desktop Entry]\nType=Application\nName=old\nExec=x\n");
  ASSERT_FALSE(vq::platform::setShortcut(true, packaged));
  EXPECT_EQ(desk::packagedMenuFile(),
            home / ".local/share/applications/com.velquin.Backup.desktop");
  EXPECT_FALSE(exists(desk::menuShortcutFile())) << "two menu entries";
  for (const std::string& file : {desk::packagedMenuFile(), desk::desktopShortcutFile()}) {
    const std::string text = readFile(file);
    EXPECT_NE(text.find("Exec=\"/usr/bin/velquin-backup\"\n"), std::string::npos) << file;
    EXPECT_NE(text.find(tryExec), std::string::npos) << file;
    EXPECT_NE(text.find("Icon=com.velquin.Backup\n"), std::string::npos) << file;
  }
  EXPECT_FALSE(exists("/usr/bin/velquin.png")) << "an icon written beside the program";

  // Off removes both kinds; a copy's entry on again takes the other name.
  ASSERT_FALSE(vq::platform::setShortcut(true, home / "bin/Velquin-Backup"));
  EXPECT_TRUE(exists(desk::menuShortcutFile()));
  EXPECT_FALSE(exists(desk::packagedMenuFile())) << "two menu entries";
  EXPECT_EQ(readFile(desk::menuShortcutFile()).find("TryExec"), std::string::npos);
  ASSERT_FALSE(vq::platform::setShortcut(true, packaged));
  ASSERT_FALSE(vq::platform::setShortcut(false, packaged));
  EXPECT_FALSE(exists(desk::menuShortcutFile()));
  EXPECT_FALSE(exists(desk::packagedMenuFile()));
  EXPECT_FALSE(exists(desk::desktopShortcutFile()));
}

TEST(PackagedProgram, SendEntriesStartItWithTheThemesIcon) {
  dtest::Home home;
  ASSERT_FALSE(vq::platform::setSendTo(true, packaged));
  for (const std::string& file : desk::dolphinMenuFiles()) {
    const std::string text = readFile(file);
    EXPECT_NE(text.find(tryExec), std::string::npos) << file;
    EXPECT_NE(text.find("Icon=com.velquin.Backup\n"), std::string::npos) << file;
    EXPECT_NE(text.find("Exec=\"/usr/bin/velquin-backup\" --send"), std::string::npos) << file;
  }
  for (const std::string& file : desk::nemoActionFiles()) {
    EXPECT_NE(readFile(file).find("Exec=\"/usr/bin/velquin-backup\" --send"), std::string::npos)
        << file;
  }
  EXPECT_FALSE(exists("/usr/bin/velquin.png")) << "an icon written beside the program";
}

}  // namespace
