#pragma once
// File inputs that accept project files get the desktop's native chooser, filtered to
// .corv files and modal over the window; every other file input keeps the web view's own.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace corv::file_chooser {

inline constexpr const char* kProjectMimeType = "application/x-corvane-project";
inline constexpr const char* kProjectFilterName = "Corvane project (*.corv)";
inline constexpr const char* kProjectPattern = "*.corv";
inline constexpr const char* kChooserErrorTitle = "Corvane";

// The error shown when a chosen file's name is not UTF-8: the web view cannot take it.
std::string not_utf8_text(const std::string& path);

// Connects the web view's "run-file-chooser" signal. Main thread, once per web view.
void hook_file_chooser(WebKitWebView* view);

// True when the request is taken over (the web view then shows nothing).
gboolean on_run_file_chooser(WebKitWebView* view, WebKitFileChooserRequest* request, gpointer user_data);

}  // namespace corv::file_chooser
