// Web-view windows on GTK 3 + WebKitGTK 4.1.
#include <cmath>
#include <cstring>

#include "shell/bytes_stream.hpp"
#include "shell/core.hpp"
#include "common/url.hpp"

namespace corv::shell {

// The name under which a web view carries a plain pointer to its WindowState. WebKit callbacks
// that get no user data find their window through it.
static const char* kWindowKey = "corv-window-state";

// Gives null once window_destroyed has cleared the pointer, so every caller has to check.
static WindowState* state_of_webview(WebKitWebView* v) {
  return static_cast<WindowState*>(g_object_get_data(G_OBJECT(v), kWindowKey));
}

// A window counts as gone as soon as its destroyed flag is set, even while it is still in the map.
// The returned pointer keeps the state alive after the lock is dropped, but not the GTK widgets in
// it.
std::shared_ptr<WindowState> AppCore::find_window(const std::string& label) {
  std::lock_guard lk(win_mu);
  auto it = windows.find(label);
  if (it == windows.end() || it->second->destroyed) return nullptr;
  return it->second;
}

// Makes a handle without checking that the window exists. The handle holds only the label and each
// operation looks it up again, so an old handle reaches a later window that reuses the label.
Window AppCore::window_handle(const std::string& label) {
  Window w;
  w.core_ = shared_from_this();
  w.label_ = label;
  return w;
}

// Null for no label, an unknown label or a destroyed window. The pointer is borrowed from the
// window's state.
GtkWindow* AppCore::parent_of(const std::optional<std::string>& label) {
  if (!label) return nullptr;
  auto w = find_window(*label);
  return w && w->window ? GTK_WINDOW(w->window) : nullptr;
}

// ---------------------------------------------------------------- theme

static bool name_is_dark(const std::string& n) {
  // Only the end of the name counts: "Adwaita-dark" has 12 characters and the suffix 5, so the
  // comparison starts at 7 and matches. The length test comes first because n.size() - l would
  // wrap around for a shorter name.
  for (const char* suffix : {"-dark", "-Dark", "-Darker", ":dark"}) {
    size_t l = strlen(suffix);
    if (n.size() >= l && n.compare(n.size() - l, l, suffix) == 0) return true;
  }
  return false;
}

// The window's own theme wins. Otherwise the GTK preference or a dark theme name decides, and the
// GTK_THEME variable is consulted only when both say light.
Theme AppCore::theme_of(const WindowState& w) const {
  if (w.theme) return *w.theme;
  GtkSettings* s = gtk_settings_get_default();
  if (!s) return Theme::Light;
  gboolean dark = FALSE;
  gchar* name = nullptr;
  g_object_get(s, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &name, nullptr);
  bool d = dark || (name && name_is_dark(name));
  g_free(name);
  if (!d) {
    const char* env = getenv("GTK_THEME");
    if (env && name_is_dark(env)) d = true;
  }
  return d ? Theme::Dark : Theme::Light;
}

// The GTK setting belongs to the whole process, so this also changes windows that have no theme of
// their own. Without a theme it goes back to the preference recorded at the start, or to light if
// there was none.
static void apply_theme_setting(AppCore& core, std::optional<Theme> t) {
  GtkSettings* s = gtk_settings_get_default();
  if (!s) return;
  bool dark = t ? *t == Theme::Dark : core.initial_prefer_dark.value_or(false);
  gboolean cur = FALSE;
  g_object_get(s, "gtk-application-prefer-dark-theme", &cur, nullptr);
  // Setting the property notifies even when the value stays the same, so the comparison spares
  // every window a needless ThemeChanged.
  if ((cur != FALSE) != dark) g_object_set(s, "gtk-application-prefer-dark-theme", dark, nullptr);
}

static void on_settings_changed(GtkSettings*, GParamSpec*, gpointer data) {
  auto* core = static_cast<AppCore*>(data);
  // The windows are copied so that handlers run without win_mu, which find_window and window
  // creation also take. The copies keep each state alive if a handler closes a window, and the
  // destroyed check in the loop skips that one.
  std::vector<std::shared_ptr<WindowState>> ws;
  {
    std::lock_guard lk(core->win_mu);
    for (auto& [l, w] : core->windows) ws.push_back(w);
  }
  for (auto& w : ws) {
    if (w->destroyed) continue;
    WindowEvent e;
    e.kind = WindowEvent::ThemeChanged;
    // Each window reports its effective theme, so one with a theme of its own gets the event with
    // that theme unchanged.
    e.theme = core->theme_of(*w);
    core->emit_window_event(*w, e);
  }
}

// The signals carry a plain pointer to the core, which therefore has to outlive the connections. A
// desktop switch that changes both properties gives each window two events.
void install_settings_watch(AppCore& core) {
  GtkSettings* s = gtk_settings_get_default();
  if (!s) return;
  g_signal_connect(s, "notify::gtk-theme-name", G_CALLBACK(on_settings_changed), &core);
  g_signal_connect(s, "notify::gtk-application-prefer-dark-theme",
                   G_CALLBACK(on_settings_changed), &core);
}

void AppCore::emit_window_event(WindowState& w, const WindowEvent& e) {
  // A handler added during an event is first called for the next one.
  auto handlers = w.handlers;  // a handler may add another
  Window h = window_handle(w.label);
  for (auto& f : handlers) f(h, e);
}

static GdkRGBA to_gdk(Rgba c) {
  // GDK wants each channel from 0 to 1: 255 becomes 1.0 and 51 becomes 0.2.
  return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
}

// Each colour is a style provider of its own. The previous one is removed first so that providers
// don't pile up, and no colour at all leaves the background to the theme.
static void set_window_background(WindowState& w, std::optional<Rgba> c) {
  GtkStyleContext* sc = gtk_widget_get_style_context(w.window);
  if (w.background) {
    gtk_style_context_remove_provider(sc, GTK_STYLE_PROVIDER(w.background));
    // Drops the window's own reference; the style context held a separate one until the removal
    // above.
    g_object_unref(w.background);
    w.background = nullptr;
  }
  if (!c) return;
  char css[160];
  snprintf(css, sizeof css, "window { background-color: rgba(%u,%u,%u,%.4f); }", c->r, c->g, c->b,
           c->a / 255.0);
  w.background = gtk_css_provider_new();
  gtk_css_provider_load_from_data(w.background, css, -1, nullptr);
  gtk_style_context_add_provider(sc, GTK_STYLE_PROVIDER(w.background),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

// ---------------------------------------------------------------- web contexts

static void on_ipc_scheme(WebKitURISchemeRequest* req, gpointer data) {
  static_cast<AppCore*>(data)->handle_ipc_request(req);
}

// Shared by all copies of one responder. Whoever first turns done to true owns the answer; if no
// copy ever answers, the destructor of the last one fails the request so that the page isn't left
// waiting.
struct SchemeResponderState {
  WebKitURISchemeRequest* req = nullptr;  // owned; released on the main thread
  std::weak_ptr<AppCore> core;
  std::atomic<bool> done{false};
  ~SchemeResponderState();
};

void finish_scheme(WebKitURISchemeRequest* req, SchemeResponse r) {
  // The size has to be read before the body is moved into the stream, after which it can no longer
  // be relied on.
  gint64 size = gint64(r.body.size());
  GInputStream* s = bytes_stream_new(std::move(r.body));
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(s, size);
  webkit_uri_scheme_response_set_status(resp, r.status, nullptr);
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (auto& [k, v] : r.headers) {
    // Header names ignore case, so "content-type" matches too. WebKit takes the type through its
    // own setter, and the header is still passed on with the others.
    if (g_ascii_strcasecmp(k.c_str(), "Content-Type") == 0)
      webkit_uri_scheme_response_set_content_type(resp, v.c_str());
    soup_message_headers_append(h, k.c_str(), v.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(resp, h);  // takes h
  webkit_uri_scheme_request_finish_with_response(req, resp);
  // The response holds its own reference to the stream and the request has taken what it needs, so
  // both local references end here.
  g_object_unref(resp);
  g_object_unref(s);
}

SchemeResponderState::~SchemeResponderState() {
  // After an answer, done is already true and nothing is left to do.
  if (done.exchange(true)) return;
  auto c = core.lock();
  WebKitURISchemeRequest* r = req;
  if (!c) return;  // leaked: nothing can finish it any more
  // The last copy may die on any thread, while WebKit objects belong to the main one, so the
  // failure and the final unref are posted there.
  c->post([r] {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "no answer");
    webkit_uri_scheme_request_finish_error(r, e);
    g_error_free(e);
    g_object_unref(r);
  });
}

void SchemeResponder::respond(SchemeResponse r) const {
  // The exchange lets exactly one caller through, even when two threads answer at once. Later
  // answers are dropped without notice.
  if (!st_ || st_->done.exchange(true)) return;
  auto c = st_->core.lock();
  if (!c) return;
  WebKitURISchemeRequest* req = st_->req;
  // Holding the response by shared pointer means that copying the closure never copies the body.
  auto rp = std::make_shared<SchemeResponse>(std::move(r));
  auto fin = [req, rp] {
    finish_scheme(req, std::move(*rp));
    g_object_unref(req);
  };
  // On the main thread the answer goes out before respond returns; from another thread, or before
  // the loop runs, it is queued.
  if (c->is_main() && c->loop_running)
    fin();
  else
    c->post(fin);
}

// All user schemes share one callback, and this tells it which handler to look up. WebKit hands
// the same pointer to every request, so it has to last as long as the context it was registered
// with.
struct UserScheme {
  AppCore* core;
  std::string name;
};

static void on_user_scheme(WebKitURISchemeRequest* req, gpointer data) {
  auto* us = static_cast<UserScheme*>(data);
  AppCore* core = us->core;
  auto it = core->schemes.find(us->name);
  SchemeRequest r;
  r.url = webkit_uri_scheme_request_get_uri(req);
  const char* m = webkit_uri_scheme_request_get_http_method(req);
  r.method = m ? m : "GET";
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(req)) {
    SoupMessageHeadersIter it2;
    soup_message_headers_iter_init(&it2, h);
    const char *k, *v;
    while (soup_message_headers_iter_next(&it2, &k, &v)) r.headers.emplace_back(k, v);
  }
  if (WebKitWebView* v = webkit_uri_scheme_request_get_web_view(req))
    if (WindowState* w = state_of_webview(v)) r.window_label = w->label;
  auto st = std::make_shared<SchemeResponderState>();
  // The extra reference keeps the request alive until it is answered, possibly long after this
  // callback has returned. Whoever finishes the request releases it.
  st->req = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(req));
  st->core = core->shared_from_this();
  // The responder has to exist before the early return below, since its destruction is what fails
  // the request.
  SchemeResponder resp(st);
  if (it == core->schemes.end()) return;  // the responder fails the request
  // The body is read without blocking the main thread, up to the bridge's raw limit.
  auto request = std::make_shared<SchemeRequest>(std::move(r));
  std::string name = us->name;
  read_request_body(req, kMaxRawBody, [core, name, request, resp](BodyRead read) {
    if (read.too_large || !read.error.empty()) {
      std::string text = read.too_large ? "The request body is larger than 64 MiB." : read.error;
      SchemeResponse answer;
      answer.status = read.too_large ? 413 : 400;
      answer.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
      answer.body.assign(text.begin(), text.end());
      return resp.respond(std::move(answer));
    }
    request->body = std::move(read.bytes);
    // The handler is looked up again by name because the body arrives later, when the earlier
    // iterator may no longer hold. If it is gone, the request fails once the last copy of the
    // responder goes.
    auto handler = core->schemes.find(name);
    if (handler != core->schemes.end()) handler->second(std::move(*request), resp);
  });
}

static void on_download_started(WebKitWebContext*, WebKitDownload* d, gpointer data) {
  auto* core = static_cast<AppCore*>(data);
  WebKitWebView* v = webkit_download_get_web_view(d);
  WindowState* w = v ? state_of_webview(v) : nullptr;
  WebKitURIRequest* rq = webkit_download_get_request(d);
  std::string url = rq ? webkit_uri_request_get_uri(rq) : "";
  // A download goes ahead only if its window has a callback and that callback agrees. Without a
  // web view, a window or a callback it is cancelled.
  bool allow = false;
  if (w && w->on_download) allow = w->on_download(core->window_handle(w->label), url);
  if (!allow) webkit_download_cancel(d);
}

// Windows with the same data directory share one context, and with it cookies and storage. The
// first request for a directory creates the context and later ones get the same pointer, which the
// cache keeps.
WebKitWebContext* AppCore::web_context_for(const std::optional<std::string>& dir) {
  std::string key = dir.value_or("");
  auto it = web_contexts.find(key);
  if (it != web_contexts.end()) return it->second;
  WebKitWebContext* ctx;
  if (dir) {
    // Mode 0700 keeps newly created profile directories readable by their owner alone.
    g_mkdir_with_parents(dir->c_str(), 0700);
    WebKitWebsiteDataManager* dm = WEBKIT_WEBSITE_DATA_MANAGER(
        g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", dir->c_str(),
                     "base-cache-directory", dir->c_str(), nullptr));
    ctx = webkit_web_context_new_with_website_data_manager(dm);
    g_object_unref(dm);
  } else {
    ctx = webkit_web_context_new();
  }
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx);
  webkit_web_context_register_uri_scheme(ctx, kBridgeScheme, on_ipc_scheme, this, nullptr);
  // Marked secure so that pages loaded over HTTPS can call the bridge without being stopped as
  // mixed content. CORS is enabled as well because those calls come from another origin.
  webkit_security_manager_register_uri_scheme_as_secure(sm, kBridgeScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, kBridgeScheme);
  // Only the schemes known at this moment are registered, so a handler has to be added before the
  // first window that uses this context. User schemes become secure but are not CORS-enabled here.
  for (auto& [name, h] : schemes) {
    auto* us = new UserScheme{this, name};
    webkit_web_context_register_uri_scheme(ctx, name.c_str(), on_user_scheme, us, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(sm, name.c_str());
  }
  g_signal_connect(ctx, "download-started", G_CALLBACK(on_download_started), this);
  web_contexts[key] = ctx;
  return ctx;
}

// ---------------------------------------------------------------- signals

static std::string_view without_fragment(std::string_view url) {
  // Without a '#', find gives npos and substr returns the whole text.
  return url.substr(0, url.find('#'));
}

// A link to or an assignment of a fragment of the page shown: it scrolls, nothing loads.
static bool is_same_document(WebKitWebView* v, WebKitNavigationAction* a, const std::string& url) {
  // Reloads, form posts and moves through history are left out, so they still go to the navigation
  // callback.
  auto kind = webkit_navigation_action_get_navigation_type(a);
  if (kind != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED && kind != WEBKIT_NAVIGATION_TYPE_OTHER) return false;
  // Going to the shown address without a fragment loads it again. With "page#a" shown, "page#b"
  // counts as the same document, but plain "page" does not.
  if (url.find('#') == std::string::npos) return false;
  const char* current = webkit_web_view_get_uri(v);
  return current && without_fragment(current) == without_fragment(url);
}

// Returning TRUE means that the decision was made here; FALSE leaves it to WebKit, as happens for
// response decisions and for windows without a navigation callback.
static gboolean on_decide_policy(WebKitWebView* v, WebKitPolicyDecision* d,
                                 WebKitPolicyDecisionType type, gpointer) {
  WindowState* w = state_of_webview(v);
  if (!w) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    if (!w->on_navigation) return FALSE;
    WebKitNavigationAction* a =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
    WebKitURIRequest* r = webkit_navigation_action_get_request(a);
    std::string url = r ? webkit_uri_request_get_uri(r) : "";
    // Moves within the page are allowed without asking on_navigation, so a strict callback can't
    // break in-page links.
    if (is_same_document(v, a, url)) {
      webkit_policy_decision_use(d);
      return TRUE;
    }
    if (w->on_navigation(url))
      webkit_policy_decision_use(d);
    else
      webkit_policy_decision_ignore(d);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    WebKitNavigationAction* a =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
    WebKitURIRequest* r = webkit_navigation_action_get_request(a);
    std::string url = r ? webkit_uri_request_get_uri(r) : "";
    // The callback only learns the address and may open it elsewhere; the request itself is
    // refused in every case.
    if (w->on_new_window) w->on_new_window(url);
    webkit_policy_decision_ignore(d);
    return TRUE;
  }
  return FALSE;
}

