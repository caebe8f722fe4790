#pragma once
// The pure parts of the dialogs and notices: the notice record and its event payload, and
// the event-name rule of emit_to_main_window.
#include <string>
#include <string_view>

namespace corv::app {

inline constexpr const char* kProductTitle = "Corvane";

struct Notice {
  std::string title;
  std::string body;  // paragraphs separated by a blank line
  bool native_only = false;
};

// {"body": ..., "title": ...} as JSON text; native_only is not sent.
std::string notice_payload(const Notice& notice);

// Letters and digits of any script, "-", "/", ":" and "_"; the name must be valid UTF-8.
bool is_legal_event_name(std::string_view name);

}  // namespace corv::app
