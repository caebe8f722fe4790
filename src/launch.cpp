/*
 * Turns the start-up arguments and CORV_HOME into a relaunch, window or terminal decision, and
 * holds the steps that carry out a relaunch or end a failed start. decide_launch tests the
 * untouched list for the hand-over form first and drops that pair, take_data_argument then pulls
 * the folder out, and passthrough_arguments judges what is left. A bad data option does not stop
 * the choice: its error travels inside the window or terminal decision.
 */
#include "launch.hpp"

#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "common/io_error.hpp"
#include "common/path.hpp"
#include "common/utf8.hpp"

extern char** environ;

namespace corv {
namespace {

bool is_corv_extension(std::string_view path) {
  auto ext = path::extension(path);
  if (!ext || ext->size() != 4) return false;
  static constexpr char kCorv[] = "corv";
  for (size_t i = 0; i < 4; ++i) {
    char c = (*ext)[i];
    // Only ASCII letters are folded, by hand, so the locale has no say: "CoRv" matches.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kCorv[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> match_launch_argument(const LaunchArgs& args) {
  if (args.size() == 4) {
    if (args[2] != "--data" || args[3].empty()) return std::nullopt;
  } else if (args.size() != 2) {
    return std::nullopt;
  }
  if (args[0] != "--import-corv") return std::nullopt;
  const std::string& p = args[1];
  if (p.empty() || p.front() != '/') return std::nullopt;
  if (!is_corv_extension(p)) return std::nullopt;
  return p;
}

LaunchOptionsResult take_data_argument(const LaunchArgs& args) {
  LaunchOptions out;
  // The "=" form counts only when the whole argument is valid UTF-8; otherwise it stays among the
  // ordinary arguments, unchanged.
  static constexpr std::string_view kPrefix = "--data=";
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--data") {
      if (i + 1 >= args.size() || args[i + 1].empty())
        return unexpected(std::string(kDataNeedsFolder));
      // The next argument is taken whatever it looks like, so "--data --headless" names a folder
      // called "--headless".
      out.data = args[++i];
    } else if (a.size() >= kPrefix.size() && a.compare(0, kPrefix.size(), kPrefix) == 0 &&
               is_valid_utf8(a)) {
      if (a.size() == kPrefix.size()) return unexpected(std::string(kDataNeedsFolder));
      out.data = a.substr(kPrefix.size());
    } else {
      out.args.push_back(a);
    }
  }
  return out;
}

std::optional<std::string> skip_headless_argument(LaunchArgs::const_iterator& it,
                                                  LaunchArgs::const_iterator end) {
  while (it != end) {
    // The iterator moves before the test, so a returned argument is already consumed and the next
    // call starts after it.
    const std::string& a = *it++;
    if (a != "--headless") return a;
  }
  return std::nullopt;
}

bool wants_help_or_version(const LaunchArgs& args) {
  for (const auto& a : args)
    if (a == "--help" || a == "-h" || a == "--version" || a == "-v") return true;
  return false;
}

std::optional<LaunchArgs> passthrough_arguments(const LaunchArgs& args) {
  if (args.empty()) return std::nullopt;
  bool headless = false;
  for (const auto& a : args)
    if (a == "--headless") headless = true;
  // "--headless" alone gives an empty list, not nullopt, and so still means terminal mode.
  if (headless) {
    LaunchArgs out;
    auto it = args.cbegin();
    while (auto a = skip_headless_argument(it, args.cend())) out.push_back(std::move(*a));
    return out;
  }
  // "--recover" counts only in first place, help and version anywhere.
  if (wants_help_or_version(args) || args.front() == "--recover") return args;
  return std::nullopt;
}

LaunchEnvironment current_launch_environment() {
  LaunchEnvironment env;
  if (const char* v = std::getenv("CORV_HOME")) env.corv_home = v;
  return env;
}

LaunchDecision decide_launch(const LaunchArgs& args, const LaunchEnvironment& env) {
  LaunchArgs rest = args;
  std::optional<std::string> project;
  if (auto matched = match_launch_argument(args)) {
    // The relaunched copy gets four arguments, so it fails this size test and cannot relaunch
    // again.
    if (args.size() == 2 && env.corv_home && !env.corv_home->empty())
      return RelaunchDecision{{args[0], args[1], "--data", *env.corv_home}};
    project = std::move(matched);
    // A "--data" pair after the project stays in rest for take_data_argument.
    rest.erase(rest.begin(), rest.begin() + 2);
  }
  LaunchOptionsResult options = take_data_argument(rest);
  // When the data option is bad, the unsplit list is judged instead, so "--help --data" still
  // reaches terminal mode.
  auto terminal = passthrough_arguments(options ? options->args : rest);
  if (!terminal) return WindowDecision{std::move(options), std::move(project)};
  return TerminalDecision{std::move(*terminal), std::move(options)};
}

Expected<void, std::string> relaunch_self(const char* argv0, const LaunchArgs& args) {
  // The path the OS reports for the running program.
  std::string exe(PATH_MAX, '\0');
  ssize_t n = readlink("/proc/self/exe", exe.data(), exe.size());
  if (n < 0) return unexpected(os_error_text(errno));
  // readlink cuts a long path without an error, so a completely filled buffer is treated as too
  // long.
  if (static_cast<size_t>(n) >= exe.size()) return unexpected(os_error_text(ENAMETOOLONG));
  exe.resize(static_cast<size_t>(n));

  std::vector<char*> argv;
  // argv points into zero and copy, so both must outlive the spawn call.
  std::string zero = argv0 ? argv0 : exe;
  argv.push_back(zero.data());
  LaunchArgs copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  // posix_spawn reports a failed exec as its result, so a missing executable is an error here.
  int rc = posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return unexpected(os_error_text(rc));
  return {};
}

void print_error(std::string_view message) {
  log_line(message);
  std::string line(message);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

namespace detail {
void exit_start_failure(std::string_view error_text) {
  print_error("Corvane could not start: " + std::string(error_text));
  std::fflush(nullptr);
  // _exit skips static destructors and stdio flushing, hence the flush of all streams just before.
  _exit(1);
}
}  // namespace detail

}  // namespace corv
