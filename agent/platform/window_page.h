// The page that opens the control window, on every platform.
//
// The control URL carries the token, and a browser's arguments can be read
// by other programs for its whole life, so the browser is given a small
// redirect page instead: written into a folder only this user can read,
// created exclusively, and removed shortly after (or at quit).
#pragma once

#include <chrono>
#include <string>

namespace vq::platform::desktop {

// How long a page stays for a window that is still opening.
inline constexpr std::chrono::seconds windowPageLifetime{30};

// The page that sends the browser on to `url`.
std::string redirectPage(const std::string& url);

// Writes the redirect page to `url` in the private folder `dir` and
// schedules its removal after `lifetime`; its path, or empty when it could
// not be written.
std::string writeWindowPage(const std::string& dir, const std::string& url,
                            std::chrono::milliseconds lifetime);

// A file: URL for an absolute path ("/a b" → "file:///a%20b",
// "C:\a b" → "file:///C:/a%20b").
std::string fileURL(const std::string& path);

}  // namespace vq::platform::desktop
