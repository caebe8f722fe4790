/*
 * Carries out the page's two save commands, one by writing text to disk here, the other by asking
 * the local server to write. Both get a path from a ChoosePath, and a cancelled dialog is a
 * success with no value, which the page receives as null. The inner functions take the chooser,
 * sender, origin and token as arguments; save_component and save_export supply them and turn
 * exceptions into rejections.
 */
#include "app/saving/save_commands.hpp"

#include "app/capabilities.hpp"
#include "app/command_errors.hpp"
#include "app/saving/atomic_file.hpp"
#include "app/saving/post_export.hpp"
#include "app/saving/save_dialog.hpp"
#include "app/saving/save_names.hpp"
#include "app/saving_state.hpp"
#include "common/utf8.hpp"
#include "server/process.hpp"

namespace corv::app::saving {
namespace {

json::Value not_confirmed() { return internal_error(kExportNotConfirmed).to_json(); }

}  // namespace

ChoosePath main_window_chooser(const shell::AppHandle& app) {
  // The lambda holds its own copy of app, so the chooser may outlive the caller's reference.
  return [app](const std::string& suggested) {
    return choose_save_path(app, std::string(kMainWindowLabel), suggested, downloads_folder());
  };
}

Expected<std::optional<std::string>, std::string> write_component_file(
    const ChoosePath& choose, const std::string& suggested_name, const std::string& text) {
  auto chosen = choose(suggested_name);
  if (!chosen) return std::optional<std::string>();
  if (!path::parent(*chosen)) return unexpected(std::string(kNoParentFolder));
  if (auto r = replace_file_atomically(*chosen, std::string_view(text)); !r)
    return unexpected(describe_save_failure(*chosen, r.error()));
  // A path that is not valid UTF-8 comes back altered, so this text is for showing, not for
  // reopening the file.
  return std::optional<std::string>(lossy_utf8(*chosen));
}

Expected<json::Value, json::Value> save_result_from_reply(const path::Bytes& path, const json::Value& reply) {
  if (!reply.is_object()) return unexpected(not_confirmed());
  auto bytes = reply.find("bytes");
  // Only an integer literal in range: 12.0, -1 and "12" are not a size.
  if (bytes == reply.end() || !bytes->is_number_unsigned()) return unexpected(not_confirmed());
  // A warning of the wrong type is dropped without failing the save: {"bytes":2048,"warning":7}
  // gives 2048 and no warning.
  std::optional<std::string> warning;
  if (auto w = reply.find("warning"); w != reply.end() && w->is_string()) warning = w->get<std::string>();
  return make_save_result(path, bytes->get<uint64_t>(), warning);
}

Expected<std::optional<json::Value>, json::Value> export_to_chosen_file(
    const ChoosePath& choose, const std::string& suggested_name, const json::Value& request,
    const std::function<void(const std::string& json)>& send_chosen, const std::string& origin,
    const std::optional<std::string>& token) {
  auto chosen = choose(suggested_name);
  if (!chosen) return std::optional<json::Value>();
  std::string name = path::file_name(*chosen) ? lossy_utf8(*path::file_name(*chosen)) : suggested_name;
  // Sent before the encoding check, so the page can receive a name and then a rejection.
  send_chosen(json_text(json::Value(name)));
  // The target travels as a JSON string, and post_export replaces invalid bytes when it
  // serialises. Without this check the server would be given a different path from the one chosen.
  if (!is_valid_utf8(*chosen))
    return unexpected(make_command_error("bad_request", lossy_utf8(*chosen) + " is not a name the server can write.")
                          .to_json());
  json::Value body = json::Value::object();
  body["export"] = request;
  body["target"] = *chosen;
  auto reply = post_export(origin, token, body);
  if (!reply) return unexpected(std::move(reply.error()));
  auto result = save_result_from_reply(*chosen, *reply);
  if (!result) return unexpected(std::move(result.error()));
  return std::optional<json::Value>(std::move(*result));
}

CommandAnswer save_component(shell::AppHandle& app, const std::string& name, const std::string& text) {
  try {
    auto r = write_component_file(main_window_chooser(app), component_suggested_name(name), text);
    if (!r) return unexpected(json::Value(r.error()));
    if (!*r) return json::Value(nullptr);
    return json::Value(**r);
  } catch (...) {
    return unexpected(json::Value(kSaveInterrupted));
  }
}

CommandAnswer save_export(shell::AppHandle& app, const std::string& name, const json::Value& request,
                          const shell::Channel& chosen) {
  auto saving = app.state<Saving>();
  const std::string* origin = saving && saving->running_server ? saving->running_server->get() : nullptr;
  // Checked before any dialog opens, so the user is not asked for a file that cannot be saved. A
  // non-null origin implies saving is non-null, which makes the order of the two tests matter.
  if (!origin || !saving->save_token) return unexpected(internal_error(kCannotSave).to_json());
  try {
    auto r = export_to_chosen_file(
        main_window_chooser(app), export_suggested_name(name), request,
        [&chosen](const std::string& json) { (void)chosen.send(json); }, *origin, saving->save_token);
    if (!r) return unexpected(std::move(r.error()));
    if (!*r) return json::Value(nullptr);
    return std::move(**r);
  } catch (...) {
    // The exception may come after the server was asked, so the outcome is reported as unknown.
    return unexpected(not_confirmed());
  }
}

void add_saving_bodies(CommandBodies& bodies) {
  bodies.save_component = &save_component;
  bodies.save_export = &save_export;
}

}  // namespace corv::app::saving
