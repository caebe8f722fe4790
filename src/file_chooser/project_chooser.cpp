#include "file_chooser/project_chooser.hpp"

#include <cstring>
#include <string>
#include <vector>

#include "common/path.hpp"
#include "common/utf8.hpp"

namespace corv::file_chooser {

namespace {

// One chooser request: the web view's request and the chooser that answers it. The
// chooser's "response" connection owns it; the request is completed exactly once.
struct RequestState {
  WebKitFileChooserRequest* request = nullptr;
  GtkFileChooserNative* chooser = nullptr;  // held until the response
  bool completed = false;
};

void complete_cancel(RequestState* st) {
  if (st->completed) return;
  st->completed = true;
  webkit_file_chooser_request_cancel(st->request);
}

void release_state(gpointer data, GClosure*) {
  auto* st = static_cast<RequestState*>(data);
  complete_cancel(st);  // a chooser that went away without answering still ends the request
  if (st->chooser) g_object_unref(st->chooser);
  g_object_unref(st->request);
  delete st;
}

// An error dialog over the window, not waited for.
void show_error(GtkWindow* parent, const std::string& text) {
  GtkWidget* w = gtk_message_dialog_new(
      parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), GTK_MESSAGE_ERROR,
      GTK_BUTTONS_OK, "%s", kChooserErrorTitle);
  gtk_window_set_title(GTK_WINDOW(w), kChooserErrorTitle);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(w), "%s", text.c_str());
  g_signal_connect(w, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(w);
}

void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* st = static_cast<RequestState*>(data);
  if (!st->completed) {
    // The names as the file system has them; nothing is converted. Cancel, a close by the
    // window manager and an accept with nothing chosen all leave the list empty.
    std::vector<std::string> names;
    if (response == GTK_RESPONSE_ACCEPT) {
      GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
      for (GSList* l = files; l; l = l->next) names.emplace_back(static_cast<const char*>(l->data));
      g_slist_free_full(files, g_free);
    }
    // WebKit takes only UTF-8 paths: another name would reach the page as a nameless file
    // it cannot read. Say so instead, and let the user choose again.
    for (const auto& n : names) {
      if (is_valid_utf8(n)) continue;
      show_error(gtk_native_dialog_get_transient_for(dialog), not_utf8_text(n));
      names.clear();
      break;
    }
    if (names.empty()) {
      complete_cancel(st);
    } else {
      std::vector<const gchar*> list;
      for (const auto& n : names) list.push_back(n.c_str());
      list.push_back(nullptr);
      st->completed = true;
      webkit_file_chooser_request_select_files(st->request, list.data());
    }
  }
  // The chooser ends with its response; the emission keeps it alive until we return.
  if (GtkFileChooserNative* c = st->chooser) {
    st->chooser = nullptr;
    g_object_unref(c);
  }
}

bool accepts_projects(WebKitFileChooserRequest* request) {
  const gchar* const* types = webkit_file_chooser_request_get_mime_types(request);
  if (!types) return false;
  for (; *types; ++types)
    if (std::strcmp(*types, kProjectMimeType) == 0) return true;
  return false;
}

}  // namespace

std::string not_utf8_text(const std::string& path) {
  return "Corvane cannot open " + path::display(path) +
         " here: the page reads only files whose names are valid UTF-8. Rename the file and "
         "choose it again.";
}

gboolean on_run_file_chooser(WebKitWebView* view, WebKitFileChooserRequest* request, gpointer) {
  if (!accepts_projects(request)) return FALSE;

  const bool multiple = webkit_file_chooser_request_get_select_multiple(request);
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  GtkWindow* parent = (top && gtk_widget_is_toplevel(top) && GTK_IS_WINDOW(top)) ? GTK_WINDOW(top) : nullptr;

  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      multiple ? "Select Files" : "Select File", parent, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple);

  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, kProjectFilterName);
  gtk_file_filter_add_pattern(filter, kProjectPattern);
  gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);  // takes the floating ref

  auto* st = new RequestState;
  st->request = WEBKIT_FILE_CHOOSER_REQUEST(g_object_ref(request));
  st->chooser = chooser;  // the holder's reference
  g_signal_connect_data(chooser, "response", G_CALLBACK(on_chooser_response), st, release_state, GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  return TRUE;
}

void hook_file_chooser(WebKitWebView* view) {
  g_signal_connect(view, "run-file-chooser", G_CALLBACK(on_run_file_chooser), nullptr);
}

}  // namespace corv::file_chooser
