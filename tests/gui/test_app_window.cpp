// The main window on the real placeholder page, and the dialogs and notices, inside an
// example application with scripted dialogs.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>

#include "app/capabilities.hpp"
#include "app/dialogs.hpp"
#include "app/placeholder.hpp"
#include "app/window/main_window.hpp"
#include "app/window/theme.hpp"
#include "gui/example_app.hpp"
#include "server/process.hpp"
#include "support/private_bus.hpp"

namespace corv::gui {
namespace {

using namespace std::chrono_literals;

std::string eval(const AppHandle& h, const std::string& js) {
  auto [tx, rx] = oneshot<std::string>();
  auto txp = std::make_shared<OneshotSender<std::string>>(std::move(tx));
  bool posted = h.run_on_main([h, js, txp] {
    auto w = h.get_window("main");
    if (!w) {
      txp->send("no window");
      return;
    }
    (void)w->with_webview([js, txp](WebKitWebView* v) {
      struct Call {
        std::shared_ptr<OneshotSender<std::string>> tx;
      };
      auto* call = new Call{txp};
      webkit_web_view_evaluate_javascript(
          v, js.c_str(), -1, nullptr, nullptr, nullptr,
          [](GObject* o, GAsyncResult* r, gpointer d) {
            auto* call = static_cast<Call*>(d);
            GError* err = nullptr;
            JSCValue* val = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(o), r, &err);
            std::string out;
            if (val) {
              char* s = jsc_value_to_string(val);
              out = s ? s : "";
              g_free(s);
              g_object_unref(val);
            } else {
              out = std::string("error: ") + (err ? err->message : "?");
              if (err) g_error_free(err);
            }
            call->tx->send(out);
            delete call;
          },
          call);
    });
  });
  if (!posted) return "not posted";
  auto v = rx.recv_timeout(10s);
  return v.ok() ? *v.value : "no answer";
}

struct TempData {
  TempData() {
    char tmpl[] = "/tmp/corv-gui-app-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempData() { std::system(("rm -rf '" + path + "'").c_str()); }
  void theme(const std::string& t) const {
    std::ofstream(path + "/settings.json")
        << R"({"format": "corvane-settings", "formatVersion": 1, "settings": {"theme": ")" << t
        << R"("}})";
  }
  std::string path;
};

// The example's scripted dialogs and URL opener, and the app's own scheme when asked.
AppBuilder app_builder(const ExampleApp& ex, bool app_scheme = true) {
  AppBuilder b;
  b.dialogs(ex.dialogs).url_opener(ex.opener);
  if (app_scheme) app::register_app_scheme(b);
  return b;
}

// The main window on the placeholder page over a data folder; painted hears of its first paint.
Expected<void, std::string> build_placeholder_window(
    const AppHandle& h, const std::string& data, Receiver<Unit>& painted,
    std::shared_ptr<const ServerOrigin> origin = std::make_shared<ServerOrigin>(),
    std::shared_ptr<std::atomic<bool>> notices = std::make_shared<std::atomic<bool>>(false)) {
  auto [tx, rx] = channel<Unit>();
  painted = std::move(rx);
  app::MainWindowParts parts;
  parts.data.path = data;
  parts.server_origin = std::move(origin);
  parts.notices_ready = std::move(notices);
  parts.placeholder_painted = std::move(tx);
  return app::build_main_window(h, std::move(parts));
}

// As build_placeholder_window, then waits for the paint: empty once painted, else why not.
std::string open_placeholder_window(
    const AppHandle& h, const std::string& data,
    std::shared_ptr<const ServerOrigin> origin = std::make_shared<ServerOrigin>(),
    std::shared_ptr<std::atomic<bool>> notices = std::make_shared<std::atomic<bool>>(false)) {
  Receiver<Unit> painted;
  auto built = build_placeholder_window(h, data, painted, std::move(origin), std::move(notices));
  if (!built) return "build: " + built.error();
  if (!painted.recv_timeout(20s).ok()) return "no paint report";
  return "";
}

