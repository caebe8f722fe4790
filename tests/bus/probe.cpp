// Another process on the bus for the single-instance tests.
//   probe start ID ARG...   runs the service's start with ARG... as the whole argument list;
//                           exits 0 when handed over, 10 as the primary, 20 without a bus,
//                           30 when the owner refused the launch or did not answer.
//   probe call ID PARAMS    calls the launch method with PARAMS (GVariant text); exits 0 on
//                           success, 1 with the D-Bus error name on standard output.
//   probe launch ID CWD ARG...  calls it with the launch CWD and ARG... as bytes; exits as call.
#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "shell/single_instance.hpp"

using namespace corv::shell;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string mode = argv[1], id = argv[2];
  if (mode == "start") {
    std::vector<std::string> args(argv + 3, argv + argc);
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return 2;
    InstanceRole role;
    std::string detail;
    auto service = SingleInstance::start(id, args, cwd, nullptr, role, detail);
    if (!detail.empty()) std::fprintf(stderr, "%s\n", detail.c_str());
    if (role == InstanceRole::HandedOver) return 0;
    if (role == InstanceRole::Primary) return service ? 10 : 2;
    if (role == InstanceRole::Refused) return 30;
    return 20;
  }
  if ((mode == "call" && argc == 4) || (mode == "launch" && argc >= 4)) {
    GError* err = nullptr;
    GDBusConnection* conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!conn) {
      std::fprintf(stderr, "%s\n", err->message);
      return 2;
    }
    GVariant* params =
        mode == "launch"
            ? launch_call_parameters(std::vector<std::string>(argv + 4, argv + argc), argv[3])
            : g_variant_parse(nullptr, argv[3], nullptr, nullptr, &err);
    if (!params) {
      std::fprintf(stderr, "%s\n", err->message);
      return 2;
    }
    std::string name = single_instance_bus_name(id);
    GVariant* reply = g_dbus_connection_call_sync(
        conn, name.c_str(), single_instance_object_path(id).c_str(), name.c_str(),
        kSingleInstanceMethod, params, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
    if (reply) return 0;
    gchar* remote = g_dbus_error_get_remote_error(err);
    std::printf("%s\n", remote ? remote : err->message);
    return 1;
  }
  return 2;
}
