/*
 * Exports a 3MF through the server, opens it in the printer's stored slicer and reports a slicer
 * that ended badly. open_in_slicer gathers the server's origin and the choice file;
 * launch_slicer_with_export then checks, exports, verifies the file, spawns and starts the watch
 * in a fixed order. The export, the Cura question, the spawn and the watch are reached through
 * LaunchPeers, which keeps that sequence free of the window shell. The command returns once the
 * slicer has started, and its end arrives later on the main loop.
 */
#include "app/slicer/launch.hpp"

#include <glib-unix.h>
#include <glib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "app/dialogs.hpp"
#include "app/saving/post_export.hpp"
#include "app/saving_state.hpp"
#include "common/child.hpp"
#include "common/fs.hpp"
#include "server/process.hpp"
#include "shell/app.hpp"

namespace corv::app::slicer {

namespace {

// Linux's numbering on every architecture this program builds for.
constexpr std::string_view kSignalNames[] = {
    "SIGHUP",  "SIGINT",  "SIGQUIT", "SIGILL",    "SIGTRAP", "SIGABRT", "SIGBUS",   "SIGFPE",
    "SIGKILL", "SIGUSR1", "SIGSEGV", "SIGUSR2",   "SIGPIPE", "SIGALRM", "SIGTERM",  "SIGSTKFLT",
    "SIGCHLD", "SIGCONT", "SIGSTOP", "SIGTSTP",   "SIGTTIN", "SIGTTOU", "SIGURG",   "SIGXCPU",
    "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGWINCH", "SIGIO",  "SIGPWR",  "SIGSYS"};

json::Value rejection(std::string message) { return internal_error(std::move(message)).to_json(); }

// The JSON parser stores integers from zero up as unsigned; the second test covers values that
// code built as signed. A float such as 3.0 fails both.
bool is_non_negative_integer(const json::Value& v) {
  if (v.is_number_unsigned()) return true;
  return v.is_number_integer() && v.get<int64_t>() >= 0;
}

// The result points into object and must not outlive it. Null also stands for "not an object", so
// lookups can be chained without a type check between them.
const json::Value* member(const json::Value& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Belongs to its GSource, which releases it through free_watch; the callbacks must not delete it.
// pidfd stays -1 when the child watch is used.
struct Watch {
  pid_t pid = 0;
  int pidfd = -1;
  std::function<void(Expected<ChildEnd, IoError>)> done;
};

void free_watch(gpointer data) {
  auto* w = static_cast<Watch*>(data);
  if (w->pidfd >= 0) ::close(w->pidfd);
  delete w;
}

// A pidfd turns readable when its process ends, so waitid finds the child finished and reaps it
// without holding up the main loop.
gboolean on_pidfd_ready(gint, GIOCondition, gpointer data) {
  auto* w = static_cast<Watch*>(data);
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(w->pid), &info, WEXITED);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    w->done(unexpected(IoError::last_os_error()));
  } else if (info.si_code == CLD_EXITED) {
    w->done(ChildEnd{ChildEnd::Exited, info.si_status, false});
  } else {
    // si_status is an exit code or a signal number depending on si_code; here it is the signal.
    w->done(ChildEnd{ChildEnd::Signaled, info.si_status, info.si_code == CLD_DUMPED});
  }
  // Removing the source runs free_watch, which closes the pidfd, and limits done to one call.
  return G_SOURCE_REMOVE;
}

// GLib has already reaped the child here, so only the wait status is taken apart. The source goes
// away after this one call.
void on_child_watch(GPid, gint status, gpointer data) {
  auto* w = static_cast<Watch*>(data);
  if (WIFEXITED(status))
    w->done(ChildEnd{ChildEnd::Exited, WEXITSTATUS(status), false});
  else if (WIFSIGNALED(status))
    w->done(ChildEnd{ChildEnd::Signaled, WTERMSIG(status), static_cast<bool>(WCOREDUMP(status))});
  else
    w->done(unexpected(IoError::custom(IoErrorKind::Other, "the child's status is unknown")));
}

}  // namespace

std::optional<std::string_view> signal_name(int signal) {
  if (signal < 1 || signal > 31) return std::nullopt;
  // The table starts at signal 1: signal 9 reads index 8, "SIGKILL". Real-time signals lie above
  // 31 and stay unnamed.
  return kSignalNames[signal - 1];
}

// Exit code 3 gives "exit status: 3"; signal 11 with a dump gives "signal: 11 (SIGSEGV) (core
// dumped)".
std::string describe_child_end(const ChildEnd& end) {
  if (end.kind == ChildEnd::Exited) return "exit status: " + std::to_string(end.value);
  std::string out = "signal: " + std::to_string(end.value);
  if (auto name = signal_name(end.value)) out += " (" + std::string(*name) + ")";
  if (end.core_dumped) out += " (core dumped)";
  return out;
}