struct Colour {
  int r = -1, g = -1, b = -1;
  bool operator==(const Colour&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Colour& c) {
  return o << "rgb(" << c.r << "," << c.g << "," << c.b << ")";
}

// What the main window shows: the screen pixel at the middle of its web view, and the
// background colour of the native window's own style.
struct Shown {
  Colour centre, window_style;
};
std::optional<Shown> shown(const AppHandle& h) {
  auto v = h.run_on_main_blocking([h]() -> std::optional<Shown> {
    auto w = h.get_window("main");
    if (!w) return std::nullopt;
    std::optional<Shown> out;
    (void)w->with_webview([&](WebKitWebView* view) {
      GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
      GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(view));
      if (!gw) return;
      int x = 0, y = 0;
      gdk_window_get_origin(gw, &x, &y);
      x += gtk_widget_get_allocated_width(GTK_WIDGET(view)) / 2;
      y += gtk_widget_get_allocated_height(GTK_WIDGET(view)) / 2;
      GdkPixbuf* px = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, 1, 1);
      if (!px) return;
      const guchar* p = gdk_pixbuf_get_pixels(px);
      Shown s;
      s.centre = {p[0], p[1], p[2]};
      g_object_unref(px);
      GdkRGBA* bg = nullptr;
      gtk_style_context_get(gtk_widget_get_style_context(top), GTK_STATE_FLAG_NORMAL,
                            "background-color", &bg, nullptr);
      if (bg) {
        s.window_style = {static_cast<int>(bg->red * 255 + 0.5), static_cast<int>(bg->green * 255 + 0.5),
                          static_cast<int>(bg->blue * 255 + 0.5)};
        gdk_rgba_free(bg);
      }
      out = s;
    });
    return out;
  });
  if (!v) return std::nullopt;
  return *v;
}

}  // namespace

