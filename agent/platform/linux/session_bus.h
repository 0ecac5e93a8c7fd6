// The user's session bus, shared by the key store, notifications and the
// tray. Nothing here may start a bus: an address that asks for autolaunch,
// or none at all without the per-user bus socket, counts as no bus.
#pragma once

#include <gio/gio.h>

namespace vq::platform {

// Whether a session bus can be reached without GLib falling back to
// autolaunching one (which would start a bus of its own, or block).
bool sessionBusConfigured();

// The process's shared connection to the session bus (do not unref), or
// null when there is none. Losing the bus later does not end the process.
GDBusConnection* sessionBus();

}  // namespace vq::platform
