// File drags over a web view, made with the X test extension (xdotool) from a drag source
// window of this process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "gui/example_app.hpp"

namespace corv::gui {
namespace {

// These tests move the real pointer with xdotool and check what the application makes of it. In
// the first, a small source window offers a list of addresses, the webview hook collects drag
// events in Seen, and kinds reduces the events of each gesture to a short string. The second
// compares window positions before and after dragging on a page's drag region and on a button
// inside it. The gestures use fixed screen coordinates, so window places, page layout and pauses
// must be changed together with them.
struct Seen {
  std::mutex mu;
  std::vector<DragDropEvent> events;
  std::vector<DragDropEvent> take() {
    std::lock_guard lk(mu);
    auto e = std::move(events);
    // A moved-from vector has no promised content, so it is cleared under the same lock and the
    // next gesture starts with an empty list.
    events.clear();
    return e;
  }
};

// Enter, Over, Over, Over, Drop becomes "EoD". Any kind other than Enter, Over and Drop is written
// as L.
std::string kinds(const std::vector<DragDropEvent>& es) {
  std::string out;
  for (auto& e : es) {
    const char* k = e.kind == DragDropEvent::Enter  ? "E"
                    : e.kind == DragDropEvent::Over ? "o"
                    : e.kind == DragDropEvent::Drop ? "D"
                                                    : "L";
    // How many Over events arrive depends on timing, so only their presence between other events
    // is compared.
    if (!(k[0] == 'o' && !out.empty() && out.back() == 'o')) out += k;  // runs of Over count once
  }
  return out;
}

void give_uris(GtkWidget*, GdkDragContext*, GtkSelectionData* sel, guint, guint, gpointer) {
  // One file address with an escaped space and one web address, to show how each reaches the
  // hook's paths. The null pointer ends the list.
  const gchar* uris[] = {"file:///tmp/model%20one.stl", "https://example.com/x", nullptr};
  gtk_selection_data_set_uris(sel, const_cast<gchar**>(uris));
}

void drag_source(GtkWidget** out) {
  GtkWidget* src = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(src), 100, 100);
  // At the top left corner with 100 by 100 pixels, the window contains the points (50, 50) and
  // (70, 70) where the gestures press and first move.
  gtk_window_move(GTK_WINDOW(src), 0, 0);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(src), box);
  static GtkTargetEntry target = {const_cast<char*>("text/uri-list"), 0, 0};
  // The drag starts with button 1, the one xdotool presses. The 20-pixel move inside the box
  // exceeds GTK's usual drag threshold, so the drag is under way before the pointer leaves the
  // window.
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(give_uris), nullptr);
  gtk_widget_show_all(src);
  *out = src;
}

