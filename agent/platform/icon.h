// The application icon, embedded at build time from agent/assets/ (drawn by
// draw-icon.py there): the PNG written beside the installed copy for the
// shortcuts, and the same picture as raw pixels in the sizes a tray uses.
#pragma once

#include <span>
#include <string_view>

namespace vq::platform::icon {

// One square picture: ARGB32 in network byte order, straight alpha,
// `width * height * 4` bytes.
struct Pixmap {
  int width;
  int height;
  const unsigned char* argb;
};

// The 256-pixel PNG ("velquin.png" beside the installed copy).
std::string_view png();

// The tray sizes, smallest first.
std::span<const Pixmap> pixmaps();

}  // namespace vq::platform::icon
