// The quit request inside the Windows platform files: the console's
// control events, a request to close the process's windows, the end of the
// session and the tray's Quit all end `waitForQuit`.
#pragma once

namespace vq::platform::win {

// Ends `waitForQuit` with `status`; only the first request counts.
void requestQuit(int status);

}  // namespace vq::platform::win
