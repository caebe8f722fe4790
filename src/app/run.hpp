#pragma once
// Window mode: assembles the window shell, runs the event loop on the main thread, stops
// the server when the loop ends and exits with the loop's status.
#include <optional>
#include <string>

#include "common/expected.hpp"
#include "data/data_folder.hpp"
#include "server/prepare.hpp"

namespace corv::app {

[[noreturn]] void run_app(ServerFolderSender folder_tx,
                          Expected<LaunchOptions, std::string> options,
                          ServerPreparationHandle preparation,
                          std::optional<std::string> startup_project);

}  // namespace corv::app
