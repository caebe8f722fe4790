/*
 * Makes the first process with an identifier the owner of a bus name, and has later ones send it
 * their launch. start registers the object, requests the name, and then either starts a thread
 * that serves calls or, when the name is taken, withdraws the object and calls the owner. On the
 * owner's side on_method_call checks a call, answers it and passes the launch to on_launch. A
 * State shared by the returned handle and the thread holds the connection, context and loop; its
 * released flag turns calls away once release has begun.
 */
#include "shell/single_instance.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "common/thread.hpp"
#include "shell/bus_connection.hpp"

namespace corv::shell {
namespace {

constexpr const char* kDbusName = "org.freedesktop.DBus";
constexpr const char* kDbusPath = "/org/freedesktop/DBus";
constexpr const char* kAccessDenied = "org.freedesktop.DBus.Error.AccessDenied";
constexpr const char* kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
constexpr const char* kLimitsExceeded = "org.freedesktop.DBus.Error.LimitsExceeded";
// The same error the bus gives for a name without an owner, so hand_over in the later process
// reads it as Retry and tries to own the name.
constexpr const char* kEnding = "org.freedesktop.DBus.Error.ServiceUnknown";
constexpr int kCallTimeoutMs = 10000;
// Shorter than kCallTimeoutMs: the later process is waiting in hand_over while this query runs,
// and a failed query must still leave time to answer it.
constexpr int kPeerQueryTimeoutMs = 5000;

// Takes ownership of err and frees it, so callers also use it just to discard an error. The
// pointer they hold is dangling afterwards and must not be read again.
std::string take_message(GError* err) {
  std::string text = err ? err->message : "unknown error";
  if (err) g_error_free(err);
  return text;
}

// The argument types here must agree with launch_call_parameters and with the "(aayay)" check in
// on_method_call.
std::string introspection_xml(const std::string& iface) {
  return "<node><interface name='" + iface + "'><method name='" + kSingleInstanceMethod +
         "'><arg type='aay' name='args' direction='in'/>"
         "<arg type='ay' name='cwd' direction='in'/></method></interface></node>";
}

// Copies the bytes into a floating variant, which the container it is added to takes over. The
// length is explicit, so no terminating NUL is added.
GVariant* bytes_variant(std::string_view bytes) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
}

// The bytes of an "ay" value; none when they hold a NUL, which no argument or directory of
// a real launch can.
std::optional<std::string_view> bytes_of(GVariant* v) {
  gsize len = 0;
  const void* data = g_variant_get_fixed_array(v, &len, 1);
  // GLib returns null for an empty array, so that case becomes an empty view, a valid value
  // distinct from nullopt. The view points into v and must not be used after v is released.
  std::string_view bytes(static_cast<const char*>(data), data ? len : 0);
  if (bytes.find('\0') != std::string_view::npos) return std::nullopt;
  return bytes;
}

// Owned jointly by the DbusSingleInstance and the service thread's closure, so the connection,
// context and loop last until both have let go. The object registration holds only a raw pointer
// to it.
struct State {
  std::string name;
  std::string path;
  uid_t uid = 0;
  std::function<void(ForwardedLaunch)> on_launch;
  GDBusConnection* conn = nullptr;
  GDBusNodeInfo* node = nullptr;
  GMainContext* ctx = nullptr;
  GMainLoop* loop = nullptr;
  guint registration = 0;
  std::mutex release_mutex;
  std::atomic<bool> released{false};

  // start can return before all of these are set, hence the tests for null.
  ~State() {
    if (loop) g_main_loop_unref(loop);
    if (ctx) g_main_context_unref(ctx);
    if (node) g_dbus_node_info_unref(node);
    if (conn) g_object_unref(conn);
  }
};

// The uid of the connection that sent a call, as the bus daemon knows it.
std::optional<uid_t> peer_uid(GDBusConnection* conn, const char* sender) {
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      conn, kDbusName, kDbusPath, kDbusName, "GetConnectionUnixUser",
      g_variant_new("(s)", sender), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
      kPeerQueryTimeoutMs, nullptr, &err);
  if (!reply) {
    take_message(err);
    return std::nullopt;
  }
  guint32 uid = 0;
  g_variant_get(reply, "(u)", &uid);
  g_variant_unref(reply);
  return uid_t(uid);
}

