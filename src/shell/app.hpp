#pragma once
// The window shell: application builder, built application, event loop and the handle
// that every other thread uses. Written directly on GTK 3, GLib/GIO and WebKitGTK 4.1.
//
//   AppBuilder b;                       // main thread, before build
//   b.single_instance(on_launch).dialogs().url_opener()
//    .manage(std::make_shared<Saving>(...))
//    .on_webview_event(on_file_drop).commands(dispatch_command)
//    .uri_scheme("corv", serve_page).setup(start_server_from_gui);
//   auto app = b.build(context);        // gtk_init; a second process ends here with 0
//   int status = app->run(on_run_event);
//
// Threads: the command handler, scheme handlers, web-view hook, policies, listeners,
// window-event handlers, the setup hook and run events all run on the GTK main thread and
// must not block. AppHandle is copyable and usable from any thread.
#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include "common/channel.hpp"
#include "common/expected.hpp"
#include "shell/context.hpp"
#include "shell/dialogs.hpp"
#include "shell/events.hpp"
#include "shell/ipc.hpp"
#include "shell/opener.hpp"
#include "shell/permissions.hpp"
#include "shell/runtime.hpp"
#include "shell/scheme.hpp"
#include "shell/single_instance.hpp"
#include "shell/types.hpp"
#include "shell/window.hpp"

namespace corv::shell {

// Texts of the shell's own refusals.
inline constexpr const char* kLoopEnded = "the event loop has ended";
inline constexpr const char* kOnMainThread =
    "this call waits for the GTK main thread and cannot run on it";

struct RunEvent {
  enum Kind {
    Ready,  // the loop runs (after the setup hook)
    Exit,   // the loop is ending; delivered while it still serves events, before the
            // windows are torn down
  } kind = Ready;
  int32_t exit_status = 0;  // Exit: the status run() will return
};
using RunEventHandler = std::function<void(const RunEvent&)>;

class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  // Ends the event loop with status; the first request wins. Refused once the loop ended.
  Expected<void, std::string> exit(int32_t status) const;
  bool loop_ended() const;
  bool on_main_thread() const;

  // Main-thread queue: closures run in order on the GTK main thread. Refused (false, the
  // closure dropped at once) after the loop has ended; closures still queued when it ends
  // are dropped, so whatever they own (a oneshot sender) tells its waiter.
  bool run_on_main(std::function<void()> f) const;
  // Runs f on the main thread and waits for its value. Refuses on the main thread.
  template <class F>
  auto run_on_main_blocking(F&& f) const -> Expected<std::invoke_result_t<F>, std::string>;

  // The primary monitor; none when there is no monitor. Blocks off the main thread.
  Expected<std::optional<Monitor>, std::string> primary_monitor() const;

  // GTK's default settings (read on the main thread; blocking off it).
  // "gtk-application-prefer-dark-theme": none when GTK has no default settings.
  Expected<std::optional<bool>, std::string> gtk_prefer_dark() const;
  struct GtkThemeName {
    bool has_settings = false;       // false: GTK has no default settings
    std::optional<std::string> name;  // "gtk-theme-name"; none when unset
  };
  Expected<GtkThemeName, std::string> gtk_theme_name() const;
  // Sets "gtk-application-prefer-dark-theme" when its value differs (a request).
  Expected<void, std::string> set_gtk_prefer_dark(bool dark) const;

  // XDG data home (XDG_DATA_HOME when absolute, else HOME or the password database's home
  // joined with ".local/share") joined with the application identifier.
  Expected<std::string, std::string> app_data_dir() const;
  const Context& context() const;

  // Capabilities, checked against every page call from then on. Any thread.
  Expected<void, std::string> add_capability(Capability cap) const;

  // Windows. build_window blocks off the main thread until the window exists.
  Expected<Window, std::string> build_window(WindowOptions options) const;
  std::optional<Window> get_window(const std::string& label) const;
  std::vector<Window> windows() const;

  // Events. listen: in-process listener of an event from any source; returns its id.
  Expected<uint32_t, std::string> listen(const std::string& event, EventHandler h) const;
  void unlisten(uint32_t id) const;
  Expected<void, std::string> emit(const std::string& event, const std::string& payload_json) const;
  Expected<void, std::string> emit_to(const std::string& label, const std::string& event,
                                      const std::string& payload_json) const;

  // Dialogs (see dialogs.hpp). `done` runs on the main thread (NoAnswer at once, on the
  // caller's thread, when the loop cannot take the dialog).
  void message(MessageDialog d, std::function<void(DialogAnswer)> done = {}) const;
  Expected<DialogAnswer, std::string> message_blocking(MessageDialog d) const;
  void save_file(SaveFileDialog d, std::function<void(FileAnswer)> done) const;
  Expected<FileAnswer, std::string> save_file_blocking(SaveFileDialog d) const;
  void open_file(OpenFileDialog d, std::function<void(FileAnswer)> done) const;
  Expected<FileAnswer, std::string> open_file_blocking(OpenFileDialog d) const;

