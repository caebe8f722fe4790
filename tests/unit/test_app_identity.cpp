/*
 * Checks the application's fixed identity and the permissions built on it. One context, created on
 * first use, is shared by the tests that inspect names, icon and manifests, while the tests of its
 * construction pass their own callbacks to see the thread, the stack and the failure exits.
 * Further tests feed the manifest, version and origin parsers with good and bad text. The last
 * test joins the parts: it loads the context's manifests into a permission store, adds the two
 * capabilities in turn and asks what different callers may do.
 */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstring>

#include "app/acl.hpp"
#include "app/capabilities.hpp"
#include "app/context.hpp"
#include "shell/permissions.hpp"

using namespace corv;
using namespace corv::app;

namespace {

// Built once, on the first call, and never deleted, so the reference stays valid for all tests and
// no destructor runs at exit.
const shell::Context& context() {
  static const shell::Context* c = new shell::Context(create_context());
  return *c;
}

// Kept in alphabetical order, because the manifest test below compares by position. A new command
// must go in at its sorted place, and the counts 11 and 22 in the tests change with it.
const char* kCommands[] = {"cancel_update",     "check_update",   "choose_slicer",
                           "get_slicer",        "install_update", "next_project_file",
                           "open_in_slicer",    "read_dropped_file", "reserve_update",
                           "save_component",    "save_export"};

}  // namespace

TEST(AppIdentity, ContextCarriesTheFixedIdentity) {
  const auto& c = context();
  EXPECT_EQ(c.product_name, "Corvane");
  EXPECT_EQ(c.identifier, "app.corvane.Desktop");
  EXPECT_EQ(std::count(c.identifier.begin(), c.identifier.end(), '.'), 2);
  // The identifier has to work as the stem of a D-Bus name. A unique name, which starts with a
  // colon, is assigned by the bus and cannot be requested, so that form is ruled out too.
  std::string bus = c.identifier + ".SingleInstance";
  EXPECT_TRUE(g_dbus_is_name(bus.c_str()) && !g_dbus_is_unique_name(bus.c_str()));
  EXPECT_EQ(c.version.major, 0u);
  EXPECT_EQ(c.version.minor, 1u);
  EXPECT_EQ(c.version.patch, 0u);
  EXPECT_EQ(c.version.pre, "");
  EXPECT_EQ(c.version.build, "");
  EXPECT_EQ(c.description, "Corvane desktop app: the server in a native window");
  EXPECT_EQ(c.package_name, "corvane-desktop");
  EXPECT_EQ(c.authors, "");
  EXPECT_EQ(c.icon_files,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                      "icons/128x128@2x.png", "icons/icon.png", "icons/icon.ico"}));
  EXPECT_TRUE(c.assets.empty());
  std::vector<std::string> names;
  for (const auto& m : c.manifests) names.push_back(m.name);
  // The order matters as well as the names: later checks take the application's own manifest from
  // index 0.
  EXPECT_EQ(names, (std::vector<std::string>{"__app-acl__", "core:event", "core:window"}));
  EXPECT_EQ(c.manifests[0].prefix, "");
}

TEST(AppIdentity, EmbedsThe32PixelIconAsRawRgba) {
  const auto& c = context();
  ASSERT_EQ(c.icon_width, 32u);
  ASSERT_EQ(c.icon_height, 32u);
  // 32 rows of 32 pixels at 4 bytes make 4096.
  ASSERT_EQ(c.icon_rgba.size(), 4096u);
  // The committed PNG, decoded here, is what the build embedded.
  GError* err = nullptr;
  GdkPixbuf* pb = gdk_pixbuf_new_from_file(CORV_SOURCE_DIR "/icons/32x32.png", &err);
  ASSERT_TRUE(pb) << err->message;
  // Alpha means four bytes per pixel, which the comparison of 128-byte rows relies on.
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(pb));
  int stride = gdk_pixbuf_get_rowstride(pb);
  const guchar* px = gdk_pixbuf_read_pixels(pb);
  // Compared row by row because the decoder may pad its rows: the stride can exceed the 32 * 4 =
  // 128 bytes of pixels, while the embedded copy is packed.
  for (int y = 0; y < 32; ++y)
    ASSERT_EQ(std::memcmp(px + y * stride, c.icon_rgba.data() + y * 128, 128), 0) << "row " << y;
  g_object_unref(pb);
  // Byte 3 is the alpha of pixel (0, 0).
  EXPECT_EQ(c.icon_rgba[3], 0) << "the corner is transparent";
  // Pixel (16, 16) is number 16 * 32 + 16 = 528, so its alpha lies at byte 528 * 4 + 3 = 2115.
  EXPECT_EQ(c.icon_rgba[(16 * 32 + 16) * 4 + 3], 255) << "the middle is opaque";

  struct Size {
    const char* file;
    int px;
  } sizes[] = {{"128x128.png", 128}, {"128x128@2x.png", 256}, {"icon.png", 512}, {"icon.ico", 256}};
  // The expected size is in real pixels, so the "@2x" file of a nominal 128 measures 256.
  for (const auto& s : sizes) {
    std::string path = std::string(CORV_SOURCE_DIR "/icons/") + s.file;
    GdkPixbuf* icon = gdk_pixbuf_new_from_file(path.c_str(), &err);
    ASSERT_TRUE(icon) << s.file << ": " << err->message;
    EXPECT_EQ(gdk_pixbuf_get_width(icon), s.px) << s.file;
    EXPECT_EQ(gdk_pixbuf_get_height(icon), s.px) << s.file;
    g_object_unref(icon);
  }
}

