#pragma once
// The server child's command: program, argument zero, arguments, environment additions and
// standard streams, for window mode and for terminal mode, and the pre-exec step that ties
// every child's life to the shell.
#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/expected.hpp"
#include "common/io_error.hpp"
#include "data/data_folder.hpp"
#include "server/executable.hpp"

namespace corv {

using ServerArgs = std::vector<std::string>;  // OS bytes
// Ordered (name, value) pairs of OS bytes, applied on top of the inherited environment.
using ServerEnvironment = std::vector<std::pair<std::string, std::string>>;

inline constexpr const char* kServerArgv0 = "corvane-server";
inline constexpr const char* kShellExitedWhileSpawning = "Corvane exited while it started its server";

// What a pre-exec step reports from the forked child: nothing, an errno, or a message of
// static storage (the child may not allocate).
struct PreExecFailure {
  int os_error = 0;
  const char* message = nullptr;
  bool failed() const { return os_error != 0 || message != nullptr; }
  IoError to_io_error() const;
};
// Runs in the forked child of a multi-threaded process: async-signal-safe calls only.
using PreExecStep = std::function<PreExecFailure()>;

enum class Stdio { Inherit, Pipe };

struct ServerCommand {
  std::string program;  // path handed to execve
  std::string arg0;
  std::vector<std::string> args;
  ServerEnvironment env;
  Stdio stdin_mode = Stdio::Inherit;
  Stdio stdout_mode = Stdio::Inherit;
  Stdio stderr_mode = Stdio::Inherit;
  std::vector<PreExecStep> pre_exec;  // in order, after the standard streams are set up
};

// CORV_HOME, CORV_DATA_SOURCE, then CORV_DATA_NOTICE and CORV_MIGRATE_FROM when present.
ServerEnvironment server_environment(const DataFolder& folder);

// "/proc/self/fd/{fd}" for a descriptor held (the sealed memory file, or the verified copy),
// else the copy's path.
std::string server_program_path(const ServerExecutable& executable);
// "the Corvane server" for the memory file, the copy's path as text otherwise.
std::string server_display_name(const ServerExecutable& executable);

ServerCommand server_command_base(const ServerExecutable& executable);
// Window mode: "--desktop", the arguments, the environment; all three streams piped.
ServerCommand server_command(const ServerArgs& args, const ServerEnvironment& env,
                             const ServerExecutable& executable);
// Terminal mode: the shell's argument zero (when it has one) as argument zero and as
// CORV_COMMAND, the arguments, the environment; streams inherited.
ServerCommand passthrough_server_command(const ServerArgs& args, const ServerEnvironment& env,
                                         const ServerExecutable& executable,
                                         const std::optional<std::string>& shell_argv0);

// In the child: parent-death signal SIGTERM, then the check that the parent is still the
// shell that spawned it.
PreExecFailure server_pre_exec(pid_t shell_pid);

// The argument and environment arrays of a command, built before any fork: the inherited
// environment with the additions replacing same-named variables. InvalidInput when a value
// holds a NUL byte.
struct ExecArrays {
  std::vector<std::string> argv_storage, envp_storage;
  std::vector<char*> argv, envp;
};
Expected<ExecArrays, IoError> build_exec_arrays(const ServerCommand& command);

}  // namespace corv