// window.open comes here without a policy decision; never a second window.
static GtkWidget* on_create(WebKitWebView* v, WebKitNavigationAction* a, gpointer) {
  WindowState* w = state_of_webview(v);
  WebKitURIRequest* r = a ? webkit_navigation_action_get_request(a) : nullptr;
  if (w && w->on_new_window && r) w->on_new_window(webkit_uri_request_get_uri(r));
  // Null tells WebKit that no view was made, so window.open gives the page no window.
  return nullptr;
}

static void on_load_changed(WebKitWebView* v, WebKitLoadEvent e, gpointer) {
  WindowState* w = state_of_webview(v);
  if (!w) return;
  // Only the main frame's loads come here; same-document navigations do not. A load counts
  // once it commits: one that turns into a download never does, and the page stays.
  if (e != WEBKIT_LOAD_COMMITTED) return;
  // The window's own callback hears of the new page before the core does.
  if (w->on_main_frame_load) {
    const char* uri = webkit_web_view_get_uri(v);
    w->on_main_frame_load(uri ? uri : "");
  }
  if (auto core = w->core.lock()) core->page_committed(*w);
}

// Handlers return nothing and the result is FALSE in every case, so CloseRequested announces the
// close but can't stop it. GTK goes on to destroy the window, which leads to on_destroy.
static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  if (auto core = w->core.lock()) {
    WindowEvent e;
    e.kind = WindowEvent::CloseRequested;
    core->emit_window_event(*w, e);
  }
  return FALSE;
}

