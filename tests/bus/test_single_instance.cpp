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

struct Ran {
  int status = -1;
  std::string out, err;
};

// Runs a command; env entries "NAME=value" replace or add variables.
Ran run(std::vector<std::string> argv, const char* cwd = nullptr,
        std::vector<std::string> env = {}) {
  std::vector<char*> av;
  for (auto& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  gchar** envp = g_get_environ();
  for (const auto& e : env) {
    auto eq = e.find('=');
    envp = g_environ_setenv(envp, e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), TRUE);
  }
  gchar *out = nullptr, *err = nullptr;
  gint wait = 0;
  GError* error = nullptr;
  Ran r;
  if (g_spawn_sync(cwd, av.data(), envp, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err, &wait,
                   &error)) {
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
    service = SingleInstance::start(
        id, {"corvane-desktop"}, "/",
        [tx](ForwardedLaunch l) { tx.send({std::move(l), std::this_thread::get_id()}); }, role,
        detail);
    EXPECT_EQ(role, InstanceRole::Primary) << detail;
    EXPECT_TRUE(service);
  }
  std::optional<Reported> next(std::chrono::milliseconds wait = 5s) {
    auto r = reports.recv_timeout(wait);
    return r.ok() ? std::move(r.value) : std::nullopt;
  }
};

// Calls the launch method from a connection of this process; "" on success, else the error.
std::string call(const std::string& id, GVariant* params) {
  GError* err = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      address,
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  g_free(address);
  if (!conn) return std::string("no connection: ") + err->message;
  std::string name = single_instance_bus_name(id);
  GVariant* reply = g_dbus_connection_call_sync(
      conn, name.c_str(), single_instance_object_path(id).c_str(), name.c_str(),
      kSingleInstanceMethod, params, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
  std::string result;
  if (reply) {
    g_variant_unref(reply);
  } else {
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
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  for (const auto& a : args) g_variant_builder_add(&b, "s", a.c_str());
  return g_variant_new("(ass)", &b, cwd.c_str());
}

}  // namespace

TEST(SingleInstanceBus, SecondProcessHandsOverItsLaunchAndEndsWithZero) {
  Primary first("test.corvane.HandOver");
  char dir[] = "/tmp/corv-si-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));

  Ran second = run({CORV_SI_PROBE, "start", first.id, "corvane-desktop", "--import-corv",
                    "/home/u/Part.CORV", "b\xFF" "d"},
                   dir);
  EXPECT_EQ(second.status, 0) << second.err;
  auto got = first.next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->launch.args,
            (std::vector<std::string>{"corvane-desktop", "--import-corv", "/home/u/Part.CORV",
                                      "b\xEF\xBF\xBD" "d"}));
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
  rmdir(dir);
}

TEST(SingleInstanceBus, ReleaseGivesTheNameToTheNextLaunch) {
  Primary first("test.corvane.Release");
  first.service->release();
  first.service->release();  // twice is harmless
  Ran next = run({CORV_SI_PROBE, "start", first.id, "corvane-desktop"});
  EXPECT_EQ(next.status, 10) << "the next launch must own the name: " << next.err;
  EXPECT_FALSE(first.next(200ms)) << "no launch is reported after release";
}

TEST(SingleInstanceBus, RefusesALaunchFromAnotherUser) {
  Primary first("test.corvane.OtherUser");
  const std::string params = "(['corvane-desktop', '--import-corv', '/tmp/x.corv'], '/')";
  Ran stranger = run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                      CORV_SI_PROBE, "call", first.id, params});
  EXPECT_EQ(stranger.status, 1) << stranger.err;
  EXPECT_EQ(stranger.out, "org.freedesktop.DBus.Error.AccessDenied");

  // The same call from our own user goes through, and is the first one reported.
  Ran own = run({CORV_SI_PROBE, "call", first.id, params});
  EXPECT_EQ(own.status, 0) << own.out << own.err;
  auto got = first.next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->launch.args.size(), 3u);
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
  std::vector<std::string> at_bound{big, std::string(2 * 1024, 'y')};

  struct Case {
    const char* what;
    GVariant* params;
    std::string error;  // "" when accepted
  } cases[] = {
      {"plain launch", launch_params({"corvane-desktop"}, "/home"), ""},
      {"no arguments at all", launch_params({}, "/"), ""},
      {"a string for the list", g_variant_new("(ss)", "corvane-desktop", "/"), invalid},
      {"a number for the directory",
       g_variant_new("(@asu)", g_variant_new_strv(nullptr, 0), 5u), invalid},
      {"no directory", g_variant_new("(@as)", g_variant_new_strv(nullptr, 0)), invalid},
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
      auto got = first.next();
      ASSERT_TRUE(got) << c.what;
      ++accepted;
    }
  }
  EXPECT_EQ(accepted, 5u);
  EXPECT_FALSE(first.next(200ms)) << "a refused launch must not be reported";
}

TEST(SingleInstanceBus, WithoutABusRunsAlone) {
  Ran alone = run({CORV_SI_PROBE, "start", "test.corvane.NoBus", "corvane-desktop"}, nullptr,
                  {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/corv-bus"});
  EXPECT_EQ(alone.status, 20) << alone.err;
  EXPECT_NE(alone.err.find("no session bus"), std::string::npos) << alone.err;

  InstanceRole role = InstanceRole::Primary;
  std::string detail;
  auto none = SingleInstance::start("bad..name", {}, "/", nullptr, role, detail);
  EXPECT_FALSE(none);
  EXPECT_EQ(role, InstanceRole::NoBus);
  EXPECT_EQ(detail, "\"bad..name.SingleInstance\" is not a valid bus name");
}
