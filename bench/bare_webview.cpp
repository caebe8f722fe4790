// The comparison for the start-up benchmark: one GTK window with one web view on a static
// page, nothing else. It reports its first paint the way the placeholder page does (one
// animation frame, then a zero-delay timer) and prints "first paint at {ms} ms", measured
// from the process start like the desktop log's milestones. Runs until it is killed.
#include <gtk/gtk.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Milliseconds since the kernel started this process.
long long since_process_start_ms() {
  std::ifstream stat("/proc/self/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), {});
  auto close = all.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  unsigned long long start_ticks = 0;
  // Fields after the command name start at 3 (state); starttime is field 22.
  for (int i = 3; i <= 22 && rest >> field; ++i)
    if (i == 22) start_ticks = std::stoull(field);
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  long long now_ms = now.tv_sec * 1000LL + now.tv_nsec / 1000000;
  long long start_ms = static_cast<long long>(start_ticks) * 1000 / sysconf(_SC_CLK_TCK);
  return now_ms - start_ms;
}

const char* kPage = R"(<!DOCTYPE html><html><head><meta charset="utf-8"><title>bare</title>
<style>html,body{height:100%;margin:0;background:#090b0e}header{height:2.5rem;background:#0e1116}</style>
</head><body><header></header><script>
requestAnimationFrame(function () { setTimeout(function () {
  window.webkit.messageHandlers.painted.postMessage("placeholder"); }, 0); });
</script></body></html>)";

void on_painted(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
  static bool once = false;
  if (once) return;
  once = true;
  std::printf("first paint at %lld ms\n", since_process_start_ms());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  gtk_window_set_title(GTK_WINDOW(window), "bare");
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  g_signal_connect(ucm, "script-message-received::painted", G_CALLBACK(on_painted), nullptr);
  webkit_user_content_manager_register_script_message_handler(ucm, "painted");
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(ucm);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
