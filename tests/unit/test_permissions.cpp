/*
 * Tests how permission manifests and capabilities together decide whether a caller may run a
 * command. A store is built from the manifests, capabilities are added to it, and it is then asked
 * about a caller made of a window label, an origin and a local flag. The small builders at the top
 * keep each table row down to the part it is about. A new store grants nothing, so a test that
 * expects a yes adds a capability first and requires that step to succeed.
 */
#include <gtest/gtest.h>

#include <thread>

#include "shell/core_manifests.hpp"
#include "shell/permissions.hpp"

using namespace corv::shell;

namespace {

// The program's own commands have no permission prefix, so save_export is granted as plain
// "allow-save-export", with the underscore turned into a hyphen. Core permissions need theirs, as
// in "core:window:allow-minimize".
std::vector<Manifest> manifests() {
  auto all = std::vector<Manifest>{command_manifest("__app-acl__", "", "", {"save_export", "get_slicer"})};
  for (auto& m : core_manifests()) all.push_back(std::move(m));
  return all;
}

Caller remote(const char* url, const char* label = "main") {
  return Caller{label, corv::url::origin_of(url), false};
}
// The flag and the scheme have to agree: a caller with one but not the other is refused in the
// table further down.
Caller local(const char* label = "main") { return Caller{label, corv::url::origin_of("corv://localhost/"), true}; }

// The default window matches the default label of the callers above, so a test names a window only
// when the window matters.
Capability cap(std::string id, bool is_local, std::vector<std::string> remote_urls,
               std::vector<std::string> perms, std::vector<std::string> windows = {"main"}) {
  Capability c;
  c.identifier = std::move(id);
  c.local = is_local;
  c.remote_urls = std::move(remote_urls);
  c.windows = std::move(windows);
  c.permissions = std::move(perms);
  return c;
}

}  // namespace

TEST(CoreManifests, NameEveryBuiltInCommand) {
  auto window = core_window_manifest();
  EXPECT_EQ(window.name, "core:window");
  EXPECT_EQ(window.prefix, "core:window:");
  ASSERT_EQ(window.permissions.size(), 16u);
  EXPECT_EQ(window.permissions.front().identifier, "allow-close");
  EXPECT_EQ(window.permissions.back().identifier, "deny-toggle-maximize");
  // Strict less-than proves both the sorting and that no identifier occurs twice. As "allow-"
  // sorts before "deny-", the allow permissions come first.
  for (size_t i = 1; i < window.permissions.size(); ++i)
    EXPECT_LT(window.permissions[i - 1].identifier, window.permissions[i].identifier);

  auto event = core_event_manifest();
  EXPECT_EQ(event.prefix, "core:event:");
  ASSERT_EQ(event.permissions.size(), 6u);
  // Reading indexes 0 and 5 relies on the size assertion above, which ends the test if the list is
  // shorter. Each permission fills one of its two lists, and the entry is the full command, such
  // as "plugin:event|emit", not the short name in the identifier.
  const Permission& emit = event.permissions[0];
  EXPECT_EQ(emit.identifier, "allow-emit");
  EXPECT_EQ(emit.allow, std::vector<std::string>{"plugin:event|emit"});
  EXPECT_TRUE(emit.deny.empty());
  const Permission& deny = event.permissions[5];
  EXPECT_EQ(deny.identifier, "deny-unlisten");
  EXPECT_EQ(deny.deny, std::vector<std::string>{"plugin:event|unlisten"});
  EXPECT_TRUE(deny.allow.empty());

  auto both = core_manifests();
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].name, "core:event");
  EXPECT_EQ(both[1].name, "core:window");
}

TEST(PermissionStore, NothingIsAllowedBeforeACapability) {
  PermissionStore store(manifests());
  EXPECT_FALSE(store.allows(local(), "plugin:window|minimize"));
  EXPECT_FALSE(store.allows(remote("http://127.0.0.1:4820"), "save_export"));
  EXPECT_EQ(PermissionStore::refusal_text("save_export"), "Command save_export not allowed by ACL");
}

