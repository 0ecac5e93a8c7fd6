#include "session_bus.h"

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

namespace vq::platform {

bool sessionBusConfigured() {
  if (const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS"); addr != nullptr && *addr != 0) {
    return std::string_view(addr).find("autolaunch:") == std::string_view::npos;
  }
  // GLib's own next choice, before autolaunch: the per-user bus socket.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == 0) return false;
  struct stat st {};
  const std::string socket = std::string(runtime) + "/bus";
  return ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

GDBusConnection* sessionBus() {
  static std::mutex mu;
  static GDBusConnection* kept = nullptr;  // one reference for the process
  if (!sessionBusConfigured()) return nullptr;
  std::lock_guard lock(mu);
  if (kept != nullptr && g_dbus_connection_is_closed(kept)) {
    g_object_unref(kept);
    kept = nullptr;
  }
  if (kept == nullptr) {
    kept = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // The shared connection ends the process when the bus goes away unless
    // told otherwise; a backup agent outlives its desktop's bus.
    if (kept != nullptr) g_dbus_connection_set_exit_on_close(kept, FALSE);
  }
  return kept;
}

std::string dbusText(std::string_view text) {
  std::string clean;
  for (char c : text) {
    if (c != '\0') clean += c;
  }
  gchar* valid = g_utf8_make_valid(clean.data(), static_cast<gssize>(clean.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

}  // namespace vq::platform
