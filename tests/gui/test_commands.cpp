// The page commands through the real page bridge: dropped and queued files, answer shapes,
// and the native chooser for project file inputs.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/acl.hpp"
#include "app/capabilities.hpp"
#include "app/dispatch.hpp"
#include "file_chooser/project_chooser.hpp"
#include "file_drop/drop_hook.hpp"
#include "file_drop/drops.hpp"
#include "gui/example_app.hpp"
#include "support/child_process.hpp"
#include "support/x11_windows.hpp"

#include <gdk/gdkx.h>

namespace corv::gui {
namespace {

using nlohmann::json;

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array and not a string literal.
    char tmpl[] = "/tmp/corv-gui-cmd-XXXXXX";
    path = mkdtemp(tmpl);
  }
  // Removes the directory with everything in it. The tests declare their TempDir before the app,
  // so it is destroyed after the app, when no command can still be reading a file.
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string write(const std::string& name, const std::string& text) const {
    std::string p = path + "/" + name;
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // the path is returned. Binary mode keeps the byte counts the tests compare.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  std::string path;
};

// Hops to the main thread, where the web view may be used, and waits for the answer. A failed hop,
// a missing window and a page without a title all give an empty string. The tests use the title as
// a signal from the page's script.
std::string page_title(const AppHandle& h) {
  auto t = h.run_on_main_blocking([h] {
    std::string s;
    if (auto w = h.get_window("main"))
      (void)w->with_webview([&](WebKitWebView* v) {
        if (const char* x = webkit_web_view_get_title(v)) s = x;
      });
    return s;
  });
  return t ? *t : std::string();
}

// Polls up to 1000 times with 20 ms between, so it gives up after 20 seconds or a little more and
// returns false.
bool wait_title(const AppHandle& h, const std::string& want) {
  for (int i = 0; i < 1000; ++i) {
    if (page_title(h) == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The example application with the program's command manifest, dispatch and drop hook in
// place of the example's own commands.
struct CommandsApp {
  ExampleApp ex;
  // Shared, because the registered commands take files out of it while the test's own thread or
  // the main thread puts files in.
  std::shared_ptr<file_drop::SharedDrops> drops = std::make_shared<file_drop::SharedDrops>();
  // To be filled in before run, which hands it to register_commands. Commands that need a body and
  // find it empty answer with an "internal" error that names the command.
  app::CommandBodies bodies;

  // Swaps the example's manifests for the program's own. EXPECT is used since ASSERT cannot return
  // from a function with a value; if the manifest fails, the list stays empty and the test is
  // already marked failed.
  static Context context() {
    Context c = ExampleApp::context();
    auto acl = app::app_acl_manifest();
    EXPECT_TRUE(acl) << (acl ? "" : acl.error());
    c.manifests.clear();
    if (acl) c.manifests.push_back(*acl);
    return c;
  }

  // Loads the page at path from the loopback server in window "main" with the app-bar grant,
  // runs during (with the page loaded) and returns the page's result.
  json run(const std::string& path, std::function<void(AppHandle)> before = {},
           std::function<void(AppHandle)> during = {}) {
    AppBuilder b = ex.builder();
    app::register_commands(b, drops, bodies);
    std::string result;
    std::string url = ex.http("127.0.0.1", path);
    b.setup([&, url](AppHandle h) {
      // The steps below block, and several hop to the main thread and wait for it, so they need a
      // thread of their own while the main loop runs. It refers to locals of run by reference;
      // these live on while run waits in the app's loop, which this thread ends with exit as its
      // last step.
      std::thread([&, h, url] {
        // The grant is made for the same URL the window will load and is added before the window
        // exists, so the page's first command already finds it.
        auto cap = app::app_bar_capability(url);
        if (!cap || !h.add_capability(*cap)) {
          result = "no capability";
        } else {
          if (before) before(h);
          auto w = h.build_window(main_window(url));
          if (!w) {
            result = "build failed: " + w.error();
          } else {
            // A during callback that depends on the page's script waits for a title the script
            // sets, rather than relying on build_window having returned.
            if (during) during(h);
            result = ExampleApp::wait_done(h, "main");
          }
        }
        (void)h.exit(0);
      }).detach();
    });
    auto app = b.build(context());
    if (!app) {
      // The null JSON returned here is not an array, so the caller's is_array assertion stops the
      // test before it indexes into the result.
      ADD_FAILURE() << app.error();
      return json();
    }
    return page_result((*app)->run(), result);
  }
};

TEST(Commands, QueuedFileIsReadAsBytesOnceAndErrorsKeepTheirShape) {
  TempDir dir;
  // The text is 11 + 14 = 25 bytes, the length the page must see in its ArrayBuffer.
  std::string model = dir.write("Model.STL", "solid demo\nendsolid demo\n");
  CommandsApp app;
  // Queued before the app starts, so the page's very first next_project_file finds it.
  file_drop::push_pending(*app.drops, model);
  // The order matters: the second read repeats the id the first one used up, and the second
  // next_project_file finds the queue already emptied.
  app.ex.pages["/"] = page(R"JS((async () => {
    const first = await t(I.invoke('next_project_file'));
    const id = first.ok && first.ok.id;
    done([first,
          await t(I.invoke('read_dropped_file', { id, catalog: false })),
          await t(I.invoke('read_dropped_file', { id, catalog: false })),
          await t(I.invoke('next_project_file')),
          await t(I.invoke('read_dropped_file', { id: -1, catalog: false })),
          await t(I.invoke('save_export', { name: 'a.stl', request: {}, chosen: new I.Channel(() => {}) })),
          await t(I.invoke('save_export', { name: 'a.stl', request: {}, chosen: 'nope' })),
          await t(I.invoke('reserve_update')),
          await t(I.invoke('cancel_update', { transfer: '1' })),
          await t(I.invoke('read_dropped_file', new Uint8Array([1])))]);
  })();)JS");
  json r = app.run("/");
  ASSERT_TRUE(r.is_array()) << r;
  EXPECT_EQ(r[0]["ok"], json({{"id", 1}, {"name", "Model.STL"}}));
  // The bytes are the first four of "solid", which shows that the file came through as raw data
  // and not as JSON text.
  EXPECT_EQ(r[1]["ok"], json({{"arraybuffer", 25}, {"bytes", {'s', 'o', 'l', 'i'}}}));
  // A file can be read once per id. The refusal reaches the page as a plain string, not as a
  // JavaScript Error object, hence isError false.
  EXPECT_EQ(r[2], json({{"err", "Drop the file again."}, {"isError", false}}));
  // An empty queue is an ordinary answer of null, not an error; pages may poll on it.
  EXPECT_EQ(r[3], json({{"ok", nullptr}}));
  EXPECT_EQ(r[4]["err"], "invalid args `id` for command `read_dropped_file`: invalid value: integer `-1`, expected u32");
  // The arguments were fine here, so the call got as far as the absent body. The next call has a
  // bad channel and fails while its arguments are decoded, which shows that decoding comes before
  // the body is looked for.
  EXPECT_EQ(r[5], json({{"err", {{"code", "internal"}, {"message", "The command save_export is not available in this build."}}},
                        {"isError", false}}));
  EXPECT_EQ(r[6]["err"], "invalid channel value `nope`, expected a string in the `__CHANNEL__:ID` format");
  // This command works without a body from the test, unlike save_export above.
  EXPECT_TRUE(r[7]["ok"].is_number_unsigned()) << r[7];
  // Strings are not converted to numbers, even when they hold digits.
  EXPECT_EQ(r[8]["err"], "invalid args `transfer` for command `cancel_update`: invalid type: string \"1\", expected u32");
  EXPECT_EQ(r[9]["err"], "invalid args `id` for command `read_dropped_file`: command read_dropped_file expected a "
                         "value for key id but the IPC call used a bytes payload");
}

TEST(Commands, DropEventReachesThePageWhichReadsTheFile) {
  TempDir dir;
  std::string sketch = dir.write("plan.svg", "<svg/>");
  CommandsApp app;
  // The title changes only after listen has resolved, so a test that sees "listening" knows events
  // will be delivered. The payload check accepts both an event object and a bare payload.
  app.ex.pages["/"] = page(R"JS((async () => {
    const events = [];
    let dropped;
    const got = new Promise(res => { dropped = res; });
    await I.listen('corv:file-drop', (e) => {
      const p = e && e.payload !== undefined ? e.payload : e;
      events.push(p);
      if (p && p.id !== undefined) dropped(p);
    });
    document.title = 'listening';
    const d = await got;
    done([events, await t(I.invoke('read_dropped_file', { id: d.id, catalog: false }))]);
  })();)JS");
  auto drops = app.drops;
  json r = app.run("/", {}, [&](AppHandle h) {
    // Wait for the page's listener, then report a drag as the shell's hook would.
    ASSERT_TRUE(wait_title(h, "listening"));
    (void)h.run_on_main_blocking([h, drops, sketch] {
      // All four events are reported within one hop to the main thread, so nothing else on that
      // thread comes between them and the page gets them in this order.
      AppHandle app = h;
      WebviewEvent e;
      e.window_label = "main";
      e.drag = {DragDropEvent::Enter, {"/ignored"}, 4, 5};
      file_drop::on_file_drop(app, *drops, e);
      // Two paths in one drop are refused as a whole: the page gets an error with the position and
      // no id is spent, so the single file below still gets id 1.
      e.drag = {DragDropEvent::Drop, {"/a.stl", "/b.stl"}, 6, 7};
      file_drop::on_file_drop(app, *drops, e);
      e.drag = {DragDropEvent::Leave, {}, 0, 0};
      file_drop::on_file_drop(app, *drops, e);
      e.drag = {DragDropEvent::Drop, {sketch}, 8.5, 9};
      file_drop::on_file_drop(app, *drops, e);
      return 0;
    });
  });
  ASSERT_TRUE(r.is_array()) << r;
  // The enter event carries no path. The page's JSON writes 4.0 as 4, which still matches because
  // nlohmann compares integers and floating-point numbers by value.
  EXPECT_EQ(r[0], json::parse(R"([{"phase":"enter","x":4.0,"y":5.0},
                                  {"error":"Drop one file at a time.","x":6.0,"y":7.0},
                                  "leave",
                                  {"id":1,"name":"plan.svg","x":8.5,"y":9.0}])"));
  EXPECT_EQ(r[1]["ok"]["arraybuffer"], 6);
}