TEST(PermissionStore, ResolvesWindowOriginAndDeny) {
  PermissionStore store(manifests());
  ASSERT_TRUE(store.add_capability(cap("placeholder", true, {},
                                       {"core:window:allow-minimize", "core:event:allow-emit"})));
  ASSERT_TRUE(store.add_capability(
      cap("server", false, {"http://localhost"},
          {"core:window:allow-minimize", "allow-save-export", "allow-get-slicer"})));
  // The address is compared in normal form: a caller at "[0:0::1]:4820" has the same origin as
  // this pattern.
  ASSERT_TRUE(store.add_capability(
      cap("server-v6", false, {"http://[::1]:4820"}, {"allow-save-export"})));

  struct Case {
    const char* what;
    Caller caller;
    const char* command;
    bool allowed;
  } cases[] = {
      {"local page, granted", local(), "plugin:window|minimize", true},
      {"local page, emit", local(), "plugin:event|emit", true},
      {"local page, program command", local(), "save_export", false},
      {"local page, other window", local("other"), "plugin:window|minimize", false},
      {"local page, ungranted built-in", local(), "plugin:window|close", false},
      {"remote, granted", remote("http://localhost/app/"), "save_export", true},
      {"remote, explicit default port", remote("http://localhost:80/"), "save_export", true},
      {"remote, not granted to it", remote("http://localhost"), "plugin:event|emit", false},
      {"remote, another port", remote("http://localhost:48200/"), "save_export", false},
      {"remote, https instead of http", remote("https://localhost/"), "save_export", false},
      {"remote, look-alike host", remote("http://localhost.example/"), "save_export", false},
      {"remote, look-alike prefix", remote("http://localhostx/"), "save_export", false},
      {"remote, other address", remote("http://127.0.0.1/"), "save_export", false},
      {"remote, other window", remote("http://localhost", "second"), "save_export", false},
      {"remote origin on a local scheme flag", Caller{"main", corv::url::origin_of("http://localhost"), true},
       "save_export", false},
      {"local scheme origin claimed remote", Caller{"main", corv::url::origin_of("corv://localhost/"), false},
       "plugin:window|minimize", false},
      {"IPv6 origin", remote("http://[0:0::1]:4820/x"), "save_export", true},
      {"IPv6 origin, other port", remote("http://[::1]/"), "save_export", false},
      {"unknown command", remote("http://localhost"), "no_such_command", false},
      {"command name of a permission", remote("http://localhost"), "allow-save-export", false},
      {"built-in name without its plugin", remote("http://localhost"), "minimize", false},
  };
  for (const auto& c : cases) EXPECT_EQ(store.allows(c.caller, c.command), c.allowed) << c.what;

  // Deny beats allow, from the same or from another covering capability.
  ASSERT_TRUE(store.add_capability(cap("deny-other", false, {"http://localhost:80"},
                                       {"deny-get-slicer"})));
  // get_slicer was granted by "server". The deny names port 80 explicitly, which is the same
  // origin, so it wins. It covers one command only, and save_export stays allowed for that origin.
  EXPECT_FALSE(store.allows(remote("http://localhost"), "get_slicer"));
  EXPECT_TRUE(store.allows(remote("http://localhost"), "save_export"));
  ASSERT_TRUE(store.add_capability(
      cap("both", true, {}, {"core:window:allow-close", "core:window:deny-close"})));
  // Here the allow and the deny arrive in one capability, and the deny wins although the allow is
  // listed first.
  EXPECT_FALSE(store.allows(local(), "plugin:window|close"));
  // A deny for another window does not reach this one.
  ASSERT_TRUE(store.add_capability(
      cap("deny-elsewhere", true, {}, {"core:window:deny-minimize"}, {"other"})));
  EXPECT_TRUE(store.allows(local(), "plugin:window|minimize"));
}

TEST(PermissionStore, RefusesBadCapabilities) {
  PermissionStore store(manifests());
  // Each row breaks one rule and keeps the rest valid, so a refusal can be put down to that rule.
  // The pattern rows show that a remote pattern has to be a plain origin: a path, a glob, an
  // opaque scheme, a blob URL and wss are all turned down.
  struct Case {
    const char* what;
    Capability c;
  } cases[] = {
      {"unknown permission", cap("a", true, {}, {"core:window:allow-fly"})},
      {"app permission with a prefix", cap("b", true, {}, {"core:window:allow-save-export"})},
      {"shell permission without its prefix", cap("c", true, {}, {"allow-minimize"})},
      {"pattern is no URL", cap("d", false, {"localhost"}, {"allow-save-export"})},
      {"pattern of an opaque scheme", cap("e", false, {"corv://localhost"}, {"allow-save-export"})},
      {"glob pattern", cap("f", false, {"http://*.example"}, {"allow-save-export"})},
      {"pattern with a path", cap("g", false, {"http://localhost/app/"}, {"allow-save-export"})},
      {"pattern of a tuple origin beyond http", cap("h", false, {"wss://localhost"}, {"allow-save-export"})},
      {"blob pattern", cap("i", false, {"blob:http://localhost/"}, {"allow-save-export"})},
  };
  for (auto& c : cases) {
    auto r = store.add_capability(c.c);
    ASSERT_FALSE(r) << c.what;
    // The message has to name the capability, so that whoever reads it can tell which one was
    // refused.
    EXPECT_NE(r.error().find(c.c.identifier), std::string::npos) << r.error();
  }
  // The loop above checks only that the identifier appears; this pins the whole wording once.
  auto r = store.add_capability(cap("x", true, {}, {"core:window:allow-fly"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "capability \"x\": unknown permission \"core:window:allow-fly\"");
  // A refused capability grants nothing, not even its valid part.
  ASSERT_FALSE(store.add_capability(
      cap("y", true, {}, {"core:window:allow-minimize", "core:window:allow-fly"})));
  // The valid permission comes first in the list. If permissions were stored as they were read,
  // minimize would already be granted by the time the unknown one was met, so the whole list must
  // be checked before anything is kept.
  EXPECT_FALSE(store.allows(local(), "plugin:window|minimize"));
}

TEST(PermissionStore, CapabilitiesMayBeAddedFromAnyThread) {
  PermissionStore store(manifests());
  std::vector<std::thread> threads;
  // The index is captured by value because the loop variable changes while the threads run. The
  // store is captured by reference, which holds because the threads are joined before it goes out
  // of scope.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&store, i] {
      auto r = store.add_capability(
          cap("c" + std::to_string(i), false, {"http://127.0.0.1:" + std::to_string(5000 + i)},
              {"allow-save-export"}));
      EXPECT_TRUE(r);
      // The answer is thrown away on purpose: for most threads it depends on whether the first one
      // has added port 5000 yet. The calls are there to read the store while other threads write
      // to it.
      for (int k = 0; k < 200; ++k) (void)store.allows(remote("http://127.0.0.1:5000"), "save_export");
    });
  for (auto& t : threads) t.join();
  // After the join every grant must be present. An addition lost to a race would show up as one
  // refused port between 5000 and 5007.
  for (int i = 0; i < 8; ++i)
    EXPECT_TRUE(store.allows(
        remote(("http://127.0.0.1:" + std::to_string(5000 + i)).c_str()), "save_export"));
  // Copies share the same grants.
  PermissionStore copy = store;
  EXPECT_TRUE(copy.allows(remote("http://127.0.0.1:5003"), "save_export"));
}
