// Runs on a private session bus (dbus-run-session with tests/bus/session.conf).
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "common/channel.hpp"
#include "shell/single_instance.hpp"

using namespace corv;
using namespace corv::shell;
using namespace std::chrono_literals;

namespace {

// status stays -1 when the command could not be started at all; err then holds the spawn error
// instead of the child's standard error.
struct Ran {
  int status = -1;
  std::string out, err;
};

// Runs a command; env entries "NAME=value" replace or add variables.
Ran run(std::vector<std::string> argv, const char* cwd = nullptr,
        std::vector<std::string> env = {}) {
  // g_spawn_sync wants a null-terminated array of mutable pointers. They point into the strings of
  // argv, which this function owns by value, so they stay good until the child has ended.
  std::vector<char*> av;
  for (auto& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  // A copy of this process's environment, so the changes below reach the child alone.
  // g_environ_setenv may move the array, which is why its result is assigned back each time.
  gchar** envp = g_get_environ();
  for (const auto& e : env) {
    auto eq = e.find('=');
    // Split at the first '=' only, so a value may hold more of them:
    // "DBUS_SESSION_BUS_ADDRESS=unix:path=/x" sets the value "unix:path=/x".
    envp = g_environ_setenv(envp, e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), TRUE);
  }
  gchar *out = nullptr, *err = nullptr;
  gint wait = 0;
  GError* error = nullptr;
  Ran r;
  // Blocks this thread until the child ends. A child that calls a Primary of this process still
  // gets its answer, because the service does its work on another thread.
  if (g_spawn_sync(cwd, av.data(), envp, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err, &wait,
                   &error)) {
    // An exit with 30 gives 30; a death by signal 9 gives 128 + 9 = 137, as a shell would report
    // it, so a crash does not pass for one of the probe's exit codes.
    r.status = WIFEXITED(wait) ? WEXITSTATUS(wait) : 128 + WTERMSIG(wait);
    r.out = out ? out : "";
    r.err = err ? err : "";
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  } else {
    r.err = error->message;
    g_error_free(error);
  }
  g_free(out);
  g_free(err);
  g_strfreev(envp);
  return r;
}

struct Reported {
  ForwardedLaunch launch;
  // Taken inside the service's callback, so tests can check which thread reported the launch.
  std::thread::id thread;
};

// A primary service in this process whose reported launches arrive on a channel.
struct Primary {
  std::string id;
  std::unique_ptr<SingleInstance> service;
  Receiver<Reported> reports;

  explicit Primary(std::string identifier) : id(std::move(identifier)) {
    auto [tx, rx] = channel<Reported>();
    reports = std::move(rx);
    InstanceRole role;
    std::string detail;
    // The callback runs on the service's thread, so it only notes that thread's id and sends the
    // launch on; the test thread picks it up with next().
    service = SingleInstance::start(
        id, {"corvane-desktop"}, "/",
        [tx](ForwardedLaunch l) { tx.send({std::move(l), std::this_thread::get_id()}); }, role,
        detail);
    // EXPECT rather than ASSERT, since a fatal assertion returns from its function and cannot be
    // used in a constructor.
    EXPECT_EQ(role, InstanceRole::Primary) << detail;
    EXPECT_TRUE(service);
  }
  // Empty when nothing came within wait. Tests that expect a report use the long default, which
  // returns as soon as one arrives; those that expect none pass 200ms, because that time is always
  // spent in full.
  std::optional<Reported> next(std::chrono::milliseconds wait = 5s) {
    auto r = reports.recv_timeout(wait);
    return r.ok() ? std::move(r.value) : std::nullopt;
  }
};

// Calls the launch method from a connection of this process; "" on success, else the error.
std::string call(const std::string& id, GVariant* params) {
  GError* err = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  // A private connection rather than the shared one of g_bus_get_sync, so every call comes from a
  // new bus client and closing it below disturbs nobody else. The message-bus flag makes GIO
  // register the client with the bus, which it needs before it can call other names.
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      address,
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  g_free(address);
  if (!conn) return std::string("no connection: ") + err->message;
  std::string name = single_instance_bus_name(id);
  // Takes over a floating params, so a value built for one call must not be used for a second.
  GVariant* reply = g_dbus_connection_call_sync(
      conn, name.c_str(), single_instance_object_path(id).c_str(), name.c_str(),
      kSingleInstanceMethod, params, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
  std::string result;
  if (reply) {
    g_variant_unref(reply);
  } else {
    // The D-Bus name, such as org.freedesktop.DBus.Error.InvalidArgs, exists only when the other
    // side sent the error; a local failure falls back to the message text.
    gchar* remote = g_dbus_error_get_remote_error(err);
    result = remote ? remote : err->message;
    g_free(remote);
    g_error_free(err);
  }
  g_dbus_connection_close_sync(conn, nullptr, nullptr);
  g_object_unref(conn);
  return result;
}

GVariant* launch_params(const std::vector<std::string>& args, const std::string& cwd) {
  return launch_call_parameters(args, cwd);
}

}  // namespace

TEST(SingleInstanceBus, SecondProcessHandsOverItsLaunchAndEndsWithZero) {
  Primary first("test.corvane.HandOver");
  char tmpl[] = "/tmp/corv-si-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  // A working folder whose name is not UTF-8 arrives byte for byte, like the arguments.
  const std::string dir = std::string(tmpl) + "/caf\xE9";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);