TEST(Commands, BodiesGetTheirArgumentsAndAnswerAsTheySay) {
  CommandsApp app;
  using app::CommandAnswer;
  // Atomic because the body sets it on its own thread and the test reads it on another.
  std::atomic<bool> on_main{false};
  // A target that is left out and one that is null both arrive as an empty optional, which the
  // first two answers check by turning it back into null.
  app.bodies.choose_slicer = [&](AppHandle& h, const std::string& printer, const std::optional<std::string>& target) {
    if (h.on_main_thread()) on_main = true;
    // The answer is JSON text that is already serialised, hence the dump; the page receives the
    // parsed object, not a string.
    return app::CommandTextAnswer(json({{"printer", printer}, {"target", target ? json(*target) : json()}}).dump());
  };
  // One body covers both outcomes: "bad" rejects with a bare JSON string, and other values are
  // echoed to show that the string, bool and integer arrive unchanged.
  app.bodies.install_update = [](AppHandle&, const std::string& sha, bool restart, uint32_t transfer) {
    if (sha == "bad") return CommandAnswer(corv::unexpected(json("verification")));
    return CommandAnswer(json({sha, restart, transfer}));
  };
  // Sends on the channel first and then fails, so the test can check that a message is delivered
  // even when the command itself is rejected. The request is passed back untouched in extra.
  app.bodies.save_export = [](AppHandle&, const std::string& name, const json& request, const Channel& chosen) {
    (void)chosen.send(json("/home/u/" + name).dump());
    return CommandAnswer(corv::unexpected(json({{"code", "server"}, {"message", "M."}, {"extra", request}})));
  };
  // 4294967295 is the largest value a u32 holds, so it tests the upper edge of transfer. The msgs
  // array is listed after the save_export call has been awaited, so it shows what had arrived by
  // then.
  app.ex.pages["/"] = page(R"JS((async () => {
    const msgs = [];
    done([await t(I.invoke('choose_slicer', { printer: 'p1' })),
          await t(I.invoke('choose_slicer', { printer: 'p1', target: null })),
          await t(I.invoke('choose_slicer', { printer: 'p1', target: 'bambu' })),
          await t(I.invoke('choose_slicer', { target: 3 })),
          await t(I.invoke('install_update', { sha256: 'abc', restart: true, transfer: 4294967295 })),
          await t(I.invoke('install_update', { sha256: 'bad', restart: false, transfer: 1 })),
          await t(I.invoke('install_update', { sha256: 'abc', transfer: 'x' })),
          await t(I.invoke('save_export', { name: 'a.stl', request: [1], chosen: new I.Channel(m => msgs.push(m)) })),
          msgs,
          await t(I.invoke('get_slicer', { printer: 'p1' })),
          await t(I.invoke('check_update'))]);
  })();)JS");
  json r = app.run("/");
  ASSERT_TRUE(r.is_array()) << r;
  EXPECT_EQ(r[0]["ok"], json({{"printer", "p1"}, {"target", nullptr}}));
  EXPECT_EQ(r[1]["ok"], json({{"printer", "p1"}, {"target", nullptr}}));
  EXPECT_EQ(r[2]["ok"], json({{"printer", "p1"}, {"target", "bambu"}}));
  // The first argument that fails decides the error.
  EXPECT_EQ(r[3]["err"], "invalid args `printer` for command `choose_slicer`: command choose_slicer missing required key printer");
  EXPECT_EQ(r[4]["ok"], json({"abc", true, 4294967295u}));
  EXPECT_EQ(r[5]["err"], "verification");
  EXPECT_EQ(r[6]["err"], "invalid args `restart` for command `install_update`: command install_update missing required key restart");
  EXPECT_EQ(r[7]["err"], json({{"code", "server"}, {"message", "M."}, {"extra", {1}}}));
  EXPECT_EQ(r[8], json({"/home/u/a.stl"}));  // the channel's message came before the answer
  EXPECT_EQ(r[9]["err"], json({{"code", "internal"}, {"message", "The command get_slicer is not available in this build."}}));
  EXPECT_EQ(r[10]["err"]["code"], "internal");
  EXPECT_FALSE(on_main.load());  // bodies run as tasks, off the main thread
}

