// The process entry: the hand-over re-launch, then window or terminal mode.
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/run.hpp"
#include "common/channel.hpp"
#include "common/child.hpp"
#include "data/data_folder.hpp"
#include "data/log.hpp"
#include "launch.hpp"
#include "server/command.hpp"
#include "server/prepare.hpp"
#include "server/terminal.hpp"

namespace {

using namespace corv;

// Window mode: assemble and run the window shell. Never returns.
[[noreturn]] void run_window_mode(ServerFolderSender folder_tx, LaunchOptionsResult options,
                                  std::optional<std::string> project,
                                  ServerPreparationHandle preparation) {
  app::run_app(std::move(folder_tx), std::move(options), std::move(preparation),
               std::move(project));
}

// Terminal mode: resolve the data folder and run the server in the foreground. Never returns.
[[noreturn]] void run_terminal_mode(ServerFolderSender folder_tx, const LaunchArgs& server_args,
                                    const LaunchOptionsResult& options,
                                    ServerPreparationHandle preparation,
                                    const std::optional<std::string>& argv0) {
  auto resolved = resolve_data_folder(folder_tx, options);
  folder_tx.reset();
  if (!resolved && !wants_help_or_version(server_args)) {
    // No log file in this mode: standard error only.
    std::fprintf(stderr, "Corvane could not start: %s\n", resolved.error().c_str());
    // The preparation thread is still decoding: end without static destructors.
    std::fflush(nullptr);
    _exit(1);
  }
  ServerPreparation prepared = join_server_preparation(std::move(preparation));
  ServerEnvironment env;
  if (resolved) {
    env = server_environment(resolved->data_folder);
  } else if (!prepared) {
    // Help or version without a usable folder: the folder's problem is the one to report.
    prepared = unexpected(resolved.error());
  }
  run_server_command(server_args, std::move(prepared), env, argv0);
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything changes them: children get back the dispositions we started with.
  child::record_start_dispositions();

  LaunchArgs args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  LaunchDecision decision = decide_launch(args, current_launch_environment());

  // The hand-over re-launch happens before any thread exists, so none is left behind.
  if (auto* relaunch = std::get_if<RelaunchDecision>(&decision)) {
    if (auto started = relaunch_self(argc > 0 ? argv[0] : nullptr, relaunch->args); !started) {
      print_error("Could not open the project in Corvane: " + started.error());
      return 1;
    }
    return 0;
  }

  process_start_instant();

  // server_folder_channel: the resolution sends the on-disk server folder to the preparation
  // thread. The server-preparation thread is started here, with folder_rx.
  auto [folder_tx, folder_rx] = channel<std::string>();
  ServerPreparationHandle preparation = start_server_preparation(std::move(folder_rx));

  log_startup_step("main");

  if (auto* window = std::get_if<WindowDecision>(&decision))
    run_window_mode(std::move(folder_tx), std::move(window->options), std::move(window->project),
                    std::move(preparation));
  auto& terminal = std::get<TerminalDecision>(decision);
  std::optional<std::string> argv0;
  if (argc > 0 && argv[0]) argv0 = argv[0];
  run_terminal_mode(std::move(folder_tx), terminal.server_args, terminal.options,
                    std::move(preparation), argv0);
}
