#pragma once
// The start-up thread: opens the window on the placeholder, waits for the first server
// start, switches the window to the server's page and then supervises the server.
#include <memory>
#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "app/window/main_window.hpp"
#include "server/process.hpp"
#include "server/start.hpp"
#include "shell/app.hpp"

namespace corv::app {

// What the start-up thread receives from the setup hook, moved into it.
struct StartupThreadState {
  shell::AppHandle app;
  DataFolder data;
  std::shared_ptr<ServerOrigin> server_origin;
  AppState state;
  FirstStartHandle first_start;
  std::shared_ptr<ServerSlot> slot;
  ServerExitsReceiver server_exits;
  MainWindowExtras extras;
};

void run_startup_thread(StartupThreadState state);

// The fatal-error thread of a failed launch.
void run_fail_start_thread(shell::AppHandle app, std::string message);

}  // namespace corv::app
