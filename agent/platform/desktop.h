// The platform seam for the desktop: starting at sign-in, the application
// shortcuts, the file manager's send entries, notifications, the clipboard,
// the roots of the folder picker, the control window, MIME types, the
// download folder and the tray. Every value reaches another program as an
// argument, an environment entry or standard input, never inside a script.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "../error.h"

namespace vq::platform {

// Starting at sign-in. `exe` is the installed copy's path.
bool autostartEnabled();
Error setAutostart(bool on, const std::string& exe);

// The application's shortcuts (desktop folder and applications menu). Both
// switches (re)write the icon file next to `exe`, also when removing.
bool shortcutEnabled();
Error setShortcut(bool on, const std::string& exe);

// The two "send" entries of the file managers.
bool sendToEnabled();
Error setSendTo(bool on, const std::string& exe);

// Shows a notification; never fails and does not hold the caller long.
void notify(const std::string& title, const std::string& message);
// Shows a notification in place of the one named by `id` where the desktop
// can, and returns the new notification's identifier (may be empty).
std::string notifyReplace(const std::string& id, const std::string& title,
                          const std::string& message);

// From now on a click on a notice of this process (its default action)
// runs `open` on a thread of its own, while the process runs; on Linux
// (the notification's default action), not yet on Windows (the balloon).
void setNoticeActivation(std::function<void()> open);

// Puts `text` on the clipboard.
Error copyToClipboard(const std::string& text);

// The roots the folder picker starts from ("/" and the mounted drives).
std::vector<std::string> driveRoots();

// Opens the control window for `url` without waiting for it. `url` holds
// the control token: it reaches the browser only through a page that this
// user alone can read, removed shortly after.
void openApp(const std::string& url);
// Removes the pages of windows still opening; at quit.
void removeWindowPages();

// The MIME type registered for the file's name, or
// "application/octet-stream" when none is.
std::string mimeTypeFor(const std::string& fileName);

// The user's download folder.
std::string downloadDir();

// The tray: icon, tooltip, a left-click action and a menu. `runTray` blocks
// until the tray quits; the process's quit requests (`prepareQuit`) quit it
// too, and without a display they are the only way out. `options.tooltip`
// is the first tooltip unless `setTrayTooltip` came earlier. The actions
// run one at a time on the tray's thread: the caller's on Linux, one of the
// tray's own on Windows (the caller stays free to save and end the process
// when the session ends).
struct TrayItem {
  std::string title;
  std::string tooltip;
  std::function<void()> onClick;
  bool separatorAfter = false;
};
struct TrayOptions {
  std::string tooltip;
  std::function<void()> onActivate;  // left click
  std::vector<TrayItem> items;
};
void runTray(const TrayOptions& options);
// Changes the tooltip of the tray (running or about to run); safe from any
// thread.
void setTrayTooltip(const std::string& tooltip);
// Asks the running tray to quit; only the first request has an effect.
void quitTray();
// Whether a tray would show the agent's icon now: on Linux a display and a
// StatusNotifierWatcher on the session bus (stock GNOME has none); on
// Windows always (the notification area).
bool trayHostPresent();

}  // namespace vq::platform
