#pragma once
// Internal state of the window shell (not part of its API).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <typeindex>
#include <vector>

#include "shell/app.hpp"

namespace corv::shell {

struct PageListener {
  std::string event;
  uint32_t channel = 0;
};

// One window. Everything but `label` and `core` is touched on the main thread only.
struct WindowState {
  std::string label;
  std::weak_ptr<AppCore> core;
  GtkWidget* window = nullptr;
  WebKitWebView* webview = nullptr;
  WebKitUserContentManager* content = nullptr;
  NavigationPolicy on_navigation;
  MainFrameLoadHandler on_main_frame_load;
  NewWindowPolicy on_new_window;
  DownloadPolicy on_download;
  std::optional<Theme> theme;
  GtkCssProvider* background = nullptr;
  std::vector<WindowEventHandler> handlers;
  uint64_t page_serial = 1;  // grows at every page commit
  std::map<uint32_t, PageListener> listeners;  // by event id
  std::vector<std::pair<uint32_t, std::string>> outbox;  // channel messages not yet sent
  bool flush_queued = false;
  bool drag_inside = false;
  bool drop_pending = false;
  guint leave_source = 0;
  std::atomic<bool> destroyed{false};  // read off the main thread by look-ups
};

struct AppCore : std::enable_shared_from_this<AppCore> {
  Context context;
  std::unique_ptr<PermissionStore> permissions;
  std::thread::id main_thread;

  std::shared_ptr<DialogService> dialogs;
  std::shared_ptr<UrlOpener> opener;
  CommandHandler commands;
  WebviewEventHandler webview_hook;
  std::map<std::string, SchemeHandler> schemes;
  std::function<void(AppHandle)> setup;
  std::unique_ptr<SingleInstance> instance;

  std::mutex state_mu;
  std::map<std::type_index, std::shared_ptr<void>> states;

  // Main-thread queue.
  std::mutex q_mu;
  std::deque<std::function<void()>> queue;
  bool q_closed = false;
  bool q_dispatch_pending = false;

  // Exit.
  std::mutex exit_mu;
  std::optional<int32_t> exit_status;
  std::atomic<bool> loop_ended{false};
  std::atomic<bool> loop_running{false};
  bool exiting = false;  // main thread: the Exit event is being delivered
  GMainLoop* loop = nullptr;
  RunEventHandler on_event;

  // Windows, by label (the map is read from any thread under win_mu).
  std::mutex win_mu;
  std::map<std::string, std::shared_ptr<WindowState>> windows;
  std::map<std::string, WebKitWebContext*> web_contexts;  // by data folder; main thread

  // In-process listeners.
  std::mutex ev_mu;
  struct ShellListener {
    std::string event;
    EventHandler handler;
  };
  std::map<uint32_t, ShellListener> shell_listeners;
  std::atomic<uint32_t> next_event_id{1};

  std::optional<bool> initial_prefer_dark;  // main thread

  bool is_main() const { return std::this_thread::get_id() == main_thread; }
  bool post(std::function<void()> f);
  void dispatch_queue();
  void request_exit_on_main();
  void close_queue();

  std::shared_ptr<WindowState> find_window(const std::string& label);
  Expected<Window, std::string> build_window_on_main(WindowOptions opts);
  Window window_handle(const std::string& label);
  WebKitWebContext* web_context_for(const std::optional<std::string>& dir);
  void window_destroyed(WindowState& w);
  void emit_window_event(WindowState& w, const WindowEvent& e);
  Theme theme_of(const WindowState& w) const;

  // Bridge (main thread).
  void handle_ipc_request(WebKitURISchemeRequest* req);
  // The call once its body is read and decoded (main thread); text: the JSON body's text.
  void run_ipc_call(const std::shared_ptr<ResponderState>& st, InvokeBody body,
                    std::shared_ptr<const std::vector<uint8_t>> text);
  void deliver_event_on_main(const std::optional<std::string>& target, const std::string& event,
                             const std::string& payload, const std::optional<std::string>& source);
  void queue_channel_message(WindowState& w, uint64_t serial, uint32_t channel, std::string json);
  void flush_outbox(WindowState& w);
  void page_committed(WindowState& w);
  Caller caller_of(WebKitURISchemeRequest* req, const std::string& label) const;

  Expected<void, std::string> emit_from_any(std::optional<std::string> target, const std::string& event,
                                            const std::string& payload);
  GtkWindow* parent_of(const std::optional<std::string>& label);
};

// A request body as read_request_body gives it: the bytes, or too_large when it held more
// than the limit (nothing kept), or the stream's error.
struct BodyRead {
  std::vector<uint8_t> bytes;
  bool too_large = false;
  std::string error;
};
// Reads the body of req (none: empty) without blocking the main thread; done runs on the
// main thread, possibly before this returns.
void read_request_body(WebKitURISchemeRequest* req, size_t limit, std::function<void(BodyRead)> done);

// Finishes a scheme request on the main thread; the body is handed on without a copy.
void finish_scheme(WebKitURISchemeRequest* req, SchemeResponse r);

// The bridge's script for a window's pages.
std::string bridge_script(const std::string& label);
inline constexpr const char* kBridgeScheme = "corv-ipc";


}  // namespace corv::shell
