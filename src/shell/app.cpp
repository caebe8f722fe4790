// Application builder, event loop, main-thread queue and the any-thread handle.
#include "shell/app.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>

#include "common/fs.hpp"
#include "common/path.hpp"
#include "common/utf8.hpp"
#include "data/log.hpp"
#include "shell/core.hpp"
#include "shell/core_manifests.hpp"

namespace corv::shell {

// ---------------------------------------------------------------- main-thread queue

static gboolean dispatch_cb(gpointer data) {
  // The idle source carries a bare AppCore pointer and owns no reference, so the core has to
  // outlive each source that was added. It runs once per source: G_SOURCE_REMOVE drops it, and
  // post() adds a new one when needed.
  static_cast<AppCore*>(data)->dispatch_queue();
  return G_SOURCE_REMOVE;
}

// Returns true once the closure is queued, which is no promise that it will run: close_queue() can
// still drop it. On false the closure is destroyed as the argument goes out of scope, so waiters
// on what it owns wake.
bool AppCore::post(std::function<void()> f) {
  {
    std::lock_guard lk(q_mu);
    if (q_closed) return false;
    queue.push_back(std::move(f));
    // One idle source serves a whole burst: three posts before the loop turns queue three closures
    // but add one source. The flag is read and set under q_mu, and dispatch_queue() clears it
    // under the same lock when it finds nothing to run, so a closure cannot be left queued without
    // a source.
    if (q_dispatch_pending) return true;
    q_dispatch_pending = true;
  }
  // The core is never destroyed while the loop may dispatch (it lives as long as the App
  // and the process keeps it after run()).
  // A source, never g_main_context_invoke: that would run the closures on a worker thread
  // that happens to acquire the default context before or after the loop runs.
  g_idle_add_full(G_PRIORITY_DEFAULT, dispatch_cb, this, nullptr);
  return true;
}

// Drains the queue in one turn, including closures posted while it runs. The pending flag stays
// set meanwhile, so later posts add no source and rely on this loop; a closure that blocks or runs
// a nested main loop holds them all up.
void AppCore::dispatch_queue() {
  for (;;) {
    std::function<void()> f;
    {
      std::lock_guard lk(q_mu);
      if (queue.empty() || q_closed) {
        q_dispatch_pending = false;
        return;
      }
      f = std::move(queue.front());
      queue.pop_front();
    }
    // Called with q_mu released, because the closure, or the destructor of something it owns, may
    // call post() and would otherwise deadlock.
    f();
  }
}

// May be called more than once; both the exit path and run() do so. The closures are swapped out
// under the lock and destroyed after it, since their destructors can run code that takes q_mu
// again.
void AppCore::close_queue() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lk(q_mu);
    q_closed = true;
    dropped.swap(queue);
  }
  // Destroying the closures wakes whoever waits on what they own.
  dropped.clear();
}

// ---------------------------------------------------------------- exit

void AppCore::request_exit_on_main() {
  // Two exit sources can be pending, one from AppHandle::exit() and one from run(), so the second
  // pass has to do nothing.
  if (exiting) return;
  exiting = true;
  int32_t status = 0;
  {
    std::lock_guard lk(exit_mu);
    // Reaching this point without a request means that no status was chosen, so it becomes 0.
    // Storing it also makes any later exit(status) lose.
    if (!exit_status) exit_status = 0;
    status = *exit_status;
  }
  // No lock is held here, so the handler may call back into the handle, exit() included.
  if (on_event) on_event(RunEvent{RunEvent::Exit, status});
  // Tear the windows down.
  std::vector<std::shared_ptr<WindowState>> ws;
  {
    std::lock_guard lk(win_mu);
    // The shared pointers are copied so that destroying a window can change the map, or take
    // win_mu, without disturbing the loop below.
    for (auto& [l, w] : windows) ws.push_back(w);
  }
  for (auto& w : ws)
    if (!w->destroyed && w->window) gtk_widget_destroy(w->window);
  // The loop has ended for everyone else: later requests are refused and queued closures
  // dropped, so that their waiters wake.
  {
    std::lock_guard lk(exit_mu);
    loop_ended = true;
  }
  close_queue();
  if (loop) g_main_loop_quit(loop);
}

