#pragma once
// The order of the start-up thread: the window on the placeholder, the first server start,
// what this window runs, the server in its slot, a short wait for the placeholder's paint,
// the update leftovers, the server origin's capability, the navigation, the notice, then
// supervision. Written over a set of operations so that the order and the failure messages
// stand on their own.
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "app/notice.hpp"
#include "common/channel.hpp"
#include "common/expected.hpp"
#include "common/thread.hpp"
#include "data/log.hpp"

namespace corv::app {

inline constexpr const char* kServerCouldNotStart = "The Corvane server could not start.";
inline constexpr const char* kPlaceholderLate = "the placeholder did not paint in time";
inline constexpr const char* kUpdateNoticeTitle = "Desktop update interrupted";
inline constexpr auto kPlaceholderWait = std::chrono::nanoseconds(300'000'000);

inline std::string window_failed(const std::string& error) {
  return "Could not open the Corvane window: " + error;
}

// The notice body of the update leftovers step. recovery_install: CORV_RECOVERY_INSTALL as
// lossy text when set (also empty); clean_previous_updates runs only without it and returns
// true when an earlier update did not finish.
template <class Clean>
std::optional<std::string> update_leftover_notice(const std::optional<std::string>& recovery_install,
                                                  Clean&& clean_previous_updates) {
  if (recovery_install)
    return "The update failed and the previous version could not be restored to " +
           *recovery_install +
           ". This window is running the recovery copy with your original library. Repair the "
           "installation before updating again.";
  if (clean_previous_updates())
    return std::string("The last update did not finish. Check for updates in Settings to try again.");
  return std::nullopt;
}

// Ops provides, each called at most once and in this order:
//   Expected<void, std::string> build_main_window(Sender<Unit> placeholder_painted);
//   std::optional<Expected<Start, std::string>> join_first_start();  // none: ended abnormally
//   void record_running_instance(const Start&);     // RunningInstance, queued launches
//   void store_process(Start&);                      // into ServerSlot
//   std::optional<std::string> update_leftovers();   // notice body
//   Expected<void, std::string> add_app_bar(const std::string& origin);
//   void set_server_origin(const std::string& origin);
//   std::optional<Expected<void, std::string>> navigate(const std::string& url);  // none: no window
//   void show_notice(Notice);                        // native, not waited for
//   void fail_start(std::string message);            // blocks until dismissed
//   void monitor(Start&);                            // until the application ends
template <class Ops>
void startup_sequence(Ops& ops, std::chrono::nanoseconds paint_wait = kPlaceholderWait) {
  auto [painted_tx, painted_rx] = channel<Unit>();
  if (auto built = ops.build_main_window(std::move(painted_tx)); !built) {
    ops.fail_start(window_failed(built.error()));
    return;
  }
  auto joined = ops.join_first_start();
  if (!joined) {
    ops.fail_start(kServerCouldNotStart);
    return;
  }
  if (!*joined) {
    ops.fail_start(std::move(joined->error()));
    return;
  }
  auto& start = joined->value();
  ops.record_running_instance(start);
  ops.store_process(start);
  if (!painted_rx.recv_timeout(paint_wait).ok()) log_line(kPlaceholderLate);
  auto notice = ops.update_leftovers();
  if (auto added = ops.add_app_bar(start.origin); !added) {
    ops.fail_start(window_failed(added.error()));
    return;
  }
  ops.set_server_origin(start.origin);
  if (auto nav = ops.navigate(start.origin)) {
    if (!*nav) {
      ops.fail_start(window_failed(nav->error()));
      return;
    }
    log_startup_step("navigated");
  }
  if (notice) ops.show_notice(Notice{kUpdateNoticeTitle, std::move(*notice), true});
  ops.monitor(start);
  // painted_rx is released here, when supervision ends.
}

}  // namespace corv::app