// Only a normal exit with status 0 is silent. An unknown end still gives a notice, and both texts
// name the 3MF because the export outlives the slicer.
std::optional<Notice> slicer_end_notice(const Expected<ChildEnd, IoError>& end, std::string_view program,
                                        std::string_view three_mf) {
  std::string title, first;
  if (!end) {
    title = "Could not check the slicer status";
    first = "Check whether " + path::display(program) + " opened the model.";
  } else {
    if (end->kind == ChildEnd::Exited && end->value == 0) return std::nullopt;
    title = "Slicer exited with an error";
    first = path::display(program) + " returned " + describe_child_end(*end) + ".";
  }
  return Notice{title, first + " The project is saved at " + path::display(three_mf) + ".", false};
}

// The stored choice may have changed since the page built its request, so the target must still be
// the same. A missing field or one of the wrong type counts as a mismatch.
bool export_request_matches(const json::Value& request, std::string_view target) {
  if (!request.is_object()) return false;
  const json::Value* format = member(request, "format");
  if (!format || !format->is_string() || format->get_ref<const std::string&>() != "3mf") return false;
  const json::Value* per_part = member(request, "perPart");
  if (!per_part || !per_part->is_boolean() || per_part->get<bool>()) return false;
  const json::Value* three_mf = member(request, "threeMf");
  const json::Value* wanted = three_mf ? member(*three_mf, "target") : nullptr;
  if (!wanted || !wanted->is_string() || wanted->get_ref<const std::string&>() != target) return false;
  const json::Value* open_id = member(request, "openId");
  if (!open_id || !open_id->is_string()) return false;
  const json::Value* revision = member(request, "expectedRevision");
  return revision && is_non_negative_integer(*revision);
}

std::optional<path::Bytes> keep_absolute_3mf_path(const std::optional<std::string>& text) {
  if (!text || !path::is_absolute(*text)) return std::nullopt;
  auto ext = path::extension(*text);
  // Compared case by case: "/out/a.3mf" passes, "/out/a.3MF" and the relative "out/a.3mf" do not.
  if (!ext || *ext != "3mf") return std::nullopt;
  return *text;
}

CommandError map_3mf_check_error(std::string_view three_mf) {
  return internal_error("Could not check the exported 3MF at " + path::display(three_mf) +
                        ". Check that the file exists and is readable.");
}

CommandError map_slicer_start_error(std::string_view program, std::string_view three_mf) {
  return internal_error("Could not start " + path::display(program) +
                        ". Check the slicer in the Printer panel. The project is saved at " +
                        path::display(three_mf) + ".");
}

Expected<pid_t, IoError> spawn_slicer(const path::Bytes& program, const path::Bytes& three_mf) {
  child::DetachedProgram p;
  p.path = program;
  // The 3MF path is an argument of its own, so spaces in it need no quoting.
  p.argv = {program, three_mf};
  p.stdio_on_dev_null = true;
  return child::spawn_detached(p);
}

// Takes over reaping: pid must be a child of this process that nothing else waits for, or waitid
// fails and done receives the error.
void watch_child(GMainContext* ctx, pid_t pid, std::function<void(Expected<ChildEnd, IoError>)> done) {
  auto* w = new Watch{pid, -1, std::move(done)};
  // pidfd_open descriptors are always close-on-exec.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  GSource* source;
  if (fd >= 0) {
    w->pidfd = fd;
    source = g_unix_fd_source_new(fd, G_IO_IN);
    g_source_set_callback(source, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(on_pidfd_ready)), w,
                          free_watch);
  } else {
    // Fallback for when pidfd_open fails, for example on a kernel without that call.
    source = g_child_watch_source_new(pid);
    g_source_set_callback(source, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(on_child_watch)), w,
                          free_watch);
  }
  g_source_attach(source, ctx);
  // Attaching took a reference for the context. Dropping this one leaves the context as owner, so
  // w is freed when the source is destroyed.
  g_source_unref(source);
}

