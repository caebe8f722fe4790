#pragma once
// The one process-wide spawner thread. The parent-death signal of a child follows the
// thread that forked it, so every server child is forked by this thread, which lives as
// long as the process.
#include <sys/types.h>

#include <optional>

#include "common/expected.hpp"
#include "common/io_error.hpp"
#include "server/command.hpp"

namespace corv {

inline constexpr const char* kSpawnerGone = "the spawning thread is gone";
// In a forked copy of the process that started the spawner thread.
inline constexpr const char* kSpawnerOfAnotherProcess = "the spawning thread belongs to another process";

// A started child: its process id, a process descriptor when one was obtained, and the
// shell's ends of the pipes the command asked for. Dropping it closes those descriptors;
// the child is neither killed nor waited for.
class ServerChild {
 public:
  ServerChild() = default;
  ServerChild(pid_t pid, int pidfd, int in, int out, int err);
  ServerChild(ServerChild&& o) noexcept;
  ServerChild& operator=(ServerChild&& o) noexcept;
  ServerChild(const ServerChild&) = delete;
  ServerChild& operator=(const ServerChild&) = delete;
  ~ServerChild();

  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_; }
  int stdin_fd() const { return in_; }
  // Hand a pipe end over to the caller (-1 when there is none).
  int take_stdin();
  int take_stdout();
  int take_stderr();
  void close_stdin();

  // Waits for the child to end and reaps it: the raw wait status. A child already reaped
  // gives its status again.
  Expected<int, IoError> wait();
  // The wait status when the child has ended, none while it runs.
  Expected<std::optional<int>, IoError> try_wait();
  // SIGKILL; nothing happens for a child already reaped.
  Expected<void, IoError> kill();

 private:
  void close_all();
  pid_t pid_ = -1;
  int pidfd_ = -1, in_ = -1, out_ = -1, err_ = -1;
  std::optional<int> status_;
};

using SpawnResult = Expected<ServerChild, IoError>;

// Forks on the calling thread: standard streams, the signal state the process started with
// and no inherited descriptor (child::reset_after_fork), the
// command's pre-exec steps, exec. A step's failure or the exec's error is the result.
SpawnResult spawn_command(ServerCommand command);

// Hands the command to the spawner thread (started on first use) with server_pre_exec for
// this process appended, and waits for the result. Callable from any thread.
SpawnResult spawn_on_spawner_thread(ServerCommand command);

}  // namespace corv