TEST(AppMainWindow, OpensOnThePlaceholderThatReportsItsPaint) {
  struct Case {
    const char* setting;
    const char* page_theme;
  } cases[] = {{"dark", "dark"}, {"light", "light"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    TempData data;
    data.theme(c.setting);
    ExampleApp ex;
    std::string result;
    int status = ex.run(app_builder(ex), [&](AppHandle h) {
      result = open_placeholder_window(h, data.path);
      if (result.empty()) {
        result = eval(h, "document.documentElement.dataset.theme + ' ' + "
                         "JSON.stringify(window.__CORV_DESKTOP__) + ' ' + "
                         "Object.isFrozen(window.__CORV_DESKTOP__) + ' ' + "
                         "document.querySelector('nav').hidden + ' ' + location.href");
      }
      (void)h.exit(0);
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(result, std::string(c.page_theme) +
                          " {\"platform\":\"linux\",\"commit\":null,\"theme\":\"" + c.setting +
                          "\"} true false corv://localhost/");
  }
}

TEST(AppMainWindow, ThePlaceholdersCloseButtonClosesTheWindow) {
  TempData data;
  ExampleApp ex;
  int status = ex.run(app_builder(ex), [&](AppHandle h) {
    if (!open_placeholder_window(h, data.path).empty()) {
      (void)h.exit(2);
      return;
    }
    // The window may be gone before the script's answer comes back.
    (void)eval(h, "document.querySelector('button[data-command=close]').click(); 'ok'");
    // The loop ends when the last window has closed; give up after a while.
    std::this_thread::sleep_for(10s);
    (void)h.exit(3);
  });
  EXPECT_EQ(status, 0);
}

TEST(AppMainWindow, NavigationPolicyInBothPhases) {
  TempData data;
  ExampleApp ex;
  ex.pages["/"] = page("done('server page');");
  std::string before, after;
  auto origin = std::make_shared<ServerOrigin>();
  auto notices = std::make_shared<std::atomic<bool>>(true);
  ex.run(app_builder(ex), [&](AppHandle h) {
    if (!open_placeholder_window(h, data.path, origin, notices).empty()) {
      (void)h.exit(2);
      return;
    }
    // Placeholder phase: another origin goes outside, the page stays.
    auto w = app::main_window(h);
    (void)w->navigate(ex.http("127.0.0.1", "/"));
    std::this_thread::sleep_for(1s);
    before = eval(h, "location.href");
    // Server phase.
    origin->set(ex.http("127.0.0.1", "/"));
    (void)w->navigate(ex.http("127.0.0.1", "/"));
    after = ExampleApp::wait_done(h, "main");
    (void)h.exit(0);
  });
  EXPECT_EQ(before, "corv://localhost/");
  EXPECT_EQ(after, "\"server page\"");
  EXPECT_FALSE(notices->load());  // the admitted load cleared it
  EXPECT_EQ(ex.opener->opened(), std::vector<std::string>{ex.http("127.0.0.1", "/")});
}

TEST(AppMainWindow, SubFramesAndFragmentsNeitherOpenOutsideNorResetNotices) {
  TempData data;
  ExampleApp ex;
  // The page reports that it shows notices, then gets an iframe of another origin (host
  // localhost instead of 127.0.0.1), one of its own origin, a fragment link and a hash.
  ex.pages["/app"] = page(R"JS((async () => {
    await I.emit('corv:notices-ready', null);
    const loads = [];
    addEventListener('message', e => loads.push(e.data));
    const cross = document.createElement('iframe');
    cross.src = )JS" + nlohmann::json(ex.http("localhost", "/inner")).dump() + R"JS(;
    const same = document.createElement('iframe');
    same.src = '/inner';
    const a = document.createElement('a');
    a.href = '#part';
    document.body.append(cross, same, a);
    await new Promise(r => same.addEventListener('load', r, { once: true }));
    a.click();
    location.hash = 'again';
    await new Promise(r => setTimeout(r, 800));
    done([loads, location.hash]);
  })();)JS");
  ex.pages["/inner"] = page("parent.postMessage(location.host, '*');");
  std::string server = ex.http("127.0.0.1", "/");
  auto origin = std::make_shared<ServerOrigin>();
  auto notices = std::make_shared<std::atomic<bool>>(false);
  std::string result;
  ex.run(app_builder(ex), [&](AppHandle h) {
    if (!open_placeholder_window(h, data.path, origin, notices).empty() ||
        !h.add_capability(capability("page", false, {server.substr(0, server.size() - 1)},
                                     {"core:event:allow-emit"}))) {
      (void)h.exit(2);
      return;
    }
    origin->set(server);
    (void)app::main_window(h)->navigate(ex.http("127.0.0.1", "/app"));
    result = ExampleApp::wait_done(h, "main");
    (void)h.exit(0);
  });
  EXPECT_EQ(nlohmann::json::parse(result, nullptr, false),
            nlohmann::json({nlohmann::json::array({"127.0.0.1:" + std::to_string(ex.port)}), "#again"}))
      << result;
  EXPECT_TRUE(notices->load());              // only the page's own load cleared it
  EXPECT_TRUE(ex.opener->opened().empty());  // nothing went to the desktop's browser
}

TEST(AppMainWindow, ADownloadLinkLeavesThePageReadyForNotices) {
  TempData data;
  ExampleApp ex;
  // The page reports that it shows notices, then follows a download link and a plain link
  // that its own server answers with a file to save: the page stays, so it never reports again.
  ex.pages["/app"] = page(R"JS((async () => {
    await I.emit('corv:notices-ready', null);
    for (const [href, download] of [['/part.stl', true], ['/part.bin', false]]) {
      const a = document.createElement('a');
      a.href = href;
      if (download) a.download = '';
      document.body.append(a);
      a.click();
      await new Promise(r => setTimeout(r, 1500));
    }
    done(location.pathname);
  })();)JS");
  ex.pages["/part.bin"] = "solid part";
  std::string server = ex.http("127.0.0.1", "/");
  auto origin = std::make_shared<ServerOrigin>();
  auto notices = std::make_shared<std::atomic<bool>>(false);
  auto asked = std::make_shared<std::vector<std::string>>();
  std::string result;
  ex.run(app_builder(ex), [&](AppHandle h) {
    auto [tx, rx] = channel<Unit>();
    app::MainWindowParts parts;
    parts.data.path = data.path;
    parts.server_origin = origin;
    parts.notices_ready = notices;
    parts.placeholder_painted = std::move(tx);
    parts.extras.on_download = [asked](const Window&, const std::string& url) {
      asked->push_back(url);
      return false;
    };
    if (!app::build_main_window(h, std::move(parts)) || !rx.recv_timeout(20s).ok() ||
        !h.add_capability(capability("page", false, {server.substr(0, server.size() - 1)},
                                     {"core:event:allow-emit"}))) {
      (void)h.exit(2);
      return;
    }
    origin->set(server);
    (void)app::main_window(h)->navigate(ex.http("127.0.0.1", "/app"));
    result = ExampleApp::wait_done(h, "main");
    (void)h.exit(0);
  });
  EXPECT_EQ(result, "\"/app\"");
  EXPECT_EQ(*asked, (std::vector<std::string>{ex.http("127.0.0.1", "/part.stl"), ex.http("127.0.0.1", "/part.bin")}));
  EXPECT_TRUE(notices->load());  // no new page replaced the one that reported
}

