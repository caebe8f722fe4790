#pragma once
// The page's paint reports ("corv:painted"): the placeholder's first frame signals the
// start-up thread; the first report of the application's page closes the start-up log with
// its summary line.
#include <string_view>

#include "common/channel.hpp"
#include "common/thread.hpp"

namespace corv::app {

// Exactly the JSON text "placeholder" (13 characters, quotes included).
bool is_placeholder_paint(std::string_view payload_json);

// Listener of "corv:painted"; payload_json is the raw JSON text of the emitted value.
void on_page_painted(std::string_view payload_json, const Sender<Unit>& placeholder_painted);

}  // namespace corv::app