TEST(Commands, AHundredOpenDialogsLeaveLaterCommandsFree) {
  // Each choose_slicer holds its thread in a chooser the test never answers, as a person
  // who leaves a hundred dialogs open would; the commands after them must still answer.
  constexpr int kHeld = 100;
  TempDir dir;
  std::string model = dir.write("Later.stl", "solid later\nendsolid later\n");
  CommandsApp app;
  // Held dialogs are recorded but stay unanswered, so each body below remains blocked inside
  // open_file_blocking.
  app.ex.dialogs->hold(true);
  app.bodies.choose_slicer = [](AppHandle& h, const std::string&, const std::optional<std::string>&) {
    auto a = h.open_file_blocking(OpenFileDialog{});
    return app::CommandTextAnswer(a && a->kind == FileAnswer::Chosen ? json(a->path).dump() : "null");
  };
  // The hundred calls are started without await, since none of them will be answered. The loop
  // then polls until the test queues the file, which proves that commands still run while the
  // dialogs are open.
  app.ex.pages["/"] = page(R"JS((async () => {
    for (let i = 0; i < )JS" + std::to_string(kHeld) + R"JS(; i++) I.invoke('choose_slicer', { printer: 'p' + i });
    let file = null;
    while (!(file = await I.invoke('next_project_file'))) await new Promise(r => setTimeout(r, 20));
    done([file.name, await t(I.invoke('read_dropped_file', { id: file.id, catalog: false }))]);
  })();)JS");
  size_t open_when_queued = 0;
  json r = app.run("/", {}, [&](AppHandle) {
    // Waits up to 1500 x 20 ms, about 30 seconds, for the last dialog. On a timeout it goes on, so
    // the page can still finish and the count below reports how many did open.
    for (int i = 0; i < 1500 && app.ex.dialogs->records().size() < size_t(kHeld); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    open_when_queued = app.ex.dialogs->records().size();
    // Queued only after that wait, so the page cannot find the file and finish before the dialogs
    // are up.
    file_drop::push_pending(*app.drops, model);
  });
  EXPECT_EQ(open_when_queued, size_t(kHeld));  // every body runs at once, none waits for a thread
  ASSERT_TRUE(r.is_array()) << r;
  EXPECT_EQ(r[0], "Later.stl");
  // The text is 12 + 15 = 27 bytes.
  EXPECT_EQ(r[1]["ok"]["arraybuffer"], 27);
}

