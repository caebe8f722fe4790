/*
 * Fills in shell::MessageDialog values and hands them to the AppHandle, either posted without
 * waiting or, for questions and fatal start errors, waited for. Notices try the page first through
 * emit_to_main_window and fall back to a native dialog.
 */
#include "app/dialogs.hpp"

#include "app/window/main_window.hpp"
#include "data/log.hpp"

namespace corv::app {

shell::MessageDialog set_product_title(shell::MessageDialog d) {
  d.title = kProductTitle;
  return d;
}

namespace {

shell::MessageDialog error_dialog(const shell::AppHandle& app, const std::string& text) {
  shell::MessageDialog d;
  d.kind = shell::MessageKind::Error;
  d.text = text;
  // The parent is named only while the main window exists, so an early error still gets a dialog,
  // just without a parent.
  if (main_window(app)) d.parent = kMainWindowLabel;
  return set_product_title(std::move(d));
}

}  // namespace

void show_message(const shell::AppHandle& app, const std::string& text) {
  app.message(error_dialog(app, text));
}

// Logging comes first so that the message is kept even when no dialog can be shown; the exit
// request waits until the dialog call has returned.
void fail_start(const shell::AppHandle& app, const std::string& message) {
  log_line("error: " + message);
  // After the loop no dialog can be answered, and ending the process here could cut short
  // the main thread's server stop.
  if (app.loop_ended()) return;
  (void)app.message_blocking(error_dialog(app, message));
  (void)app.exit(1);
}

bool confirm(const shell::AppHandle& app, const std::string& parent_label,
             const std::string& message, const std::string& ok_label) {
  shell::MessageDialog d;
  d.kind = shell::MessageKind::Warning;
  d.text = message;
  d.ok_label = ok_label;
  d.cancel_label = "Cancel";
  d.parent = parent_label;
  auto answer = app.message_blocking(set_product_title(std::move(d)));
  // A dialog that failed to produce an answer counts as a refusal.
  return answer && *answer == shell::DialogAnswer::Ok;
}

// The conditions are tested left to right, so nothing is sent to a page that is not ready or for a
// native-only notice.
void show_notice(const shell::AppHandle& app, const Notice& notice, bool page_ready) {
  if (page_ready && !notice.native_only &&
      emit_to_main_window(app, "corv:notice", notice_payload(notice)))
    return;
  shell::MessageDialog d;
  d.kind = shell::MessageKind::Info;
  d.title = notice.title;
  d.text = notice.body;
  d.replaces = notice.title;  // the same notice again takes the open one's place
  if (main_window(app)) d.parent = kMainWindowLabel;
  app.message(std::move(d));
}

Expected<void, std::string> emit_to_main_window(const shell::AppHandle& app,
                                                const std::string& event,
                                                const std::string& payload_json) {
  // A malformed event name is answered with an error text and never reaches the shell's emit.
  if (!shell::is_valid_event_name(event))
    return unexpected(shell::invalid_event_name_text(event));
  return app.emit_to(kMainWindowLabel, event, payload_json);
}

}  // namespace corv::app