TEST(AppAcl, HoldsOneAllowAndOneDenyPerCommandInKeyOrder) {
  auto m = app_acl_manifest();
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->name, "__app-acl__");
  ASSERT_EQ(m->permissions.size(), 22u);
  // The first eleven entries are the allows and the next eleven the denies, both in command order.
  // Entry 12, for example, is a deny with 12 % 11 = 1, so it must be "deny-check-update" and deny
  // "check_update".
  for (size_t i = 0; i < 22; ++i) {
    bool allow = i < 11;
    std::string command = kCommands[i % 11];
    std::string id = (allow ? "allow-" : "deny-") + command;
    // Underscores become hyphens in the identifier alone; the command in the allow or deny list
    // keeps its spelling.
    std::replace(id.begin(), id.end(), '_', '-');
    const auto& p = m->permissions[i];
    EXPECT_EQ(p.identifier, id);
    EXPECT_EQ(p.allow, allow ? std::vector<std::string>{command} : std::vector<std::string>{}) << id;
    EXPECT_EQ(p.deny, allow ? std::vector<std::string>{} : std::vector<std::string>{command}) << id;
  }
  EXPECT_EQ(context().manifests[0].permissions.size(), 22u);
}

// The bad texts cover empty input, a wrong top-level type, missing, unknown and repeated keys, a
// permission without commands, an allow value that is no list or holds a number, and two
// permissions with the same identifier.
TEST(AppAcl, RefusesMalformedManifests) {
  const char* bad[] = {
      "",
      "[]",
      R"({"name": "x"})",
      R"({"name": "x", "permissions": [], "extra": 1})",
      R"({"name": "x", "name": "y", "permissions": []})",
      R"({"name": "x", "permissions": [{"identifier": "a"}]})",
      R"({"name": "x", "permissions": [{"identifier": "a", "commands": {"allow": "c", "deny": []}}]})",
      R"({"name": "x", "permissions": [{"identifier": "a", "commands": {"allow": [1], "deny": []}}]})",
      R"({"name": "x", "permissions": [{"identifier": "a", "commands": {"allow": [], "deny": []}},
                                        {"identifier": "a", "commands": {"allow": [], "deny": []}}]})",
  };
  for (const char* text : bad) EXPECT_FALSE(parse_acl_manifest(text)) << text;
  // Input order is not kept: "b" is written first here, yet "a" must come out at index 0.
  auto sorted = parse_acl_manifest(
      R"({"name": "x", "permissions": [{"identifier": "b", "commands": {"allow": [], "deny": []}},
                                        {"identifier": "a", "commands": {"allow": ["c"], "deny": []}}]})");
  ASSERT_TRUE(sorted) << sorted.error();
  EXPECT_EQ(sorted->permissions[0].identifier, "a");
}

