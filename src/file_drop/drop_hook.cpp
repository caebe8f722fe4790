/*
 * Converts the shell's drag events to the page's form and emits them as JSON text; building the
 * payload is also what registers a dropped file.
 */
#include "file_drop/drop_hook.hpp"

namespace corv::file_drop {

DragEvent drag_event_of(const shell::DragDropEvent& e) {
  DragEvent out;
  switch (e.kind) {
    case shell::DragDropEvent::Enter: out.phase = DragEvent::Phase::Enter; break;
    case shell::DragDropEvent::Over: out.phase = DragEvent::Phase::Over; break;
    case shell::DragDropEvent::Drop: out.phase = DragEvent::Phase::Drop; break;
    case shell::DragDropEvent::Leave: out.phase = DragEvent::Phase::Leave; break;
  }
  // Paths are copied for a drop alone, so the other phases carry an empty list.
  if (out.phase == DragEvent::Phase::Drop) out.paths = e.paths;
  out.x = e.x;
  out.y = e.y;
  return out;
}

void on_file_drop(const shell::AppHandle& app, SharedDrops& drops, const shell::WebviewEvent& event) {
  json::Value payload = drop_event_payload(drops, drag_event_of(event.drag));
  (void)app.emit(kFileDropEvent, payload.dump(-1, ' ', false, json::Value::error_handler_t::replace));
}

}  // namespace corv::file_drop
