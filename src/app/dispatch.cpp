/*
 * Matches a page's call to a known command, reads its arguments and answers through the call's
 * responder. dispatch_command settles the short commands on the calling thread; for the rest it
 * moves the body into a TaskCall and spawns a job, where run_task reads the arguments, runs the
 * matching function from CommandBodies and passes its result to answer. Each job shares ownership
 * of the bodies, so they last as long as it runs. register_commands ties this to the builder along
 * with the dropped-files state.
 */
#include "app/dispatch.hpp"

#include "app/commands.hpp"
#include "file_drop/drop_hook.hpp"
#include "shell/runtime.hpp"

namespace corv::app {

std::string json_text(const json::Value& v) { return v.dump(-1, ' ', false, json::Value::error_handler_t::replace); }

CommandError not_available(std::string_view command) {
  return internal_error("The command " + std::string(command) + " is not available in this build.");
}

namespace {

void answer(const shell::Responder& r, const CommandAnswer& a) {
  if (a) {
    r.resolve_json(json_text(*a));
  } else {
    r.reject_json(json_text(a.error()));
  }
}

// The success text is already JSON and goes out untouched, since parsing and dumping it again
// could reorder its members.
void answer(const shell::Responder& r, const CommandTextAnswer& a) {
  if (a) {
    r.resolve_json(*a);
  } else {
    r.reject_json(json_text(a.error()));
  }
}

CommandAnswer unavailable(Command c) { return unexpected(not_available(command_name(c)).to_json()); }
Unexpected<json::Value> unavailable_text(Command c) { return unexpected(not_available(command_name(c)).to_json()); }

// Reads arguments in order; the first failure rejects the call and ends the task.
#define CORV_READ(var, expr)            \
  auto var = (expr);                    \
  if (!var) {                           \
    call.responder.reject_text(var.error()); \
    return;                             \
  }

struct TaskCall {
  Command command;
  shell::InvokeBody body;
  shell::Responder responder;
};

void run_read_dropped_file(shell::AppHandle& app, TaskCall& call, const ArgReader& args) {
  auto drops = app.state<file_drop::SharedDrops>();
  if (!drops) {
    call.responder.reject_text("state not managed for the command read_dropped_file");
    return;
  }
  CORV_READ(id, args.u32("id"));
  CORV_READ(catalog, args.boolean("catalog"));
  std::string path;
  {
    // The mutex covers only the lookup in the shared drops. The scope ends before the file is
    // read, so a slow disk does not hold it.
    std::lock_guard<std::mutex> lock(drops->mutex);
    auto taken = file_drop::take_dropped(drops->drops, *id, file_drop::Clock::now());
    if (!taken) {
      call.responder.reject_text(taken.error());
      return;
    }
    path = std::move(*taken);
  }
  // Already on the blocking pool: the file is read right here.
  auto read = file_drop::read_dropped_bytes(path, *catalog);
  if (!read) {
    call.responder.reject_text(read.error());
  } else {
    call.responder.resolve_bytes(std::move(*read));
  }
}

// Runs on a pool thread. Arguments are read before a body is looked for, so a malformed call gets
// its argument error even when the body is empty.
void run_task(shell::AppHandle& app, TaskCall& call, const CommandBodies& bodies) {
  const std::string name(command_name(call.command));
  ArgReader args = call.body.raw ? ArgReader(name, nullptr) : ArgReader(name, call.body.json);
  switch (call.command) {
    case Command::ReadDroppedFile:
      run_read_dropped_file(app, call, args);
      return;
    case Command::GetSlicer: {
      CORV_READ(printer, args.text("printer"));
      // An empty std::function throws when called, so it is tested first. The explicit
      // CommandTextAnswer gives both arms of the conditional one type.
      answer(call.responder, bodies.get_slicer ? bodies.get_slicer(app, *printer) : CommandTextAnswer(unavailable_text(call.command)));
      return;
    }
    case Command::ChooseSlicer: {
      CORV_READ(printer, args.text("printer"));
      CORV_READ(target, args.optional_text("target"));
      answer(call.responder,
             bodies.choose_slicer ? bodies.choose_slicer(app, *printer, *target)
                                  : CommandTextAnswer(unavailable_text(call.command)));
      return;
    }
    case Command::OpenInSlicer: {
      CORV_READ(printer, args.text("printer"));
      CORV_READ(request, args.take("request"));
      answer(call.responder,
             bodies.open_in_slicer ? bodies.open_in_slicer(app, *printer, *request) : unavailable(call.command));
      return;
    }
    case Command::SaveComponent: {
      CORV_READ(file, args.text("name"));
      CORV_READ(text, args.text("text"));
      answer(call.responder,
             bodies.save_component ? bodies.save_component(app, *file, *text) : unavailable(call.command));
      return;
    }
    case Command::SaveExport: {
      CORV_READ(file, args.text("name"));
      CORV_READ(request, args.take("request"));
      CORV_READ(chosen_id, args.channel("chosen"));
      (void)chosen_id;  // the form is checked; the shell binds the channel to the page
      // Must follow the args.channel check: at and get throw when the member is absent or not a
      // string, whereas CORV_READ only handles returned errors.
      CORV_READ(chosen, call.responder.channel(call.body.json.at("chosen").get<std::string>()));
      answer(call.responder,
             bodies.save_export ? bodies.save_export(app, *file, *request, *chosen) : unavailable(call.command));
      return;
    }
    case Command::CheckUpdate:
      answer(call.responder, bodies.check_update ? bodies.check_update(app) : unavailable(call.command));
      return;
    case Command::InstallUpdate: {
      CORV_READ(sha256, args.text("sha256"));
      CORV_READ(restart, args.boolean("restart"));
      CORV_READ(transfer, args.u32("transfer"));
      answer(call.responder, bodies.install_update ? bodies.install_update(app, *sha256, *restart, *transfer)
                                                   : unavailable(call.command));
      return;
    }
    // dispatch_command has already answered these. They are listed rather than covered by a
    // default so that the compiler can warn when a new command has no case.
    case Command::NextProjectFile:
    case Command::ReserveUpdate:
    case Command::CancelUpdate:
      return;  // inline, never a task
  }
}

#undef CORV_READ

}  // namespace

bool dispatch_command(shell::AppHandle& app, shell::Invocation& call, std::shared_ptr<const CommandBodies> bodies) {
  auto command = match_command(call.command);
  if (!command) return false;
  const std::string name(command_name(*command));

  switch (*command) {
    case Command::ReserveUpdate:
      // The number goes out as bare JSON, so transfer 7 becomes the text 7. CancelUpdate and
      // InstallUpdate each read such a number from their transfer argument.
      call.responder.resolve_json(std::to_string(reserve_transfer(next_transfer(), active_transfer())));
      return true;
    // Cancelling here needs no free pool thread, so it gets through while an install task occupies
    // one.
    case Command::CancelUpdate: {
      auto transfer = ArgReader(name, call.body.raw ? nullptr : &call.body.json).u32("transfer");
      if (!transfer) {
        call.responder.reject_text(transfer.error());
      } else if (cancel_transfer(active_transfer(), *transfer)) {
        call.responder.resolve_json("null");
      } else {
        call.responder.reject_text(kUpdateAlreadyFinished);
      }
      return true;
    }
    case Command::NextProjectFile: {
      auto drops = app.state<file_drop::SharedDrops>();
      if (!drops) {
        call.responder.reject_text("state not managed for the command next_project_file");
        return true;
      }
      call.responder.resolve_json(json_text(file_drop::next_project_file(*drops)));
      return true;
    }
    default:
      break;
  }

  // The task is itself the blocking-pool job: its body may block (a dialog, the network)
  // without a second thread waiting for it.
  auto task = std::make_shared<TaskCall>(TaskCall{*command, std::move(call.body), call.responder});
  // The job may run after this call has returned, so it owns a copy of the handle and shares
  // ownership of the task and the bodies.
  shell::AppHandle handle = app;
  bool started = app.spawn_blocking_job([handle, task, bodies]() mutable { run_task(handle, *task, *bodies); });
  // call.responder was copied into the task, not moved, so it can still reject here; call.body was
  // moved and must not be read any more. The result stays true because the call has been answered.
  if (!started) call.responder.reject_text("Corvane could not run the command " + name + ". Try again.");
  return true;
}

shell::CommandHandler command_handler(CommandBodies bodies) {
  auto shared = std::make_shared<const CommandBodies>(std::move(bodies));
  return [shared](shell::AppHandle& app, shell::Invocation& call) { return dispatch_command(app, call, shared); };
}

void register_commands(shell::AppBuilder& builder, std::shared_ptr<file_drop::SharedDrops> drops,
                       CommandBodies bodies) {
  // Keeps a second share for the event hook, since the next line moves drops away. Hook and
  // commands must work on the same object.
  std::shared_ptr<file_drop::SharedDrops> held = drops;
  builder.manage(std::move(drops));
  builder.on_webview_event([held](shell::AppHandle& app, const shell::WebviewEvent& event) {
    file_drop::on_file_drop(app, *held, event);
  });
  builder.commands(command_handler(std::move(bodies)));
}

}  // namespace corv::app