TEST(Drag, DropsAndLeavesReachTheWebviewHook) {
  if (system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "xdotool is not installed";
  ExampleApp ex;
  ex.pages["/"] = page("done(1);");
  Seen seen;
  AppBuilder b = ex.builder();
  b.on_webview_event([&](AppHandle&, const WebviewEvent& e) {
    EXPECT_EQ(e.window_label, "main");
    // The hook and the test body run on different threads, so the list is shared under the mutex.
    std::lock_guard lk(seen.mu);
    seen.events.push_back(e.drag);
  });
  std::string dropped, left;
  std::vector<std::string> paths;
  // Stays -1 if no Drop arrives, which the position check at the end then rejects.
  double drop_x = -1;
  int status = ex.run(std::move(b), [&](AppHandle app) {
    ASSERT_TRUE(app.build_window(main_window("corv://localhost/")));
    ExampleApp::wait_done(app, "main");
    // GTK may only be used on the main thread, and this body runs on another one.
    ASSERT_TRUE(app.run_on_main_blocking([app] {
      GtkWidget* src = nullptr;
      drag_source(&src);
      (void)app.get_window("main")->with_webview([](WebKitWebView* v) {
        // Starting at x = 200, the window leaves the source at 0 to 100 uncovered, and the
        // gesture's x = 300 falls on the web view.
        gtk_window_move(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(v))), 200, 0);
      });
      return 0;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Onto the web view and release there.
    EXPECT_EQ(system("xdotool mousemove 50 50 mousedown 1 sleep 0.2 mousemove 70 70 sleep 0.2 "
                     "mousemove 300 100 sleep 0.2 mousemove 320 120 sleep 0.2 mousemove 330 130 "
                     "sleep 0.3 mouseup 1"),
              0);
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    // Taking the events here separates the two gestures; what is left in Seen afterwards belongs
    // to the second one.
    auto first = seen.take();
    dropped = kinds(first);
    for (auto& e : first)
      if (e.kind == DragDropEvent::Drop) {
        paths = e.paths;
        drop_x = e.x;
      }
    // Over the web view and back, released outside it.
    EXPECT_EQ(system("xdotool mousemove 50 50 mousedown 1 sleep 0.2 mousemove 70 70 sleep 0.2 "
                     "mousemove 300 100 sleep 0.2 mousemove 320 120 sleep 0.2 mousemove 60 60 "
                     "sleep 0.3 mouseup 1"),
              0);
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    // The second gesture returns to (60, 60) in the source window before release, so it must end
    // in a leave and no drop.
    left = kinds(seen.take());
    (void)app.exit(0);
  });
  EXPECT_EQ(status, 0);
  // GTK signals a leave just before a drop, so an "L" in this string would mean that it was passed
  // on to the hook.
  EXPECT_EQ(dropped, "EoD");  // no leave before the drop
  // The file address arrives as a decoded path. The web address has no local path but keeps its
  // place as an empty string.
  EXPECT_EQ(paths, (std::vector<std::string>{"/tmp/model one.stl", ""}));
  EXPECT_NEAR(drop_x, 130, 2);  // 330 on the screen, the window at 200, scale 1
  EXPECT_EQ(left, "EoL");
}

}  // namespace
}  // namespace corv::gui

namespace corv::gui {
namespace {

TEST(Drag, TheDragRegionMovesTheWindowButItsChildrenDoNot) {
  if (system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "xdotool is not installed";
  ExampleApp ex;
  // The header is 60 pixels high and the button starts 300 pixels in, so the press at (320, 30) is
  // aimed at the button and the one at (100, 30) at the bare region.
  ex.pages["/"] = page("done(1);",
                       "<header data-corv-drag-region style='height:60px;background:#333'>"
                       "<button style='margin-left:300px;height:40px'>x</button></header>");
  // Reads the position on the main thread. The result is (-1, -1) if the web view callback did not
  // run and (-2, -2) if the call to the main thread failed.
  auto position = [](AppHandle app) {
    auto r = app.run_on_main_blocking([app] {
      int x = -1, y = -1;
      (void)app.get_window("main")->with_webview([&](WebKitWebView* v) {
        gtk_window_get_position(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(v))), &x, &y);
      });
      return std::make_pair(x, y);
    });
    return r ? *r : std::make_pair(-2, -2);
  };
  std::pair<int, int> start, after_child, after_region;
  int status = ex.run(ex.builder(), [&](AppHandle app) {
    // The window permissions are granted before the window is built, so the page has them from its
    // first load.
    ASSERT_TRUE(app.add_capability(capability(
        "local", true, {}, {"core:window:allow-start-dragging", "core:window:allow-internal-toggle-maximize"})));
    ASSERT_TRUE(app.build_window(main_window("corv://localhost/")));
    ExampleApp::wait_done(app, "main");
    // Lets the window settle, since its position here is the base for both comparisons.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    start = position(app);
    // On the button inside the region: the page's own click, no move.
    EXPECT_EQ(system("xdotool mousemove 320 30 mousedown 1 sleep 0.2 mousemove 400 130 sleep 0.3 mouseup 1"), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    after_child = position(app);
    // On the region itself: the window follows the pointer.
    EXPECT_EQ(system("xdotool mousemove 100 30 mousedown 1 sleep 0.3 mousemove 150 60 sleep 0.2 "
                     "mousemove 200 90 sleep 0.3 mouseup 1"),
              0);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    after_region = position(app);
    (void)app.exit(0);
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(after_child, start);
  // The pointer goes from (100, 30) to (200, 90), so the window must have moved by 100 and 60.
  EXPECT_EQ(after_region.first - start.first, 100);
  EXPECT_EQ(after_region.second - start.second, 60);
}

}  // namespace
}  // namespace corv::gui