  // "b\xFF" "d" is two literals because a hex escape runs on through hex digits: "\xFFd" would be
  // read as one escape that is too large. The empty last argument checks that it is not lost on
  // the way.
  Ran second = run({CORV_SI_PROBE, "start", first.id, "corvane-desktop", "--import-corv",
                    "/home/u/caf\xE9.CORV", "b\xFF" "d", ""},
                   dir.c_str());
  EXPECT_EQ(second.status, 0) << second.err;
  auto got = first.next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->launch.args,
            (std::vector<std::string>{"corvane-desktop", "--import-corv", "/home/u/caf\xE9.CORV",
                                      "b\xFF" "d", ""}));
  EXPECT_EQ(got->launch.cwd, dir);
  EXPECT_NE(got->thread, std::this_thread::get_id());

  // Every launch is reported on the same service thread.
  Ran third = run({CORV_SI_PROBE, "start", first.id, "corvane-desktop"}, "/");
  EXPECT_EQ(third.status, 0) << third.err;
  auto again = first.next();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->launch.args, std::vector<std::string>{"corvane-desktop"});
  EXPECT_EQ(again->launch.cwd, "/");
  EXPECT_EQ(again->thread, got->thread);
  rmdir(dir.c_str());
  rmdir(tmpl);
}

TEST(SingleInstanceBus, ReleaseGivesTheNameToTheNextLaunch) {
  Primary first("test.corvane.Release");
  first.service->release();
  first.service->release();  // twice is harmless
  // Status 10 means the probe became primary itself; 0 would mean that somebody still held the
  // name and took the launch.
  Ran next = run({CORV_SI_PROBE, "start", first.id, "corvane-desktop"});
  EXPECT_EQ(next.status, 10) << "the next launch must own the name: " << next.err;
  EXPECT_FALSE(first.next(200ms)) << "no launch is reported after release";
}

TEST(SingleInstanceBus, RefusesALaunchFromAnotherUser) {
  Primary first("test.corvane.OtherUser");
  const std::vector<std::string> launch{"/", "corvane-desktop", "--import-corv", "/tmp/x.corv"};
  // setpriv switches user and group before it runs the probe, so the bus sees a different user id.
  // Changing ids needs privileges, so the test has to run as root.
  std::vector<std::string> as_stranger{"setpriv", "--reuid=65534", "--regid=65534",
                                       "--clear-groups", CORV_SI_PROBE, "launch", first.id};
  // The first entry of launch is the working folder and the other three are the arguments, hence
  // the size of 3 checked below.
  as_stranger.insert(as_stranger.end(), launch.begin(), launch.end());
  Ran stranger = run(as_stranger);
  EXPECT_EQ(stranger.status, 1) << stranger.err;
  EXPECT_EQ(stranger.out, "org.freedesktop.DBus.Error.AccessDenied");

  // The same call from our own user goes through, and is the first one reported.
  std::vector<std::string> as_own{CORV_SI_PROBE, "launch", first.id};
  as_own.insert(as_own.end(), launch.begin(), launch.end());
  Ran own = run(as_own);
  EXPECT_EQ(own.status, 0) << own.out << own.err;
  auto got = first.next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->launch.args.size(), 3u);
  // Both calls carry the same launch, so the contents cannot tell them apart. One report and then
  // silence shows that the refused call was not passed on.
  EXPECT_FALSE(first.next(200ms));
}