TEST(AppTheme, AThemeChangeFollowsThePortal) {
  // Preference "system" and a portal that prefers dark.
  test::Child portal;
  ASSERT_TRUE(portal.start({CORV_FAKE_PORTAL, "dark"}));
  ASSERT_EQ(portal.read_line(), "ready") << "the fake portal did not own its name in time";
  TempData data;
  data.theme("system");
  GtkThemeSettingsRestore restore;
  ExampleApp ex;
  std::optional<bool> before, after;
  ex.run(app_builder(ex), [&](AppHandle h) {
    restore.capture(h);
    Receiver<Unit> painted;
    if (build_placeholder_window(h, data.path, painted)) {
      // The desktop changes its theme: the window reports it and the update asks the portal.
      auto v = h.run_on_main_blocking([] {
        GtkSettings* st = gtk_settings_get_default();
        g_object_set(st, "gtk-application-prefer-dark-theme", FALSE, "gtk-theme-name",
                     "HighContrast", nullptr);
        gboolean now = TRUE;
        g_object_get(st, "gtk-application-prefer-dark-theme", &now, nullptr);
        return now != FALSE;
      });
      if (v) before = *v;
      for (int i = 0; i < 200 && after != std::optional<bool>(true); ++i) {
        std::this_thread::sleep_for(25ms);
        auto v2 = h.gtk_prefer_dark();
        if (v2) after = *v2;
      }
    }
    (void)h.exit(0);
  });
  EXPECT_EQ(before, std::optional<bool>(false));
  EXPECT_EQ(after, std::optional<bool>(true));
}

// Where the page paints nothing, the window's background shows: the colour of the decided
// theme. The page's prefers-color-scheme follows the theme, for "system" also when the portal
// announces a new colour scheme later; the background stays as built.
TEST(AppTheme, TheDecidedThemeReachesThePageAndFollowsThePortal) {
  const Colour dark{9, 11, 14}, light{238, 240, 243};
  struct Case {
    const char* preference;
    const char* portal;
    const char* page_dark;
    Colour background;
    const char* page_dark_after_change;  // the portal switches between dark and light
  } cases[] = {
      {"system", "dark", "true", dark, "false"},
      {"system", "light", "false", light, "true"},
      {"dark", "light", "true", dark, "true"},
      {"light", "dark", "false", light, "false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.preference) + " with a " + c.portal + " portal");
    test::Child portal;
    ASSERT_TRUE(portal.start({CORV_FAKE_PORTAL, c.portal}));
    ASSERT_EQ(portal.read_line(), "ready") << "the fake portal did not own its name in time";
    TempData data;
    data.theme(c.preference);
    GtkThemeSettingsRestore restore;
    ExampleApp ex;
    // No background of its own and no color-scheme: the web view's background shows.
    ex.pages["/bare"] = page("done(1);");
    std::string before, after, changed;
    std::optional<Shown> shown_before, shown_after;
    auto origin = std::make_shared<ServerOrigin>();
    ex.run(app_builder(ex), [&](AppHandle h) {
      restore.capture(h);
      const std::string prefers = "String(matchMedia('(prefers-color-scheme: dark)').matches)";
      if (open_placeholder_window(h, data.path, origin).empty()) {
        origin->set(ex.http("127.0.0.1", "/bare"));
        auto w = app::main_window(h);
        if (w && w->navigate(ex.http("127.0.0.1", "/bare")) && ExampleApp::wait_done(h, "main") == "1") {
          std::this_thread::sleep_for(300ms);  // a frame after the load
          before = eval(h, prefers);
          shown_before = shown(h);
          ::kill(portal.pid(), SIGUSR1);
          changed = portal.read_line().value_or("");
          // The update runs on its own thread: wait for the outcome, or for the limit.
          for (int i = 0; i < 100; ++i) {
            after = eval(h, prefers);
            if (after == c.page_dark_after_change) break;
            std::this_thread::sleep_for(50ms);
          }
          std::this_thread::sleep_for(300ms);
          after = eval(h, prefers);
          shown_after = shown(h);
        }
      }
      (void)h.exit(0);
    });
    EXPECT_EQ(changed, "changed");
    EXPECT_EQ(before, c.page_dark);
    EXPECT_EQ(after, c.page_dark_after_change);
    ASSERT_TRUE(shown_before && shown_after);
    EXPECT_EQ(shown_before->centre, c.background);
    EXPECT_EQ(shown_before->window_style, c.background);
    EXPECT_EQ(shown_after->centre, c.background);
    EXPECT_EQ(shown_after->window_style, c.background);
  }
}

// The desktop portal on the test's own bus decides for the preference "system".
TEST(AppTheme, ThePortalDecidesForTheSystemPreference) {
  struct Case {
    const char* mode;
    app::ThemeDecision want;
  } cases[] = {{"dark", app::ThemeDecision::Dark},
               {"light", app::ThemeDecision::Light},
               {"error", app::ThemeDecision::Light}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    test::Child portal;
    ASSERT_TRUE(portal.start({CORV_FAKE_PORTAL, c.mode}));
    ASSERT_EQ(portal.read_line(), "ready") << "the fake portal did not own its name in time";
    TempData data;
    ExampleApp ex;
    std::optional<app::InitialTheme> got;
    ex.run(app_builder(ex, false), [&](AppHandle h) {
      got = app::initial_theme_decision(data.path, app::desktop_theme_sources(h));
      (void)h.exit(0);
    });
    ASSERT_TRUE(got);
    EXPECT_EQ(got->preference, app::ThemePreference::System);
    EXPECT_EQ(got->decision, c.want);
  }
}

TEST(AppDialogs, FailStartShowsItsErrorAndEndsWithOne) {
  ExampleApp ex;
  int status = ex.run(app_builder(ex, false), [](AppHandle h) { app::fail_start(h, "--data needs a folder."); });
  EXPECT_EQ(status, 1);
  auto r = ex.dialogs->records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].message.title, "Corvane");
  EXPECT_EQ(r[0].message.text, "--data needs a folder.");
  EXPECT_EQ(r[0].message.kind, MessageKind::Error);
  EXPECT_FALSE(r[0].message.parent);  // no main window yet
  EXPECT_FALSE(r[0].had_parent);

  // Once the loop has ended it only logs, and the process goes on to its exit path.
  auto after = std::async(std::launch::async, [&] { app::fail_start(ex.handle(), "late"); });
  EXPECT_EQ(after.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(ex.dialogs->records().size(), 1u);
}

