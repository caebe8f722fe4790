#pragma once
// Web-view windows: one GTK window holding one WebKitGTK web view, built from
// WindowOptions through AppHandle::build_window and found again with
// AppHandle::get_window(label).
//
// A Window is a cheap, copyable handle usable from any thread. Operations that change the
// window are requests to the GTK main thread (they return at once; an error means the
// request could not be delivered: the window is gone or the event loop has ended).
// Queries (theme, is_maximized) wait for the main thread's answer; off the main thread
// they block, on it they answer directly.
//
// Every page of the window gets `window.__CORV_IPC__` before its own scripts, then the
// window's init scripts in order.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/expected.hpp"
#include "shell/types.hpp"

typedef struct _WebKitWebView WebKitWebView;

namespace corv::shell {

struct AppCore;
class AppHandle;
class Window;

struct InitScript {
  std::string source;
  bool main_frame_only = true;
};

// A file drag over a web view (the web-view event hook). Positions are within the web
// view, in physical pixels.
struct DragDropEvent {
  enum Kind { Enter, Over, Drop, Leave } kind = Enter;
  std::vector<std::string> paths;  // Drop only: local paths (a non-file URI gives "")
  double x = 0, y = 0;
};

struct WebviewEvent {
  std::string window_label;
  DragDropEvent drag;
};
// Runs on the GTK main thread; app is the running application (to emit the drag's events).
using WebviewEventHandler = std::function<void(AppHandle& app, const WebviewEvent&)>;

struct WindowEvent {
  enum Kind {
    ThemeChanged,  // gtk-theme-name or gtk-application-prefer-dark-theme changed
    Focused,       // focused tells which
    CloseRequested,
    Destroyed,
  } kind = ThemeChanged;
  Theme theme = Theme::Light;  // ThemeChanged: the window's theme now
  bool focused = false;
};
// Runs on the GTK main thread.
using WindowEventHandler = std::function<void(const Window&, const WindowEvent&)>;

// Policies run on the GTK main thread and must not block.
// Asked for each navigation that leaves the current document, of the main frame or of a
// sub-frame; a same-document navigation (a fragment of the current page) is never asked.
using NavigationPolicy = std::function<bool(const std::string& url)>;  // true: load it
// A load of the main frame has committed (not a sub-frame's, not a same-document one, not
// one that became a download). url is the committed page's.
using MainFrameLoadHandler = std::function<void(const std::string& url)>;
using NewWindowPolicy = std::function<void(const std::string& url)>;  // never a new window
// For each download the web view would start: false cancels the web view's own download.
using DownloadPolicy = std::function<bool(const Window& window, const std::string& url)>;

struct WindowOptions {
  std::string label;
  std::string url;
  std::string title;
  std::optional<Theme> theme;  // none: follow the desktop
  std::optional<LogicalSize> inner_size;
  std::optional<LogicalSize> min_inner_size;
  bool maximized = false;
  bool visible = true;
  std::optional<Rgba> background;          // the window's
  std::optional<Rgba> webview_background;  // the web view's
  std::vector<InitScript> init_scripts;
  NavigationPolicy on_navigation;
  MainFrameLoadHandler on_main_frame_load;
  NewWindowPolicy on_new_window;
  DownloadPolicy on_download;
  // Sub-frames (iframes, objects) load only pages of their parent's origin (and its blob:
  // URLs); others are refused inside the web view, silently, before any request is made and
  // before the navigation policy is asked.
  bool own_origin_frames_only = false;
  // The web view's data folder: its WebKitWebsiteDataManager base data and cache folders.
  std::optional<std::string> data_directory;
};

class Window {
 public:
  Window() = default;
  const std::string& label() const { return label_; }
  bool valid() const;  // the window still exists

  Expected<void, std::string> unminimize() const;
  Expected<void, std::string> show() const;
  Expected<void, std::string> set_focus() const;
  Expected<void, std::string> minimize() const;
  Expected<void, std::string> toggle_maximize() const;
  Expected<void, std::string> close() const;
  Expected<void, std::string> start_dragging() const;  // moves with the pressed primary button
  Expected<void, std::string> navigate(const std::string& url) const;
  Expected<void, std::string> set_title(const std::string& title) const;
  Expected<void, std::string> set_theme(std::optional<Theme> theme) const;
  Expected<void, std::string> set_background_color(std::optional<Rgba> c) const;
  Expected<void, std::string> set_webview_background_color(Rgba c) const;
  // Runs f with the platform web view on the GTK main thread (a request, not waited for).
  Expected<void, std::string> with_webview(std::function<void(WebKitWebView*)> f) const;
  // Adds a handler of this window's events.
  Expected<void, std::string> on_window_event(WindowEventHandler h) const;

  Expected<Theme, std::string> theme() const;
  Expected<bool, std::string> is_maximized() const;

  // Emits to this window's page listeners (and the shell's in-process listeners).
  Expected<void, std::string> emit(const std::string& event, const std::string& payload_json) const;

 private:
  friend struct AppCore;
  std::shared_ptr<AppCore> core_;
  std::string label_;
};

}  // namespace corv::shell
