/*
 * Carries out the steps that startup_sequence calls in order, using the real shell, server and
 * launch queue. The thread's state is moved in once and Ops only borrows it, so values pass from
 * step to step through that state and the joined ServerStart. The last step, monitor, wraps the
 * same app handle and state in a Supervisor, through which monitor_server asks about the window,
 * shows the crash dialog and holds or replays launches.
 */
#include "app/startup.hpp"

#include <unistd.h>

#include <cstdlib>

#include "app/capabilities.hpp"
#include "app/dialogs.hpp"
#include "app/startup_sequence.hpp"
#include "app/update_leftovers.hpp"
#include "common/utf8.hpp"
#include "instance/hand_over.hpp"
#include "server/supervise.hpp"

namespace corv::app {
namespace {

// Doubles the buffer while getcwd reports ERANGE: 4096 grows to 1048576, is doubled once more to
// 2097152, and a failure at that size gives up. Failures of all kinds come back as an empty
// string.
std::string current_directory() {
  std::string buf(4096, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) return std::string(buf.c_str());
    if (errno != ERANGE || buf.size() > (1u << 20)) return {};
    buf.resize(buf.size() * 2);
  }
}

std::optional<std::string> executable_path() {
  std::string buf(4096, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    // readlink adds no NUL and cuts a long target silently, so a result that fills the buffer
    // counts as cut: 4096 bytes in a 4096-byte buffer lead to a retry with 8192, while 4095 bytes
    // are accepted as whole.
    if (static_cast<size_t>(n) < buf.size()) return buf.substr(0, static_cast<size_t>(n));
    if (buf.size() > (1u << 20)) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

void replay_launches(const shell::AppHandle& app, const AppState& state,
                     std::shared_ptr<const RunningInstance> running) {
  instance::replay_pending_launches(app, *state.launch_queue, std::move(running));
}

// The supervisor's view of the shell and the launch queue.
class Supervisor : public SupervisorShell {
 public:
  Supervisor(shell::AppHandle app, AppState state) : app_(std::move(app)), state_(std::move(state)) {}
  bool take_running_instance() override {
    held_ = take_running(*state_.launch_queue);
    return held_ != nullptr;
  }
  void drop_running_instance() override { held_.reset(); }
  void replay_pending_launches() override {
    // Without an instance taken earlier there is nothing to replay against, so the call does
    // nothing. The instance is moved out, so a second call does nothing either.
    if (held_) replay_launches(app_, state_, std::move(held_));
    held_.reset();
  }
  bool main_window_exists() override { return main_window(app_).has_value(); }
  DialogChoice show_crash_dialog(const std::string& text) override {
    shell::MessageDialog d;
    d.kind = shell::MessageKind::Error;
    d.text = text;
    d.ok_label = kRestartServerLabel;
    d.cancel_label = "Quit";
    if (main_window(app_)) d.parent = kMainWindowLabel;
    auto answer = app_.message_blocking(set_product_title(std::move(d)));
    // Stays at its defaults when the dialog gave no answer or one that is neither Ok nor Cancel,
    // so no label is set then.
    DialogChoice c;
    if (answer && *answer == shell::DialogAnswer::Ok) {
      c.ok = true;
      c.label = kRestartServerLabel;
    } else if (answer && *answer == shell::DialogAnswer::Cancel) {
      c.label = "Quit";
    }
    return c;
  }
  void request_exit(int status) override { (void)app_.exit(status); }
  void fail_start(const std::string& message) override { app::fail_start(app_, message); }

 private:
  shell::AppHandle app_;
  AppState state_;
  // Set by take_running_instance and emptied by a drop or a replay; null when the queue had no
  // running instance to take.
  std::shared_ptr<const RunningInstance> held_;
};

// The start-up thread's operations on the real shell, server and launch queue.
struct Ops {
  StartupThreadState& st;

  Expected<void, std::string> build_main_window(Sender<Unit> painted) {
    MainWindowParts parts;
    parts.data = st.data;
    parts.server_origin = st.server_origin;
    parts.notices_ready = st.state.notices_ready;
    parts.placeholder_painted = std::move(painted);
    parts.extras = st.extras;
    return app::build_main_window(st.app, std::move(parts));
  }
  std::optional<Expected<ServerStart, std::string>> join_first_start() {
    auto joined = st.first_start.join();
    // The outer optional tells a start that ended abnormally from one that returned an error;
    // startup_sequence shows a fixed text for the first and the error's own text for the second.
    if (!joined) return std::nullopt;
    return std::move(joined.value());
  }
  // Has to run before store_process, which moves start.process away: the data folder is read from
  // it here.
  void record_running_instance(const ServerStart& start) {
    auto running = std::make_shared<RunningInstance>();
    running->data = start.process.data_folder;
    running->args = start.args;
    running->cwd = current_directory();
    running->exe = executable_path();
    replay_launches(st.app, st.state, std::move(running));
  }
  void store_process(ServerStart& start) {
    // The application ended while the server started: it is stopped here instead.
    if (auto refused = st.slot->put(std::move(start.process))) (void)stop_server(std::move(*refused));
  }
  std::optional<std::string> update_leftovers() {
    std::optional<std::string> recovery;
    // A variable that is set but empty still gives a value, so the clean-up of earlier updates is
    // skipped whenever the variable exists.
    if (const char* v = std::getenv("CORV_RECOVERY_INSTALL")) recovery = lossy_utf8(v);
    return update_leftover_notice(recovery, [] { return clean_previous_updates(); });
  }
  Expected<void, std::string> add_app_bar(const std::string& origin) {
    auto cap = app_bar_capability(origin);
    if (!cap) return unexpected(cap.error());
    return st.app.add_capability(std::move(*cap));
  }
  void set_server_origin(const std::string& origin) { (void)st.server_origin->set(origin); }
  std::optional<Expected<void, std::string>> navigate(const std::string& url) {
    auto w = main_window(st.app);
    // No window is not an error: startup_sequence skips the navigation and goes on to the notice
    // and supervision.
    if (!w) return std::nullopt;
    return w->navigate(url);
  }
  void show_notice(Notice n) { app::show_notice(st.app, n, false); }
  void fail_start(std::string message) { app::fail_start(st.app, message); }
  void monitor(ServerStart& start) {
    Supervisor sup(st.app, st.state);
    // Moves the exits receiver out of the state, so this can run only once. It blocks, and sup
    // lives on this stack frame for as long as supervision lasts.
    monitor_server(sup, *st.slot, start.origin, start.args, start.env, std::move(st.server_exits));
  }
};

}  // namespace

void run_startup_thread(StartupThreadState state) {
  // ops refers to the by-value parameter, which stays alive because startup_sequence returns
  // before this function does.
  Ops ops{state};
  startup_sequence(ops);
}

void run_fail_start_thread(shell::AppHandle app, std::string message) { fail_start(app, message); }

}  // namespace corv::app
