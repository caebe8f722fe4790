#pragma once
// Which slicer opens a printer's 3MF exports: one small JSON file per printer in the
// per-application data folder, the program checks shared with the launch, and the chooser.
#include <optional>
#include <string>
#include <string_view>

#include "app/command_errors.hpp"
#include "common/expected.hpp"
#include "common/path.hpp"

namespace corv::shell {
class AppHandle;
}

namespace corv::app::slicer {

// The chosen slicer of one printer. target is the page's name for the 3MF flavour, kept as
// given; path is the program the user picked.
struct Slicer {
  std::string target;
  path::Bytes path;
  bool operator==(const Slicer&) const = default;
};

inline constexpr const char* kChooserTitle = "Choose a trusted slicer application to run for this printer";

// {data_dir}/slicers/{sha256 hex of the printer key}.json; no data folder (none known) is
// the "Could not locate slicer settings" error. Nothing is touched.
Expected<path::Bytes, CommandError> locate_slicer_choice(const std::optional<std::string>& data_dir,
                                                         std::string_view printer);
// The same under the application's own data folder.
Expected<path::Bytes, CommandError> locate_slicer_choice(const shell::AppHandle& app, std::string_view printer);

// The file's bytes as a Slicer: an object with "target" and "path" strings (either order,
// each once, other keys skipped) or an array of exactly two strings, target first; only
// white space after it. The error is the reader's own text (never shown to the user).
Expected<Slicer, std::string> parse_slicer_choice(std::string_view bytes);

// None when the file does not exist. Never changes the file.
Expected<std::optional<Slicer>, CommandError> read_slicer_choice(const path::Bytes& choice_file);

// {"target":…,"path":…} in that order, compact, no line end; none when the path is not UTF-8.
std::optional<std::string> slicer_choice_bytes(const Slicer& slicer);

// The command result: that object, or "null".
std::string slicer_to_json(const std::optional<Slicer>& slicer);

// Writes the choice over the printer's file atomically (mode 0600), creating the slicers
// folder; on failure the earlier file stays as it was.
Expected<void, CommandError> write_slicer_choice(const path::Bytes& choice_file, const Slicer& slicer);

// Removes the choice; a missing file is no error.
Expected<void, CommandError> clear_slicer_choice(const path::Bytes& choice_file);

// Absolute, a regular file once links are followed, at least one execute bit.
Expected<void, CommandError> check_launchable_slicer(std::string_view program);

// The file stem, compared with "cura" in any ASCII letter case.
bool is_cura(std::string_view program);
// Target "cura", or a Cura program by its path or by its canonical path.
bool is_cura_slicer(const Slicer& slicer);

// The native chooser (one existing file) parented to the window `parent`, then the checks
// and the write. Cancelled: the stored choice as it is. Blocks: worker threads only.
Expected<std::optional<Slicer>, CommandError> pick_slicer_program(const shell::AppHandle& app,
                                                                  const path::Bytes& choice_file,
                                                                  const std::string& target,
                                                                  const std::string& parent);

// The command bodies.
Expected<std::string, CommandError> get_slicer(const shell::AppHandle& app, std::string_view printer);
Expected<std::string, CommandError> choose_slicer(const shell::AppHandle& app, std::string_view printer,
                                                  const std::optional<std::string>& target,
                                                  const std::string& parent);

}  // namespace corv::app::slicer
