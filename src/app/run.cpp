#include "app/run.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>

#include "app/app_state.hpp"
#include "app/context.hpp"
#include "app/dispatch.hpp"
#include "app/placeholder.hpp"
#include "app/saving/download.hpp"
#include "app/saving/save_commands.hpp"
#include "app/saving_state.hpp"
#include "app/slicer/bodies.hpp"
#include "app/startup.hpp"
#include "app/updates/apply.hpp"
#include "app/updates/check.hpp"
#include "app/updates/install.hpp"
#include "data/log.hpp"
#include "file_chooser/project_chooser.hpp"
#include "file_drop/drops.hpp"
#include "instance/hand_over.hpp"
#include "launch.hpp"
#include "server/process.hpp"
#include "server/start.hpp"
#include "server/supervise.hpp"
#include "shell/app.hpp"

namespace corv::app {
void run_app(ServerFolderSender folder_tx, Expected<LaunchOptions, std::string> options,
             ServerPreparationHandle preparation, std::optional<std::string> startup_project) {
  // 1. Drops, with the start-up project waiting for the page to ask.
  auto drops = std::make_shared<file_drop::SharedDrops>();
  if (startup_project) file_drop::push_pending(*drops, std::move(*startup_project));

  // 2.
  auto slot = std::make_shared<ServerSlot>();
  auto origin = std::make_shared<ServerOrigin>();

  // 3. The save token exists only at run time and is never logged.
  std::optional<std::string> token = make_save_token();
  if (!token) log_line("no random token for saving files: exports cannot be saved");

  // 4. - 6.
  auto launch_slot = std::make_shared<LaunchSlot>();
  AppState state = new_app_state();

  // 6. The single-instance callback gets the application once it is built.
  auto launch_window = std::make_shared<instance::ShellLaunchWindow>();
  instance::SecondLaunches second{state.launch_queue, state.notices_ready, launch_window,
                                  instance::launch_environment()};

  // 7. The builder.
  shell::AppBuilder builder;
  builder.single_instance(instance::second_instance_handler(std::move(second)));
  builder.dialogs();
  builder.url_opener();
  builder.manage(std::make_shared<Saving>(Saving{token, origin}));
  CommandBodies bodies;
  saving::add_saving_bodies(bodies);
  slicer::add_slicer_bodies(bodies, state.notices_ready);
  bodies.check_update = [](shell::AppHandle&) { return updates::check_update_command(); };
  bodies.install_update = updates::install_update_command;
  register_commands(builder, drops, std::move(bodies));
  register_app_scheme(builder);
  auto prep = std::make_shared<std::optional<ServerPreparationHandle>>(std::move(preparation));
  builder.setup([token, launch_slot, prep, origin, state, slot](shell::AppHandle app) {
    GuiStartHooks hooks;
    hooks.start_fail_start_thread = [app](std::string message) {
      if (!spawn_thread([app, message] { run_fail_start_thread(app, message); })) {
        log_line("error: " + message);
        (void)app.exit(1);
      }
    };
    hooks.start_startup_thread = [app, origin, state, slot](DataFolder data, FirstStartHandle first,
                                                             ServerExitsReceiver exits) {
      auto st = std::make_shared<StartupThreadState>();
      st->app = app;
      st->data = std::move(data);
      st->server_origin = origin;
      st->state = state;
      st->first_start = std::move(first);
      st->slot = slot;
      st->server_exits = std::move(exits);
      if (auto build = updates::embedded_build()) st->extras.commit = build->commit;
      st->extras.hook_file_chooser = [](WebKitWebView* view) { file_chooser::hook_file_chooser(view); };
      st->extras.on_download = saving::download_policy(app, origin);
      return spawn_thread([st] { run_startup_thread(std::move(*st)); }).has_value();
    };
    ServerPreparationHandle handle = std::move(**prep);
    prep->reset();
    start_server_from_gui(token, *launch_slot, std::move(handle), hooks);
  });

  // 8. - 9. A second process hands its launch over inside build and ends there with 0.
  auto app = exit_on_start_failure(builder.build(create_context()));
  launch_window->attach(app->handle());

  // 10.
  {
    auto resolved = start_logging(std::move(folder_tx), options);
    std::lock_guard lk(launch_slot->mu);
    launch_slot->value = std::move(resolved);
  }

  // 11. - 12.
  auto stopped_cleanly = std::make_shared<std::atomic<bool>>(false);
  int32_t status = app->run([slot, stopped_cleanly](const shell::RunEvent& e) {
    if (e.kind != shell::RunEvent::Exit) return;
    if (auto process = slot->close()) stopped_cleanly->store(stop_server(std::move(*process)));
  });
  // A restart under way when the loop ended stops the server it started itself; it gets the
  // time of one orderly stop before the parent-death signal is left to do it.
  (void)slot->wait_for_restart(std::chrono::seconds(15));

  // 13. - 14.
  auto running = take_running(*state.launch_queue);
  // The single-instance name is already given up (run returned), so a relaunched program
  // owns its window instead of handing its launch to this dying process.
  if (running) updates::apply_pending_update(status == 0 && stopped_cleanly->load(), running->data);

  // 15. Threads still running are not joined; a server child still running gets SIGTERM
  // through its parent-death signal.
  std::fflush(nullptr);
  _exit(status);
}

}  // namespace corv::app