  // The URL opener; `done` (optional) runs on the main thread.
  void open_url(std::string url,
                std::function<void(Expected<void, std::string>)> done = {}) const;

  // Managed state: one value per type, registered on the builder or here.
  template <class T>
  std::shared_ptr<T> state() const;
  template <class T>
  bool manage(std::shared_ptr<T> value) const;

  // Async task runner and blocking pool (runtime.hpp).
  bool spawn(std::function<void()> task) const { return spawn_task(std::move(task)); }
  bool spawn_blocking_job(std::function<void()> job) const { return run_blocking(std::move(job)); }

  std::shared_ptr<AppCore> core() const { return core_; }

 private:
  std::shared_ptr<void> state_any(std::type_index t) const;
  bool manage_any(std::type_index t, std::shared_ptr<void> v) const;
  std::shared_ptr<AppCore> core_;
};

// Why a later launch ends without a window when the running one did not take it.
std::string refused_launch_text(const std::string& detail);

// The per-application data folder rule of AppHandle::app_data_dir, for any identifier.
Expected<std::string, std::string> app_data_dir_for(const std::string& identifier);

class App;

class AppBuilder {
 public:
  AppBuilder();
  ~AppBuilder();
  AppBuilder(AppBuilder&&) noexcept;

  // Services. The single-instance starter defaults to SingleInstance::start; tests pass a
  // double (shell/testing/single_instance_double.hpp).
  AppBuilder& single_instance(std::function<void(ForwardedLaunch)> on_launch,
                              SingleInstanceStarter starter = {});
  AppBuilder& dialogs(std::shared_ptr<DialogService> service = gtk_dialogs());
  AppBuilder& url_opener(std::shared_ptr<UrlOpener> opener = gio_url_opener());

  template <class T>
  AppBuilder& manage(std::shared_ptr<T> value) {
    manage_any(std::type_index(typeid(T)), std::move(value));
    return *this;
  }
  AppBuilder& on_webview_event(WebviewEventHandler h);
  AppBuilder& commands(CommandHandler h);
  AppBuilder& uri_scheme(std::string scheme, SchemeHandler h);
  AppBuilder& setup(std::function<void(AppHandle)> hook);

  // gtk_init without the program's arguments, default window icon, permission store,
  // single instance (a handed-over launch ends the process with 0 here; one the running
  // window refused or left unanswered fails with refused_launch_text). Main thread.
  Expected<std::unique_ptr<App>, std::string> build(Context context);

 private:
  void manage_any(std::type_index t, std::shared_ptr<void> v);
  friend class App;
  struct Parts;
  std::unique_ptr<Parts> p_;
};

class App {
 public:
  ~App();
  AppHandle handle() const { return AppHandle(core_); }
  // Runs the event loop on this (main) thread; returns the exit status: 0 when the last
  // window closed, else the status of the first exit request.
  int32_t run(RunEventHandler on_event = {});

 private:
  friend class AppBuilder;
  explicit App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
  std::shared_ptr<AppCore> core_;
};

// ---- templates ----

template <class F>
auto AppHandle::run_on_main_blocking(F&& f) const
    -> Expected<std::invoke_result_t<F>, std::string> {
  using R = std::invoke_result_t<F>;
  if (loop_ended()) return unexpected(std::string(kLoopEnded));
  if (on_main_thread()) return unexpected(std::string(kOnMainThread));
  if constexpr (std::is_void_v<R>) {
    auto [tx, rx] = oneshot<bool>();
    auto fn = std::make_shared<std::decay_t<F>>(std::forward<F>(f));
    auto txp = std::make_shared<OneshotSender<bool>>(std::move(tx));
    // The sender lives only in the closure: a dropped closure wakes the waiter.
    if (!run_on_main([fn, txp = std::move(txp)] {
          (*fn)();
          txp->send(true);
        }))
      return unexpected(std::string(kLoopEnded));
    if (!rx.recv()) return unexpected(std::string(kLoopEnded));
    return {};
  } else {
    auto [tx, rx] = oneshot<R>();
    auto fn = std::make_shared<std::decay_t<F>>(std::forward<F>(f));
    auto txp = std::make_shared<OneshotSender<R>>(std::move(tx));
    if (!run_on_main([fn, txp = std::move(txp)] { txp->send((*fn)()); }))
      return unexpected(std::string(kLoopEnded));
    auto v = rx.recv();
    if (!v) return unexpected(std::string(kLoopEnded));
    return std::move(*v);
  }
}

template <class T>
std::shared_ptr<T> AppHandle::state() const {
  return std::static_pointer_cast<T>(state_any(std::type_index(typeid(T))));
}

template <class T>
bool AppHandle::manage(std::shared_ptr<T> value) const {
  return manage_any(std::type_index(typeid(T)), std::move(value));
}

}  // namespace corv::shell
