#include "app/window/paint.hpp"

#include "data/log.hpp"

namespace corv::app {

bool is_placeholder_paint(std::string_view payload_json) {
  return payload_json == "\"placeholder\"";
}

void on_page_painted(std::string_view payload_json, const Sender<Unit>& placeholder_painted) {
  if (is_placeholder_paint(payload_json)) {
    log_startup_step("placeholder painted");
    (void)placeholder_painted.send(Unit{});
    return;
  }
  if (!log_startup_step("page painted")) return;
  // Under one hold of the log lock, so no line comes between the milestones and the summary.
  auto held = lock_log();
  format_startup_summary(held);
}

}  // namespace corv::app