// Three numeric parts are required, without leading zeros. A hyphen after the plus sign belongs to
// the build part, so "1.2.3+abc-def" has no pre-release, and an empty pre-release after a hyphen
// is refused. The last case has a major number above the 64-bit maximum of 18446744073709551615,
// which must fail instead of wrapping.
TEST(AppIdentity, ParsesVersions) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t major, minor, patch;
    const char *pre, *build;
  } cases[] = {
      {"0.1.0", true, 0, 1, 0, "", ""},
      {"12.0.345", true, 12, 0, 345, "", ""},
      {"1.2.3-beta.1+abc", true, 1, 2, 3, "beta.1", "abc"},
      {"1.2.3+abc-def", true, 1, 2, 3, "", "abc-def"},
      {"1.2", false, 0, 0, 0, "", ""},
      {"1.2.3.4", false, 0, 0, 0, "", ""},
      {"01.2.3", false, 0, 0, 0, "", ""},
      {"1.2.x", false, 0, 0, 0, "", ""},
      {"1.2.3-", false, 0, 0, 0, "", ""},
      {"", false, 0, 0, 0, "", ""},
      {"99999999999999999999.0.0", false, 0, 0, 0, "", ""},
  };
  for (const auto& c : cases) {
    auto v = parse_version(c.text);
    // A fatal assertion, because the lines below dereference v and must not run when an expected
    // parse failed.
    ASSERT_EQ(bool(v), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(v->major, c.major) << c.text;
    EXPECT_EQ(v->minor, c.minor) << c.text;
    EXPECT_EQ(v->patch, c.patch) << c.text;
    EXPECT_EQ(v->pre, c.pre) << c.text;
    EXPECT_EQ(v->build, c.build) << c.text;
  }
}

// The callback measures the thread it runs on and writes to locals of the test through its
// reference captures. These are read after create_context_with has returned the finished context.
TEST(AppIdentity, ContextIsBuiltOnAThreadWithAnEightMebibyteStack) {
  size_t stack = 0;
  bool other_thread = false;
  pthread_t caller = pthread_self();
  auto c = create_context_with([&]() -> Expected<shell::Context, std::string> {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    other_thread = !pthread_equal(caller, pthread_self());
    return generate_context_on_thread({});
  });
  EXPECT_TRUE(other_thread);
  // A lower bound, so a platform that gives the thread a larger stack still passes.
  EXPECT_GE(stack, size_t(8 * 1024 * 1024));
  EXPECT_EQ(c.identifier, "app.corvane.Desktop");
}

TEST(AppIdentityDeathTest, AFailedContextEndsTheProcessWith101) {
  // This style runs the test binary again for the dying statement instead of going on in a plain
  // fork, which matters as the context is built on a second thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A returned error is an ordinary failure, and its text appears in the message. The anchors ^
  // and $ make the pattern cover the whole of stderr, so extra output fails the test.
  EXPECT_EXIT(create_context_with([]() -> Expected<shell::Context, std::string> {
                return unexpected(std::string("invalid version \"x\""));
              }),
              ::testing::ExitedWithCode(101),
              "^creating the application context failed: invalid version \"x\"\n$");
  // An exception thrown by the callback takes the other path: same exit code, but a fixed text
  // that does not name the exception.
  EXPECT_EXIT(create_context_with([]() -> Expected<shell::Context, std::string> {
                throw std::bad_alloc();
              }),
              ::testing::ExitedWithCode(101),
              "^creating the generated application context failed fatally: ended abnormally\n$");
}

// Credentials, path, query and fragment are dropped, the host is normalised and a port goes away
// when it is the scheme's default. Thus https with 443 loses its port while 8443 stays, and the
// long form of the IPv6 loopback address becomes [::1].
TEST(AppCapabilities, OriginTextOfAnnouncedUrls) {
  struct Case {
    const char* url;
    const char* text;  // "" when refused
  } cases[] = {
      {"http://127.0.0.1:4820", "http://127.0.0.1:4820"},
      {"http://127.0.0.1:4820/", "http://127.0.0.1:4820"},
      {"http://localhost:80/app/", "http://localhost"},
      {"http://[::1]:4820/", "http://[::1]:4820"},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]"},
      {"https://LOCALHOST:443/x", "https://localhost"},
      {"https://localhost:8443", "https://localhost:8443"},
      {"http://user:pw@127.0.0.1:4820/p?q#f", "http://127.0.0.1:4820"},
      {"corv://localhost/", ""},
      {"127.0.0.1:4820", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto t = origin_text(c.url);
    if (*c.text) {
      // Fatal, since the next line reads the value.
      ASSERT_TRUE(t) << c.url << ": " << t.error();
      EXPECT_EQ(*t, c.text) << c.url;
    } else {
      EXPECT_FALSE(t) << c.url;
    }
  }
}

