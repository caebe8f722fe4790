#pragma once
// The decisions of the process entry: the hidden project hand-over, the --data option and the
// choice between window and terminal mode. Launch arguments are the OS's bytes throughout.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/expected.hpp"
#include "data/data_folder.hpp"
#include "data/log.hpp"

namespace corv {

using LaunchArgs = std::vector<std::string>;
using LaunchOptionsResult = Expected<LaunchOptions, std::string>;

inline constexpr const char* kDataNeedsFolder = "--data needs a folder.";

// The hand-over form: "--import-corv" and an absolute path ending in ".corv" (any case),
// optionally followed by "--data" and a non-empty folder. The project path when it matches.
std::optional<std::string> match_launch_argument(const LaunchArgs& args);

// Splits off every --data option (the last one wins); "--data needs a folder." when one has
// no folder.
LaunchOptionsResult take_data_argument(const LaunchArgs& args);

// The next argument at or after `it` that is not exactly "--headless", advancing past it.
std::optional<std::string> skip_headless_argument(LaunchArgs::const_iterator& it,
                                                  LaunchArgs::const_iterator end);

// The terminal-mode argument list, or none for window mode.
std::optional<LaunchArgs> passthrough_arguments(const LaunchArgs& args);

bool wants_help_or_version(const LaunchArgs& args);

// The environment the launch decision depends on.
struct LaunchEnvironment {
  std::optional<std::string> corv_home;  // CORV_HOME as set (possibly empty)
};
LaunchEnvironment current_launch_environment();

// Start a copy of the program with these arguments (the project, "--data" and CORV_HOME's
// folder) and end with 0.
struct RelaunchDecision {
  LaunchArgs args;
};
struct WindowDecision {
  LaunchOptionsResult options;
  std::optional<std::string> project;  // the start-up project path
};
struct TerminalDecision {
  LaunchArgs server_args;
  LaunchOptionsResult options;
};
using LaunchDecision = std::variant<RelaunchDecision, WindowDecision, TerminalDecision>;

// Everything main decides from its arguments and environment; no side effects.
LaunchDecision decide_launch(const LaunchArgs& args, const LaunchEnvironment& env);

// Starts the program's own executable with argv0 and args, inheriting standard input, output
// and error, without waiting for it. The error text when it could not be started.
Expected<void, std::string> relaunch_self(const char* argv0, const LaunchArgs& args);

// Logs the message and writes it with a newline to standard error.
void print_error(std::string_view message);

namespace detail {
[[noreturn]] void exit_start_failure(std::string_view error_text);

template <class E>
std::string start_error_text(const E& e) {
  if constexpr (std::is_convertible_v<const E&, std::string_view>)
    return std::string(std::string_view(e));
  else
    return e.to_string();
}
}  // namespace detail

// Passes the built window shell through; otherwise "Corvane could not start: {}" to the log
// and standard error, and the process ends with status 1.
template <class T, class E>
T exit_on_start_failure(Expected<T, E>&& built) {
  if (!built) detail::exit_start_failure(detail::start_error_text(built.error()));
  return std::move(built).value();
}

}  // namespace corv