static gboolean on_focus(GtkWidget*, GdkEventFocus* ev, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  if (auto core = w->core.lock()) {
    WindowEvent e;
    e.kind = WindowEvent::Focused;
    // Connected to both focus signals; the event itself says whether focus came or went.
    e.focused = ev->in != 0;
    core->emit_window_event(*w, e);
  }
  return FALSE;
}

static void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  if (auto core = w->core.lock()) core->window_destroyed(*w);
}

void AppCore::window_destroyed(WindowState& w) {
  // GTK can emit "destroy" more than once for a widget, and the teardown may run only once.
  if (w.destroyed) return;
  // Set before the event goes out, so handlers of Destroyed already find the window gone. Its
  // label stays in the map until further down, so a handler can't yet build a new window under the
  // same name.
  w.destroyed = true;
  WindowEvent e;
  e.kind = WindowEvent::Destroyed;
  emit_window_event(w, e);
  w.listeners.clear();
  w.outbox.clear();
  if (w.webview) {
    // The web view may outlive the state. The drag handlers carry the state as their data and are
    // disconnected by the next call; the policy, create and load handlers were connected with null
    // and stop working because this lookup now gives null.
    g_object_set_data(G_OBJECT(w.webview), kWindowKey, nullptr);
    g_signal_handlers_disconnect_by_data(w.webview, &w);  // the state goes soon
  }
  // The pending leave timer holds a plain pointer to this state.
  if (w.leave_source) g_source_remove(w.leave_source);
  w.leave_source = 0;
  std::shared_ptr<WindowState> keep;  // destroyed after the lock is released
  bool last = false;
  {
    std::lock_guard lk(win_mu);
    auto it = windows.find(w.label);
    // Erases the entry only if it is this very state, not merely one with the same label.
    if (it != windows.end() && it->second.get() == &w) {
      keep = it->second;
      windows.erase(it);
    }
    last = windows.empty();
  }
  w.window = nullptr;
  w.webview = nullptr;
  // During an exit already under way, closing the windows must not ask for a second one.
  if (last && !exiting) {
    // The last window closed: the loop ends with 0 unless an exit was asked for.
    {
      std::lock_guard lk(exit_mu);
      // A status set by an earlier exit request is kept.
      if (!exit_status) exit_status = 0;
    }
    request_exit_on_main();
  }
  // Held until the next idle so that signal handlers still running keep a valid state.
  auto* hold = new std::shared_ptr<WindowState>(std::move(keep));
  g_idle_add(
      [](gpointer p) -> gboolean {
        delete static_cast<std::shared_ptr<WindowState>*>(p);
        return G_SOURCE_REMOVE;
      },
      hold);
}