// The two capabilities are opposites in reach: the placeholder is local with no remote URL, the
// app bar is remote and bound to a single origin. Both are limited to the window "main".
TEST(AppCapabilities, BuildsPlaceholderAndAppBar) {
  auto p = placeholder_capability();
  EXPECT_EQ(p.identifier, "placeholder");
  EXPECT_EQ(p.description, "");
  EXPECT_TRUE(p.local);
  EXPECT_TRUE(p.remote_urls.empty());
  EXPECT_EQ(p.windows, std::vector<std::string>{"main"});
  EXPECT_EQ(p.permissions, (std::vector<std::string>{std::begin(kPlaceholderPermissions),
                                                     std::end(kPlaceholderPermissions)}));
  EXPECT_EQ(p.permissions.size(), 7u);

  // The path and the default port 80 must not survive into the remote URL checked below.
  auto a = app_bar_capability("http://localhost:80/app/");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->identifier, "app-bar");
  EXPECT_FALSE(a->local);
  EXPECT_EQ(a->remote_urls, std::vector<std::string>{"http://localhost"});
  EXPECT_EQ(a->windows, std::vector<std::string>{"main"});
  ASSERT_EQ(a->permissions.size(), 22u);
  // Positions 11 and 21, the latter being the last of 22, pin the order of the list, which differs
  // here from the alphabetical order of kCommands.
  EXPECT_EQ(a->permissions[11], "allow-save-export");
  EXPECT_EQ(a->permissions[21], "allow-cancel-update");
  EXPECT_FALSE(app_bar_capability("corv://localhost/"));
  EXPECT_FALSE(app_bar_capability("ws://localhost:4820/"));
}

// Grants are added step by step, with checks in between, so the order of the add_capability calls
// is part of the test.
TEST(AppCapabilities, GrantWhatEachPageMayCall) {
  shell::PermissionStore store(context().manifests);
  const std::string server = "http://127.0.0.1:4820";
  shell::Caller placeholder{"main", corv::url::origin_of("corv://localhost/"), true};
  shell::Caller page{"main", corv::url::origin_of(server + "/app/"), false};
  // Differs from the server's page by its port alone, and the caller below by its window label
  // alone, so a refusal shows that the origin and the window both count.
  shell::Caller stranger{"main", corv::url::origin_of("http://127.0.0.1:4821/"), false};
  shell::Caller other_window{"second", corv::url::origin_of(server), false};

  // Nothing before the first grant.
  EXPECT_FALSE(store.allows(placeholder, "plugin:window|minimize"));
  ASSERT_TRUE(store.add_capability(placeholder_capability()));
  auto app_bar = app_bar_capability(server);
  ASSERT_TRUE(app_bar);
  // Between the two grants only the placeholder has any.
  EXPECT_FALSE(store.allows(page, "save_export"));
  ASSERT_TRUE(store.add_capability(*app_bar));

  // These six operations and the event emit checked after the loop make seven, the same number as
  // the placeholder's permissions.
  const char* window_ops[] = {"start_dragging", "internal_toggle_maximize", "minimize",
                              "toggle_maximize", "close", "is_maximized"};
  for (const char* op : window_ops) {
    std::string cmd = std::string("plugin:window|") + op;
    EXPECT_TRUE(store.allows(placeholder, cmd)) << cmd;
    EXPECT_TRUE(store.allows(page, cmd)) << cmd;
  }
  EXPECT_TRUE(store.allows(placeholder, "plugin:event|emit"));
  // Commands the server's page gets beyond those it shares with the placeholder.
  for (const char* cmd : {"plugin:window|set_theme", "plugin:window|set_title",
                          "plugin:event|listen", "plugin:event|unlisten"}) {
    EXPECT_FALSE(store.allows(placeholder, cmd)) << cmd;
    EXPECT_TRUE(store.allows(page, cmd)) << cmd;
  }
  // Application commands carry no "plugin:" prefix. Of the four callers just the server's page in
  // the main window may use them.
  for (const char* cmd : kCommands) {
    EXPECT_FALSE(store.allows(placeholder, cmd)) << cmd;
    EXPECT_TRUE(store.allows(page, cmd)) << cmd;
    EXPECT_FALSE(store.allows(stranger, cmd)) << cmd;
    EXPECT_FALSE(store.allows(other_window, cmd)) << cmd;
  }
  // The shell's own dialog and opener services are granted to nobody.
  for (const char* cmd : {"plugin:dialog|message", "plugin:opener|open_url"})
    EXPECT_FALSE(store.allows(page, cmd)) << cmd;
}
