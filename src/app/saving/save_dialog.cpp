/*
 * Asks the user for a save path and adds the suggested extension when the typed name has none.
 * Since that changes the name after the dialog has closed, the loop asks its own replace question
 * and starts again if the user declines. choose_save_path_with reaches the dialogs only through
 * two callbacks, which choose_save_path binds to the app.
 */
#include "app/saving/save_dialog.hpp"

#include "app/dialogs.hpp"
#include "app/saving/save_names.hpp"
#include "common/fs.hpp"
#include "common/utf8.hpp"

namespace corv::app::saving {

std::string replace_question(const path::Bytes& path) {
  std::string name = lossy_utf8(path::file_name(path).value_or(""));
  std::string folder = lossy_utf8(path::parent(path).value_or(path));
  return name + " already exists in " + folder + ".\n\nReplace it?";
}

std::optional<path::Bytes> choose_save_path_with(const SaveDialogs& dialogs,
                                                 const std::optional<std::string>& parent_label,
                                                 const std::string& suggested_name,
                                                 std::optional<path::Bytes> start_folder) {
  // Taken once from the first suggestion, so later rounds keep the same extension and filter.
  const std::optional<std::string> ext = extension_of(suggested_name);
  std::string name = suggested_name;
  for (;;) {
    shell::SaveFileDialog d;
    d.parent = parent_label;
    d.suggested_name = name;
    d.folder = start_folder;
    if (ext) d.filter = filter_for_extension(*ext);
    d.confirm_overwrite = true;
    shell::FileAnswer answer = dialogs.save(std::move(d));
    if (answer.kind != shell::FileAnswer::Chosen || answer.path.empty()) return std::nullopt;

    const path::Bytes& p = answer.path;
    // A name ending in a dot has an (empty) extension: it is kept as typed.
    path::Bytes q = p;
    // With "part.txt" suggested, "lid" becomes "lid.txt" while "lid.md" stays as typed.
    if (ext && !path::extension(p)) q = p + "." + *ext;
    // An unchanged name was already covered by the dialog's own overwrite question.
    if (q == p) return p;
    // GTK asked about P; Q is a name it never saw.
    if (!fs::stat_path(q)) return q;
    if (dialogs.confirm_replace(replace_question(q))) return q;
    // After a refusal the dialog reopens with the extended name in the folder just chosen.
    if (auto n = path::file_name(q)) name = *n;
    start_folder = path::parent(q);
    if (start_folder && start_folder->empty()) start_folder.reset();
  }
}

std::optional<path::Bytes> choose_save_path(const shell::AppHandle& app,
                                            const std::optional<std::string>& parent_label,
                                            const std::string& suggested_name,
                                            std::optional<path::Bytes> start_folder) {
  SaveDialogs dialogs;
  // Capturing by reference is enough because dialogs lives only for this call.
  dialogs.save = [&app](shell::SaveFileDialog d) {
    auto a = app.save_file_blocking(std::move(d));
    return a ? *a : shell::FileAnswer{shell::FileAnswer::NoAnswer, {}};
  };
  dialogs.confirm_replace = [&app, &parent_label](const std::string& message) {
    return confirm(app, parent_label.value_or(""), message, "Replace");
  };
  return choose_save_path_with(dialogs, parent_label, suggested_name, std::move(start_folder));
}

}  // namespace corv::app::saving