// Runs on the service thread. The checks go from method name to sender, types, contents and
// finally the released flag, and each branch answers inv exactly once before returning.
void on_method_call(GDBusConnection* conn, const gchar* sender, const gchar*, const gchar*,
                    const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                    gpointer user_data) {
  // The state outlives every dispatch: the service thread holds it while its loop runs.
  auto& st = *static_cast<State*>(user_data);
  if (g_strcmp0(method, kSingleInstanceMethod) != 0) {
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod",
                                               "unknown method");
    return;
  }
  // Only our own user's processes may hand us launches.
  auto uid = sender ? peer_uid(conn, sender) : std::nullopt;
  if (!uid || *uid != st.uid) {
    g_dbus_method_invocation_return_dbus_error(inv, kAccessDenied,
                                               "launches are taken only from the same user");
    return;
  }
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(aayay)"))) {
    g_dbus_method_invocation_return_dbus_error(inv, kInvalidArgs,
                                               "expected an argument list and a directory");
    return;
  }
  GVariant* argv_v = g_variant_get_child_value(params, 0);
  GVariant* cwd_v = g_variant_get_child_value(params, 1);
  ForwardedLaunch launch;
  auto cwd = bytes_of(cwd_v);
  size_t count = g_variant_n_children(argv_v);
  bool typed = cwd.has_value();
  // typed and within stay separate because each leads to its own error. A count over
  // kMaxForwardedArgs makes within false at once, so the loop copies nothing.
  bool within = count <= kMaxForwardedArgs && (!cwd || cwd->size() <= kMaxForwardedCwd);
  // The directory counts towards the total: one of 4096 bytes leaves 262144 - 4096 = 258048 bytes
  // for all arguments together.
  size_t total = cwd ? cwd->size() : 0;
  for (size_t i = 0; typed && within && i < count; ++i) {
    GVariant* a = g_variant_get_child_value(argv_v, i);
    auto arg = bytes_of(a);
    typed = arg.has_value();
    total += arg ? arg->size() : 0;
    within = total <= kMaxForwardedBytes;
    // Copied only while both checks hold, and before a is released, since arg is a view into it.
    // The first bad argument ends the loop.
    if (typed && within) launch.args.emplace_back(*arg);
    g_variant_unref(a);
  }
  // cwd is a view into cwd_v, so the copy has to come before the unref below.
  if (typed && within) launch.cwd.assign(*cwd);
  g_variant_unref(argv_v);
  g_variant_unref(cwd_v);
  if (!typed) {
    g_dbus_method_invocation_return_dbus_error(inv, kInvalidArgs,
                                               "an argument or the directory holds a NUL byte");
    return;
  }
  if (!within) {
    g_dbus_method_invocation_return_dbus_error(inv, kLimitsExceeded,
                                               "the launch has too many or too long arguments");
    return;
  }
  if (st.released.load()) {
    g_dbus_method_invocation_return_dbus_error(inv, kEnding, "this instance is ending");
    return;
  }
  // Answer first: the later process ends as soon as it knows its launch arrived.
  g_dbus_method_invocation_return_value(inv, nullptr);
  if (st.on_launch) {
    // An exception from on_launch must not unwind through GLib's C frames. The caller already has
    // its answer, so the failure ends here.
    try {
      st.on_launch(std::move(launch));
    } catch (...) {
    }
  }
}

const GDBusInterfaceVTable kVTable = {on_method_call, nullptr, nullptr, {}};

class DbusSingleInstance final : public SingleInstance {
 public:
  explicit DbusSingleInstance(std::shared_ptr<State> st) : st_(std::move(st)) {}
  ~DbusSingleInstance() override { release(); }