TEST(SingleInstanceBus, RefusesWrongTypesAndLaunchesBeyondTheBounds) {
  Primary first("test.corvane.Bounds");
  const std::string invalid = "org.freedesktop.DBus.Error.InvalidArgs";
  const std::string limits = "org.freedesktop.DBus.Error.LimitsExceeded";
  std::vector<std::string> max_args(kMaxForwardedArgs, "a");
  std::vector<std::string> too_many(kMaxForwardedArgs + 1, "a");
  std::string cwd_max(kMaxForwardedCwd, 'c');
  std::string cwd_over(kMaxForwardedCwd + 1, 'c');
  // Argument bytes and directory together at and past the bound.
  std::string big(kMaxForwardedBytes - 1 - 2 * 1024, 'x');
  // With the folder "/" the total is (max - 1 - 2048) + 2048 + 1 = max, which is accepted; the
  // folder "//" adds one byte and goes over.
  std::vector<std::string> at_bound{big, std::string(2 * 1024, 'y')};

  // The values are built once here and each is used up by its single call. Strings with a NUL are
  // given an explicit length, as the plain literal would end at the NUL.
  struct Case {
    const char* what;
    GVariant* params;
    std::string error;  // "" when accepted
  } cases[] = {
      {"plain launch", launch_params({"corvane-desktop"}, "/home"), ""},
      {"no arguments at all", launch_params({}, "/"), ""},
      {"bytes that are not UTF-8", launch_params({"caf\xE9.corv"}, "/d\xFF"), ""},
      {"a string for the list", g_variant_new("(ss)", "corvane-desktop", "/"), invalid},
      {"text instead of bytes",
       g_variant_new("(@ass)", g_variant_new_strv(nullptr, 0), "/"), invalid},
      {"a number for the directory",
       g_variant_new("(@aayu)", g_variant_new_bytestring_array(nullptr, 0), 5u), invalid},
      {"no directory", g_variant_new("(@aay)", g_variant_new_bytestring_array(nullptr, 0)),
       invalid},
      {"a NUL inside an argument", launch_params({std::string("a\0b", 3)}, "/"), invalid},
      {"a NUL ending the directory", launch_params({"p"}, std::string("/\0", 2)), invalid},
      {"the most arguments", launch_params(max_args, "/"), ""},
      {"one argument too many", launch_params(too_many, "/"), limits},
      {"the longest directory", launch_params({"p"}, cwd_max), ""},
      {"a directory too long", launch_params({"p"}, cwd_over), limits},
      {"the most bytes", launch_params(at_bound, "/"), ""},
      {"one byte too many", launch_params(at_bound, "//"), limits},
  };
  size_t accepted = 0;
  for (auto& c : cases) {
    EXPECT_EQ(call(first.id, c.params), c.error) << c.what;
    if (c.error.empty()) {
      // Each accepted launch is taken off the channel before the next case, so a wrongly reported
      // refusal would be left over for the check at the end.
      auto got = first.next();
      ASSERT_TRUE(got) << c.what;
      ++accepted;
    }
  }
  EXPECT_EQ(accepted, 6u);
  EXPECT_FALSE(first.next(200ms)) << "a refused launch must not be reported";
}