// A native drag from a window of this process onto the web view, moved by xdotool as a
// user's pointer would: the shell's GTK drag handling, the hook and the page together.
struct DragSource {
  GtkWidget* window = nullptr;
  // Read by on_drag_get and changed between drags, both on the main thread, so it needs no lock.
  std::vector<std::string> uris;
};

// GTK calls this when the drop target asks for the data, not when the drag begins, so it hands
// over whatever the list holds at that moment.
void on_drag_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer user) {
  auto* src = static_cast<DragSource*>(user);
  std::vector<gchar*> list;
  for (auto& u : src->uris) list.push_back(u.data());
  // GTK finds the end of the list by this null pointer.
  list.push_back(nullptr);
  gtk_selection_data_set_uris(data, list.data());
}

// Root coordinates of the centre of a widget's window.
std::pair<int, int> centre_of(GtkWidget* w) {
  // Call on the main thread once the widget is realized, since it has no GDK window before that. A
  // 160 x 160 widget with its origin at (1600, 800) gives (1680, 880).
  int x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(w), &x, &y);
  return {x + gtk_widget_get_allocated_width(w) / 2, y + gtk_widget_get_allocated_height(w) / 2};
}

// Builds one xdotool command line that presses, moves in eight steps and releases. GTK starts a
// drag only after the pointer has moved some way with the button down, so a single jump would not
// do. The call blocks for at least 8 x 0.1 + 0.3 = 1.1 seconds, so it must not run on the main
// thread, which has to handle the drag meanwhile.
bool drag_with_pointer(std::pair<int, int> from, std::pair<int, int> to) {
  std::string cmd = "xdotool mousemove " + std::to_string(from.first) + " " + std::to_string(from.second) +
                    " mousedown 1";
  for (int i = 1; i <= 8; ++i) {
    // Multiplying before dividing makes the eighth step land exactly on the target. From 1680 to
    // 720 the first step is 1680 - 960 / 8 = 1560 and the last is 720.
    int x = from.first + (to.first - from.first) * i / 8, y = from.second + (to.second - from.second) * i / 8;
    cmd += " sleep 0.1 mousemove " + std::to_string(x) + " " + std::to_string(y);
  }
  cmd += " sleep 0.3 mouseup 1";
  return std::system(cmd.c_str()) == 0;
}

TEST(Drops, ANativeDragIsReportedAndItsFileRead) {
  TempDir dir;
  std::string mesh = dir.write("wing.obj", "v 0 0 0\n");
  CommandsApp app;
  // The "over" events are dropped because their number depends on the pointer's timing. The page
  // finishes at the first event with an id, so the refused drop does not end it.
  app.ex.pages["/"] = page(R"JS((async () => {
    const events = [];
    await I.listen('corv:file-drop', async (e) => {
      const p = e && e.payload !== undefined ? e.payload : e;
      if (p && p.phase === 'over') return;
      events.push(p);
      if (p && p.id !== undefined)
        done([events, await t(I.invoke('read_dropped_file', { id: p.id, catalog: false }))]);
    });
    document.title = 'listening';
  })();)JS");
  // The signal handler gets a bare pointer to this object. The test's own shared pointer keeps it
  // alive until after the app has stopped.
  auto source = std::make_shared<DragSource>();
  // The first file is never written to disk; the drop is refused for the number of files, before
  // any is read.
  source->uris = {"file://" + dir.path + "/two.stl", "file://" + mesh};
  json r = app.run("/", {}, [&](AppHandle h) {
    ASSERT_TRUE(wait_title(h, "listening"));
    auto points = h.run_on_main_blocking([h, source] {
      source->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      gtk_window_set_default_size(GTK_WINDOW(source->window), 160, 160);
      gtk_window_move(GTK_WINDOW(source->window), 1600, 800);
      // The event box has a window of its own to receive the button press that starts the drag.
      GtkWidget* box = gtk_event_box_new();
      gtk_container_add(GTK_CONTAINER(source->window), box);
      GtkTargetEntry target = {const_cast<gchar*>("text/uri-list"), 0, 0};
      // Button 1 here has to match the button that drag_with_pointer presses.
      gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
      g_signal_connect(box, "drag-data-get", G_CALLBACK(on_drag_get), source.get());
      gtk_widget_show_all(source->window);
      return 0;
    });
    ASSERT_TRUE(points);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // mapped and placed
    // The positions are read in a second hop, after the pause, because the window manager may not
    // have placed the window when the first one returns.
    auto ends = h.run_on_main_blocking([h, source] {
      std::pair<std::pair<int, int>, std::pair<int, int>> out;
      out.first = centre_of(gtk_bin_get_child(GTK_BIN(source->window)));
      if (auto w = h.get_window("main"))
        (void)w->with_webview([&](WebKitWebView* v) { out.second = centre_of(GTK_WIDGET(v)); });
      return out;
    });
    ASSERT_TRUE(ends);
    // First two files at once (refused), then the one file.
    ASSERT_TRUE(drag_with_pointer(ends->first, ends->second));
    // Leaves time for the refused drop to be finished. The list is read when the data is asked
    // for, so shortening it too early could turn the first drag into a single file.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (void)h.run_on_main_blocking([source] {
      source->uris.erase(source->uris.begin());
      return 0;
    });
    ASSERT_TRUE(drag_with_pointer(ends->first, ends->second));
  });
  ASSERT_TRUE(r.is_array()) << r;
  const json& events = r[0];
  // At the least there is an enter and a refusal, then an enter and the accepted drop. Others,
  // such as a leave, may come between, so the refusal is searched for and not expected at a fixed
  // place.
  ASSERT_GE(events.size(), 4u) << events;
  EXPECT_EQ(events[0]["phase"], "enter");
  EXPECT_TRUE(events[0]["x"].is_number()) << events[0];  // 720.0 reads as 720 in the page
  size_t refused = 0;
  while (refused < events.size() && !events[refused].contains("error")) ++refused;
  ASSERT_LT(refused, events.size()) << events;
  EXPECT_EQ(events[refused]["error"], "Drop one file at a time.");
  EXPECT_FALSE(events[refused].contains("phase"));
  const json& dropped = events.back();
  // The refused drop used no id, so the accepted file gets the first one.
  EXPECT_EQ(dropped["id"], 1);
  EXPECT_EQ(dropped["name"], "wing.obj");
  EXPECT_TRUE(dropped["x"].is_number() && dropped["y"].is_number()) << dropped;
  EXPECT_EQ(r[1]["ok"]["arraybuffer"], 8);
}

