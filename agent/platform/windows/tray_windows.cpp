// The notification-area icon (Shell_NotifyIcon) is to be built in the next
// step. Until then the tray shows nothing and waits for Quit: a console
// control event or `quitTray`.
#include "../desktop.h"
#include "../platform.h"
#include "quit_windows.h"

namespace vq::platform {

void runTray(const TrayOptions&) { (void)waitForQuit(); }

void setTrayTooltip(const std::string&) {}

void quitTray() { win::requestQuit(0); }

}  // namespace vq::platform
