#pragma once
// What a second launch of the program would have done, told to the user by the window that
// already runs: which folder it would keep its data in, and whether it asked for other options.
// Nothing here creates or writes anything; it only looks at the file system.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "app/notice.hpp"

namespace corv::instance {

using app::Notice;
using app::RunningInstance;

// This process's environment, which a forwarded launch is assumed to share (it carries only
// its arguments and its directory). Raw OS strings.
struct LaunchEnvironment {
  std::optional<std::string> home;      // CORV_HOME as set, also when empty
  std::optional<std::string> home_dir;  // HOME when set and not empty, else the user database's
  std::optional<std::string> path;      // PATH
};
LaunchEnvironment launch_environment();

inline constexpr const char* kAlreadyOpenTitle = "Corvane is already open";
// The paragraph for a launch whose working folder is unknown (empty or not absolute).
inline constexpr const char* kUnknownFolderParagraph =
    "Corvane cannot work out which data folder the Corvane you started would use: it did not "
    "say which folder it was started in. Close this window first to start Corvane there.";
// What the notice shows of a forwarded launch, in characters; longer text is cut and ends
// in "…": the other arguments, each path, and a data-folder message.
inline constexpr size_t kNoticeArgumentChars = 200;
inline constexpr size_t kNoticePathChars = 300;
inline constexpr size_t kNoticeMessageChars = 800;

// path joined to base (an absolute path replaces it), rebuilt without "." components, empty
// parts or a trailing separator. ".." stays as it is; nothing on disk is consulted.
std::string normalize_joined_path(std::string_view path, std::string_view base);
// normalize_joined_path, then the canonical path when it exists.
std::string resolve_joined_path(std::string_view base, std::string_view path);
// The first regular file named name in the ":"-separated folders of value, relative folders
// (and empty entries, meaning base itself) taken against base.
std::optional<std::string> find_in_path(std::string_view value, std::string_view name,
                                        std::string_view base);
// Every --project folder (both forms) made absolute against base, so two launches can be
// compared; the "=" form becomes two entries. Without an absolute base, relative folders
// are kept as given.
std::vector<std::string> absolutize_project_args(const std::vector<std::string>& args,
                                                 std::string_view base);
// The canonical paths when both exist, else the paths as given, compared by component.
bool same_folder(std::string_view a, std::string_view b);

// The notice for a launch forwarded with argv (argument zero first) and cwd (bytes; not
// absolute means unknown). native_only is true when the launch wanted another data folder,
// other options, or its folder cannot be worked out. xdg_data_home is this process's own (see the overload without it).
Notice second_launch_notice(const RunningInstance& running, const std::vector<std::string>& argv,
                            const std::string& cwd, const LaunchEnvironment& env,
                            const std::optional<std::string>& xdg_data_home);
Notice second_launch_notice(const RunningInstance& running, const std::vector<std::string>& argv,
                            const std::string& cwd, const LaunchEnvironment& env);

}  // namespace corv::instance
