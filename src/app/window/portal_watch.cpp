#include "app/window/portal_watch.hpp"

#include <gio/gio.h>

#include <cstring>
#include <memory>

#include "common/thread.hpp"

namespace corv::app {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";

void on_setting_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* params, gpointer data) {
  // The bus delivers only the portal's signals (sender and arg0 are in the match rule); the
  // shape is checked anyway, and the value itself is not trusted: the update asks again.
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ssv)"))) return;
  const gchar* ns = nullptr;
  const gchar* key = nullptr;
  g_variant_get(params, "(&s&sv)", &ns, &key, nullptr);
  if (std::strcmp(ns, kAppearance) != 0 || std::strcmp(key, "color-scheme") != 0) return;
  (*static_cast<std::function<void()>*>(data))();
}

GDBusConnection* connect_bus(const char* bus_address) {
  GError* err = nullptr;
  gchar* address = bus_address ? g_strdup(bus_address)
                               : g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!address) {
    if (err) g_error_free(err);
    return nullptr;
  }
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      address,
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  g_free(address);
  if (!conn) {
    if (err) g_error_free(err);
    return nullptr;
  }
  // A bus that goes away ends the watch, not the program.
  g_dbus_connection_set_exit_on_close(conn, FALSE);
  return conn;
}

}  // namespace

void watch_portal_color_scheme(const shell::AppHandle& app, std::function<void()> on_change,
                               const char* bus_address) {
  std::string address = bus_address ? bus_address : "";
  bool use_address = bus_address != nullptr;
  auto started = spawn_thread([app, on_change = std::move(on_change), address, use_address]() mutable {
    GDBusConnection* conn = connect_bus(use_address ? address.c_str() : nullptr);
    if (!conn) return;
    // Subscribed on the main thread, so the notices are delivered there.
    auto* callback = new std::function<void()>(std::move(on_change));
    bool posted = app.run_on_main([conn, callback] {
      g_dbus_connection_signal_subscribe(
          conn, kPortalName, kSettings, "SettingChanged", kPortalPath, kAppearance,
          G_DBUS_SIGNAL_FLAGS_NONE, on_setting_changed, callback,
          [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
      // The connection lives as long as the process, like the watch.
    });
    if (!posted) {
      delete callback;
      g_object_unref(conn);
    }
  });
  if (started) started->detach();
}

bool CoalescedRunner::notify() {
  again_.store(true);
  if (running_.exchange(true)) return true;  // the running one sees again_
  auto started = spawn_thread([self = shared_from_this()] { self->loop(); });
  if (!started) {
    running_.store(false);
    return false;
  }
  started->detach();
  return true;
}

void CoalescedRunner::loop() {
  for (;;) {
    while (again_.exchange(false)) body_();
    running_.store(false);
    // A notice between the last check and the store above found running_ still set.
    if (!again_.load() || running_.exchange(true)) return;
  }
}

}  // namespace corv::app