TEST(SingleInstanceBus, WithoutABusRunsAlone) {
  Ran alone = run({CORV_SI_PROBE, "start", "test.corvane.NoBus", "corvane-desktop"}, nullptr,
                  {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/corv-bus"});
  EXPECT_EQ(alone.status, 20) << alone.err;
  EXPECT_NE(alone.err.find("no session bus"), std::string::npos) << alone.err;

  // Starts as a different role, so the check below proves that start() wrote the result.
  InstanceRole role = InstanceRole::Primary;
  std::string detail;
  // Two dots in a row leave an empty name element, which D-Bus forbids. The role is NoBus here
  // although a session bus is running.
  auto none = SingleInstance::start("bad..name", {}, "/", nullptr, role, detail);
  EXPECT_FALSE(none);
  EXPECT_EQ(role, InstanceRole::NoBus);
  EXPECT_EQ(detail, "\"bad..name.SingleInstance\" is not a valid bus name");
}

// A process that found a live owner never runs alone: a refusal or a missing answer ends it
// as Refused (the start fails), never as NoBus.
TEST(SingleInstanceBus, ALaunchTheOwnerRefusedOrLeftUnansweredIsRefused) {
  Primary first("test.corvane.Refused");
  std::vector<std::string> many{CORV_SI_PROBE, "start", first.id};
  for (int i = 0; i < 2000; ++i) many.push_back("a");
  std::vector<std::string> long_ones{CORV_SI_PROBE, "start", first.id, "corvane-desktop"};
  // Three arguments of 122880 bytes exceed the service's bound together, while each stays below
  // the 128 KiB that Linux allows for a single argument; a longer one would keep the probe from
  // starting.
  for (int i = 0; i < 3; ++i) long_ones.push_back(std::string(120 * 1024, 'x'));
  for (auto* argv : {&many, &long_ones}) {
    Ran later = run(*argv);
    EXPECT_EQ(later.status, 30) << later.err;
    EXPECT_NE(later.err.find("the launch has too many or too long arguments"), std::string::npos)
        << later.err;
  }
  EXPECT_FALSE(first.next(200ms)) << "a refused launch must not be reported";

  // An owner that holds the name but has no launch object: it never takes the launch.
  // An owner whose calls are never dispatched: the launch waits for the call's time limit.
  struct Owner {
    const char* id;
    bool with_object;
  } owners[] = {{"test.corvane.NoObject", false}, {"test.corvane.Deaf", true}};
  for (const auto& o : owners) {
    SCOPED_TRACE(o.id);
    GError* err = nullptr;
    GDBusConnection* conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    ASSERT_TRUE(conn);
    // Calls to the object registered below are queued on this context, so the handler never runs
    // and the caller gets no reply.
    GMainContext* idle = g_main_context_new();  // never iterated
    guint reg = 0;
    GDBusNodeInfo* node = nullptr;
    if (o.with_object) {
      std::string name = single_instance_bus_name(o.id);
      std::string xml = "<node><interface name='" + name + "'><method name='Launch'>"
                        "<arg type='aay' direction='in'/><arg type='ay' direction='in'/>"
                        "</method></interface></node>";
      node = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
      static const GDBusInterfaceVTable vtable = {
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
             GDBusMethodInvocation* inv, gpointer) { g_dbus_method_invocation_return_value(inv, nullptr); },
          nullptr, nullptr, {}};
      // GDBus delivers an object's calls to the context that is the thread's default at
      // registration. It must be pushed before registering and popped right after, so that nothing
      // else here ends up on it.
      g_main_context_push_thread_default(idle);
      reg = g_dbus_connection_register_object(conn, single_instance_object_path(o.id).c_str(),
                                              node->interfaces[0], &vtable, nullptr, nullptr, &err);
      g_main_context_pop_thread_default(idle);
      ASSERT_NE(reg, 0u);
    }
    guint own = g_bus_own_name_on_connection(conn, single_instance_bus_name(o.id).c_str(),
                                             G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, nullptr, nullptr,
                                             nullptr, nullptr);
    // Owned once the bus says so.
    bool owned = false;
    // The name is requested asynchronously and no main loop runs here to report the outcome, so
    // the bus itself is asked, up to 100 times with 20 ms between. Starting the probe too early
    // would let it become primary and exit with 10.
    for (int i = 0; i < 100 && !owned; ++i) {
      GVariant* r = g_dbus_connection_call_sync(
          conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "NameHasOwner", g_variant_new("(s)", single_instance_bus_name(o.id).c_str()),
          G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
      if (r) {
        gboolean has = FALSE;
        g_variant_get(r, "(b)", &has);
        g_variant_unref(r);
        owned = has;
      }
      if (!owned) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(owned);
    Ran later = run({CORV_SI_PROBE, "start", o.id, "corvane-desktop"});
    EXPECT_EQ(later.status, 30) << later.err;
    EXPECT_NE(later.err.find("it did not answer"), std::string::npos) << later.err;
    // The connection is the process's shared one, so the name and the object are taken back
    // explicitly rather than left to end with it. reg and node are still 0 and null for the owner
    // without an object.
    g_bus_unown_name(own);
    if (reg) g_dbus_connection_unregister_object(conn, reg);
    if (node) g_dbus_node_info_unref(node);
    g_main_context_unref(idle);
    g_object_unref(conn);
  }
}