// The chooser dialog GTK shows for a native chooser without a portal.
GtkFileChooser* find_chooser(std::string* title) {
  // Main thread only. The title is written when a chooser is found and left alone otherwise.
  GList* tops = gtk_window_list_toplevels();
  GtkFileChooser* found = nullptr;
  for (GList* l = tops; l; l = l->next) {
    // A dialog that has been hidden but not yet destroyed is still among the toplevels; the
    // visibility check keeps it from counting as open.
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
      found = GTK_FILE_CHOOSER(l->data);
      if (const char* t = gtk_window_get_title(GTK_WINDOW(l->data))) *title = t;
    }
  }
  // Frees the list cells alone; the windows belong to GTK.
  g_list_free(tops);
  return found;
}

// Installs the project chooser on the main window's web view. It has to run before the first click
// on an input, or that click would get the web view's own chooser.
void hook(const AppHandle& h) {
  (void)h.run_on_main_blocking([h] {
    if (auto w = h.get_window("main")) (void)w->with_webview([](WebKitWebView* v) { file_chooser::hook_file_chooser(v); });
    return 0;
  });
}

struct ChooserSeen {
  std::string title;
  std::vector<std::string> filters;
  bool multiple = false;
  bool modal = false;
  // Filled in for CloseByWindowManager and 0 otherwise.
  unsigned long xid = 0;  // the chooser's X window
};

// How a test answers the chooser: with the files given (none: Cancel), or as a person
// may otherwise close it.
enum class Answer { Choose, AcceptNothing, CloseByWindowManager };