// ---------------------------------------------------------------- drag and drop

static double scale_of(WindowState& w) {
  // Turns GTK's logical coordinates into physical pixels: at scale 2 a pointer at (120, 45) is
  // reported as (240, 90).
  return w.webview ? gtk_widget_get_scale_factor(GTK_WIDGET(w.webview)) : 1;
}

static void report_drag(WindowState& w, DragDropEvent::Kind kind, double x, double y,
                        std::vector<std::string> paths = {}) {
  auto core = w.core.lock();
  // Does nothing once the core is gone or when the program has no hook.
  if (!core || !core->webview_hook) return;
  WebviewEvent e;
  e.window_label = w.label;
  e.drag.kind = kind;
  e.drag.x = x;
  e.drag.y = y;
  e.drag.paths = std::move(paths);
  AppHandle app(core);
  core->webview_hook(app, e);
}

static gboolean on_drag_motion(GtkWidget*, GdkDragContext* ctx, gint x, gint y, guint time,
                               gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  // A motion within 50 ms of a leave cancels the pending report, so the hook sees one continuous
  // drag and not a Leave and a new Enter.
  if (w->leave_source) {
    g_source_remove(w->leave_source);
    w->leave_source = 0;
  }
  double s = scale_of(*w);
  // The first motion is reported as Enter and later ones as Over, until a leave or a drop resets
  // drag_inside.
  report_drag(*w, w->drag_inside ? DragDropEvent::Over : DragDropEvent::Enter, x * s, y * s);
  w->drag_inside = true;
  gdk_drag_status(ctx, GDK_ACTION_COPY, time);
  // TRUE marks this spot as a drop zone; GTK then sends the leave and the drop here.
  return TRUE;
}

