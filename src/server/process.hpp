#pragma once
// A running server generation: the child, our ends of its pipes, and the shared places that
// hold it (ServerSlot) and its origin (ServerOrigin).
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/channel.hpp"
#include "common/expected.hpp"
#include "common/io_error.hpp"
#include "common/thread.hpp"
#include "server/executable.hpp"
#include "server/output.hpp"
#include "server/spawner.hpp"

namespace corv {

inline constexpr uint16_t kDefaultServerPort = 4820;

// Waits at most `limit` for the child to end: its wait status, none while it still runs.
std::optional<Expected<int, IoError>> wait_child_for(ServerChild& child,
                                                     std::chrono::milliseconds limit);

// "exit status: 2", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)".
std::string exit_status_text(int wait_status);

// A started server before its readers run: the child with our ends of its three pipes, and
// what was run (the executable given, or the copy unpacked again after a failed spawn).
struct StartedServer {
  ServerChild child;
  ServerExecutable executable;
};

// The handle of one running server generation. Dropping it closes the pipe it still holds
// and releases the child without waiting for it.
struct ServerProcess {
  // One message when the output ends after the announcement; disconnected without one
  // when it ended before.
  Receiver<Unit> output_ended;
  std::string data_folder;  // canonical
  ServerExecutable executable;
  StopFlag stop_requested;
  // The spawned server; it still holds the write end of the server's standard input, whose
  // closing asks the server to end.
  ServerChild child;

  void close_stdin() { child.close_stdin(); }
};

using ServerEnv = std::vector<std::pair<std::string, std::string>>;

struct ServerStart {
  ServerProcess process;
  std::string origin;  // as announced, in its serialised URL form
  std::vector<std::string> args;
  ServerEnv env;
};

// At most one ServerProcess. Whoever takes it out stops, restarts or drops it. The exit
// path closes the slot; a restart that was under way then stops its new server itself.
class ServerSlot {
 public:
  std::optional<ServerProcess> take();
  // Takes the process out for a restart, which holds it until end_restart(). None when the
  // slot is empty or closed.
  std::optional<ServerProcess> take_for_restart();
  void end_restart();
  // Drops a process still held, then stores p. A closed slot stores nothing and gives p
  // back, for the caller to stop.
  [[nodiscard]] std::optional<ServerProcess> put(ServerProcess p);
  // The exit path: nothing is stored from now on. The process held, if any.
  std::optional<ServerProcess> close();
  bool closed() const;
  // Waits until no restart holds a process, at most limit. False when one still does.
  bool wait_for_restart(std::chrono::milliseconds limit);
  bool empty() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable restart_ended_;
  std::optional<ServerProcess> process_;
  bool closed_ = false;
  bool restarting_ = false;
};

// The server's origin URL: set once, then read without a lock.
class ServerOrigin {
 public:
  ServerOrigin() = default;
  ServerOrigin(const ServerOrigin&) = delete;
  ServerOrigin& operator=(const ServerOrigin&) = delete;
  ~ServerOrigin();
  // False (and the cell unchanged) when it was already set.
  bool set(std::string origin);
  const std::string* get() const { return value_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::string*> value_{nullptr};
};

// server_exits: one channel per server generation; the stdout reader sends the recent error
// output when the output ends without a stop request.
using ServerExits = Sender<std::string>;
using ServerExitsReceiver = Receiver<std::string>;

}  // namespace corv