static gboolean exit_cb(gpointer data) {
  static_cast<AppCore*>(data)->request_exit_on_main();
  return G_SOURCE_REMOVE;
}

// Success means that an exit is on its way, not that this status was taken: after exit(3), a call
// of exit(5) also succeeds and run() returns 3.
Expected<void, std::string> AppHandle::exit(int32_t status) const {
  if (!core_) return unexpected(std::string(kLoopEnded));
  {
    std::lock_guard lk(core_->exit_mu);
    if (core_->loop_ended.load()) return unexpected(std::string(kLoopEnded));
    if (core_->exit_status) return {};  // an earlier request wins
    core_->exit_status = status;
  }
  g_idle_add_full(G_PRIORITY_DEFAULT, exit_cb, core_.get(), nullptr);
  return {};
}

bool AppHandle::loop_ended() const { return !core_ || core_->loop_ended.load(); }
bool AppHandle::on_main_thread() const { return core_ && core_->is_main(); }

// Without a core the closure is dropped and the answer is false, the same as after the loop has
// ended.
bool AppHandle::run_on_main(std::function<void()> f) const {
  return core_ && core_->post(std::move(f));
}

// ---------------------------------------------------------------- state

std::shared_ptr<void> AppHandle::state_any(std::type_index t) const {
  if (!core_) return nullptr;
  std::lock_guard lk(core_->state_mu);
  auto it = core_->states.find(t);
  return it == core_->states.end() ? nullptr : it->second;
}

bool AppHandle::manage_any(std::type_index t, std::shared_ptr<void> v) const {
  if (!core_) return false;
  std::lock_guard lk(core_->state_mu);
  // emplace() keeps the value already stored for a type, so a second call for that type returns
  // false and changes nothing.
  return core_->states.emplace(t, std::move(v)).second;
}

const Context& AppHandle::context() const {
  // Allocated once and never deleted, so the returned reference stays valid even during static
  // destruction.
  static const Context* none = new Context();
  return core_ ? core_->context : *none;
}

Expected<void, std::string> AppHandle::add_capability(Capability cap) const {
  if (!core_ || !core_->permissions) return unexpected(std::string("the application is not built"));
  return core_->permissions->add_capability(std::move(cap));
}

// ---------------------------------------------------------------- monitor, settings

static std::optional<Monitor> monitor_now() {
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return std::nullopt;
  GdkMonitor* m = gdk_display_get_primary_monitor(d);
  // The primary monitor can be unset, as on Wayland, and then the first monitor of the display
  // stands in for it.
  if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
  if (!m) return std::nullopt;
  Monitor out;
  if (const char* model = gdk_monitor_get_model(m)) out.name = model;
  int scale = gdk_monitor_get_scale_factor(m);
  if (scale < 1) scale = 1;
  out.scale_factor = scale;
  GdkRectangle g, wa;
  gdk_monitor_get_geometry(m, &g);
  gdk_monitor_get_workarea(m, &wa);
  // GTK reports application (logical) pixels; the API speaks physical ones.
  auto phys = [scale](const GdkRectangle& r) {
    // With a scale of 2, a logical rectangle at x 1920 of size 1920 by 1080 becomes x 3840 and
    // size 3840 by 2160.
    return PhysicalRect{r.x * scale, r.y * scale, static_cast<uint32_t>(r.width * scale),
                        static_cast<uint32_t>(r.height * scale)};
  };
  out.bounds = phys(g);
  out.work_area = phys(wa);
  return out;
}

Expected<std::optional<Monitor>, std::string> AppHandle::primary_monitor() const {
  // run_on_main_blocking() refuses on the main thread, where waiting would deadlock, so the value
  // is read directly there. The other GTK getters follow the same pattern.
  if (on_main_thread()) return monitor_now();
  return run_on_main_blocking([] { return monitor_now(); });
}

