#pragma once
// Opening a 3MF export in the printer's slicer: the request and reply checks, starting the
// slicer detached, and watching it from the main loop so that a failure becomes a notice.
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/command_errors.hpp"
#include "app/notice.hpp"
#include "app/slicer/choice.hpp"
#include "common/expected.hpp"
#include "common/io_error.hpp"
#include "common/json.hpp"
#include "common/path.hpp"

typedef struct _GMainContext GMainContext;

namespace corv::shell {
class AppHandle;
}

namespace corv::app::slicer {

inline constexpr const char* kCuraQuestion =
    "Cura may clear its current plate when opening a project. Save any work in Cura before continuing.";
inline constexpr const char* kCuraConfirm = "Open in Cura";

// How a child ended.
struct ChildEnd {
  enum Kind { Exited, Signaled } kind = Exited;
  int value = 0;  // exit code or signal number
  bool core_dumped = false;
};

// "exit status: 2", "signal: 11 (SIGSEGV)", "signal: 6 (SIGABRT) (core dumped)", "signal: 34".
std::string describe_child_end(const ChildEnd& end);
// The conventional name of signals 1 to 31; none for others.
std::optional<std::string_view> signal_name(int signal);

// The notice for a slicer that ended: none for exit status 0.
std::optional<Notice> slicer_end_notice(const Expected<ChildEnd, IoError>& end, std::string_view program,
                                        std::string_view three_mf);

// True when the export request is the single-file 3MF export the stored choice expects.
bool export_request_matches(const json::Value& request, std::string_view target);

// The text as a path when it is absolute and its extension is exactly "3mf".
std::optional<path::Bytes> keep_absolute_3mf_path(const std::optional<std::string>& text);

CommandError map_3mf_check_error(std::string_view three_mf);
CommandError map_slicer_start_error(std::string_view program, std::string_view three_mf);

// The program by its path, the 3MF path its one argument, standard streams on /dev/null,
// no descriptor above 2, signals as at the shell's start, the shell's environment and
// folder, and no parent-death signal: it outlives the shell.
Expected<pid_t, IoError> spawn_slicer(const path::Bytes& program, const path::Bytes& three_mf);

// Calls done once, from ctx's loop, when the child pid ends (or waiting for it failed).
// Holds no thread: a pidfd source, or GLib's child watch where pidfds are missing. Reaps
// only that pid.
void watch_child(GMainContext* ctx, pid_t pid, std::function<void(Expected<ChildEnd, IoError>)> done);

// Watches a started slicer from the GTK main loop; a failure becomes a notice, shown in the
// page when the page takes notices as the slicer ends, else natively.
void watch_slicer(const shell::AppHandle& app, pid_t pid, const path::Bytes& program, const path::Bytes& three_mf,
                  std::shared_ptr<std::atomic<bool>> notices_ready);

// What the launch talks to; tests replace each part.
struct LaunchPeers {
  // The export exchange with the server (api/exports, no token).
  std::function<Expected<json::Value, json::Value>(const json::Value& request)> post_export;
  // The Cura question; true to go on.
  std::function<bool()> confirm_cura;
  std::function<Expected<pid_t, IoError>(const path::Bytes& program, const path::Bytes& three_mf)> spawn =
      spawn_slicer;
  // Starts watching a started slicer; never waits for it.
  std::function<void(pid_t pid, const path::Bytes& program, const path::Bytes& three_mf)> watch;
};

// The whole launch: choice, request checks, launchable program, the Cura question, the
// export, the reply and file checks, the start and the watch. The answer is the result
// (null when the Cura question was declined) or the rejection (a CommandError object, or
// the server's error unchanged).
Expected<json::Value, json::Value> launch_slicer_with_export(const path::Bytes& choice_file,
                                                             const json::Value& request,
                                                             const LaunchPeers& peers);

// The real peers: post_export to origin, confirm on window "main", spawn_slicer, and a watch
// in the GTK main loop whose notice is shown in the page when the page takes notices at
// that moment, else natively.
LaunchPeers app_launch_peers(const shell::AppHandle& app, const std::string& origin,
                             std::shared_ptr<std::atomic<bool>> notices_ready);

// The command body.
Expected<json::Value, json::Value> open_in_slicer(const shell::AppHandle& app, std::string_view printer,
                                                  const json::Value& request,
                                                  std::shared_ptr<std::atomic<bool>> notices_ready);

}  // namespace corv::app::slicer
