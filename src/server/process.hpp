#pragma once
// A running server generation: the child, our ends of its pipes, and the shared places that
// hold it (ServerSlot) and its origin (ServerOrigin).
#include <sys/types.h>

#include <atomic>
#include <chrono>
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

namespace corv {

inline constexpr uint16_t kDefaultServerPort = 4820;

// A spawned server child: waitable once, killable until it has been reaped. Dropping it
// releases the child without waiting.
class ServerChild {
 public:
  ServerChild() = default;
  explicit ServerChild(pid_t pid) : pid_(pid) {}
  ServerChild(ServerChild&& o) noexcept { *this = std::move(o); }
  ServerChild& operator=(ServerChild&& o) noexcept;
  ServerChild(const ServerChild&) = delete;
  ServerChild& operator=(const ServerChild&) = delete;

  pid_t pid() const { return pid_; }
  // The wait status once the child has exited (cached after the first successful wait).
  Expected<int, IoError> wait();
  // None when the child is still running after `limit`.
  std::optional<Expected<int, IoError>> wait_for(std::chrono::milliseconds limit);
  // SIGKILL; refused once the child has been reaped, so a reused pid is never hit.
  Expected<void, IoError> kill();

 private:
  std::optional<Expected<int, IoError>> try_wait();
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// "exit status: 2", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)".
std::string exit_status_text(int wait_status);

// A started server before its readers run: the child and our ends of its three pipes.
struct StartedServer {
  ServerChild child;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  StartedServer() = default;
  StartedServer(StartedServer&& o) noexcept;
  StartedServer& operator=(StartedServer&& o) noexcept;
  ~StartedServer();
};

// The handle of one running server generation.
struct ServerProcess {
  // One message when the output ends after the announcement; disconnected without one
  // when it ended before.
  Receiver<Unit> output_ended;
  std::string data_folder;  // canonical
  ServerExecutable executable;
  StopFlag stop_requested;
  ServerChild child;
  int stdin_fd = -1;  // closing it asks the server to end

  ServerProcess() = default;
  ServerProcess(ServerProcess&& o) noexcept;
  ServerProcess& operator=(ServerProcess&& o) noexcept;
  ~ServerProcess();
  void close_stdin();
};

using ServerEnv = std::vector<std::pair<std::string, std::string>>;

struct ServerStart {
  ServerProcess process;
  std::string origin;  // as announced, in its serialised URL form
  std::vector<std::string> args;
  ServerEnv env;
};

// At most one ServerProcess. Whoever takes it out stops, restarts or drops it.
class ServerSlot {
 public:
  std::optional<ServerProcess> take();
  // Drops a process still held, then stores p.
  void put(ServerProcess p);
  bool empty() const;

 private:
  mutable std::mutex mu_;
  std::optional<ServerProcess> process_;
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