// Clicks the page's input (as a user gesture), waits for the chooser, records it and
// answers it, then waits until it is gone.
ChooserSeen answer_chooser(AppHandle h, const std::string& input_id, std::vector<std::string> files,
                           Answer how = Answer::Choose) {
  // Works in two stages: it records the chooser and gives the answers that need no selection,
  // then, when files were given, waits for the selection before accepting. It blocks on the main
  // thread's work, so call it from another thread.
  ChooserSeen seen;
  (void)h.run_on_main_blocking([h, input_id] {
    if (auto w = h.get_window("main"))
      (void)w->with_webview([&](WebKitWebView* v) {
        // The id is pasted into the script between quotes, so it must be a plain name without
        // quotes of its own.
        std::string js = "document.getElementById('" + input_id + "').click()";
        webkit_web_view_evaluate_javascript(v, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
      });
    return 0;
  });
  for (int i = 0; i < 500; ++i) {
    // Capturing by reference is fine because the call waits until the lambda has run. It returns
    // true after one full recording, so the filters are not added twice.
    auto done = h.run_on_main_blocking([&] {
      std::string title;
      GtkFileChooser* c = find_chooser(&title);
      if (!c) return false;
      seen.title = title;
      GSList* fl = gtk_file_chooser_list_filters(c);
      // A filter may have no name; it is recorded as an empty string, since a std::string cannot
      // be made from a null pointer.
      for (GSList* f = fl; f; f = f->next) seen.filters.push_back(gtk_file_filter_get_name(GTK_FILE_FILTER(f->data)) ?: "");
      g_slist_free(fl);
      seen.multiple = gtk_file_chooser_get_select_multiple(c);
      seen.modal = gtk_window_get_modal(GTK_WINDOW(c));
      // Selecting only starts here. When files are given, no response is sent in this stage.
      for (const auto& f : files) gtk_file_chooser_select_filename(c, f.c_str());
      if (how == Answer::AcceptNothing) gtk_dialog_response(GTK_DIALOG(c), GTK_RESPONSE_ACCEPT);
      if (how == Answer::Choose && files.empty()) gtk_dialog_response(GTK_DIALOG(c), GTK_RESPONSE_CANCEL);
      // The X id is read while the dialog is known to exist, and the close itself is sent after
      // this hop, when the main loop is free to handle it.
      if (how == Answer::CloseByWindowManager)
        seen.xid = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(c)));
      return true;
    });
    if (done && *done) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (how == Answer::CloseByWindowManager) test::X11().close(seen.xid);
  // Waits up to about 10 seconds until no chooser is visible. Without it the next call could find
  // the old dialog and record it as its own. A failed hop does not count as closed.
  auto gone = [&] {
    for (int i = 0; i < 500; ++i) {
      std::string title;
      auto open = h.run_on_main_blocking([&] { return find_chooser(&title) != nullptr; });
      if (open && !*open) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the chooser is still open";
  };
  if (how != Answer::Choose || files.empty()) {
    gone();
    return seen;
  }
  // The dialog selects once it has loaded the folder; answer after that.
  for (int i = 0; i < 500; ++i) {
    auto answered = h.run_on_main_blocking([&] {
      std::string title;
      GtkFileChooser* c = find_chooser(&title);
      if (!c) return false;
      GSList* chosen = gtk_file_chooser_get_filenames(c);
      size_t n = g_slist_length(chosen);
      // Here the names are the caller's as well as the list, so both are freed, unlike the filters
      // above.
      g_slist_free_full(chosen, g_free);
      // Fewer names than asked for means the folder is still loading; accepting now would hand the
      // page too few files or none.
      if (n < files.size()) return false;
      gtk_dialog_response(GTK_DIALOG(c), GTK_RESPONSE_ACCEPT);
      return true;
    });
    if (answered && *answered) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  gone();
  return seen;
}

TEST(ProjectChooser, ProjectInputsGetTheFilteredNativeChooser) {
  TempDir dir;
  std::string project = dir.write("house.corv", "{\"corv\":1}");
  CommandsApp app;
  // The "many" and "plain" inputs add their id if a change event fires, which must not happen
  // after Cancel. The change on "one" calls done and ends the page.
  app.ex.pages["/"] = page(R"JS((async () => {
    const seen = [];
    for (const id of ['many', 'plain'])
      document.getElementById(id).addEventListener('change', () => seen.push(id));
    const one = document.getElementById('one');
    one.addEventListener('change', async () => {
      for (const f of one.files) seen.push({ name: f.name, size: f.size, text: await f.text() });
      done(seen);
    });
    document.title = 'ready';
  })();)JS", R"(<input type=file id=one accept="image/png,application/x-corvane-project">
               <input type=file id=many multiple accept="application/x-corvane-project">
               <input type=file id=plain accept=".stl">)");
  ChooserSeen one, many, plain;
  json r = app.run("/", {}, [&](AppHandle h) {
    // Hooked before the title is awaited, so the chooser is in place before any input is clicked.
    hook(h);
    ASSERT_TRUE(wait_title(h, "ready"));
    many = answer_chooser(h, "many", {});
    plain = answer_chooser(h, "plain", {});
    // This one comes last because its accepted file finishes the page.
    one = answer_chooser(h, "one", {project});
  });
  EXPECT_EQ(one.title, "Select File");
  // The input also accepts image/png, yet the project filter is the only one offered.
  EXPECT_EQ(one.filters, std::vector<std::string>{"Corvane project (*.corv)"});
  EXPECT_FALSE(one.multiple);
  EXPECT_TRUE(one.modal);
  EXPECT_EQ(many.title, "Select Files");
  EXPECT_EQ(many.filters, std::vector<std::string>{"Corvane project (*.corv)"});
  EXPECT_TRUE(many.multiple);
  // The web view's own chooser for every other input.
  EXPECT_FALSE(plain.title.empty());
  // The web view may offer filters of its own for .stl, so the check is just that the project
  // filter is not among them.
  for (const auto& f : plain.filters) EXPECT_NE(f, "Corvane project (*.corv)");
  // Cancelled choosers changed nothing; the accepted one handed the file to the input.
  EXPECT_EQ(r, json::parse(R"([{"name":"house.corv","size":10,"text":"{\"corv\":1}"}])"));
}