static gboolean leave_later(gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  // The source ends with this call, so its id has to be cleared before anyone tries to remove it
  // again.
  w->leave_source = 0;
  // The drop has come but its data took longer than 50 ms. on_drag_data will end the drag, so a
  // Leave now would be wrong.
  if (w->drop_pending) return G_SOURCE_REMOVE;
  w->drag_inside = false;
  report_drag(*w, DragDropEvent::Leave, 0, 0);
  return G_SOURCE_REMOVE;
}

static void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  // GTK sends a leave before every drop: report it only when no drop follows.
  if (!w->leave_source) w->leave_source = g_timeout_add(50, leave_later, w);
}

static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* ctx, gint, gint, guint time,
                             gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  // Only the flag is set here. The file list comes asynchronously to on_drag_data, which reports
  // the drop.
  w->drop_pending = true;
  GdkAtom target = gdk_atom_intern_static_string("text/uri-list");
  gtk_drag_get_data(widget, ctx, target, time);
  return TRUE;
}

static void on_drag_data(GtkWidget*, GdkDragContext* ctx, gint x, gint y, GtkSelectionData* sel,
                         guint, guint time, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  // Handles only data that follows a drop; data fetched for another purpose is passed over.
  if (!w->drop_pending) return;
  w->drop_pending = false;
  w->drag_inside = false;
  // When the data comes within 50 ms, the leave timer is still waiting and would report a Leave
  // after the Drop.
  if (w->leave_source) {
    g_source_remove(w->leave_source);
    w->leave_source = 0;
  }
  std::vector<std::string> paths;
  // Null when the source offers no URI list; the drop is then reported with no paths.
  if (gchar** uris = gtk_selection_data_get_uris(sel)) {
    for (gchar** u = uris; *u; ++u) {
      gchar* p = g_filename_from_uri(*u, nullptr, nullptr);
      // A URI that names no local file gives an empty string, so the entries keep the order and
      // number of the dropped URIs: a file and a web link give its path and "".
      paths.emplace_back(p ? p : "");
      g_free(p);
    }
    g_strfreev(uris);
  }
  double s = scale_of(*w);
  report_drag(*w, DragDropEvent::Drop, x * s, y * s, std::move(paths));
  // Success is reported without asking the source to delete its data, since the drop is a copy.
  gtk_drag_finish(ctx, TRUE, FALSE, time);
}