  // The mutex makes a second caller wait until the first has finished; it then finds the flag set
  // and returns. The destructor relies on this after an explicit release.
  void release() override {
    std::lock_guard lock(st_->release_mutex);
    // Set before anything is torn down, so a call still being checked on the service thread is
    // answered with kEnding.
    if (st_->released.exchange(true)) return;
    // A launch that arrives after this, while the name is still held, meets an unknown object or
    // method, which hand_over also reads as Retry.
    if (st_->registration) g_dbus_connection_unregister_object(st_->conn, st_->registration);
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        st_->conn, kDbusName, kDbusPath, kDbusName, "ReleaseName",
        g_variant_new("(s)", st_->name.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        kCallTimeoutMs, nullptr, &err);
    if (reply) g_variant_unref(reply); else take_message(err);
    // Closing the connection gives the name up even if the call above failed.
    g_dbus_connection_close_sync(st_->conn, nullptr, nullptr);
    g_main_loop_quit(st_->loop);
  }

 private:
  std::shared_ptr<State> st_;
};

enum class Claim { Owner, Exists, Failed };

// Without the do-not-queue flag the bus would put this connection in line and could make it owner
// later, after its launch was handed over. Reply code 3, name held by another, becomes Exists;
// detail is written only on failure.
Claim request_name(GDBusConnection* conn, const std::string& name, std::string& detail) {
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      conn, kDbusName, kDbusPath, kDbusName, "RequestName",
      g_variant_new("(su)", name.c_str(), 4u /* DBUS_NAME_FLAG_DO_NOT_QUEUE */),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &err);
  if (!reply) {
    detail = "could not request the bus name " + name + ": " + take_message(err);
    return Claim::Failed;
  }
  guint32 code = 0;
  g_variant_get(reply, "(u)", &code);
  g_variant_unref(reply);
  if (code == 1 || code == 4) return Claim::Owner;  // primary owner, already owner
  return Claim::Exists;
}

// Hands our launch to the owner of the name. Retry means the owner went away meanwhile;
// Refused, that it lives but did not take the launch (detail: what it said).
enum class Handover { Done, Retry, Refused };

// Blocks for up to kCallTimeoutMs. The no-auto-start flag keeps the bus from launching a program
// for the name if its owner has just gone.
Handover hand_over(GDBusConnection* conn, const std::string& name, const std::string& path,
                   const std::vector<std::string>& args, const std::string& cwd,
                   std::string& detail) {
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      conn, name.c_str(), path.c_str(), name.c_str(), kSingleInstanceMethod,
      launch_call_parameters(args, cwd), G_VARIANT_TYPE("()"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
      kCallTimeoutMs, nullptr, &err);
  if (reply) {
    g_variant_unref(reply);
    return Handover::Done;
  }
  // Unknown object or method counts as gone too, since an owner withdraws its object before its
  // name. An error such as AccessDenied or LimitsExceeded comes from a living owner and gives
  // Refused.
  bool gone = g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
              g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
              g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
              g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT);
  bool timed_out = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
                   g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
                   g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT);
  // Drops the "GDBus.Error:" prefix with the error name, so detail holds just the owner's own
  // words.
  if (err && g_dbus_error_is_remote_error(err)) g_dbus_error_strip_remote_error(err);
  std::string said = take_message(err);
  detail = timed_out ? std::string("it did not answer") : said;
  return gone ? Handover::Retry : Handover::Refused;
}

}  // namespace

std::string single_instance_bus_name(const std::string& identifier) {
  return identifier + ".SingleInstance";
}

// Dots become slashes and characters outside letters, digits and underscore become "_", as object
// paths require: "org.example.App" gives "/org/example/App/SingleInstance".
std::string single_instance_object_path(const std::string& identifier) {
  std::string path = "/";
  for (char c : identifier) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_';
    path.push_back(c == '.' ? '/' : ok ? c : '_');
  }
  return path + "/SingleInstance";
}

