#pragma once
// The data folder: where it came from, where to migrate from, and the launch it serves.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/channel.hpp"
#include "common/expected.hpp"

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

}  // namespace corv
