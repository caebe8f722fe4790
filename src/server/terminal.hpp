#pragma once
// Terminal mode: the server replaces the shell's process (same process id, same terminal, its
// exit status is the program's). Only a copy on disk that cannot replace it runs as a child.
#include <optional>
#include <string>

#include "server/command.hpp"
#include "server/prepare.hpp"

namespace corv {

// Never returns: the process becomes the server or ends with its status (1 on failure).
// shell_argv0 is the shell's own argument zero, when it has one.
[[noreturn]] void run_server_command(const ServerArgs& args, ServerPreparation preparation,
                                     const ServerEnvironment& env,
                                     const std::optional<std::string>& shell_argv0);

}  // namespace corv
