#pragma once
// The names a save dialog starts with, and the rules that shape them. Pure functions.
#include <optional>
#include <string>
#include <string_view>

#include "shell/dialogs.hpp"

namespace corv::app::saving {

// The text after the last dot; none without a dot, or when the last dot is the first or the
// last character.
std::optional<std::string> extension_of(std::string_view name);

// The last piece of text split at every "/" and "\".
std::string_view last_piece(std::string_view text);

// save_component: the page's name's last piece when it ends with ".json", else
// "component.json".
std::string component_suggested_name(std::string_view name);

// save_export: only the last piece of the page's name, without control characters, so a
// name from the page cannot steer the dialog into another folder; "export" when nothing
// usable is left.
std::string export_suggested_name(std::string_view name);

// Window downloads: the URL's last path segment, percent-decoded (invalid UTF-8 replaced),
// its last piece, trimmed of Unicode white space; "export" when empty.
std::string download_suggested_name(std::string_view url);

// One filter named by the extension in upper case, matching "*.{extension}" with the
// glob's special characters taken literally.
shell::FileFilter filter_for_extension(std::string_view extension);

// The XDG user-directories "DOWNLOAD" entry; none without one.
std::optional<std::string> downloads_folder();
// The same from a user-dirs.dirs text and the home folder (for tests).
std::optional<std::string> downloads_folder_from(std::string_view user_dirs, std::string_view home);

}  // namespace corv::app::saving
