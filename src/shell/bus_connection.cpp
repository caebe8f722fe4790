/*
 * Opens a message-bus connection synchronously: the address is copied or looked up first, then
 * connected to. A failure at either step goes through one helper, which hands over GIO's message
 * and frees the error.
 */
#include "shell/bus_connection.hpp"

namespace corv::shell {

namespace {

GDBusConnection* fail(GError* err, std::string* error) {
  if (error) *error = err ? err->message : "unknown error";
  if (err) g_error_free(err);
  return nullptr;
}

}  // namespace

GDBusConnection* open_bus_connection(const char* address, std::string* error) {
  GError* err = nullptr;
  gchar* resolved = address ? g_strdup(address)
                            : g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!resolved) return fail(err, error);
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      resolved,
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  // The string is owned here in both cases, so one free before the check covers success and
  // failure.
  g_free(resolved);
  if (!conn) return fail(err, error);
  g_dbus_connection_set_exit_on_close(conn, FALSE);
  return conn;
}

}  // namespace corv::shell