// ---------------------------------------------------------------- building

Expected<Window, std::string> AppCore::build_window_on_main(WindowOptions o) {
  if (exiting || loop_ended) return unexpected(std::string(kLoopEnded));
  if (o.label.empty()) return unexpected(std::string("a window needs a label"));
  {
    std::lock_guard lk(win_mu);
    if (windows.count(o.label)) return unexpected("a window labelled " + o.label + " already exists");
  }
  auto w = std::make_shared<WindowState>();
  w->label = o.label;
  w->core = weak_from_this();
  w->on_navigation = std::move(o.on_navigation);
  w->on_main_frame_load = std::move(o.on_main_frame_load);
  w->on_new_window = std::move(o.on_new_window);
  w->on_download = std::move(o.on_download);
  w->theme = o.theme;

  WebKitWebContext* ctx = web_context_for(o.data_directory);
  w->content = webkit_user_content_manager_new();
  std::string bridge = bridge_script(o.label);
  WebKitUserScript* bs = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                                nullptr);
  // Scripts run in the order in which they were added, so the bridge is there before any init
  // script of the window.
  webkit_user_content_manager_add_script(w->content, bs);
  webkit_user_script_unref(bs);
  for (auto& s : o.init_scripts) {
    WebKitUserScript* us = webkit_user_script_new(
        s.source.c_str(),
        s.main_frame_only ? WEBKIT_USER_CONTENT_INJECT_TOP_FRAME : WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(w->content, us);
    webkit_user_script_unref(us);
  }
  // As if every document of the window came with this header (a page can add to it, never
  // take from it): frames and objects of the document's own origin or its blob: URLs only.
  const char* frames_policy = o.own_origin_frames_only ? "frame-src 'self' blob:; object-src 'self' blob:" : nullptr;
  // These properties can be set only at construction, so the context, the script manager and the
  // policy all have to be ready by now. A null policy adds none.
  w->webview = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx,
                                            "user-content-manager", w->content,
                                            "default-content-security-policy", frames_policy, nullptr));
  g_object_unref(w->content);  // the web view holds it
  // Every window.open reaches the new-window policy (no window is ever made for it).
  webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(w->webview),
                                                                 TRUE);
  // A borrowed pointer that window_destroyed clears. It is in place before any signal is connected
  // or any page loads.
  g_object_set_data(G_OBJECT(w->webview), kWindowKey, w.get());

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w->window), o.title.c_str());
  if (o.inner_size)
    gtk_window_set_default_size(GTK_WINDOW(w->window), int(std::lround(o.inner_size->width)),
                                int(std::lround(o.inner_size->height)));
  if (o.min_inner_size) {
    GdkGeometry g{};
    g.min_width = int(std::lround(o.min_inner_size->width));
    g.min_height = int(std::lround(o.min_inner_size->height));
    gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  // Without a theme the shared GTK setting is left alone, so a new window doesn't undo what
  // another one chose.
  if (o.theme) apply_theme_setting(*this, o.theme);
  set_window_background(*w, o.background);
  if (o.webview_background) {
    GdkRGBA c = to_gdk(*o.webview_background);
    webkit_web_view_set_background_color(w->webview, &c);
  }
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->webview));

  g_signal_connect(w->webview, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(w->webview, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(w->webview, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  // Drag signals are connected only if the hook is set by now; a hook set later gets no drag
  // events from this window.
  if (webview_hook) {
    g_signal_connect(w->webview, "drag-motion", G_CALLBACK(on_drag_motion), w.get());
    g_signal_connect(w->webview, "drag-leave", G_CALLBACK(on_drag_leave), w.get());
    g_signal_connect(w->webview, "drag-drop", G_CALLBACK(on_drag_drop), w.get());
    g_signal_connect(w->webview, "drag-data-received", G_CALLBACK(on_drag_data), w.get());
  }
  g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w.get());
  g_signal_connect(w->window, "focus-in-event", G_CALLBACK(on_focus), w.get());
  g_signal_connect(w->window, "focus-out-event", G_CALLBACK(on_focus), w.get());
  // The handlers get plain pointers. The map keeps the state alive, and after the destroy the idle
  // hold covers handlers still running.
  g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w.get());

  {
    std::lock_guard lk(win_mu);
    // Entered before anything is shown or loaded, so that callbacks from either can find the
    // window by its label.
    windows[o.label] = w;
  }
  if (o.maximized) gtk_window_maximize(GTK_WINDOW(w->window));
  // The web view is shown even in a hidden window, because Window::show later shows only the outer
  // window and not its child.
  gtk_widget_show(GTK_WIDGET(w->webview));
  if (o.visible) gtk_widget_show(w->window);
  webkit_web_view_load_uri(w->webview, o.url.c_str());
  return window_handle(o.label);
}

