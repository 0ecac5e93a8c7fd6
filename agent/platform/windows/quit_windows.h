// The quit request inside the Windows platform files: the console's
// control events and the tray's Quit both end `waitForQuit`.
#pragma once

namespace vq::platform::win {

// Ends `waitForQuit` with `status`; only the first request counts.
void requestQuit(int status);

}  // namespace vq::platform::win