// A refusal that needs no export comes before the server is asked for one, and the program starts
// only after the written file has been verified. Errors are JSON for the page; a null result means
// the user declined the Cura question.
Expected<json::Value, json::Value> launch_slicer_with_export(const path::Bytes& choice_file,
                                                             const json::Value& request,
                                                             const LaunchPeers& peers) {
  // 1. The stored choice.
  auto choice = read_slicer_choice(choice_file);
  if (!choice) return unexpected(choice.error().to_json());
  // The outer test was for a read failure; this one is for a printer that has no choice yet.
  if (!*choice) return unexpected(rejection("Choose a slicer in the Printer panel."));
  const Slicer& slicer = **choice;
  // 2. - 3. Everything that can be checked before exporting.
  if (!export_request_matches(request, slicer.target))
    return unexpected(rejection("The slicer or export changed. Reopen the 3MF export."));
  if (auto launchable = check_launchable_slicer(slicer.path); !launchable)
    return unexpected(launchable.error().to_json());
  // 4.
  if (is_cura_slicer(slicer) && !peers.confirm_cura()) return json::Value(nullptr);
  // 5.
  auto reply = peers.post_export(request);
  // This error is JSON already and is passed on unchanged.
  if (!reply) return unexpected(reply.error());
  // 6. - 7.
  std::optional<std::string> reply_path;
  // A path that is not a string is treated like a missing one and refused below.
  if (const json::Value* p = member(*reply, "path"); p && p->is_string()) reply_path = p->get<std::string>();
  auto three_mf = keep_absolute_3mf_path(reply_path);
  if (!three_mf) return unexpected(rejection("The slicer needs a single 3MF file. Choose one plate."));
  const json::Value* bytes = member(*reply, "bytes");
  // The type check must come first, because get would throw on a string and convert a negative
  // number.
  if (!bytes || !is_non_negative_integer(*bytes) || bytes->get<uint64_t>() == 0)
    return unexpected(rejection("The server did not return a 3MF project."));
  uint64_t size = bytes->get<uint64_t>();
  // 8. - 9. The file the server wrote, not whatever a link points at.
  auto st = fs::lstat_path(*three_mf);
  if (!st) return unexpected(map_3mf_check_error(*three_mf).to_json());
  // lstat reports a link as a link, so one is refused even if its target fits. The size must match
  // exactly: 1200 bytes announced and 1201 on disk is a changed file.
  if (!S_ISREG(st->st_mode) || static_cast<uint64_t>(st->st_size) != size)
    return unexpected(rejection("The 3MF at " + path::display(*three_mf) + " changed after export. Export it again."));
  // 10.
  auto pid = peers.spawn(slicer.path, *three_mf);
  if (!pid) return unexpected(map_slicer_start_error(slicer.path, *three_mf).to_json());
  // 11.
  std::optional<std::string> warning;
  // The slicer is already running, so an optional field of the wrong type is left out instead of
  // failing the command.
  if (const json::Value* w = member(*reply, "warning"); w && w->is_string()) warning = w->get<std::string>();
  json::Value result = make_save_result(*three_mf, size, warning);
  if (const json::Value* plates = member(*reply, "plateCount"); plates && is_non_negative_integer(*plates))
    result["plateCount"] = plates->get<uint64_t>();
  // 12. - 13.
  peers.watch(*pid, slicer.path, *three_mf);
  return result;
}

void watch_slicer(const shell::AppHandle& app, pid_t pid, const path::Bytes& program, const path::Bytes& three_mf,
                  std::shared_ptr<std::atomic<bool>> notices_ready) {
  // Runs long after the caller has returned, so it captures copies of the paths and the shared
  // flag.
  auto on_end = [app, notices_ready, program, three_mf](Expected<ChildEnd, IoError> end) {
    auto notice = slicer_end_notice(end, program, three_mf);
    // Whether the page takes notices now: during a reload it cannot, and the dialog shows.
    if (notice) show_notice(app, *notice, notices_ready && notices_ready->load());
  };
  // Sources are attached on the main thread, whose loop then runs them. Once the loop has
  // ended the slicer runs on unwatched.
  (void)app.run_on_main([pid, on_end] { watch_child(g_main_context_default(), pid, on_end); });
}


// The closures hold their own copies of the app handle, origin and flag, so the peers do not
// depend on the caller's variables.
LaunchPeers app_launch_peers(const shell::AppHandle& app, const std::string& origin,
                             std::shared_ptr<std::atomic<bool>> notices_ready) {
  LaunchPeers peers;
  peers.post_export = [origin](const json::Value& request) {
    return saving::post_export(origin, std::nullopt, request);
  };
  peers.confirm_cura = [app] { return confirm(app, "main", kCuraQuestion, kCuraConfirm); };
  peers.watch = [app, notices_ready](pid_t pid, const path::Bytes& program, const path::Bytes& three_mf) {
    watch_slicer(app, pid, program, three_mf, notices_ready);
  };
  return peers;
}

Expected<json::Value, json::Value> open_in_slicer(const shell::AppHandle& app, std::string_view printer,
                                                  const json::Value& request,
                                                  std::shared_ptr<std::atomic<bool>> notices_ready) {
  auto saving = app.state<Saving>();
  // Null until the server has announced its origin; each level is tested before it is followed.
  const std::string* origin = saving && saving->running_server ? saving->running_server->get() : nullptr;
  if (!origin) return unexpected(rejection("The server is starting."));
  std::string server = *origin;
  auto file = locate_slicer_choice(app, printer);
  if (!file) return unexpected(file.error().to_json());
  // The command body already runs on the blocking pool.
  try {
    return launch_slicer_with_export(*file, request, app_launch_peers(app, server, std::move(notices_ready)));
  } catch (...) {
    // An exception can also come after the spawn, so the message asks the user to check before a
    // second try starts another slicer.
    return unexpected(
        rejection("The slicer launch was interrupted. Check whether the project opened before trying again."));
  }
}

}  // namespace corv::app::slicer
