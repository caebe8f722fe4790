/*
 * Ends a server within a time limit, and restarts one that stopped by itself. monitor_server
 * blocks on the exits channel; after a report and the user's consent it takes the old process from
 * the slot, reaps it, starts a successor on the same port and puts that into the slot. Each
 * successor brings its own exits channel for the next round. The exit path may close the slot
 * meanwhile, so it is checked between the slow steps.
 */
#include "server/supervise.hpp"

#include <sys/wait.h>

#include "data/log.hpp"
#include "server/prepare.hpp"

namespace corv {

bool stop_server(ServerProcess process, std::chrono::milliseconds grace) {
  // One deadline covers both waits: if the output ends after 7 s of a 10 s grace, 3 s remain for
  // the exit.
  auto deadline = std::chrono::steady_clock::now() + grace;
  if (process.stop_requested) process.stop_requested->store(true);
  process.close_stdin();
  auto ended = process.output_ended.recv_deadline(deadline);
  std::optional<Expected<int, IoError>> status;
  if (ended.ok()) {
    // A server may close its output and still run; the same grace covers its exit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    status = wait_child_for(process.child, std::max(left, std::chrono::milliseconds(0)));
  }
  if (!status) {
    (void)process.child.kill();
    status = process.child.wait();
  }
  if (!*status) return false;
  int st = **status;
  // A child that had to be killed ended by a signal, so WIFEXITED is false and so is the result.
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

void monitor_server(SupervisorShell& shell, ServerSlot& slot, std::string origin,
                    std::vector<std::string> args, ServerEnv env,
                    ServerExitsReceiver server_exits, const StartLimits& limits) {
  auto fatal = [&shell, &slot](const std::string& message) {
    shell.drop_running_instance();
    // Once the exit path has closed the slot the application is ending: no dialog.
    if (!slot.closed()) shell.fail_start(message);
  };
  // The exit path closed the slot while the restart ran: this thread stops what it started.
  auto ending = [&shell](std::optional<ServerProcess> started) {
    if (started) (void)stop_server(std::move(*started));
    shell.drop_running_instance();
  };
  for (;;) {
    auto recent = server_exits.recv();
    if (!recent) return;  // the stop was asked for
    // From here each way out of the round drops the held instance, and a successful restart puts
    // it back through replay_pending_launches.
    if (!shell.take_running_instance()) return;
    if (!shell.main_window_exists()) {
      shell.drop_running_instance();
      return;
    }
    DialogChoice choice = shell.show_crash_dialog(
        "The Corvane server stopped unexpectedly. Restart it to continue editing.\n\n" + *recent);
    if (!choice.ok && choice.label != kRestartServerLabel) {
      shell.drop_running_instance();
      shell.request_exit(1);
      return;
    }

    auto next = channel<std::string>();
    std::optional<ServerProcess> old = slot.take_for_restart();
    if (!old) {
      shell.drop_running_instance();
      return;
    }
    // Pairs end_restart with the successful take on every return below, and at the end of a
    // completed round after the new process is in the slot.
    struct RestartEnd {
      ServerSlot& slot;
      ~RestartEnd() { slot.end_restart(); }
    } restart_end{slot};
    // A fresh copy per round keeps "--port" pairs from piling up over several restarts.
    std::vector<std::string> restart_args = args;
    if (auto port = url_port(origin)) {
      restart_args.push_back("--port");
      restart_args.push_back(std::to_string(*port));
    }
    // Its output has ended, but it may still run and hold the port.
    (void)old->child.kill();
    auto reaped = old->child.wait();
    if (!reaped) return fatal(reaped.error().text);
    if (auto reason = verify_server_executable(old->executable)) return fatal(*reason);
    ServerExecutable exe = std::move(old->executable);
    std::string data_folder = std::move(old->data_folder);
    old.reset();
    if (slot.closed()) return ending(std::nullopt);

    auto started = spawn_server(exe, restart_args, env);
    if (!started) return fatal(started.error());
    log_startup_step("server spawned");
    ServerExecutable ran = started->executable;
    auto watched = watch_server_output(std::move(*started), std::move(next.first),
                                       std::move(ran), data_folder);
    if (!watched) return fatal(watched.error());
    if (slot.closed()) return ending(std::move(watched->process));
    auto announced = await_server_ready(watched->output, watched->process, limits);
    if (!announced) return fatal(announced.error());
    log_startup_step("server ready");
    if (*announced != origin) {
      (void)stop_server(std::move(watched->process));
      return fatal("The server restarted on a different port. Reopen Corvane.");
    }
    // A slot closed during the wait for the announcement refuses the process and gives it back to
    // be stopped.
    if (auto refused = slot.put(std::move(watched->process))) return ending(std::move(refused));
    shell.replay_pending_launches();
    server_exits = std::move(next.second);
  }
}

}  // namespace corv