TEST(AppDialogs, ConfirmAndNotices) {
  ExampleApp ex;
  ex.dialogs->push_message_answer(DialogAnswer::Closed);
  ex.dialogs->push_message_answer(DialogAnswer::Cancel);
  ex.dialogs->push_message_answer(DialogAnswer::Ok);
  std::vector<bool> answers;
  ex.run(app_builder(ex, false), [&](AppHandle h) {
    for (int i = 0; i < 3; ++i) answers.push_back(app::confirm(h, "main", "Replace it?", "Replace"));
    // native_only forces the dialog; page_ready false never reaches the page; a ready page
    // without a main window gets the event, which reaches nobody.
    app::show_notice(h, app::Notice{"Desktop update interrupted", "body one", true}, true);
    app::show_notice(h, app::Notice{"Title two", "body two", false}, false);
    app::show_notice(h, app::Notice{"Title three", "body three", false}, true);
    app::show_message(h, "Could not open the link. Set a default browser or copy the link into your browser.");
    std::this_thread::sleep_for(500ms);
    (void)h.exit(0);
  });
  EXPECT_EQ(answers, (std::vector<bool>{false, false, true}));
  auto r = ex.dialogs->records();
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(r[0].message.kind, MessageKind::Warning);
  EXPECT_EQ(r[0].message.title, "Corvane");
  EXPECT_EQ(r[0].message.ok_label, "Replace");
  EXPECT_EQ(r[0].message.cancel_label, std::optional<std::string>("Cancel"));
  EXPECT_EQ(r[3].message.kind, MessageKind::Info);
  EXPECT_EQ(r[3].message.title, "Desktop update interrupted");
  EXPECT_EQ(r[3].message.text, "body one");
  EXPECT_EQ(r[4].message.title, "Title two");
  EXPECT_EQ(r[5].message.kind, MessageKind::Error);
  EXPECT_EQ(r[5].message.title, "Corvane");
}

TEST(AppDialogs, EmitToMainWindowChecksTheName) {
  ExampleApp ex;
  std::vector<bool> ok;
  ex.run(app_builder(ex, false), [&](AppHandle h) {
    for (const char* name : {"corv:notice", "corv/update-progress_1", "bad name", "bad.name", "ünï:code"})
      ok.push_back(bool(app::emit_to_main_window(h, name, "null")));
    (void)h.exit(0);
  });
  EXPECT_EQ(ok, (std::vector<bool>{true, true, false, false, true}));
}

}  // namespace corv::gui
