#pragma once
// Child processes: what a child of this program inherits, and starting a program that the
// caller watches on its own.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "common/expected.hpp"
#include "common/io_error.hpp"

namespace corv::child {

// Call first in main(), before GTK, GLib, WebKit or any thread: remembers, for every signal,
// whether it was ignored when the process started.
void record_start_dispositions();

// In a forked child before exec; async-signal-safe only. Empties the signal mask, gives each
// signal back the disposition recorded at start (ignored stays ignored, all else default) and
// marks every descriptor above 2 close-on-exec (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC), with
// a fallback loop where close_range is missing).
void reset_after_fork() noexcept;

// Whether the signal was ignored when the process started (false before the recording).
bool ignored_at_start(int sig);

struct DetachedProgram {
  std::string path;                                   // run by this path, no PATH search
  std::vector<std::string> argv;                      // argv[0] included
  std::optional<std::vector<std::string>> env;        // none: the program's own environment
  bool stdio_on_dev_null = true;                      // false: keep 0, 1 and 2 as they are
};

// fork, reset_after_fork, stdio as asked, execve; the exec's errno comes back through a
// close-on-exec pipe, so a file the kernel refuses (ENOEXEC) is an error and is never handed
// to /bin/sh. No parent-death signal; working folder inherited. Returns the child's pid; the
// caller watches and reaps that pid (never waitpid(-1)).
Expected<pid_t, IoError> spawn_detached(const DetachedProgram& program);

}  // namespace corv::child
