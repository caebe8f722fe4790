// A stand-in for the desktop portal on a private test bus: owns
// org.freedesktop.portal.Desktop and answers Settings.Read of org.freedesktop.appearance
// color-scheme the way the first argument says:
//   dark | light   the proper reply, a variant holding a variant holding 1 or 2
//   error          a D-Bus error reply
//   wrong          a variant holding the number directly (one level too few)
//   never          no reply at all
// Any other namespace or key gets an error. Prints "ready" once the name is owned.
// SIGUSR1 switches between dark and light, prints "changed" and from then on announces the
// new value with SettingChanged every 100 ms (a listener that subscribed late still hears
// of it; a repeated notice changes nothing).
#include <gio/gio.h>
#include <glib-unix.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char* kIntrospection =
    "<node><interface name='org.freedesktop.portal.Settings'>"
    "<method name='Read'><arg type='s' name='namespace' direction='in'/>"
    "<arg type='s' name='key' direction='in'/><arg type='v' name='value' direction='out'/>"
    "</method></interface></node>";

std::string g_mode;
GDBusConnection* g_conn = nullptr;

gboolean announce(gpointer) {
  guint32 v = g_mode == "dark" ? 1 : 2;
  g_dbus_connection_emit_signal(g_conn, nullptr, "/org/freedesktop/portal/desktop",
                                "org.freedesktop.portal.Settings", "SettingChanged",
                                g_variant_new("(ssv)", "org.freedesktop.appearance",
                                              "color-scheme", g_variant_new_uint32(v)),
                                nullptr);
  return G_SOURCE_CONTINUE;
}

gboolean on_usr1(gpointer) {
  static bool announcing = false;
  g_mode = g_mode == "dark" ? "light" : "dark";
  announce(nullptr);
  if (!announcing) g_timeout_add(100, announce, nullptr);
  announcing = true;
  std::puts("changed");
  std::fflush(stdout);
  return G_SOURCE_CONTINUE;
}

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
             GVariant* params, GDBusMethodInvocation* inv, gpointer) {
  if (std::strcmp(method, "Read") != 0) {
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod",
                                               "no such method");
    return;
  }
  const gchar* ns = nullptr;
  const gchar* key = nullptr;
  g_variant_get(params, "(&s&s)", &ns, &key);
  if (std::strcmp(ns, "org.freedesktop.appearance") != 0 || std::strcmp(key, "color-scheme") != 0) {
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.portal.Error.NotFound",
                                               "Requested setting not found");
    return;
  }
  if (g_mode == "dark" || g_mode == "light") {
    GVariant* inner = g_variant_new_variant(g_variant_new_uint32(g_mode == "dark" ? 1 : 2));
    g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", inner));
  } else if (g_mode == "wrong") {
    g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", g_variant_new_uint32(1)));
  } else if (g_mode == "never") {
    g_object_ref(inv);  // kept unanswered for good
  } else {
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.portal.Error.Failed",
                                               "the test portal refuses");
  }
}

const GDBusInterfaceVTable kVtable = {on_call, nullptr, nullptr, {}};

[[noreturn]] void fail(int code, const char* what, GError* err) {
  std::fprintf(stderr, "fake portal: %s%s%s\n", what, err ? ": " : "", err ? err->message : "");
  std::exit(code);
}

// Takes the name without queueing. A portal killed by an earlier test case can still own it
// until the bus has noticed its end; waiting in the bus's queue for it would hang for good
// should the hand-over be missed, so ask again until the name is free (bounded).
bool own_name(GDBusConnection* conn, const char* name) {
  const gint64 give_up = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
  for (;;) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(
        conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name, 4u /* DBUS_NAME_FLAG_DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
    if (!r) fail(3, "RequestName failed", err);
    guint32 reply = 0;
    g_variant_get(r, "(u)", &reply);
    g_variant_unref(r);
    if (reply == 1 /* PRIMARY_OWNER */ || reply == 4 /* ALREADY_OWNER */) return true;
    if (g_get_monotonic_time() >= give_up) return false;
    g_usleep(20 * 1000);
  }
}

}  // namespace

int main(int argc, char** argv) {
  g_mode = argc > 1 ? argv[1] : "dark";
  GError* err = nullptr;
  GDBusConnection* conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!conn) fail(3, "no session bus", err);
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, &err);
  if (!info || !g_dbus_connection_register_object(conn, "/org/freedesktop/portal/desktop",
                                                  info->interfaces[0], &kVtable, nullptr, nullptr,
                                                  &err))
    fail(2, "no interface", err);
  if (!own_name(conn, "org.freedesktop.portal.Desktop"))
    fail(3, "name not owned: another owner kept it for 60 s", nullptr);
  // Losing the bus ends the process: the connection exits on close.
  g_conn = conn;
  g_unix_signal_add(SIGUSR1, on_usr1, nullptr);
  std::puts("ready");
  std::fflush(stdout);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