Expected<Window, std::string> AppHandle::build_window(WindowOptions options) const {
  if (!core_) return unexpected(std::string(kLoopEnded));
  // Waiting here for the main thread would never end if this is the main thread, so the window is
  // built directly.
  if (on_main_thread()) return core_->build_window_on_main(std::move(options));
  auto c = core_;
  auto r = run_on_main_blocking(
      [c, o = std::make_shared<WindowOptions>(std::move(options))]() mutable {
        return c->build_window_on_main(std::move(*o));
      });
  // Two results are nested: the outer one says whether the job ran at all, the inner one whether
  // the window was built.
  if (!r) return unexpected(r.error());
  return std::move(*r);
}

// The window may close right after the check, in which case the handle's operations report an
// error.
std::optional<Window> AppHandle::get_window(const std::string& label) const {
  if (!core_ || !core_->find_window(label)) return std::nullopt;
  return core_->window_handle(label);
}

std::vector<Window> AppHandle::windows() const {
  std::vector<Window> out;
  if (!core_) return out;
  // Labels are gathered under the lock and turned into handles after it.
  std::vector<std::string> labels;
  {
    std::lock_guard lk(core_->win_mu);
    for (auto& [l, w] : core_->windows)
      if (!w->destroyed) labels.push_back(l);
  }
  for (auto& l : labels) out.push_back(core_->window_handle(l));
  return out;
}

// ---------------------------------------------------------------- window operations

bool Window::valid() const { return core_ && core_->find_window(label_) != nullptr; }

// Runs f with the window's state on the main thread (a request).
template <class F>
static Expected<void, std::string> on_window(const std::shared_ptr<AppCore>& core,
                                             const std::string& label, F f) {
  if (!core) return unexpected(std::string("no such window"));
  // Gives the caller an early error, but only for this moment: the window can still close before a
  // queued request runs.
  if (!core->find_window(label)) return unexpected("no window labelled " + label);
  auto run = [core, label, f = std::move(f)]() mutable {
    // Looked up again on the main thread; if the window has gone meanwhile, the request is
    // dropped. Success therefore means accepted, not carried out.
    if (auto w = core->find_window(label)) f(*core, *w);
  };
  // Called on the main thread with the loop running, the change is made before the function
  // returns. Otherwise it is queued, and the only failure left is a loop that has ended.
  if (core->is_main() && core->loop_running) {
    run();
    return {};
  }
  if (!core->post(std::move(run))) return unexpected(std::string(kLoopEnded));
  return {};
}

// Answers a query from the main thread; blocks off it.
template <class T, class F>
static Expected<T, std::string> query_window(const std::shared_ptr<AppCore>& core,
                                             const std::string& label, F f) {
  if (!core) return unexpected(std::string("no such window"));
  auto run = [core, label, f]() -> Expected<T, std::string> {
    // The lookup happens on the main thread together with the query, so the window can't be
    // destroyed between the two.
    auto w = core->find_window(label);
    if (!w) return unexpected("no window labelled " + label);
    return f(*core, *w);
  };
  // Blocking would deadlock here, so the main thread answers directly, whether or not the loop is
  // running.
  if (core->is_main()) return run();
  AppHandle h(core);
  auto r = h.run_on_main_blocking(run);
  if (!r) return unexpected(r.error());
  return std::move(*r);
}

