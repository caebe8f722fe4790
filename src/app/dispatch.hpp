#pragma once
// The program's single command handler: the eleven page commands, three answered at once
// on the main thread, eight as tasks that run as jobs of the blocking pool.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/command_errors.hpp"
#include "common/expected.hpp"
#include "common/json.hpp"
#include "file_drop/drops.hpp"
#include "shell/app.hpp"

namespace corv::app {

// What a command body answers: a JSON result or a JSON rejection (a string, a
// CommandError object, or an error object of the server).
using CommandAnswer = Expected<json::Value, json::Value>;
// The same with the result as JSON text, for results whose member order is part of their
// format (a Slicer is "target" then "path").
using CommandTextAnswer = Expected<std::string, json::Value>;

// The bodies that live in their own modules (saving, slicers, updates): plain synchronous
// functions. Each runs inside the command's task, after its arguments were read, and that
// task already is a job of the blocking pool: a body may block its thread for as long as
// it needs (dialogs, HTTP, file work) and must not hand work to the pool and wait for it,
// which would hold a second thread. Calls run side by side, each on a thread of its own.
// A body left empty answers internal_error saying that the command is not available in
// this build. Managed state (Saving) is taken from the handle.
struct CommandBodies {
  std::function<CommandTextAnswer(shell::AppHandle&, const std::string& printer)> get_slicer;
  std::function<CommandTextAnswer(shell::AppHandle&, const std::string& printer,
                              const std::optional<std::string>& target)>
      choose_slicer;
  std::function<CommandAnswer(shell::AppHandle&, const std::string& printer, const json::Value& request)>
      open_in_slicer;
  std::function<CommandAnswer(shell::AppHandle&, const std::string& name, const std::string& text)>
      save_component;
  std::function<CommandAnswer(shell::AppHandle&, const std::string& name, const json::Value& request,
                              const shell::Channel& chosen)>
      save_export;
  std::function<CommandAnswer(shell::AppHandle&)> check_update;
  std::function<CommandAnswer(shell::AppHandle&, const std::string& sha256, bool restart, uint32_t transfer)>
      install_update;
};

// "The command {} is not available in this build." as a CommandError.
CommandError not_available(std::string_view command);

// True when call names one of the eleven commands; the call is then answered through its
// responder, now or later. False leaves it to the shell's "Command {} not found".
bool dispatch_command(shell::AppHandle& app, shell::Invocation& call,
                      std::shared_ptr<const CommandBodies> bodies);

// The command handler for the application builder.
shell::CommandHandler command_handler(CommandBodies bodies = {});

// Registers, in this order, the managed state Drops, the web-view event hook on_file_drop
// and the command handler. The caller registers Saving before and keeps drops to queue
// project files (push_pending). The project-file chooser is hooked separately on the main
// window's web view (file_chooser::hook_file_chooser).
void register_commands(shell::AppBuilder& builder, std::shared_ptr<file_drop::SharedDrops> drops,
                       CommandBodies bodies = {});

// JSON text for the page; invalid UTF-8 in strings becomes U+FFFD instead of failing.
std::string json_text(const json::Value& v);

}  // namespace corv::app
