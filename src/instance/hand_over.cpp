/*
 * Serves launches forwarded from other processes. on_second_instance raises the window, then sorts
 * the launch: one with a project is queued until an instance runs or goes to hand_over_launch, and
 * one without gets a notice. replay_pending_launches later sends the queued ones through the same
 * hand_over_launch, so both routes decide alike. The launch queue's mutex guards the running
 * instance and the waiting launches, and is released before the window is used here.
 */
#include "instance/hand_over.hpp"

#include <utility>

#include "app/dialogs.hpp"
#include "app/window/main_window.hpp"
#include "data/log.hpp"
#include "common/path.hpp"
#include "file_drop/drops.hpp"
#include "launch.hpp"

namespace corv::instance {

void ShellLaunchWindow::attach(shell::AppHandle app) {
  std::lock_guard lk(mu_);
  app_ = std::move(app);
}

// Returns a copy, so callers use the shell without holding mu_ and a concurrent attach cannot
// change the handle under them.
std::optional<shell::AppHandle> ShellLaunchWindow::app() const {
  std::lock_guard lk(mu_);
  return app_;
}

void ShellLaunchWindow::raise_main_window() {
  auto a = app();
  if (!a) return;
  if (auto w = app::main_window(*a)) {
    (void)w->unminimize();
    (void)w->show();
    (void)w->set_focus();
  }
}

void ShellLaunchWindow::push_project_file(std::string project) {
  auto a = app();
  // Without an attached application or registered drop state the project is logged and dropped,
  // not kept for later.
  std::shared_ptr<file_drop::SharedDrops> drops = a ? a->state<file_drop::SharedDrops>() : nullptr;
  if (!drops) {
    log_line("no project-file queue for " + path::display(project));
    return;
  }
  file_drop::push_pending(*drops, std::move(project));
}

void ShellLaunchWindow::emit_project_file() {
  if (auto a = app()) (void)a->emit(kProjectFileEvent, "null");
}

void ShellLaunchWindow::show_notice(const Notice& notice, bool page_ready) {
  if (auto a = app()) app::show_notice(*a, notice, page_ready);
}

namespace {

// The project path of a forwarded launch in the hand-over form; argument zero is not looked at.
std::optional<std::string> hand_over_project(const std::vector<std::string>& argv) {
  // An empty argv must stop here, since begin() + 1 would pass its end.
  if (argv.empty()) return std::nullopt;
  return match_launch_argument(LaunchArgs(argv.begin() + 1, argv.end()));
}

}  // namespace

void on_second_instance(const SecondLaunches& ctx, const std::vector<std::string>& argv,
                        const std::string& cwd) {
  log_line(kHandedOverLine);
  ctx.window->raise_main_window();

  std::shared_ptr<const RunningInstance> running;
  if (auto project = hand_over_project(argv)) {
    {
      // The test and the append share one lock, so no other holder of it can set running in
      // between and leave this launch behind in the queue.
      std::lock_guard lk(ctx.queue->mu);
      if (!ctx.queue->running) {
        ctx.queue->pending.push_back(Launch{argv, cwd, std::move(*project)});
        return;
      }
      // The shared pointer's copy keeps this instance alive after the lock is released, even if a
      // restart clears the queue's one.
      running = ctx.queue->running;
    }
    hand_over_launch(*ctx.window, *running, argv, cwd, *project, ctx.environment);
    return;
  }

  {
    std::lock_guard lk(ctx.queue->mu);
    running = ctx.queue->running;
  }
  if (!running) return;  // not running yet (or restarting): raising the window is all
  Notice notice = second_launch_notice(*running, argv, cwd, ctx.environment);
  // A missing notices_ready flag counts as a page that is not ready.
  ctx.window->show_notice(notice, ctx.notices_ready && ctx.notices_ready->load());
}

void hand_over_launch(LaunchWindow& window, const RunningInstance& running,
                      const std::vector<std::string>& argv, const std::string& cwd,
                      const std::string& project, LaunchEnvironment environment) {
  if (argv.size() < 3) return;
  // The form carries the forwarding launch's own folder as --data when it had one; this
  // process's CORV_HOME says nothing about it.
  environment.home.reset();
  // Drops the two entries after argument zero, so five entries a, b, c, d, e become a, d, e. The
  // project handed over is thus not compared as an option of the launch.
  std::vector<std::string> shortened;
  shortened.reserve(argv.size() - 2);
  shortened.push_back(argv[0]);
  shortened.insert(shortened.end(), argv.begin() + 3, argv.end());

  Notice notice = second_launch_notice(running, shortened, cwd, environment);
  if (notice.native_only) {
    window.show_notice(notice, false);
    return;
  }
  // The event carries no path, so the project must be in the queue before the page is told to
  // look.
  window.push_project_file(project);
  window.emit_project_file();
}

void replay_pending_launches(LaunchQueue& queue, LaunchWindow& window,
                             std::shared_ptr<const RunningInstance> running,
                             const std::function<LaunchEnvironment()>& environment) {
  if (!running) {
    // Nothing to serve the queue with: it waits for a real instance.
    std::lock_guard lk(queue.mu);
    // Pending launches stay untouched, and clearing running makes new project launches join them.
    queue.running = nullptr;
    return;
  }
  for (const auto& launch : app::record_running(queue, running))
    hand_over_launch(window, *running, launch.argv, launch.cwd, launch.project, environment());
}

void replay_pending_launches(const shell::AppHandle& app, LaunchQueue& queue,
                             std::shared_ptr<const RunningInstance> running) {
  ShellLaunchWindow window(app);
  replay_pending_launches(queue, window, std::move(running));
}

std::function<void(shell::ForwardedLaunch)> second_instance_handler(SecondLaunches ctx) {
  // Copies of the returned function share this one context.
  auto shared = std::make_shared<const SecondLaunches>(std::move(ctx));
  return [shared](shell::ForwardedLaunch launch) { on_second_instance(*shared, launch.args, launch.cwd); };
}

}  // namespace corv::instance
