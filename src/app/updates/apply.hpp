#pragma once
// Installing a staged update at exit: re-verify, one rename, relaunch, and rollback to the
// recovery copy when the new build cannot be started.
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "app/updates/pending_update.hpp"
#include "common/expected.hpp"
#include "common/io_error.hpp"
#include "common/path.hpp"

namespace corv::app::updates {

// The arguments a relaunch gets: the program's own after argument zero, without a leading
// project hand-over ("--import-corv" and its path).
std::vector<std::string> relaunch_arguments(const std::vector<std::string>& own_args);
// This process's arguments after argument zero, as the kernel holds them.
std::vector<std::string> own_arguments();

// Starts program with args (argument zero is the program path), standard input from the null
// device, standard output and error inherited, nothing else open, a cleared signal mask and
// the dispositions of the program's start. When program is not the installed path, CORV_HOME
// (the data folder) and CORV_RECOVERY_INSTALL (the installed path) are added. Not waited for.
Expected<pid_t, IoError> start_installed_app(const path::Bytes& installed, const path::Bytes& data_folder,
                                             const std::vector<std::string>& args, const path::Bytes& program);

// What the installer hands on; tests watch the started children.
struct ApplyInputs {
  std::vector<std::string> args;               // the relaunch arguments
  std::function<void(pid_t)> started;          // each child started
};

// The installer for one pending update.
void apply_update(PendingUpdate pending, bool clean, const path::Bytes& data_folder, const ApplyInputs& inputs);

// The exit path's call: takes the pending update out of the shared state (nothing when it is
// busy or empty) and installs it.
void apply_pending_update(bool clean, const path::Bytes& data_folder);

}  // namespace corv::app::updates
