#pragma once
// Later launches of the program, forwarded by the single-instance service: the window comes
// to the front, a project handed over in the hidden form goes to the page's project-file
// queue, anything else gets a notice. Launches that arrive before the server runs (or while
// it restarts) wait in the launch queue and are replayed once it runs.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/notice.hpp"
#include "instance/second_launch_notice.hpp"
#include "shell/app.hpp"

namespace corv::instance {

using app::Launch;
using app::LaunchQueue;

inline constexpr const char* kHandedOverLine = "another launch handed over";
inline constexpr const char* kProjectFileEvent = "corv:project-file";

// The window operations a second launch needs. Called without launch_queue held, from the
// thread that serves the launch (never assumed to be the GTK main thread).
class LaunchWindow {
 public:
  virtual ~LaunchWindow() = default;
  // Unminimize, show and focus the main window when it exists; failures are ignored.
  virtual void raise_main_window() = 0;
  // Appends the project to the Drops pending queue.
  virtual void push_project_file(std::string project) = 0;
  // "corv:project-file" with the payload null to every listener; failures are ignored.
  virtual void emit_project_file() = 0;
  virtual void show_notice(const Notice& notice, bool page_ready) = 0;
};

// The operations on the window shell. The application does not exist yet while it is being
// built (a launch can be forwarded then): until attach, there is no window to raise and no
// running instance, so nothing else is asked of it.
class ShellLaunchWindow final : public LaunchWindow {
 public:
  ShellLaunchWindow() = default;
  explicit ShellLaunchWindow(shell::AppHandle app) { attach(std::move(app)); }
  void attach(shell::AppHandle app);

  void raise_main_window() override;
  void push_project_file(std::string project) override;
  void emit_project_file() override;
  void show_notice(const Notice& notice, bool page_ready) override;

 private:
  std::optional<shell::AppHandle> app() const;
  mutable std::mutex mu_;
  std::optional<shell::AppHandle> app_;
};

// What the single-instance callback keeps.
struct SecondLaunches {
  std::shared_ptr<LaunchQueue> queue;
  std::shared_ptr<std::atomic<bool>> notices_ready;
  std::shared_ptr<LaunchWindow> window;
  LaunchEnvironment environment;  // taken at assembly
};

// The single-instance callback for one forwarded launch (argv with argument zero, as text).
void on_second_instance(const SecondLaunches& ctx, const std::vector<std::string>& argv,
                        const std::string& cwd);

// Serves one launch of the hand-over form (argv has at least three entries): the project goes
// to the page when the launch keeps this window's data folder and options, else a native
// notice tells why it was not opened.
void hand_over_launch(LaunchWindow& window, const RunningInstance& running,
                      const std::vector<std::string>& argv, const std::string& cwd,
                      const std::string& project, LaunchEnvironment environment);

// Records what this window runs and serves the queued launches, oldest first, each with a
// fresh environment.
void replay_pending_launches(LaunchQueue& queue, LaunchWindow& window,
                             std::shared_ptr<const RunningInstance> running,
                             const std::function<LaunchEnvironment()>& environment = launch_environment);
// The same on the window shell (start-up thread, after each successful restart).
void replay_pending_launches(const shell::AppHandle& app, LaunchQueue& queue,
                             std::shared_ptr<const RunningInstance> running);

// For run_app: the callback to register with the single-instance service. Call
// window->attach(app.handle()) once the application is built.
std::function<void(shell::ForwardedLaunch)> second_instance_handler(SecondLaunches ctx);

}  // namespace corv::instance
