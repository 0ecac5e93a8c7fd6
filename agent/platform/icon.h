// The application icon, embedded at build time from agent/assets/ (drawn by
// draw-icon.py there): the picture written beside the installed copy for the
// shortcuts (a PNG on Linux, a Windows icon file on Windows), and the same
// picture as raw pixels in the sizes a tray uses.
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

// The Windows icon file, one 32-pixel picture ("velquin.ico" beside the
// installed copy, and the program's own icon).
std::string_view ico();

// The tray sizes, smallest first.
std::span<const Pixmap> pixmaps();

}  // namespace vq::platform::icon
