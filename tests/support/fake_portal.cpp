// A stand-in for the desktop portal on a private test bus: owns
// org.freedesktop.portal.Desktop and answers Settings.Read of org.freedesktop.appearance
// color-scheme the way the first argument says:
//   dark | light   the proper reply, a variant holding a variant holding 1 or 2
//   error          a D-Bus error reply
//   wrong          a variant holding the number directly (one level too few)
//   never          no reply at all
// Any other namespace or key gets an error. Prints "ready" once the name is owned.
#include <gio/gio.h>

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

void on_bus(GDBusConnection* conn, const gchar*, gpointer) {
  GError* err = nullptr;
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, &err);
  if (!info || !g_dbus_connection_register_object(conn, "/org/freedesktop/portal/desktop",
                                                  info->interfaces[0], &kVtable, nullptr, nullptr,
                                                  &err)) {
    std::fprintf(stderr, "fake portal: %s\n", err ? err->message : "no interface");
    std::exit(2);
  }
}

void on_name(GDBusConnection*, const gchar*, gpointer) {
  std::puts("ready");
  std::fflush(stdout);
}

void on_lost(GDBusConnection*, const gchar*, gpointer) {
  std::fputs("fake portal: name not owned\n", stderr);
  std::exit(3);
}

}  // namespace

int main(int argc, char** argv) {
  g_mode = argc > 1 ? argv[1] : "dark";
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_NONE,
                 on_bus, on_name, on_lost, nullptr, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