static std::optional<bool> prefer_dark_now() {
  GtkSettings* s = gtk_settings_get_default();
  if (!s) return std::nullopt;
  gboolean v = FALSE;
  g_object_get(s, "gtk-application-prefer-dark-theme", &v, nullptr);
  return v != FALSE;
}

static AppHandle::GtkThemeName theme_name_now() {
  AppHandle::GtkThemeName out;
  GtkSettings* s = gtk_settings_get_default();
  if (!s) return out;
  out.has_settings = true;
  gchar* name = nullptr;
  // For a string property g_object_get() returns a newly allocated copy, which has to be freed
  // here.
  g_object_get(s, "gtk-theme-name", &name, nullptr);
  if (name) {
    out.name = lossy_utf8(name);
    g_free(name);
  }
  return out;
}

Expected<std::optional<bool>, std::string> AppHandle::gtk_prefer_dark() const {
  if (on_main_thread()) return prefer_dark_now();
  return run_on_main_blocking([] { return prefer_dark_now(); });
}

Expected<AppHandle::GtkThemeName, std::string> AppHandle::gtk_theme_name() const {
  if (on_main_thread()) return theme_name_now();
  return run_on_main_blocking([] { return theme_name_now(); });
}

static void set_prefer_dark_now(bool dark) {
  GtkSettings* s = gtk_settings_get_default();
  if (!s) return;
  gboolean v = FALSE;
  g_object_get(s, "gtk-application-prefer-dark-theme", &v, nullptr);
  // Written only on a real change, because setting a property can notify its watchers even when
  // the value stays the same.
  if ((v != FALSE) != dark) g_object_set(s, "gtk-application-prefer-dark-theme", dark, nullptr);
}

Expected<void, std::string> AppHandle::set_gtk_prefer_dark(bool dark) const {
  // Does not wait: success means the change was queued. If GTK has no default settings by then,
  // nothing happens and the caller is not told.
  if (!run_on_main([dark] { set_prefer_dark_now(dark); })) return unexpected(std::string(kLoopEnded));
  return {};
}

// ---------------------------------------------------------------- data folder

Expected<std::string, std::string> AppHandle::app_data_dir() const {
  if (!core_) return unexpected(std::string("the application is not built"));
  return app_data_dir_for(core_->context.identifier);
}

Expected<std::string, std::string> app_data_dir_for(const std::string& identifier) {
  std::string base;
  const char* xdg = getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored as if it were unset. With HOME=/home/u and identifier
  // "a.b" the result is then /home/u/.local/share/a.b.
  if (xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    std::string home;
    const char* h = getenv("HOME");
    if (h && *h) {
      home = h;
    } else {
      struct passwd pw, *res = nullptr;
      // Backs the strings that pw points to, so the home folder is copied into a std::string
      // before this buffer goes out of scope.
      std::vector<char> buf(16384);
      if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir &&
          *res->pw_dir)
        home = res->pw_dir;
    }
    if (home.empty()) return unexpected(std::string("no home folder is known for this user"));
    base = path::join(path::join(home, ".local"), "share");
  }
  return path::join(base, identifier);
}

// ---------------------------------------------------------------- builder

struct AppBuilder::Parts {
  bool single_instance = false;
  std::function<void(ForwardedLaunch)> on_launch;
  // Empty means the default, SingleInstance::start, which build() fills in.
  SingleInstanceStarter starter;
  std::shared_ptr<DialogService> dialogs;
  std::shared_ptr<UrlOpener> opener;
  std::map<std::type_index, std::shared_ptr<void>> states;
  WebviewEventHandler webview_hook;
  CommandHandler commands;
  std::map<std::string, SchemeHandler> schemes;
  std::function<void(AppHandle)> setup;
};

AppBuilder::AppBuilder() : p_(std::make_unique<Parts>()) {}
// Defined here and not in the header because unique_ptr needs the complete Parts type to destroy
// it.
AppBuilder::~AppBuilder() = default;
AppBuilder::AppBuilder(AppBuilder&&) noexcept = default;