// The text of the visible error dialog titled "Corvane", answered with OK; "" when none.
std::string answer_error(AppHandle h) {
  // Polls for up to about 5 seconds. A dialog with an empty secondary text cannot be told from no
  // dialog here.
  for (int i = 0; i < 250; ++i) {
    auto text = h.run_on_main_blocking([] {
      std::string out;
      GList* tops = gtk_window_list_toplevels();
      for (GList* l = tops; l; l = l->next) {
        if (!GTK_IS_MESSAGE_DIALOG(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
        const char* title = gtk_window_get_title(GTK_WINDOW(l->data));
        // Other message dialogs are passed over, so this does not answer one that belongs to
        // something else.
        if (!title || std::string(title) != file_chooser::kChooserErrorTitle) continue;
        gchar* secondary = nullptr;
        // g_object_get returns a copy of the string, which is freed below once it has been put
        // into out.
        g_object_get(l->data, "secondary-text", &secondary, nullptr);
        out = secondary ? secondary : "";
        g_free(secondary);
        gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_OK);
        break;
      }
      g_list_free(tops);
      return out;
    });
    if (text && !text->empty()) return *text;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

// Every way of closing the chooser completes the page's request, so the input sees no file
// and the next click opens a chooser again. A name that is not UTF-8 (which the web view
// cannot take) is refused with a message; a UTF-8 name beyond ASCII reaches the page.
TEST(ProjectChooser, EveryAnswerCompletesTheRequest) {
  TempDir dir;
  // The byte E9 followed by a dot is not valid UTF-8. The second file's name holds the same letter
  // as the two bytes C3 A9, so these are two separate files, told apart by the number in their
  // text.
  std::string latin1 = dir.write("caf\xE9.corv", "{\"corv\":1}");
  std::string utf8 = dir.write("caf\u00e9.corv", "{\"corv\":2}");
  CommandsApp app;
  // Each cancel is noted and the page goes on; it finishes at the first change event, which only
  // the UTF-8 file should cause.
  app.ex.pages["/"] = page(R"JS((async () => {
    const seen = [];
    const one = document.getElementById('one');
    one.addEventListener('cancel', () => seen.push('cancel'));
    one.addEventListener('change', async () => {
      for (const f of one.files) {
        try {
          seen.push({ name: f.name, size: f.size, text: await f.text() });
        } catch (e) {
          seen.push({ name: f.name, size: f.size, error: String(e) });
        }
      }
      done(seen);
    });
    document.title = 'ready';
  })();)JS", R"(<input type=file id=one accept="application/x-corvane-project">)");
  std::string refused;
  json r = app.run("/", {}, [&](AppHandle h) {
    hook(h);
    ASSERT_TRUE(wait_title(h, "ready"));
    answer_chooser(h, "one", {}, Answer::CloseByWindowManager);
    answer_chooser(h, "one", {});
    answer_chooser(h, "one", {latin1});
    // The message has to be answered before the next click, so that no dialog is left over from
    // the refused file.
    refused = answer_error(h);
    answer_chooser(h, "one", {utf8});
  });
  // The byte that is not UTF-8 is shown as the replacement character, so the message itself is
  // valid text.
  EXPECT_EQ(refused, "Corvane cannot open " + dir.path +
                         "/caf\uFFFD.corv here: the page reads only files whose names are valid "
                         "UTF-8. Rename the file and choose it again.");
  // The three cancels are the window manager's close, the Cancel button and the refused name. The
  // 2 in the text shows that the UTF-8 file was the one read.
  EXPECT_EQ(r, json::parse(R"(["cancel","cancel","cancel",
                               {"name":"caf\u00e9.corv","size":10,"text":"{\"corv\":2}"}])"));
}

// The desktop's file-chooser portal, played on a connection and thread of this process:
// each OpenFile is answered with the next scripted response (0 accepted, 1 cancelled,
// 2 closed otherwise) and its URIs. The Response signal is sent again every 100 ms for a
// while, since GTK may subscribe to it only once the call's reply has reached its loop.
class FakeChooserPortal {
 public:
  struct Answer {
    guint32 response;
    std::vector<std::string> uris;
  };
  // Sets up the connection, the object, the bus name and then the thread, in that order. If the
  // connection fails it returns early with no thread and owned() false, which the destructor copes
  // with and the test checks.
  explicit FakeChooserPortal(std::vector<Answer> answers) : answers_(std::move(answers)) {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // A private connection, not the shared session one, so that GTK's calls in this process travel
    // over the bus as they would to a separate program.
    conn_ = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    if (!conn_) return;
    node_ = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.portal.FileChooser'><method name='OpenFile'>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
        "</interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    // GDBus delivers method calls to the context that is the thread's default at registration.
    // Pushing ctx_ here makes on_call run on the portal's thread and not on the app's main loop.
    g_main_context_push_thread_default(ctx_);
    g_dbus_connection_register_object(conn_, "/org/freedesktop/portal/desktop", node_->interfaces[0],
                                      &vtable, this, nullptr, nullptr);
    g_main_context_pop_thread_default(ctx_);
    // The name is asked for after the object is registered, so a caller that sees the name also
    // finds the object.
    GVariant* r = g_dbus_connection_call_sync(
        conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    guint32 code = 0;
    if (r) {
      g_variant_get(r, "(u)", &code);
      g_variant_unref(r);
    }
    // A failed call leaves code at 0, so it counts as not owned, just like a refusal.
    owned_ = code == 1;
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(ctx_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(ctx_);
    });
  }
  ~FakeChooserPortal() {
    // The loop is stopped and the thread joined before the connection is closed, so no callback
    // can use it afterwards. Timers still pending go with the context, and their notify frees each
    // Pending.
    g_main_loop_quit(loop_);
    if (thread_.joinable()) thread_.join();
    if (conn_) {
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
    if (node_) g_dbus_node_info_unref(node_);
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }
  bool owned() const { return owned_; }
  // Read by the test's thread while the portal's thread counts, hence the atomic.
  size_t calls() const { return calls_.load(); }

 private:
  struct Pending {
    FakeChooserPortal* self;
    std::string sender, handle;
    Answer answer;
    // Signals still to send: 50 at 100 ms apart, about 5 seconds.
    int left = 50;
  };

  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                      const gchar*, GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
    auto* self = static_cast<FakeChooserPortal*>(data);
    // The call's number picks its scripted answer, so answers are used in the order of the clicks.
    size_t n = self->calls_++;
    GVariant* options = g_variant_get_child_value(params, 2);
    const gchar* token = nullptr;
    std::string handle_token = "fake" + std::to_string(n);
    // The token is borrowed from options, so it is copied before options is released.
    if (g_variant_lookup(options, "handle_token", "&s", &token) && token) handle_token = token;
    g_variant_unref(options);
    // The portal's request path is built from the caller's bus name and token, and GTK listens on
    // exactly that path. A sender ":1.42" with token "abc" gives ".../request/1_42/abc".
    std::string caller = sender + 1;  // without the leading ':'
    for (auto& c : caller)
      if (c == '.') c = '_';
    std::string handle = "/org/freedesktop/portal/desktop/request/" + caller + "/" + handle_token;
    // The reply goes out at once with the handle; the first Response follows from the timer 100 ms
    // later.
    g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", handle.c_str()));
    // Calls beyond the script are answered as cancelled, so an unexpected chooser does not hang
    // the page.
    Answer answer = n < self->answers_.size() ? self->answers_[n] : Answer{1, {}};
    // Owned by the timer source, whose notify deletes it when the source ends, either after the
    // last signal or with the context.
    auto* pending = new Pending{self, sender, handle, std::move(answer)};
    GSource* tick = g_timeout_source_new(100);
    g_source_set_callback(tick, send_response, pending, [](gpointer p) { delete static_cast<Pending*>(p); });
    g_source_attach(tick, self->ctx_);
    // The context holds its own reference after the attach.
    g_source_unref(tick);
  }

  static gboolean send_response(gpointer data) {
    auto* p = static_cast<Pending*>(data);
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    std::vector<const gchar*> uris;
    for (const auto& u : p->answer.uris) uris.push_back(u.c_str());
    // The length is passed explicitly because the vector has no null at its end; an accepted
    // answer with no files becomes an empty array.
    g_variant_builder_add(&results, "{sv}", "uris", g_variant_new_strv(uris.data(), gssize(uris.size())));
    // Addressed to the caller alone. The builder and the new variant are consumed by the call, so
    // there is nothing to free.
    g_dbus_connection_emit_signal(p->self->conn_, p->sender.c_str(), p->handle.c_str(),
                                  "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(u@a{sv})", p->answer.response,
                                                g_variant_builder_end(&results)),
                                  nullptr);
    return --p->left > 0 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
  }

  std::vector<Answer> answers_;
  std::atomic<size_t> calls_{0};
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  bool owned_ = false;
  std::thread thread_;
};