std::unique_ptr<SingleInstance> SingleInstance::start(
    const std::string& identifier, const std::vector<std::string>& args, const std::string& cwd,
    std::function<void(ForwardedLaunch)> on_launch, InstanceRole& role, std::string& detail) {
  // The early returns below leave this role in place, so a failure before the name is settled lets
  // the process run without single instance.
  role = InstanceRole::NoBus;
  detail.clear();
  auto st = std::make_shared<State>();
  st->name = single_instance_bus_name(identifier);
  st->path = single_instance_object_path(identifier);
  st->uid = getuid();
  st->on_launch = std::move(on_launch);
  // The name doubles as the interface name, whose rules are narrower: a hyphen is valid in a bus
  // name but not in an interface name, so "org.example.my-app" stops here with NoBus.
  if (!g_dbus_is_name(st->name.c_str()) || g_dbus_is_unique_name(st->name.c_str()) ||
      !g_dbus_is_interface_name(st->name.c_str())) {
    detail = "\"" + st->name + "\" is not a valid bus name";
    return nullptr;
  }

  // A connection of our own, so that releasing the name can close it.
  std::string bus_error;
  st->conn = open_bus_connection(nullptr, &bus_error);
  if (!st->conn) {
    detail = "no session bus: " + bus_error;
    return nullptr;
  }

  GError* err = nullptr;
  st->node = g_dbus_node_info_new_for_xml(introspection_xml(st->name).c_str(), &err);
  if (!st->node) {
    detail = take_message(err);
    return nullptr;
  }
  st->ctx = g_main_context_new();
  st->loop = g_main_loop_new(st->ctx, FALSE);

  // At most five rounds with four pauses between them, 800 ms in all besides the calls. Another
  // round happens only after Retry, when the previous owner was going away.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The object is there before we own the name, so no call can find it missing. Calls are
    // dispatched in the context that is the thread's default while registering: ours.
    g_main_context_push_thread_default(st->ctx);
    st->registration = g_dbus_connection_register_object(
        st->conn, st->path.c_str(), st->node->interfaces[0], &kVTable,
        st.get(), nullptr, &err);
    g_main_context_pop_thread_default(st->ctx);
    if (!st->registration) {
      detail = take_message(err);
      return nullptr;
    }

    switch (request_name(st->conn, st->name, detail)) {
      case Claim::Failed:
        g_dbus_connection_unregister_object(st->conn, st->registration);
        g_dbus_connection_close_sync(st->conn, nullptr, nullptr);
        return nullptr;
      case Claim::Owner: {
        // Built before the thread so that the failure path below can undo everything through
        // release().
        auto service = std::make_unique<DbusSingleInstance>(st);
        // The closure's copy of st keeps the State alive while the loop runs. Calls that arrive
        // before the thread gets going wait in ctx.
        auto thread = spawn_thread([st] {
          g_main_context_push_thread_default(st->ctx);
          g_main_loop_run(st->loop);
          g_main_context_pop_thread_default(st->ctx);
        });
        if (!thread) {
          // Gives the name up again; otherwise later processes would find an owner with no thread
          // to answer them. The role stays NoBus.
          service->release();
          detail = "could not start the single-instance thread";
          return nullptr;
        }
        role = InstanceRole::Primary;
        return service;
      }
      case Claim::Exists:
        break;
    }
    // This process does not own the name, so it stops serving the object. The next round registers
    // it afresh, which would fail if the same interface were still registered at that path.
    g_dbus_connection_unregister_object(st->conn, st->registration);
    st->registration = 0;
    switch (hand_over(st->conn, st->name, st->path, args, cwd, detail)) {
      case Handover::Done:
        // An earlier round that ended in Retry may have left its error text here.
        detail.clear();
        role = InstanceRole::HandedOver;
        g_dbus_connection_close_sync(st->conn, nullptr, nullptr);
        return nullptr;
      case Handover::Refused:
        role = InstanceRole::Refused;
        g_dbus_connection_close_sync(st->conn, nullptr, nullptr);
        return nullptr;
      case Handover::Retry:
        break;  // the owner went away: try to own the name ourselves
    }
  }
  // The name kept an owner that never took a launch: still not ours to run beside.
  role = InstanceRole::Refused;
  // Replaces the text of the last Retry, which would only describe a passing state of the owner.
  detail = "it did not answer";
  g_dbus_connection_close_sync(st->conn, nullptr, nullptr);
  return nullptr;
}

SingleInstanceStarter dbus_single_instance() { return &SingleInstance::start; }

// The "aay" part of the format takes the builder and ends it, while "@ay" takes a finished
// variant. Because the builder is given its type up front, an empty args list still yields a valid
// empty array.
GVariant* launch_call_parameters(const std::vector<std::string>& args, const std::string& cwd) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("aay"));
  for (const auto& a : args) g_variant_builder_add_value(&b, bytes_variant(a));
  return g_variant_new("(aay@ay)", &b, bytes_variant(cwd));
}

}  // namespace corv::shell
