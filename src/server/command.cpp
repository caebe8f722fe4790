/*
 * Describes how the server child is started and prepares what execve needs. server_command and
 * passthrough_server_command both build on server_command_base and differ in argument zero,
 * streams and additions to the environment. build_exec_arrays then flattens such a command into C
 * arrays before the fork, because the child may not allocate; server_pre_exec is the step meant to
 * run inside that child.
 */
#include "server/command.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstring>

#include "common/path.hpp"

extern char** environ;

namespace corv {

IoError PreExecFailure::to_io_error() const {
  // An errno takes precedence over a message when both are set.
  if (os_error != 0) return IoError::from_errno(os_error);
  return IoError::custom(IoErrorKind::Other, message ? message : "");
}

ServerEnvironment server_environment(const DataFolder& folder) {
  ServerEnvironment env;
  env.emplace_back("CORV_HOME", folder.path);
  env.emplace_back("CORV_DATA_SOURCE", data_source_name(folder.source));
  if (folder.notice) env.emplace_back("CORV_DATA_NOTICE", *folder.notice);
  if (folder.migrate_from) env.emplace_back("CORV_MIGRATE_FROM", *folder.migrate_from);
  return env;
}

std::string server_program_path(const ServerExecutable& executable) { return executable.exec_path(); }

std::string server_display_name(const ServerExecutable& executable) {
  if (executable.is_memory()) return "the Corvane server";
  return path::display(executable.path());
}

ServerCommand server_command_base(const ServerExecutable& executable) {
  ServerCommand c;
  c.program = server_program_path(executable);
  c.arg0 = kServerArgv0;
  return c;
}

ServerCommand server_command(const ServerArgs& args, const ServerEnvironment& env,
                             const ServerExecutable& executable) {
  ServerCommand c = server_command_base(executable);
  c.args.push_back("--desktop");
  c.args.insert(c.args.end(), args.begin(), args.end());
  c.env = env;
  c.stdin_mode = c.stdout_mode = c.stderr_mode = Stdio::Pipe;
  return c;
}

ServerCommand passthrough_server_command(const ServerArgs& args, const ServerEnvironment& env,
                                         const ServerExecutable& executable,
                                         const std::optional<std::string>& shell_argv0) {
  ServerCommand c = server_command_base(executable);
  if (shell_argv0) {
    // This goes in ahead of env, so a CORV_COMMAND entry in env would replace it in
    // build_exec_arrays.
    c.env.emplace_back("CORV_COMMAND", *shell_argv0);
    c.arg0 = *shell_argv0;
  }
  c.args = args;
  c.env.insert(c.env.end(), env.begin(), env.end());
  return c;
}

PreExecFailure server_pre_exec(pid_t shell_pid) {
  // Linux ties this signal to the thread that forked, so that thread has to live as long as the
  // child should.
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0) != 0) return {errno, nullptr};
  // The shell may have ended between fork and prctl; then no signal would ever come.
  if (::getppid() != shell_pid) return {0, kShellExitedWhileSpawning};
  return {};
}

namespace {

// execve reads C strings, so a NUL inside a value would silently cut it short.
bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

IoError nul_error() {
  return IoError::custom(IoErrorKind::InvalidInput, "nul byte found in provided data");
}

}  // namespace

Expected<ExecArrays, IoError> build_exec_arrays(const ServerCommand& command) {
  ExecArrays a;
  if (has_nul(command.program) || has_nul(command.arg0)) return unexpected(nul_error());
  a.argv_storage.push_back(command.arg0);
  for (const auto& arg : command.args) {
    if (has_nul(arg)) return unexpected(nul_error());
    a.argv_storage.push_back(arg);
  }
  // Later additions win over earlier ones and over inherited variables of the same name.
  auto added_later = [&](std::string_view name, size_t from) {
    for (size_t i = from; i < command.env.size(); ++i)
      if (command.env[i].first == name) return true;
    return false;
  };
  // environ can be null, for instance after clearenv, and then nothing is inherited.
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    size_t eq = kv.find('=');
    // An entry without "=" counts as a name in full.
    std::string_view name = kv.substr(0, eq == std::string_view::npos ? kv.size() : eq);
    if (!added_later(name, 0)) a.envp_storage.emplace_back(kv);
  }
  for (size_t i = 0; i < command.env.size(); ++i) {
    const auto& [name, value] = command.env[i];
    if (has_nul(name) || has_nul(value)) return unexpected(nul_error());
    // With a name such as "A=B" and the value "c", the child would see A set to "B=c".
    if (name.empty() || name.find('=') != std::string::npos)
      return unexpected(IoError::custom(IoErrorKind::InvalidInput,
                                        "invalid environment variable name " + path::display(name)));
    // Searching from i + 1 keeps the last of several equal names: A=1, B=2, A=3 gives B=2, A=3.
    if (!added_later(name, i + 1)) a.envp_storage.push_back(name + "=" + value);
  }
  // Pointers are taken only once both storage lists are complete, since a growing vector moves its
  // strings and would leave them dangling.
  for (auto& s : a.argv_storage) a.argv.push_back(s.data());
  a.argv.push_back(nullptr);
  for (auto& s : a.envp_storage) a.envp.push_back(s.data());
  a.envp.push_back(nullptr);
  // Moving the vectors keeps their strings in place, so the pointers stay valid; in a copied
  // ExecArrays they would still lead into the source.
  return a;
}

}  // namespace corv