Expected<void, std::string> Window::unminimize() const {
  return on_window(core_, label_, [](AppCore&, WindowState& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
}
Expected<void, std::string> Window::show() const {
  return on_window(core_, label_, [](AppCore&, WindowState& w) { gtk_widget_show(w.window); });
}
Expected<void, std::string> Window::set_focus() const {
  // Presenting also shows a hidden window and restores a minimized one before asking for focus.
  return on_window(core_, label_, [](AppCore&, WindowState& w) { gtk_window_present(GTK_WINDOW(w.window)); });
}
Expected<void, std::string> Window::minimize() const {
  return on_window(core_, label_, [](AppCore&, WindowState& w) { gtk_window_iconify(GTK_WINDOW(w.window)); });
}
Expected<void, std::string> Window::toggle_maximize() const {
  return on_window(core_, label_, [](AppCore&, WindowState& w) {
    if (gtk_window_is_maximized(GTK_WINDOW(w.window)))
      gtk_window_unmaximize(GTK_WINDOW(w.window));
    else
      gtk_window_maximize(GTK_WINDOW(w.window));
  });
}
Expected<void, std::string> Window::close() const {
  // Takes the same way as the user's close button: CloseRequested first, then the destruction.
  return on_window(core_, label_, [](AppCore&, WindowState& w) { gtk_window_close(GTK_WINDOW(w.window)); });
}
Expected<void, std::string> Window::start_dragging() const {
  return on_window(core_, label_, [](AppCore&, WindowState& w) {
    GdkDisplay* d = gtk_widget_get_display(w.window);
    // Each step may give null; without a pointer device the move starts from (0, 0).
    GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
    GdkDevice* ptr = seat ? gdk_seat_get_pointer(seat) : nullptr;
    int x = 0, y = 0;
    if (ptr) gdk_device_get_position(ptr, nullptr, &x, &y);
    // The window manager takes over the move, as if mouse button 1 had been pressed at this screen
    // position.
    gtk_window_begin_move_drag(GTK_WINDOW(w.window), 1, x, y, gtk_get_current_event_time());
  });
}
Expected<void, std::string> Window::navigate(const std::string& url) const {
  // The address is copied into the closure, which may run after the caller's string is gone.
  return on_window(core_, label_, [url](AppCore&, WindowState& w) { webkit_web_view_load_uri(w.webview, url.c_str()); });
}
Expected<void, std::string> Window::set_title(const std::string& title) const {
  return on_window(core_, label_, [title](AppCore&, WindowState& w) { gtk_window_set_title(GTK_WINDOW(w.window), title.c_str()); });
}
Expected<void, std::string> Window::set_theme(std::optional<Theme> theme) const {
  return on_window(core_, label_, [theme](AppCore& c, WindowState& w) {
    // Stored first, because changing the GTK setting calls on_settings_changed at once and that
    // reads this value. If the GTK setting already matches, no ThemeChanged is sent.
    w.theme = theme;
    apply_theme_setting(c, theme);
  });
}
Expected<void, std::string> Window::set_background_color(std::optional<Rgba> col) const {
  return on_window(core_, label_, [col](AppCore&, WindowState& w) { set_window_background(w, col); });
}
Expected<void, std::string> Window::set_webview_background_color(Rgba col) const {
  return on_window(core_, label_, [col](AppCore&, WindowState& w) {
    GdkRGBA c = to_gdk(col);
    webkit_web_view_set_background_color(w.webview, &c);
  });
}
Expected<void, std::string> Window::with_webview(std::function<void(WebKitWebView*)> f) const {
  // The view belongs to the window, so f should use the pointer only during the call or take a
  // reference of its own.
  return on_window(core_, label_, [f](AppCore&, WindowState& w) { f(w.webview); });
}
Expected<void, std::string> Window::on_window_event(WindowEventHandler h) const {
  // From another thread the handler is added when the queued request runs, so events before that
  // pass it by.
  return on_window(core_, label_, [h](AppCore&, WindowState& w) { w.handlers.push_back(h); });
}
Expected<Theme, std::string> Window::theme() const {
  return query_window<Theme>(core_, label_, [](AppCore& c, WindowState& w) { return c.theme_of(w); });
}
Expected<bool, std::string> Window::is_maximized() const {
  return query_window<bool>(core_, label_, [](AppCore&, WindowState& w) {
    return gtk_window_is_maximized(GTK_WINDOW(w.window)) != FALSE;
  });
}
Expected<void, std::string> Window::emit(const std::string& event, const std::string& payload) const {
  if (!core_) return unexpected(std::string("no such window"));
  // Goes straight to the core from any thread, without the lookup and queueing that the other
  // operations share.
  return core_->emit_from_any(label_, event, payload);
}

}  // namespace corv::shell
