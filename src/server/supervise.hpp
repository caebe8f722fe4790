#pragma once
// Supervising the running server: the crash dialog with its restart on the same origin, and
// the orderly stop.
#include <chrono>
#include <string>
#include <vector>

#include "server/start.hpp"

namespace corv {

// The answer of a message dialog: the OK answer, or the label of the button chosen (empty
// when the dialog was closed without one).
struct DialogChoice {
  bool ok = false;
  std::string label;
};

// What supervision needs from the window shell and the second-launch queue. Every call comes
// from the supervising (start-up) thread, never from the GTK main thread.
class SupervisorShell {
 public:
  virtual ~SupervisorShell() = default;
  // Takes the RunningInstance out of launch_queue and holds it, so second launches queue up
  // meanwhile. False when there was none (the exit path took it).
  virtual bool take_running_instance() = 0;
  // Lets go of the held instance without putting it back.
  virtual void drop_running_instance() = 0;
  // replay_pending_launches with the held instance: puts it back into launch_queue and
  // serves the launches that queued up meanwhile.
  virtual void replay_pending_launches() = 0;
  // Whether the window labelled "main" still exists.
  virtual bool main_window_exists() = 0;
  // Blocking error dialog titled "Corvane", attached to the main window, with the OK button
  // "Restart server" and the cancel button "Quit".
  virtual DialogChoice show_crash_dialog(const std::string& text) = 0;
  // Asks the event loop to end with this status.
  virtual void request_exit(int status) = 0;
  // Logs "error: {}", shows a blocking error dialog and ends the event loop with status 1.
  virtual void fail_start(const std::string& message) = 0;
};

inline constexpr const char* kRestartServerLabel = "Restart server";

// Runs until the application ends: each crash reported on server_exits asks the user and,
// on "Restart server", starts the server again on the same port.
void monitor_server(SupervisorShell& shell, ServerSlot& slot, std::string origin,
                    std::vector<std::string> args, ServerEnv env,
                    ServerExitsReceiver server_exits, const StartLimits& limits = {});

// Closes the server's standard input and gives it `grace` to end, then kills it. True only
// for a normal exit with status 0.
bool stop_server(ServerProcess process,
                 std::chrono::milliseconds grace = std::chrono::seconds(10));

}  // namespace corv
