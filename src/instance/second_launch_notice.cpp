/*
 * Works out what a forwarded launch would have done on its own and words the difference from the
 * running window as a notice. The launch's program is located first, then its data folder is
 * predicted from its options, environment and program, and finally its other arguments are
 * compared with the running ones. Each step may add a paragraph, and those that mean this window
 * cannot stand in for the launch set native_only, which hand_over_launch takes as a refusal. Paths
 * are resolved against the launch's working folder, not this process's.
 */
#include "instance/second_launch_notice.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "common/expected.hpp"
#include "common/fs.hpp"
#include "common/path.hpp"
#include "data/data_folder.hpp"
#include "launch.hpp"

namespace corv::instance {
namespace {

// Keeps an unset variable apart from one set to nothing, and copies the value because getenv's
// pointer may not outlast a later change to the environment.
std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// realpath semantics; none when the path does not resolve.
std::optional<std::string> canonical(std::string_view p) {
  // An embedded null byte would end the C string early and resolve a different, shorter path.
  if (p.empty() || p.find('\0') != std::string_view::npos) return std::nullopt;
  std::string s(p);
  char* resolved = ::realpath(s.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  std::string out(resolved);
  // realpath allocates the result when given no buffer, so it is freed here once copied.
  std::free(resolved);
  return out;
}

bool is_regular_file(std::string_view p) {
  auto st = fs::stat_path(p);
  return st && S_ISREG(st->st_mode);
}

// Text for the notice, at most limit characters; a longer one is cut and ends in "…". A
// forwarded launch may carry up to 256 KiB, which no dialog can show.
std::string shorten(std::string text, size_t limit) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // inside a character
    // The cut falls on the first byte of a character, so no UTF-8 sequence is split. With a limit
    // of 3, "abcde" becomes "abc" and the ellipsis, while "abc" stays whole.
    if (chars++ == limit) {
      text.resize(i);
      return text + "\u2026";
    }
  }
  return text;
}

std::string shown(std::string_view p) { return shorten(path::display(p), kNoticePathChars); }

// Adds no quotes, so an argument containing spaces looks like several; the result is for display,
// not for parsing.
std::string join_words(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// The folder the forwarded launch would choose, by the data-folder rules in their order but
// without creating or checking anything; or the message its start would fail with.
Expected<std::string, std::string> predict_data_folder(
    const Expected<LaunchOptions, std::string>& options, const std::optional<std::string>& program,
    const std::string& cwd, const LaunchEnvironment& env,
    const std::optional<std::string>& xdg_data_home) {
  if (!options) return unexpected(options.error());
  if (options->data) return path::join(cwd, *options->data);
  // An empty value counts as unset and falls through to the program's rules. Like the data option
  // above, a value used here skips the migration check.
  if (env.home && !env.home->empty()) return path::join(cwd, *env.home);

  std::optional<std::string> home_data;
  if (env.home_dir) home_data = path::join(*env.home_dir, ".corvane");

  // The folder, unless the migration check would stop the start.
  auto checked = [&](const std::string& folder) -> Expected<std::string, std::string> {
    if (auto from = migration_source(folder, home_data); !from) return unexpected(from.error());
    return folder;
  };

  if (program) {
    std::string marker = installed_marker(*program);
    auto marker_st = fs::stat_path(marker);
    // Only ENOENT means that there is no marker. Another failure leaves the question open, so it
    // is reported instead of being taken as "not installed".
    if (!marker_st && marker_st.error().code != ENOENT)
      return unexpected(cannot_check_error(marker, marker_st.error()));
    if (marker_st) {
      if (!xdg_data_home) return unexpected(no_local_data_error());
      return checked(path::join(path::join(*xdg_data_home, "Corvane"), "data"));
    }
    if (auto dir = path::parent(*program)) {
      std::string folder = path::join(*dir, "data");
      auto st = fs::stat_path(folder);
      // An existing folder is used without asking whether it is writable; something else of that
      // name is an error and does not lead to the home folder.
      if (st && S_ISDIR(st->st_mode)) return checked(folder);
      if (st) return unexpected(data_not_a_folder_error(folder));
      // Missing: the start would create it when it can, else fall back to the home folder.
      if (parent_is_writable(folder)) return checked(folder);
    }
  }

  if (!home_data) return unexpected(no_home_folder_error());
  // Reached when the program is unknown, has no parent folder, or has no data folder beside it and
  // no writable place for one.
  return *home_data;
}

}  // namespace

LaunchEnvironment launch_environment() {
  LaunchEnvironment env;
  env.home = env_value("CORV_HOME");
  env.home_dir = home_folder(gather_data_folder_inputs());
  env.path = env_value("PATH");
  return env;
}

// Drops "." entries but keeps "..": removing it as text would give the wrong folder when the entry
// before it is a symbolic link. With base "/w", "./x/../y" becomes "/w/x/../y".
std::string normalize_joined_path(std::string_view p, std::string_view base) {
  std::string joined = path::join(base, p);
  std::string out;
  for (const auto& c : path::components(joined)) {
    if (c == ".") continue;
    if (c == "/") {
      out = "/";
      continue;
    }
    // Nothing is added after the root, which already ends in a slash; otherwise the path would
    // start with two.
    if (!out.empty() && out.back() != '/') out += '/';
    out += c;
  }
  return out;
}

std::string resolve_joined_path(std::string_view base, std::string_view p) {
  std::string normalized = normalize_joined_path(p, base);
  if (auto c = canonical(normalized)) return *c;
  // A path that does not exist yet still gets a stable text form to compare.
  return normalized;
}

std::optional<std::string> find_in_path(std::string_view value, std::string_view name,
                                        std::string_view base) {
  size_t start = 0;
  for (;;) {
    size_t colon = value.find(':', start);
    std::string_view entry =
        value.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    // An empty entry stands for the working folder, as in a shell: "/usr/bin::/opt" searches
    // /usr/bin, then base, then /opt.
    std::string folder = entry.empty() ? std::string(base) : path::join(base, entry);
    std::string candidate = normalize_joined_path(name, folder);
    // Only the file type is tested, not the execute permission.
    if (is_regular_file(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    start = colon + 1;
  }
}

// Brings both spellings of the option to one form so that argument lists can be compared: with
// base "/w", "--project=a.corv" and "--project a.corv" both become "--project" and "/w/a.corv", or
// the real path if that resolves elsewhere. Other arguments pass through unchanged and in order.
std::vector<std::string> absolutize_project_args(const std::vector<std::string>& args,
                                                 std::string_view base) {
  static constexpr std::string_view kFlag = "--project";
  static constexpr std::string_view kPrefix = "--project=";
  // Without an absolute base a relative folder stays as given: resolving it here would
  // take this process's own working folder for the launch's.
  const bool known = path::is_absolute(base);
  auto resolve = [&](std::string_view p) {
    return known || path::is_absolute(p) ? resolve_joined_path(base, p) : std::string(p);
  };
  std::vector<std::string> out;
  out.reserve(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == kFlag) {
      out.push_back(a);
      // The value is consumed with its flag, so it is never examined as an option itself; a flag
      // at the end stays alone.
      if (i + 1 < args.size()) out.push_back(resolve(args[++i]));
    } else if (std::string_view(a).substr(0, kPrefix.size()) == kPrefix) {
      out.emplace_back(kFlag);
      out.push_back(resolve(std::string_view(a).substr(kPrefix.size())));
    } else {
      out.push_back(a);
    }
  }
  return out;
}

bool same_folder(std::string_view a, std::string_view b) {
  auto ca = canonical(a);
  auto cb = canonical(b);
  // Real paths decide only when both resolve. If either folder is missing, the texts are compared
  // as given, so two routes to it through links count as different.
  if (ca && cb) return path::equal(*ca, *cb);
  return path::equal(a, b);
}

Notice second_launch_notice(const RunningInstance& running, const std::vector<std::string>& argv,
                            const std::string& cwd, const LaunchEnvironment& env) {
  // The XDG folder comes from this process's own inputs, not from env.
  return second_launch_notice(running, argv, cwd, env,
                              xdg_data_home(gather_data_folder_inputs()));
}

Notice second_launch_notice(const RunningInstance& running, const std::vector<std::string>& argv,
                            const std::string& cwd, const LaunchEnvironment& env,
                            const std::optional<std::string>& xdg_data_home) {
  // A launch reports the folder it was started in as an absolute path, or nothing when it
  // could not read it. Without it neither its program nor its folders can be placed.
  const bool cwd_known = path::is_absolute(cwd);

  // The program the launch ran: a bare name is looked up in PATH like a shell would.
  std::optional<std::string> program;
  if (cwd_known && !argv.empty() && !argv[0].empty()) {
    const std::string& zero = argv[0];
    if (path::components(zero).size() == 1 && !path::is_absolute(zero) && env.path)
      program = find_in_path(*env.path, zero, cwd);
    // Also the fallback for a bare name that PATH does not yield, so program may name a file that
    // does not exist.
    if (!program) program = normalize_joined_path(zero, cwd);
  }

  std::vector<std::string> rest;
  if (argv.size() > 1) rest.assign(argv.begin() + 1, argv.end());
  auto options = take_data_argument(rest);
  // When the data option cannot be parsed, the whole argument list counts as the others. This
  // refers into options or rest, so both must outlive it.
  const std::vector<std::string>& others = options ? options->args : rest;

  std::vector<std::string> paragraphs;
  bool native_only = false;
  if (running.exe)
    paragraphs.push_back("This window runs " + path::display(*running.exe) + " with its data in " +
                         path::display(running.data) + ".");
  else
    paragraphs.push_back("This window keeps its data in " + path::display(running.data) + ".");

  if (!cwd_known) {
    paragraphs.push_back(kUnknownFolderParagraph);
    native_only = true;
  } else {
    auto predicted = predict_data_folder(options, program, cwd, env, xdg_data_home);
    // Claims a difference only when both programs are known; otherwise the wording below stays
    // neutral.
    const bool programs_differ = program && running.exe && !same_folder(*program, *running.exe);
    if (!predicted) {
      paragraphs.push_back(shorten(predicted.error(), kNoticeMessageChars));
      // The launch would have failed by itself, so its own error is shown and its project is not
      // taken over.
      native_only = true;
    } else if (same_folder(*predicted, running.data)) {
      // The same folder leaves native_only alone: a different program alone does not stop this
      // window from serving the launch.
      if (programs_differ)
        paragraphs.push_back(shown(*program) +
                             " uses the same data folder, so this window serves it.");
    } else {
      std::string who = programs_differ ? shown(*program) + " would use"
                                        : std::string("The Corvane you started would use");
      paragraphs.push_back(who + " " + shown(*predicted) +
                           ". Close this window first to work with that data.");
      native_only = true;
    }
  }

  // Each list is resolved against its own working folder, so "--project=a.corv" started in /w
  // matches "--project /w/a.corv". Order still counts, and a launch with no other arguments is
  // accepted whatever options this window has.
  if (!others.empty() &&
      absolutize_project_args(others, cwd) != absolutize_project_args(running.args, running.cwd)) {
    paragraphs.push_back("It was not started again with " +
                         shorten(path::display(join_words(others)), kNoticeArgumentChars) +
                         ". Close this window first to start Corvane with other options.");
    native_only = true;
  }

  Notice notice;
  notice.title = kAlreadyOpenTitle;
  for (size_t i = 0; i < paragraphs.size(); ++i) {
    // A blank line goes between paragraphs, not before the first.
    if (i) notice.body += "\n\n";
    notice.body += paragraphs[i];
  }
  notice.native_only = native_only;
  return notice;
}

}  // namespace corv::instance
