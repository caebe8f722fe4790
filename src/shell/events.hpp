#pragma once
// Events between the shell and its pages.
//
// Page to shell: `__CORV_IPC__.emit(name, payload)` reaches every in-process listener of
// that name (AppHandle::listen) and the page listeners of every window; the in-process
// listener receives the payload's JSON text exactly as the page serialised it.
// Shell to page: AppHandle::emit / emit_to, from any thread, in order, successful when
// nobody listens. A page's listeners are cleared when a new page commits in its window.
// Event names hold only letters and digits (of any script), "-", "/", ":" and "_".
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corv::shell {

struct Event {
  std::string name;
  uint32_t id = 0;                  // the listener's id
  std::string payload;              // JSON text
  std::optional<std::string> source_window;  // the emitting page's window, none from the shell
};

// Runs on the GTK main thread.
using EventHandler = std::function<void(const Event&)>;

bool is_valid_event_name(std::string_view name);
// The error of an emit or listen with an invalid name.
std::string invalid_event_name_text(std::string_view name);

}  // namespace corv::shell
