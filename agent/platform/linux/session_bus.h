// The user's session bus, shared by the key store, notifications and the
// tray. Nothing here may start a bus: an address that asks for autolaunch,
// or none at all without the per-user bus socket, counts as no bus.
#pragma once

#include <gio/gio.h>

#include <string>
#include <string_view>

namespace vq::platform {

// Whether a session bus can be reached without GLib falling back to
// autolaunching one (which would start a bus of its own, or block).
bool sessionBusConfigured();

// The process's shared connection to the session bus (do not unref), or
// null when there is none. Losing the bus later does not end the process.
GDBusConnection* sessionBus();

// `text` as a D-Bus string: UTF-8 (invalid bytes become U+FFFD, as file
// names may hold them) without NUL characters.
std::string dbusText(std::string_view text);

}  // namespace vq::platform
