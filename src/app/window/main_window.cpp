/*
 * Assembles the main window and keeps GTK's dark preference in step with the desktop afterwards.
 * build_main_window settles size and theme, then registers the capability and the page's event
 * listeners, and only then builds the window, so an early page event finds its listener in place.
 * Callbacks outlive that call, so they capture handles, shared pointers or copies, not references
 * to the parts. After the build, window theme events and portal notices both lead to detect_theme,
 * which reads the setting afresh.
 */
#include "app/window/main_window.hpp"

#include <cstdlib>

#include "app/capabilities.hpp"
#include "app/dialogs.hpp"
#include "app/navigation.hpp"
#include "app/window/geometry.hpp"
#include "app/window/init_scripts.hpp"
#include "app/window/paint.hpp"
#include "app/window/portal_watch.hpp"
#include "common/path.hpp"
#include "common/utf8.hpp"
#include "data/log.hpp"
#include "server/process.hpp"

namespace corv::app {

std::optional<shell::Window> main_window(const shell::AppHandle& app) {
  auto w = app.get_window(kMainWindowLabel);
  if (!w || !w->valid()) return std::nullopt;
  return w;
}

std::string theme_folder(const DataFolder& data) { return data_folder_in_use(data); }

// Each source is a closure that asks when called, so the same set serves the start-up decision and
// later updates. The handle is captured by value because the sources may be used on another
// thread.
ThemeSources desktop_theme_sources(const shell::AppHandle& app) {
  ThemeSources s;
  // The outer optional is empty when the query got no answer, the inner one when the answer held
  // no value. Only a value present at both levels becomes the start-up snapshot.
  s.prefer_dark = [app]() -> std::optional<std::optional<bool>> {
    auto v = app.gtk_prefer_dark();
    if (!v) return std::nullopt;
    return *v;
  };
  s.theme_name = [app]() -> GtkThemeName {
    auto v = app.gtk_theme_name();
    // The kinds are kept apart because they decide differently: no answer or no settings leaves
    // the system theme undecided, while a missing name still allows a decision from the other
    // sources.
    if (!v) return {GtkThemeName::NoAnswer, {}};
    if (!v->has_settings) return {GtkThemeName::NoSettings, {}};
    if (!v->name) return {GtkThemeName::NoName, {}};
    return {GtkThemeName::Name, *v->name};
  };
  s.portal = [] { return portal_color_scheme(); };
  s.gtk_theme_env = []() -> std::optional<std::string> {
    const char* v = std::getenv("GTK_THEME");
    if (!v) return std::nullopt;
    return lossy_utf8(v);
  };
  s.apply_prefer_dark = [app](bool dark) { (void)app.set_gtk_prefer_dark(dark); };
  return s;
}

namespace {

shell::Rgba to_shell(Rgba c) { return shell::Rgba{c.r, c.g, c.b, c.a}; }

std::optional<WorkArea> primary_work_area(const shell::AppHandle& app) {
  auto m = app.primary_monitor();
  if (!m || !*m) return std::nullopt;
  const auto& mon = **m;
  // Still in physical pixels; window_geometry divides by the scale factor.
  return WorkArea{static_cast<double>(mon.work_area.width),
                  static_cast<double>(mon.work_area.height), mon.scale_factor};
}

}  // namespace

Expected<void, std::string> build_main_window(const shell::AppHandle& app, MainWindowParts parts) {
  // 1. Geometry.
  WindowGeometry geometry = window_geometry(primary_work_area(app));

  // 2. Theme.
  auto theme = initial_theme_decision(theme_folder(parts.data), desktop_theme_sources(app));
  // Only a fixed preference sets the window's theme. When following the desktop it stays empty
  // even if the decision is dark, and the background colour carries the decision instead.
  std::optional<shell::Theme> window_theme;
  if (theme.preference == ThemePreference::Light) window_theme = shell::Theme::Light;
  if (theme.preference == ThemePreference::Dark) window_theme = shell::Theme::Dark;
  std::optional<shell::Rgba> background;
  if (theme.decision == ThemeDecision::Dark) background = to_shell(kDarkBackground);
  if (theme.decision == ThemeDecision::Light) background = to_shell(kLightBackground);
  // Following the desktop: GTK, and with it the web view and the page's prefers-color-scheme,
  // get the decided theme too (queued before the build, so the first paint has it).
  if (theme.preference == ThemePreference::System && theme.decision != ThemeDecision::Undecided)
    (void)app.set_gtk_prefer_dark(theme.decision == ThemeDecision::Dark);

  // 3. The placeholder's capability.
  if (auto added = app.add_capability(placeholder_capability()); !added)
    return unexpected(added.error());

  // 4. The paint report.
  Sender<Unit> painted = std::move(parts.placeholder_painted);
  if (auto l = app.listen("corv:painted",
                          [painted](const shell::Event& e) { on_page_painted(e.payload, painted); });
      !l)
    return unexpected(l.error());
  // The listener has its own copy by now, so this function does not hold a sender through the rest
  // of the build.
  painted.reset();

  // 5. The window.
  shell::WindowOptions o;
  o.label = kMainWindowLabel;
  o.url = kAppUrl;
  o.title = kProductTitle;
  o.theme = window_theme;
  o.inner_size = shell::LogicalSize{geometry.width, geometry.height};
  o.min_inner_size = shell::LogicalSize{geometry.min_width, geometry.min_height};
  o.maximized = geometry.maximized;
  o.visible = true;
  // Window and web view get the same colour, so either one shows the decided theme before the page
  // paints. Both stay empty while the theme is undecided; step 9 then supplies a colour.
  o.background = background;
  o.webview_background = background;
  o.init_scripts.push_back({std::string(link_script()), true});
  o.init_scripts.push_back({desktop_info_script(parts.extras.commit, theme.preference), true});

  // Only success or failure is passed on; the error text ends here.
  auto opener = [app](const std::string& url, std::function<void(bool)> done) {
    app.open_url(url, [done = std::move(done)](Expected<void, std::string> r) { done(bool(r)); });
  };
  auto message = [app](const std::string& text) { show_message(app, text); };
  // Asked again at each navigation and load, because the window is built before the server has
  // announced its origin. Until one is set the answer is none.
  auto server_now = [origin = parts.server_origin]() -> std::optional<std::string> {
    const std::string* set = origin ? origin->get() : nullptr;
    return set ? std::optional<std::string>(*set) : std::nullopt;
  };
  o.on_navigation = [server_now, opener, message](const std::string& url) {
    return guard_navigation(url, server_now(), opener, message);
  };
  o.on_main_frame_load = [server_now, notices = parts.notices_ready](const std::string& url) {
    note_main_frame_load(url, server_now(), *notices);
  };
  // Frames of other origins are refused inside the web view, before any request.
  o.own_origin_frames_only = true;
  o.on_new_window = [opener, message](const std::string& url) {
    (void)deny_new_window(url, opener, message);
  };
  if (parts.extras.on_download) o.on_download = parts.extras.on_download;
  o.data_directory = path::join(path::join(parts.data.path, "cache"), "webkitgtk");

  // 6. The page's readiness for notices.
  if (auto l = app.listen("corv:notices-ready",
                          [notices = parts.notices_ready](const shell::Event&) {
                            mark_notices_ready(*notices);
                          });
      !l)
    return unexpected(l.error());

  // 7. Build.
  auto window = app.build_window(std::move(o));
  if (!window) return unexpected(window.error());

  // 8.
  log_startup_step("window built");

  // 9. An undecided theme takes the window's own.
  if (theme.decision == ThemeDecision::Undecided) {
    if (auto t = window->theme()) {
      shell::Rgba c = to_shell(*t == shell::Theme::Dark ? kDarkBackground : kLightBackground);
      // The web view is recoloured only once the window has accepted the colour.
      if (window->set_background_color(c)) (void)window->set_webview_background_color(c);
    }
  }

  // 10. The project-file chooser.
  if (parts.extras.hook_file_chooser) (void)window->with_webview(parts.extras.hook_file_chooser);

  // 11. Theme changes.
  (void)window->on_window_event(
      [app, data = parts.data](const shell::Window&, const shell::WindowEvent& e) {
        on_main_window_event(app, data, e);
      });
  // The portal's own notice of a new colour scheme is a theme change too. Outside input: a
  // burst of notices runs one update at a time.
  auto runner = std::make_shared<CoalescedRunner>(
      [app, data = parts.data] { detect_theme(app, data); });
  // This callback runs on the GTK main thread, while detect_theme may wait seconds for the portal.
  // notify therefore only sets flags and, if no run is active, starts a thread.
  watch_portal_color_scheme(app, [runner] { (void)runner->notify(); });
  return {};
}

void mark_notices_ready(std::atomic<bool>& notices_ready) { notices_ready.store(true); }

void on_main_window_event(const shell::AppHandle& app, const DataFolder& data,
                          const shell::WindowEvent& event) {
  // Detection gets its own thread because its portal query can block. Unlike portal notices, these
  // events are not merged: two theme changes start two threads.
  if (event.kind != shell::WindowEvent::ThemeChanged) return;
  // A thread that cannot start skips this one detection.
  (void)spawn_thread([app, data] { detect_theme(app, data); });
}

// Takes its arguments by value, since the thread running it may outlast the caller that started
// it.
void detect_theme(shell::AppHandle app, DataFolder data) {
  update_prefer_dark(theme_folder(data), desktop_theme_sources(app));
}

}  // namespace corv::app
