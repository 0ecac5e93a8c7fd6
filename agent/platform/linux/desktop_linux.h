// Pieces of the Linux desktop layer that tests check on their own: the
// desktop-entry quoting, the user-dirs file, the mount table and the places
// the switches write.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace vq::platform::desktop {

// A value of type string in a desktop entry (backslash and control
// characters escaped).
std::string entryValue(std::string_view value);
// The command with a program whose path holds "%" put behind /bin/sh (a
// fixed script that runs "$0" with "$@"); other commands unchanged.
std::vector<std::string> launchable(const std::vector<std::string>& args);
// An Exec command line of `launchable(args)`: the program and every argument
// holding a reserved character double-quoted, with `"`, `` ` ``, `$` and `\`
// escaped inside the quotes and `%` doubled.
std::string execLine(const std::vector<std::string>& args);
// `execLine` escaped as a string value.
std::string execValue(const std::vector<std::string>& args);
// A Thunar custom action's command: each argument quoted for GLib's shell
// parser, `%` doubled, then " %F" for the selected files.
std::string thunarCommand(const std::vector<std::string>& args);

// The folder named `key` ("XDG_DOWNLOAD_DIR") in the text of a user-dirs.dirs
// file, or empty when the file does not name it.
std::string userDirFrom(std::string_view text, std::string_view key, const std::string& home);

// "/" and the mount points of `mounts` (the text of /proc/self/mounts) under
// /media/<user>, /run/media/<user> and /mnt, in that order, each group sorted.
std::vector<std::string> rootsFromMounts(std::string_view mounts, const std::string& user);

// The files each switch writes.
std::string autostartFile();
std::string desktopShortcutFile();
std::string menuShortcutFile();
// A packaged program's menu entry, under the package's desktop-file ID.
std::string packagedMenuFile();
struct SendEntry {
  std::string title;
  std::vector<std::string> args;  // after the program
};
const std::vector<SendEntry>& sendEntries();
// Nautilus scripts (one per entry) and the link to the program beside them.
std::string nautilusScriptsDir();
std::string nautilusProgramLink();
// Dolphin service menus and Nemo actions, one file per entry, in the order
// of `sendEntries`.
std::vector<std::string> dolphinMenuFiles();
std::vector<std::string> nemoActionFiles();
// FileManager-Actions entries (Caja, PCManFM-Qt), one file per entry.
std::vector<std::string> fileManagerActionFiles();
// Thunar's custom actions, shared with the user's own; ours carry these
// unique ids, in the order of `sendEntries`.
std::string thunarActionsFile();
const std::vector<std::string>& thunarActionIDs();

// The folder that takes the page opening the control window:
// $XDG_RUNTIME_DIR when it is a folder of this user's that no one else can
// write to, else velquin-backup in the cache folder (made private when
// missing); empty when neither qualifies.
std::string windowPageDir();
// The browsers tried, in order, for a window in app mode.
const std::vector<std::string>& appBrowsers();
// `platform::openApp` with the page removed after `lifetime`.
void openApp(const std::string& url, std::chrono::milliseconds lifetime);

}  // namespace vq::platform::desktop
