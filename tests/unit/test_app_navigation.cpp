/*
 * Checks where the window may go and what happens to addresses it may not load. The functions
 * under test reach the outside through two callbacks, one that opens a URL and one that shows a
 * message; a recording double supplies both, so the tests can compare what was opened and shown.
 * The tests start with the origin comparison, go on to the navigation guard before and after the
 * server's address is known, and end with new windows and external links.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "app/navigation.hpp"

using namespace corv::app;

namespace {

// Records what the code under test hands out. The callbacks capture this, so the object must
// outlive them and must not be moved while they are in use.
struct Outside {
  bool succeed = true;
  std::vector<std::string> opened;
  std::vector<std::string> shown;
  OpenUrl opener() {
    return [this](const std::string& url, std::function<void(bool)> done) {
      opened.push_back(url);
      // Reports the result before returning, so a test can look at shown straight after the call
      // without waiting.
      done(succeed);
    };
  }
  MessageSink sink() {
    return [this](const std::string& text) { shown.push_back(text); };
  }
};

}  // namespace

TEST(AppNavigation, OriginTests) {
  EXPECT_TRUE(is_app_origin("corv://localhost/"));
  EXPECT_TRUE(is_app_origin("corv://localhost/some/path?x=1"));
  // The port plays no part in recognising the program's own pages, whereas same_origin below does
  // compare ports.
  EXPECT_TRUE(is_app_origin("corv://localhost:8080/"));
  EXPECT_FALSE(is_app_origin("corv://otherhost/"));
  EXPECT_FALSE(is_app_origin("http://localhost/"));
  EXPECT_FALSE(is_app_origin("not a url"));

  const std::optional<std::string> server = "http://127.0.0.1:4820/";
  // With no server known yet nothing matches.
  EXPECT_FALSE(same_origin(std::nullopt, "http://127.0.0.1:4820/"));
  EXPECT_TRUE(same_origin(server, "http://127.0.0.1:4820/any/path?q#f"));
  EXPECT_FALSE(same_origin(server, "http://127.0.0.1:4821/"));
  EXPECT_FALSE(same_origin(server, "https://127.0.0.1:4820/"));
  EXPECT_FALSE(same_origin(server, "http://localhost:4820/"));
  // A missing port equals the scheme's default, 80 for http.
  EXPECT_TRUE(same_origin(std::string("http://example.com/"), "http://example.com:80/x"));
  // Opaque origins never match, not even the program's own pages.
  EXPECT_FALSE(same_origin(std::string("corv://localhost/"), "corv://localhost/"));
}

// An admitted page is never handed to the opener. A refused one is handed over for http, https and
// mailto, and dropped for the file, ftp, data and corv addresses tried here. The program's own
// page is admitted just until the server is known.
TEST(AppNavigation, GuardInBothPhases) {
  struct Case {
    bool server_known;
    std::string url;
    bool allowed;
    bool opened_outside;
    bool clears_notices;
  } cases[] = {
      // Placeholder phase: only the program's own pages.
      {false, "corv://localhost/", true, false, false},
      {false, "corv://localhost/other/path", true, false, false},
      {false, "https://example.com/", false, true, false},
      {false, "http://127.0.0.1:4820/", false, true, false},
      {false, "file:///etc/passwd", false, false, false},
      // Server phase: only the server's origin, each admitted load clearing notices_ready.
      {true, "http://127.0.0.1:4820/", true, false, true},
      {true, "http://127.0.0.1:4820/project/1?x=y", true, false, true},
      {true, "http://127.0.0.1:4821/", false, true, false},
      {true, "https://127.0.0.1:4820/", false, true, false},
      {true, "corv://localhost/", false, false, false},
      {true, "ftp://example.com/file", false, false, false},
      {true, "data:text/html,hi", false, false, false},
      {true, "mailto:someone@example.com", false, true, false},
  };
  for (const auto& c : cases) {
    Outside out;
    // Starts as true in each case, so a false afterwards can come only from this case's load.
    std::atomic<bool> notices_ready{true};
    std::optional<std::string> server;
    if (c.server_known) server = "http://127.0.0.1:4820/";
    // What the window does for a main-frame load: the policy, then the load's start.
    bool allowed = guard_navigation(c.url, server, out.opener(), out.sink());
    // Refused loads are not noted, hence the flag must survive them.
    if (allowed) note_main_frame_load(c.url, server, notices_ready);
    EXPECT_EQ(allowed, c.allowed) << c.url;
    // Together with the next check this leaves two outcomes, exactly this one URL or nothing at
    // all; a second opening would fail.
    EXPECT_EQ(out.opened == std::vector<std::string>{c.url}, c.opened_outside) << c.url;
    EXPECT_EQ(out.opened.empty(), !c.opened_outside) << c.url;
    EXPECT_EQ(notices_ready.load(), !c.clears_notices) << c.url;
    EXPECT_TRUE(out.shown.empty()) << c.url;
  }
}

// Even the server's own origin gets no second window: the address goes to the opener instead,
// while the ftp address is refused without being opened.
TEST(AppNavigation, NewWindowsAreAlwaysDenied) {
  Outside out;
  EXPECT_FALSE(deny_new_window("http://127.0.0.1:4820/same-origin", out.opener(), out.sink()));
  EXPECT_FALSE(deny_new_window("ftp://example.com/", out.opener(), out.sink()));
  EXPECT_EQ(out.opened, std::vector<std::string>{"http://127.0.0.1:4820/same-origin"});
}

// A message is due only when the opener was called and reported failure, and its wording depends
// on the scheme. Unsupported schemes and text that is no URL stay silent even though the opener is
// set to fail.
TEST(AppNavigation, ExternalLinksBySchemeAndOpenerResult) {
  struct Case {
    std::string url;
    bool opener_succeeds;
    bool handed_over;
    std::optional<std::string> message;
  } cases[] = {
      {"https://example.com/a?b#c", true, true, std::nullopt},
      {"http://example.com/", true, true, std::nullopt},
      {"mailto:a@example.com", true, true, std::nullopt},
      {"HTTPS://EXAMPLE.COM/", true, true, std::nullopt},
      {"https://example.com/", false, true, std::string(kLinkFailed)},
      {"http://example.com/", false, true, std::string(kLinkFailed)},
      {"mailto:a@example.com", false, true, std::string(kMailtoFailed)},
      {"corv://localhost/", false, false, std::nullopt},
      {"file:///tmp/x", false, false, std::nullopt},
      {"ftp://example.com/", false, false, std::nullopt},
      {"javascript:alert(1)", false, false, std::nullopt},
      {"not a url", false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    Outside out;
    out.succeed = c.opener_succeeds;
    open_external_link(c.url, out.opener(), out.sink());
    EXPECT_EQ(out.opened.size(), c.handed_over ? 1u : 0u) << c.url;
    // The size check above does not stop the test on failure, so the index is guarded against an
    // empty list.
    if (c.handed_over && !out.opened.empty()) {
      EXPECT_EQ(out.opened[0], c.url);
    }
    EXPECT_EQ(out.shown.size(), c.message ? 1u : 0u) << c.url;
    if (c.message && !out.shown.empty()) {
      EXPECT_EQ(out.shown[0], *c.message) << c.url;
    }
  }
  // The cases above compare against the constants themselves, so the wording is pinned here.
  EXPECT_STREQ(kMailtoFailed, "Could not open the email link. Set a default email app and try again.");
  EXPECT_STREQ(kLinkFailed,
               "Could not open the link. Set a default browser or copy the link into your browser.");
}