AppBuilder& AppBuilder::single_instance(std::function<void(ForwardedLaunch)> on_launch,
                                        SingleInstanceStarter starter) {
  p_->single_instance = true;
  p_->on_launch = std::move(on_launch);
  p_->starter = std::move(starter);
  return *this;
}
AppBuilder& AppBuilder::dialogs(std::shared_ptr<DialogService> s) {
  p_->dialogs = std::move(s);
  return *this;
}
AppBuilder& AppBuilder::url_opener(std::shared_ptr<UrlOpener> o) {
  p_->opener = std::move(o);
  return *this;
}
void AppBuilder::manage_any(std::type_index t, std::shared_ptr<void> v) {
  // The first value registered for a type stays and later ones are dropped without notice, unlike
  // uri_scheme(), where the last handler for a scheme replaces the earlier one.
  p_->states.emplace(t, std::move(v));
}
AppBuilder& AppBuilder::on_webview_event(WebviewEventHandler h) {
  p_->webview_hook = std::move(h);
  return *this;
}
AppBuilder& AppBuilder::commands(CommandHandler h) {
  p_->commands = std::move(h);
  return *this;
}
AppBuilder& AppBuilder::uri_scheme(std::string scheme, SchemeHandler h) {
  p_->schemes[std::move(scheme)] = std::move(h);
  return *this;
}
AppBuilder& AppBuilder::setup(std::function<void(AppHandle)> hook) {
  p_->setup = std::move(hook);
  return *this;
}

// The process's own argument list (argument zero included) and working directory, as the
// OS's bytes; empty when it cannot be read.
static std::vector<std::string> own_args() {
  auto read = fs::read_file("/proc/self/cmdline");
  std::string all = read ? std::move(*read) : std::string();
  std::vector<std::string> out;
  size_t start = 0;
  while (start < all.size()) {
    // Each argument ends with a NUL, so "a\0\0b\0" gives "a", "" and "b": empty arguments are
    // kept, and the final NUL adds no extra one.
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    out.emplace_back(std::string_view(all).substr(start, end - start));
    start = end + 1;
  }
  return out;
}

static std::string own_cwd() {
  std::vector<char> buf(4096);
  while (!getcwd(buf.data(), buf.size())) {
    // ERANGE means that the buffer is too small, and it is doubled for another try; any other
    // error gives an empty path.
    if (errno != ERANGE) return {};
    buf.resize(buf.size() * 2);
  }
  return buf.data();
}

void install_settings_watch(AppCore& core);  // window.cpp

std::string refused_launch_text(const std::string& detail) {
  return "Corvane is already open, but the open window did not take this launch" +
         (detail.empty() ? std::string() : ": " + detail) +
         ". Use the open Corvane window, or close it and start Corvane again.";
}

