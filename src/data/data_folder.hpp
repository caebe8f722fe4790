#pragma once
// The data folder: where it came from, where to migrate from, and the launch it serves.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/channel.hpp"
#include "common/expected.hpp"
#include "common/io_error.hpp"

namespace corv {

enum class DataSource : uint8_t { Flag = 0, Env = 1, Installed = 2, Portable = 3, Home = 4 };
// "flag", "env", "installed", "portable", "home"
const char* data_source_name(DataSource s);

struct DataFolder {
  std::string path;                        // OS bytes
  std::optional<std::string> migrate_from;  // OS bytes
  std::optional<std::string> notice;        // text for the user
  DataSource source = DataSource::Home;
};

// Result of take_data_argument: the --data folder (verbatim bytes) and the other arguments.
struct LaunchOptions {
  std::optional<std::string> data;
  std::vector<std::string> args;
};

struct ResolvedLaunch {
  DataFolder data_folder;
  std::vector<std::string> args;
};

// server_folder_channel: one message, the folder for an on-disk server copy.
using ServerFolderSender = Sender<std::string>;
using ServerFolderReceiver = Receiver<std::string>;

// What the resolution looks at, gathered once (each part independently).
struct DataFolderInputs {
  std::optional<std::string> corv_home;       // CORV_HOME as set
  std::optional<std::string> executable;      // the program's own path, when known
  std::optional<std::string> xdg_data_home;   // XDG_DATA_HOME as set
  std::optional<std::string> home_env;        // HOME as set
  std::optional<std::string> user_home;       // the user database's home of the real user
  std::string current_dir;                    // empty when unknown
};
DataFolderInputs gather_data_folder_inputs();

// HOME when set and non-empty, else the user database's home.
std::optional<std::string> home_folder(const DataFolderInputs& in);
// XDG_DATA_HOME when absolute, else the home folder's .local/share.
std::optional<std::string> xdg_data_home(const DataFolderInputs& in);
// The home folder joined with ".corvane".
std::optional<std::string> home_data_folder(const DataFolderInputs& in);

// Chooses, creates and write-checks the data folder; on success sends its cache/server folder
// on folder_tx (a gone receiver is ignored).
Expected<ResolvedLaunch, std::string> resolve_data_folder(
    const ServerFolderSender& folder_tx, const Expected<LaunchOptions, std::string>& options);
Expected<ResolvedLaunch, std::string> resolve_data_folder(
    const ServerFolderSender& folder_tx, const Expected<LaunchOptions, std::string>& options,
    const DataFolderInputs& inputs);

// Creates the folder with its parents and write-checks it; description names it in the message.
Expected<void, std::string> ensure_data_folder(const std::string& folder, std::string_view description);
// Creates and removes a uniquely named file in folder; the creation's error.
Expected<void, IoError> write_check(const std::string& folder);
// write_check with the message of the folder next to the program.
Expected<void, std::string> data_folder_write_check(const std::string& folder);
// The earlier folder whose data the server should copy into folder, if any.
Expected<std::optional<std::string>, std::string> migration_source(
    const std::string& folder, const std::optional<std::string>& home_data);
// The home data folder for messages, ".corvane" when unknown.
std::string describe_home_data_folder(const std::optional<std::string>& home_data);
std::string no_local_data_error();
// The messages of the other rules, shared with the prediction of a second launch's folder.
// The installed-layout marker next to the program: its extension replaced by "installed".
std::string installed_marker(std::string_view executable);
// "Cannot check {}: {}"
std::string cannot_check_error(std::string_view path, const IoError& error);
// A file named data next to the program.
std::string data_not_a_folder_error(std::string_view folder);
// No home folder when the home data folder is needed.
std::string no_home_folder_error();
// The path's parent is an existing directory this process may write and search.
bool parent_is_writable(std::string_view path);

// Which folder holds the user's data right now: path, or migrate_from until the copy began.
const std::string& data_folder_in_use(const DataFolder& folder);

}  // namespace corv