// Clicks the page's input and waits until the portal was asked once more.
bool click_for_portal(AppHandle h, const FakeChooserPortal& portal, const std::string& input_id) {
  // The count is taken before the click, so a call that arrives at once is still seen as new.
  size_t before = portal.calls();
  (void)h.run_on_main_blocking([h, input_id] {
    if (auto w = h.get_window("main"))
      (void)w->with_webview([&](WebKitWebView* v) {
        std::string js = "document.getElementById('" + input_id + "').click()";
        webkit_web_view_evaluate_javascript(v, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
      });
    return 0;
  });
  // Gives the request up to about 10 seconds to reach the portal.
  for (int i = 0; i < 500 && portal.calls() == before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return portal.calls() > before;
}

// Through the desktop portal (GTK's choice once GTK_USE_PORTAL=1): a chooser accepted with
// nothing chosen and one closed without an answer both cancel the page's request; an
// accepted file reaches the input. GTK reads GTK_USE_PORTAL once per process, so the case
// runs in a process of its own.
TEST(ProjectChooser, ThroughThePortalAnAcceptWithNothingChosenCancels) {
  // Without the variable this is the parent: it starts the same binary with only this test
  // selected, and the child then takes the path below. The filter has to match the test's name, or
  // the child would run nothing and still exit with 0.
  if (!std::getenv("CORV_GUI_PORTAL_CHOOSER")) {
    auto child = test::TestChild::start(
        {"/proc/self/exe",
         {"corvane-gui-tests", "--gtest_filter=ProjectChooser.ThroughThePortalAnAcceptWithNothingChosenCancels"},
         // GTK_USE_PORTAL sends GIO's network monitor and proxy resolver to the portal as
         // well; this one plays only the chooser.
         {{"CORV_GUI_PORTAL_CHOOSER", "1"}, {"GTK_USE_PORTAL", "1"},
          {"GIO_USE_NETWORK_MONITOR", "base"}, {"GIO_USE_PROXY_RESOLVER", "dummy"}},
         {},
         false});
    auto code = child.exit_code(std::chrono::seconds(100));
    ASSERT_TRUE(code) << "still running after 100 s";
    // A failed check in the child makes its exit code nonzero, and its error output is added to
    // the parent's message.
    EXPECT_EQ(*code, 0) << child.read_stderr(std::chrono::seconds(1));
    return;
  }
  TempDir dir;
  std::string project = dir.write("house.corv", "{\"corv\":3}");
  // One answer for each click: accepted with no file, closed otherwise, then accepted with the
  // project file.
  FakeChooserPortal portal({{0, {}}, {2, {}}, {0, {"file://" + project}}});
  // Without the bus name the clicks would not reach this portal and its script.
  ASSERT_TRUE(portal.owned());
  CommandsApp app;
  // The title carries the number of cancels, so the test can tell when a request has been
  // completed and not merely sent.
  app.ex.pages["/"] = page(R"JS((async () => {
    const seen = [];
    const one = document.getElementById('one');
    one.addEventListener('cancel', () => {
      seen.push('cancel');
      document.title = 'seen ' + seen.length;
    });
    one.addEventListener('change', async () => {
      for (const f of one.files) seen.push({ name: f.name, text: await f.text() });
      done(seen);
    });
    document.title = 'ready';
  })();)JS", R"(<input type=file id=one accept="application/x-corvane-project">)");
  json r = app.run("/", {}, [&](AppHandle h) {
    hook(h);
    ASSERT_TRUE(wait_title(h, "ready"));
    // Each request is completed before the next click.
    ASSERT_TRUE(click_for_portal(h, portal, "one"));
    ASSERT_TRUE(wait_title(h, "seen 1"));
    ASSERT_TRUE(click_for_portal(h, portal, "one"));
    ASSERT_TRUE(wait_title(h, "seen 2"));
    // There is no title to wait for here: the accepted file makes the page call done, which run is
    // waiting for.
    ASSERT_TRUE(click_for_portal(h, portal, "one"));
  });
  EXPECT_EQ(r, json::parse(R"(["cancel","cancel",{"name":"house.corv","text":"{\"corv\":3}"}])"));
}

}  // namespace
}  // namespace corv::gui