Expected<std::unique_ptr<App>, std::string> AppBuilder::build(Context context) {
  auto core = std::make_shared<AppCore>();
  // The calling thread becomes the main thread for every later check, so run() has to be called on
  // this same thread.
  core->main_thread = std::this_thread::get_id();

  // Single instance first: a handed-over launch ends here, before anything else exists.
  if (p_->single_instance) {
    // Starts as NoBus, so a starter that leaves the role untouched lets the program run without
    // single instance.
    InstanceRole role = InstanceRole::NoBus;
    std::string detail;
    auto starter = p_->starter ? p_->starter : SingleInstanceStarter(&SingleInstance::start);
    auto inst = starter(context.identifier, own_args(), own_cwd(), p_->on_launch, role, detail);
    switch (role) {
      case InstanceRole::HandedOver:
        // _exit() skips the stdio flush that a normal exit does, so buffered output is written by
        // hand first.
        std::fflush(nullptr);
        _exit(0);
      case InstanceRole::NoBus:
        log_line("no session bus, running without single instance" +
                 (detail.empty() ? std::string() : ": " + detail));
        break;
      case InstanceRole::Refused:
        // A window of our own would run a second server on the same data.
        return unexpected(refused_launch_text(detail));
      case InstanceRole::Primary:
        // Held by the core for as long as the loop runs; run() releases it afterwards.
        core->instance = std::move(inst);
        break;
    }
  }

  // GTK must not see the program's arguments: they belong to the server.
  if (!gtk_init_check(nullptr, nullptr)) return unexpected(std::string("cannot open the display"));

  // The icon is used only when the byte count fits its size exactly, for example 32 * 32 * 4 =
  // 4096 bytes. The size_t cast keeps the product from wrapping in 32 bits.
  if (context.icon_width > 0 && context.icon_height > 0 &&
      context.icon_rgba.size() == size_t(context.icon_width) * context.icon_height * 4) {
    // g_bytes_new() copies the pixels, so moving the context into the core later does not affect
    // the icon.
    GBytes* bytes = g_bytes_new(context.icon_rgba.data(), context.icon_rgba.size());
    GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8,
                                              int(context.icon_width), int(context.icon_height),
                                              int(context.icon_width) * 4);
    g_bytes_unref(bytes);
    if (pb) {
      gtk_window_set_default_icon(pb);
      g_object_unref(pb);
    }
  }

  // The shell's own window and event manifests, unless the context brings them.
  std::vector<Manifest> manifests = context.manifests;
  for (auto& m : core_manifests()) {
    bool have = false;
    // Manifests are matched by name, and one brought by the context takes the place of the
    // built-in one.
    for (auto& c : manifests) have = have || c.name == m.name;
    if (!have) manifests.push_back(std::move(m));
  }
  core->permissions = std::make_unique<PermissionStore>(std::move(manifests));
  core->context = std::move(context);
  core->dialogs = p_->dialogs;
  core->opener = p_->opener;
  // From here the handlers, setup hook and states are moved out of the builder, so it cannot build
  // a second equal application.
  core->commands = std::move(p_->commands);
  core->webview_hook = std::move(p_->webview_hook);
  core->schemes = std::move(p_->schemes);
  core->setup = std::move(p_->setup);
  core->states = std::move(p_->states);
  // Needs an initialised GTK, and is read before the settings watch is installed so that it
  // records the starting value.
  core->initial_prefer_dark = prefer_dark_now();
  install_settings_watch(*core);
  return std::unique_ptr<App>(new App(core));
}

// The reference allocated here is never deleted, so the bare core pointers held by idle sources
// stay valid as well.
App::~App() {
  // The core stays alive: threads may still hold handles and post to it.
  new std::shared_ptr<AppCore>(core_);
}

static gboolean setup_cb(gpointer data) {
  auto* core = static_cast<AppCore*>(data);
  // Set before the hook runs, because the page bridge answers directly on the main thread only
  // once this is true.
  core->loop_running = true;
  if (core->setup) {
    // Moved out first, so that whatever the hook captured is freed as soon as it has run.
    auto hook = std::move(core->setup);
    hook(AppHandle(core->shared_from_this()));
  }
  // Skipped when an exit was already served, so the handler never receives Ready after Exit.
  if (core->on_event && !core->exiting) core->on_event(RunEvent{RunEvent::Ready, 0});
  return G_SOURCE_REMOVE;
}

int32_t App::run(RunEventHandler on_event) {
  core_->on_event = std::move(on_event);
  core_->loop = g_main_loop_new(nullptr, FALSE);
  // Queued ahead of the exit source that may be added below.
  g_idle_add_full(G_PRIORITY_DEFAULT, setup_cb, core_.get(), nullptr);
  {
    // An exit asked for before the loop ran is served as soon as it runs.
    std::lock_guard lk(core_->exit_mu);
    if (core_->exit_status) g_idle_add_full(G_PRIORITY_DEFAULT, exit_cb, core_.get(), nullptr);
  }
  g_main_loop_run(core_->loop);
  {
    // Repeats what the exit path did, which is harmless, and covers a loop that was quit some
    // other way.
    std::lock_guard lk(core_->exit_mu);
    core_->loop_ended = true;
  }
  core_->close_queue();
  // Let the next version of the program take the name before anything else happens.
  if (core_->instance) core_->instance->release();
  int32_t status = 0;
  {
    std::lock_guard lk(core_->exit_mu);
    status = core_->exit_status.value_or(0);
  }
  return status;
}

}  // namespace corv::shell
