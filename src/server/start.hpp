#pragma once
// Starting the window-mode server: port choice, spawn, the output readers and the wait for
// the server's announcement, and the setup hook that starts it all in window mode.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/channel.hpp"
#include "common/expected.hpp"
#include "common/io_error.hpp"
#include "common/thread.hpp"
#include "data/data_folder.hpp"
#include "server/announcement.hpp"
#include "server/command.hpp"
#include "server/executable.hpp"
#include "server/output.hpp"
#include "server/process.hpp"
#include "server/prepare.hpp"

namespace corv {

struct StartLimits {
  std::chrono::milliseconds ready{std::chrono::seconds(60)};  // fresh after each copying line
  std::chrono::milliseconds drain{std::chrono::seconds(2)};   // per message on the stop path
  // How long a server that closed its output without announcing may take to exit before
  // it is killed.
  std::chrono::milliseconds closed_exit{std::chrono::seconds(5)};
};

// Appends "--port" "0" when no argument is exactly "--port" or "--host" and 127.0.0.1:port
// cannot be listened on because it is in use.
void check_default_port(std::vector<std::string>& args, uint16_t port = kDefaultServerPort);

Expected<StartedServer, std::string> spawn_server(const ServerExecutable& exe,
                                                  const std::vector<std::string>& args,
                                                  const ServerEnv& env);

struct WatchedServer {
  ServerProcess process;
  Receiver<ServerOutput> output;
};
// Fails only when a reader thread could not be started (the child is then killed).
Expected<WatchedServer, std::string> watch_server_output(StartedServer started, ServerExits server_exits,
                                                         ServerExecutable exe,
                                                         std::string data_folder);

struct ReadyWait {
  enum class Kind { Line, Closed, TimedOut, Disconnected };
  Kind kind;
  std::string text;
};
ReadyWait wait_ready(Receiver<ServerOutput>& output, std::chrono::milliseconds limit);

Expected<std::string, std::string> await_server_ready(Receiver<ServerOutput>& output,
                                                      ServerProcess& process,
                                                      const StartLimits& limits = {});

Expected<ServerStart, std::string> start_server(ServerExits server_exits,
                                                std::vector<std::string> args,
                                                std::string data_folder, ServerEnv env,
                                                ServerPreparationHandle preparation,
                                                const StartLimits& limits = {});

// launch_slot: filled once before the event loop runs, emptied once by the setup hook.
struct LaunchSlot {
  std::mutex mu;
  std::optional<Expected<ResolvedLaunch, std::string>> value;
};

using FirstStartHandle = JoinHandle<Expected<ServerStart, std::string>>;

// What the setup hook needs from the window shell. Both callbacks are called on the main
// thread and must only start threads.
struct GuiStartHooks {
  // Starts the fatal-error thread, which shows the message with fail_start.
  std::function<void(std::string message)> start_fail_start_thread;
  // Starts the start-up thread with the launch's data folder, the first start and the
  // receiving end of server_exits. False when the thread could not be started.
  std::function<bool(DataFolder data_folder, FirstStartHandle first_start,
                     ServerExitsReceiver server_exits)>
      start_startup_thread;
};

// The setup hook's body: runs on the main thread once the event loop is ready; only starts
// threads.
void start_server_from_gui(std::optional<std::string> save_token, LaunchSlot& launch_slot,
                           ServerPreparationHandle preparation, const GuiStartHooks& hooks,
                           StartLimits limits = {});

}  // namespace corv
