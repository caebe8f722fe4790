/*
 * Brings a server process from launch arguments to a known origin. start_server runs the steps in
 * order: port arguments, joining the executable's preparation, resolving the data folder,
 * spawning, attaching the two output readers, waiting for the announcement. The stdout reader
 * feeds a channel that wait_ready reads first and stop_path drains afterwards, and it shares the
 * stop_requested flag with ServerProcess. start_server_from_gui moves that sequence onto its own
 * thread and hands the thread and the exits receiver to the hooks.
 */
#include "server/start.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common/path.hpp"
#include "data/log.hpp"
#include "server/spawner.hpp"

namespace corv {
namespace {

// The last test takes its two fragments from anywhere in the text, so "port 4900 is in use"
// matches without containing either full phrase.
bool port_in_use_text(const std::string& out) {
  return out.find("EADDRINUSE") != std::string::npos ||
         out.find("address already in use") != std::string::npos ||
         (out.find("port") != std::string::npos && out.find("in use") != std::string::npos);
}

// Kills the child, then takes what the readers still have to say.
std::string stop_path(std::string message, Receiver<ServerOutput>& output, ServerProcess& process,
                      const StartLimits& limits) {
  // Set before the kill, so the stdout reader sharing this flag can already see a requested stop
  // when the output ends.
  process.stop_requested->store(true);
  (void)process.child.kill();
  (void)process.child.wait();
  std::string out;
  // Messages before Closed are dropped. The limit applies to each message, and a timeout or
  // disconnect leaves `out` empty, in which case the trim below also removes the separating blank
  // line.
  for (;;) {
    auto r = output.recv_timeout(limits.drain);
    if (!r.ok()) break;
    if (r.value->kind == ServerOutput::Kind::Closed) {
      out = std::move(r.value->text);
      break;
    }
  }
  std::string full = std::move(message) + "\n\n" + out;
  trim_end_whitespace(full);
  return full;
}

Expected<StartedServer, IoError> spawn_child(const ServerExecutable& exe,
                                             const std::vector<std::string>& args,
                                             const ServerEnv& env) {
  auto child = spawn_on_spawner_thread(server_command(args, env, exe));
  if (!child) return unexpected(std::move(child.error()));
  // The executable travels with the child because spawn_server may have switched to a freshly
  // unpacked one.
  return StartedServer{std::move(*child), exe};
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Start

void check_default_port(std::vector<std::string>& args, uint16_t port) {
  for (const auto& a : args)
    if (a == "--port" || a == "--host") return;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Without a probe socket nothing is known about the port, so the arguments stay as they are.
  if (fd < 0) return;
  // Lets the bind succeed over connections of an earlier server still in TIME_WAIT, which would
  // otherwise make the port look busy.
  int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool busy = false;
  // With SO_REUSEADDR a bind alone can succeed beside another bound socket, so listen is tried
  // too. Only EADDRINUSE counts as busy; another error, such as EACCES, leaves the arguments
  // alone. errno is read before close can change it.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    busy = errno == EADDRINUSE;
  else if (::listen(fd, 128) != 0)
    busy = errno == EADDRINUSE;
  ::close(fd);
  if (!busy) return;
  log_line("Port " + std::to_string(port) + " is busy. Using an available local port.");
  // Port 0 asks the system for a free port, so the real one is known only from the server's
  // announcement.
  args.push_back("--port");
  args.push_back("0");
}

// Tries once, and for an executable that is a file once more after unlinking and unpacking it
// again. If the retry fails too, the message still carries the first error. The result names the
// executable that really ran, which may differ from `exe`.
Expected<StartedServer, std::string> spawn_server(const ServerExecutable& exe,
                                                  const std::vector<std::string>& args,
                                                  const ServerEnv& env) {
  auto first = spawn_child(exe, args, env);
  if (first) return std::move(*first);
  const IoError& error = first.error();
  if (exe.is_file()) {
    const std::string& p = exe.path();
    log_line("could not run " + path::display(p) + ": " + error.text + "; unpacking it again");
    (void)::unlink(p.c_str());
    if (auto fresh = unpack_server_executable(p)) {
      auto second = spawn_child(*fresh, args, env);
      if (second) return std::move(*second);
    }
  }
  return unexpected("Could not run " + server_display_name(exe) + ": " + error.text);
}

Expected<WatchedServer, std::string> watch_server_output(StartedServer started,
                                                         ServerExits server_exits,
                                                         ServerExecutable exe,
                                                         std::string data_folder) {
  // Closes the pipe end that the failed thread never took over, then kills and reaps the child. It
  // refers to `started`, so it may only be called while the child is still in there.
  auto fail = [&started](int fd) -> Expected<WatchedServer, std::string> {
    if (fd >= 0) ::close(fd);
    (void)started.child.kill();
    (void)started.child.wait();
    return unexpected(std::string("The Corvane server could not start."));
  };
  auto recent_pair = make_recent_output();
  RecentOutput recent = std::move(recent_pair.first);
  Sender<Unit> completion = std::move(recent_pair.second);
  int err_fd = started.child.take_stderr();
  auto err_reader = spawn_thread([err_fd, ring = recent.ring, completion]() mutable {
    read_server_stderr(err_fd, std::move(ring), std::move(completion));
  });
  // Drops this function's sender, so that the reader's copy alone decides when the completion
  // channel disconnects. The same holds for the output and ended senders further down.
  completion.reset();
  if (!err_reader) return fail(err_fd);

  auto stop_requested = std::make_shared<std::atomic<bool>>(false);
  auto output = channel<ServerOutput>();
  auto ended = channel<Unit>();
  int out_fd = started.child.take_stdout();
  auto out_reader = spawn_thread([out_fd, output_tx = output.first, recent,
                                  ended_tx = ended.first, server_exits,
                                  stop_requested]() mutable {
    read_server_stdout(out_fd, std::move(output_tx), std::move(recent), std::move(ended_tx),
                       std::move(server_exits), std::move(stop_requested));
  });
  // If these senders stayed here, wait_ready could not see Disconnected after the stdout reader
  // had ended.
  output.first.reset();
  ended.first.reset();
  if (!out_reader) return fail(out_fd);

  WatchedServer w;
  w.process.output_ended = std::move(ended.second);
  w.process.data_folder = std::move(data_folder);
  w.process.executable = std::move(exe);
  w.process.stop_requested = std::move(stop_requested);
  // The child moves with its stdin end still inside, which stop_server closes later; only stdout
  // and stderr were taken out. `fail` must not be used from here on.
  w.process.child = std::move(started.child);
  w.output = std::move(output.second);
  return w;
}

// The limit restarts with each message. With 60 s, copying lines after 50 s and 100 s followed by
// the announcement at 150 s still give Line, although the total is well over the limit.
ReadyWait wait_ready(Receiver<ServerOutput>& output, std::chrono::milliseconds limit) {
  bool copying = false;
  for (;;) {
    auto r = output.recv_timeout(limit);
    if (r.status == RecvStatus::Timeout) return {ReadyWait::Kind::TimedOut, {}};
    if (r.status == RecvStatus::Disconnected) return {ReadyWait::Kind::Disconnected, {}};
    ServerOutput& msg = *r.value;
    switch (msg.kind) {
      case ServerOutput::Kind::Copying:
        // Logged for the first copying message only, however many follow.
        if (!copying) log_startup_step("server copying the earlier data folder");
        copying = true;
        continue;  // a fresh limit for the next line
      case ServerOutput::Kind::Line:
        return {ReadyWait::Kind::Line, std::move(msg.text)};
      case ServerOutput::Kind::Closed:
        return {ReadyWait::Kind::Closed, std::move(msg.text)};
    }
  }
}

// Returns the announced origin. On failure the child has already been killed or waited for, so
// callers only pass the message on and don't stop it again.
Expected<std::string, std::string> await_server_ready(Receiver<ServerOutput>& output,
                                                      ServerProcess& process,
                                                      const StartLimits& limits) {
  ReadyWait w = wait_ready(output, limits.ready);
  switch (w.kind) {
    case ReadyWait::Kind::Line: {
      auto ready = parse_ready_announcement(w.text);
      if (!ready) {
        std::string line = w.text;
        trim_end_whitespace(line);
        return unexpected(stop_path("The Corvane server announced itself unexpectedly:\n" + line,
                                    output, process, limits));
      }
      // start_server stores the canonical path in data_folder, so the announced folder is compared
      // with the resolved one, not with the spelling the user gave.
      if (!path::equal(ready->data, process.data_folder)) {
        return unexpected(stop_path("The server opened " + path::display(ready->data) +
                                        " instead of " + path::display(process.data_folder) +
                                        ". Reopen Corvane to try again.",
                                    output, process, limits));
      }
      return std::move(ready->origin);
    }
    case ReadyWait::Kind::Closed: {
      // The output has ended; a server that keeps running without it would hold the start
      // for ever, so it gets a bounded time to exit.
      auto st = wait_child_for(process.child, limits.closed_exit);
      // The outer optional is empty when the child outlived the limit; the Expected inside it
      // tells whether its wait status could be read.
      if (!st) {
        (void)process.child.kill();
        st = process.child.wait();
      }
      std::string status = *st ? exit_status_text(**st) : std::string();
      if (port_in_use_text(w.text))
        return unexpected(std::string(
            "The Corvane server port is in use. Close the other server or start Corvane with "
            "--port 4900."));
      std::string message = "The Corvane server could not start (" + status + ").\n\n" + w.text;
      trim_end_whitespace(message);  // a server that wrote nothing leaves no blank line
      return unexpected(std::move(message));
    }
    case ReadyWait::Kind::TimedOut: {
      // Rounds up to whole seconds: 60000 ms gives 60 and 1500 ms gives 2, so a limit below a
      // second never reads as 0 s.
      auto secs = (limits.ready.count() + 999) / 1000;
      return unexpected(stop_path(
          "The Corvane server did not start within " + std::to_string(secs) + " s.", output,
          process, limits));
    }
    case ReadyWait::Kind::Disconnected:
      break;
  }
  return unexpected(stop_path("The Corvane server could not start.", output, process, limits));
}

Expected<ServerStart, std::string> start_server(ServerExits server_exits,
                                                std::vector<std::string> args,
                                                std::string data_folder, ServerEnv env,
                                                ServerPreparationHandle preparation,
                                                const StartLimits& limits) {
  // Changes `args` in place before the spawn, so ServerStart::args later includes any added
  // "--port" "0".
  check_default_port(args);
  auto exe = join_server_preparation(std::move(preparation));
  if (!exe) return unexpected(std::move(exe.error()));
  auto canonical = canonicalize(data_folder);
  if (!canonical.path)
    return unexpected("Cannot open " + path::display(data_folder) + ": " +
                      os_error_text(canonical.error));
  auto started = spawn_server(*exe, args, env);
  if (!started) return unexpected(std::move(started.error()));
  log_startup_step("server spawned");
  // Copied out first, because `started` is moved in the call that also needs the executable.
  ServerExecutable ran = started->executable;
  auto watched = watch_server_output(std::move(*started), std::move(server_exits),
                                     std::move(ran), std::move(*canonical.path));
  if (!watched) return unexpected(std::move(watched.error()));
  auto origin = await_server_ready(watched->output, watched->process, limits);
  if (!origin) return unexpected(std::move(origin.error()));
  log_startup_step("server ready");
  ServerStart s;
  // Only the process is handed on. The output receiver goes away with `watched`, as the
  // announcement was the last message awaited from it.
  s.process = std::move(watched->process);
  s.origin = std::move(*origin);
  s.args = std::move(args);
  s.env = std::move(env);
  return s;
}

void start_server_from_gui(std::optional<std::string> save_token, LaunchSlot& launch_slot,
                           ServerPreparationHandle preparation, const GuiStartHooks& hooks,
                           StartLimits limits) {
  std::optional<Expected<ResolvedLaunch, std::string>> taken;
  {
    // The lock covers only the take. Moving from the optional leaves it engaged, so the reset is
    // what marks the slot empty; a second call would then end in the "could not start" message.
    std::lock_guard lk(launch_slot.mu);
    taken = std::move(launch_slot.value);
    launch_slot.value.reset();
  }
  if (!taken) {
    hooks.start_fail_start_thread("Corvane could not start.");
    return;
  }
  if (!*taken) {
    // The preparation thread is left to end on its own.
    hooks.start_fail_start_thread(std::move(taken->error()));
    return;
  }
  ResolvedLaunch launch = std::move(taken->value());
  ServerEnv env = server_environment(launch.data_folder);
  if (save_token) env.emplace_back("CORV_SAVE_TOKEN", std::move(*save_token));
  auto [exits_tx, exits_rx] = channel<std::string>();

  // Move-only pieces travel through a shared holder: thread bodies must be copyable.
  struct FirstStart {
    ServerPreparationHandle preparation;
  };
  auto held = std::make_shared<FirstStart>(FirstStart{std::move(preparation)});
  // The thread outlives this function, so it owns copies of the arguments, folder path,
  // environment and limits. The path must be copied here because launch.data_folder is moved to
  // the start-up thread below.
  auto first = spawn_thread([held, exits_tx, args = launch.args,
                             folder = launch.data_folder.path, env, limits]() mutable {
    return start_server(std::move(exits_tx), std::move(args), std::move(folder),
                        std::move(env), std::move(held->preparation), limits);
  });
  // Leaves the sender to the first start alone; keeping one here would hold the exits channel open
  // after the server side had let go of it.
  exits_tx.reset();
  if (!first) {
    hooks.start_fail_start_thread("The Corvane server could not start.");
    return;
  }
  if (!hooks.start_startup_thread(std::move(launch.data_folder), std::move(*first),
                                  std::move(exits_rx)))
    hooks.start_fail_start_thread("The Corvane server could not start.");
}

}  // namespace corv
