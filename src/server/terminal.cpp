#include "server/terminal.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "common/child.hpp"
#include "common/fs.hpp"
#include "data/log.hpp"
#include "server/spawner.hpp"

namespace corv {

namespace {

[[noreturn]] void fail(const std::string& message) {
  std::string line = "Corvane could not start: " + message + "\n";
  std::fflush(stdout);
  std::fputs(line.c_str(), stderr);
  std::fflush(nullptr);
  _exit(1);
}

// The server as a child: our status is its exit code, 1 when a signal ended it.
[[noreturn]] void wait_and_exit(ServerChild child) {
  auto status = child.wait();
  // Other threads (spawner, decoders) are still alive: skip static destructors.
  std::fflush(nullptr);
  if (status && WIFEXITED(*status)) _exit(WEXITSTATUS(*status));
  _exit(1);
}

}  // namespace

void run_server_command(const ServerArgs& args, ServerPreparation preparation,
                        const ServerEnvironment& env, const std::optional<std::string>& shell_argv0) {
  if (!preparation) fail(preparation.error());
  ServerExecutable executable = std::move(*preparation);

  ServerCommand command = passthrough_server_command(args, env, executable, shell_argv0);
  IoError exec_error;
  if (auto arrays = build_exec_arrays(command)) {
    std::fflush(nullptr);
    // The server gets the signal state this program was started with (a nohup's ignored
    // SIGHUP stays), and no descriptor above 2.
    child::reset_after_fork();
    ::execve(command.program.c_str(), arrays->argv.data(), arrays->envp.data());
    exec_error = IoError::last_os_error();
  } else {
    exec_error = std::move(arrays).error();
  }

  if (executable.is_memory()) fail("could not run " + server_display_name(executable) + ": " + exec_error.text);

  // A copy on disk: run it as a child. Ctrl-C reaches the whole process group; like
  // system(), the shell ignores it while it waits so that it outlives the server and reports
  // the server's status. The child puts the dispositions back before it runs the server.
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGQUIT, SIG_IGN);
  auto child = spawn_on_spawner_thread(passthrough_server_command(args, env, executable, shell_argv0));
  if (child) wait_and_exit(std::move(*child));

  IoError first = std::move(child).error();
  const std::string path = executable.path();
  const std::string display = server_display_name(executable);
  log_line("could not run " + display + ": " + first.text + "; unpacking it again");
  (void)fs::remove_file(path);
  auto fresh = unpack_server_executable(path);
  if (fresh) {
    auto again = spawn_on_spawner_thread(passthrough_server_command(args, env, *fresh, shell_argv0));
    if (again) wait_and_exit(std::move(*again));
  }
  fail("Could not run " + display + ": " + first.text);
}

}  // namespace corv
