#pragma once
// Every message the shell shows the user: errors (not waited for), the fatal start-up error,
// questions, notices (in the page once it is ready for them, else a native dialog) and the
// event route to the main window's page.
#include <string>

#include "app/notice.hpp"
#include "common/expected.hpp"
#include "shell/app.hpp"

namespace corv::app {

// Titles the dialog "Corvane".
shell::MessageDialog set_product_title(shell::MessageDialog d);

// Error dialog with OK, parented to the main window when it exists; returns at once.
void show_message(const shell::AppHandle& app, const std::string& text);

// Logs "error: {}", shows the error dialog and waits for it, then ends the event loop with
// status 1 so the exit path still runs. Once the loop has ended it only logs: the main
// thread's exit path ends the process. Worker threads only.
void fail_start(const shell::AppHandle& app, const std::string& message);

// Warning dialog with ok_label and "Cancel" on the named parent window; true only for the
// ok_label button. Worker threads only.
bool confirm(const shell::AppHandle& app, const std::string& parent_label,
             const std::string& message, const std::string& ok_label);

// In the page as "corv:notice" when page_ready and not native_only, else (or when that
// emit failed) a native information dialog titled with the notice's title, which takes the
// place of one with the same title still open. Never blocks.
void show_notice(const shell::AppHandle& app, const Notice& notice, bool page_ready);

// Sends an event to the page of the window labelled "main"; success when no such window.
Expected<void, std::string> emit_to_main_window(const shell::AppHandle& app,
                                                const std::string& event,
                                                const std::string& payload_json);

}  // namespace corv::app
