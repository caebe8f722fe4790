#pragma once
// The save-dialog loop shared by saving components, exports and window downloads.
#include <functional>
#include <optional>
#include <string>

#include "common/path.hpp"
#include "shell/app.hpp"

namespace corv::app::saving {

// What the loop needs from the desktop: a save dialog and the replace question, both
// waited for. choose_save_path wires them to the window shell; tests script them.
struct SaveDialogs {
  std::function<shell::FileAnswer(shell::SaveFileDialog)> save;
  std::function<bool(const std::string& message)> confirm_replace;
};

// "{name} already exists in {folder}.\n\nReplace it?"
std::string replace_question(const path::Bytes& path);

// Runs the save dialog until the user settles on a path; none when they cancel or the
// answer is no local file. A typed name without extension gets the extension of the
// suggested name; when that makes the name of an existing file, the user is asked first.
std::optional<path::Bytes> choose_save_path_with(const SaveDialogs& dialogs,
                                                 const std::optional<std::string>& parent_label,
                                                 const std::string& suggested_name,
                                                 std::optional<path::Bytes> start_folder);

// The same on the window shell's dialogs, parented to the named window. Blocks until the
// user answers: worker threads only.
std::optional<path::Bytes> choose_save_path(const shell::AppHandle& app,
                                            const std::optional<std::string>& parent_label,
                                            const std::string& suggested_name,
                                            std::optional<path::Bytes> start_folder);

}  // namespace corv::app::saving
