#pragma once
// The page's two save commands: save_component writes the page's text itself, save_export
// has the local server write the export into the file the user chose.
#include <functional>
#include <optional>
#include <string>

#include "app/dispatch.hpp"
#include "common/expected.hpp"
#include "common/json.hpp"
#include "common/path.hpp"
#include "shell/app.hpp"

namespace corv::app::saving {

inline constexpr const char* kSaveInterrupted =
    "The save was interrupted. Check the destination before trying again.";
inline constexpr const char* kCannotSave = "This Corvane window cannot save files.";
inline constexpr const char* kNoParentFolder = "Choose a file inside a writable folder.";

// The save dialog loop with its parent window and start folder already decided.
using ChoosePath = std::function<std::optional<path::Bytes>(const std::string& suggested_name)>;

// choose_save_path on the main window, starting in the Downloads folder.
ChoosePath main_window_chooser(const shell::AppHandle& app);

// The chosen path as text, none when cancelled, or the message to reject with.
Expected<std::optional<std::string>, std::string> write_component_file(
    const ChoosePath& choose, const std::string& suggested_name, const std::string& text);

// A SaveResult, none when cancelled, or the rejection for the page. send_chosen gets the
// chosen file's name as JSON text before the server is asked.
Expected<std::optional<json::Value>, json::Value> export_to_chosen_file(
    const ChoosePath& choose, const std::string& suggested_name, const json::Value& request,
    const std::function<void(const std::string& json)>& send_chosen, const std::string& origin,
    const std::optional<std::string>& token);

// The SaveResult for path from the server's 2xx reply, or the "did not confirm" rejection.
Expected<json::Value, json::Value> save_result_from_reply(const path::Bytes& path, const json::Value& reply);

// The command bodies (dispatch reads the arguments).
CommandAnswer save_component(shell::AppHandle& app, const std::string& name, const std::string& text);
CommandAnswer save_export(shell::AppHandle& app, const std::string& name, const json::Value& request,
                          const shell::Channel& chosen);

// Fills the save_component and save_export bodies.
void add_saving_bodies(CommandBodies& bodies);

}  // namespace corv::app::saving
