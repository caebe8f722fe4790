// The window shell in a real web view: permissions, answers, channels, events, exit.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <algorithm>
#include <mutex>

#include "gui/example_app.hpp"
#include "support/child_process.hpp"
#include "shell/testing/single_instance_double.hpp"

namespace corv::gui {
namespace {

using nlohmann::json;

// Covers dragging, minimizing, maximizing, closing, reading the maximized state and emitting
// events. Listening and set_title are left out on purpose: the placeholder test below expects both
// to be refused.
std::vector<std::string> placeholder_permissions() {
  return {"core:window:allow-start-dragging", "core:window:allow-internal-toggle-maximize",
          "core:window:allow-minimize",       "core:window:allow-toggle-maximize",
          "core:window:allow-close",          "core:window:allow-is-maximized",
          "core:event:allow-emit"};
}

// Loads url into window "main", waits for the page's result and ends the loop.
json run_page(ExampleApp& ex, const std::string& url, std::function<void(AppHandle)> before = {}) {
  // The callback handed to ex.run works off the main thread, so it can block in wait_done while
  // the loop keeps serving the page. It fills result before it asks for the exit, and result is
  // read only after run has returned.
  std::string result;
  int status = ex.run(ex.builder(), [&](AppHandle app) {
    if (before) before(app);
    auto w = app.build_window(main_window(url));
    if (!w) {
      // A failed build leaves its error text as the result instead of a page answer, so the
      // callers' check for an array stops the test and prints it.
      result = "build failed: " + w.error();
    } else {
      result = ExampleApp::wait_done(app, "main");
    }
    (void)app.exit(0);
  });
  return page_result(status, result);
}

// No capability is added, so run_page gets no before callback. The page tries an app command, a
// window command, both event calls and an unknown name, and collects each outcome in call order.
TEST(Bridge, BeforeAnyCapabilityEveryCallIsRefused) {
  ExampleApp ex;
  ex.pages["/"] = page(R"JS((async () => {
    done([await t(I.invoke('echo', {})),
          await t(I.invoke('plugin:window|minimize', { label: 'main' })),
          await t(I.emit('ex:x', 1)),
          await t(I.listen('ex:x', () => {})),
          await t(I.invoke('no_such_command'))]);
  })();)JS");
  json r = run_page(ex, "corv://localhost/");
  ASSERT_TRUE(r.is_array()) << r;
  const char* names[] = {"echo", "plugin:window|minimize", "plugin:event|emit", "plugin:event|listen",
                         "no_such_command"};
  // The unknown command gets the same text as the real ones: permission is checked before the name
  // is looked up, so a page without rights cannot find out which commands exist. With permission
  // the answer is "not found" instead, as the remote origin test shows.
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(r[i]["err"], std::string("Command ") + names[i] + " not allowed by ACL") << r[i];
    EXPECT_EQ(r[i]["isError"], false);
  }
  // The refusals come from the shell itself; not one of the five calls got as far as the app's
  // handler.
  EXPECT_EQ(ex.handled.load(), 0);
}

// The first three calls are covered by placeholder_permissions and succeed; the last three are not
// and must each name the refused command. An allowed emit also has to reach a native listener with
// its payload and the label of the sending window.
TEST(Bridge, PlaceholderPagesMayMoveTheWindowAndEmitButCallNoCommand) {
  ExampleApp ex;
  ex.pages["/"] = page(R"JS((async () => {
    done([await t(I.invoke('plugin:window|minimize', { label: 'main' })),
          await t(I.invoke('plugin:window|is_maximized', { label: 'main' })),
          await t(I.emit('corv:painted', 'placeholder')),
          await t(I.invoke('echo', {})),
          await t(I.invoke('plugin:window|set_title', { label: 'main', value: 'x' })),
          await t(I.listen('corv:notice', () => {}))]);
  })();)JS");
  // The listener runs while the loop does and not necessarily on the test's thread, so seen is
  // guarded wherever it is touched.
  std::mutex mu;
  std::vector<Event> seen;
  json r = run_page(ex, "corv://localhost/", [&](AppHandle app) {
    // run_page calls this before it builds the window, so the permissions and the listener exist
    // before the page makes its first call. A failed ASSERT leaves just this callback; the page is
    // still loaded and the loop still ends.
    ASSERT_TRUE(app.add_capability(capability("placeholder", true, {}, placeholder_permissions())));
    ASSERT_TRUE(app.listen("corv:painted", [&](const Event& e) {
      std::lock_guard lk(mu);
      seen.push_back(e);
    }));
  });
  ASSERT_TRUE(r.is_array()) << r;
  EXPECT_EQ(r[0], json({{"ok", nullptr}}));
  // A command that answers false must arrive as the value false and not be taken for a missing
  // answer, which shows as null in the line above.
  EXPECT_EQ(r[1], json({{"ok", false}}));
  EXPECT_EQ(r[2], json::object());  // emit resolves with undefined
  EXPECT_EQ(r[3]["err"], "Command echo not allowed by ACL");
  EXPECT_EQ(r[4]["err"], "Command plugin:window|set_title not allowed by ACL");
  EXPECT_EQ(r[5]["err"], "Command plugin:event|listen not allowed by ACL");
  EXPECT_EQ(ex.handled.load(), 0);
  std::lock_guard lk(mu);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].payload, "\"placeholder\"");  // the page's JSON text, 13 characters
  EXPECT_EQ(seen[0].source_window, std::optional<std::string>("main"));
}

TEST(Bridge, AnAllowedRemoteOriginReachesTheHandlerButItsCrossOriginIframeDoesNot) {
  ExampleApp ex;
  std::string frame_url = ex.http("localhost", "/frame");
  // The top page registers its message listener before it adds the frame, so the frame's report
  // cannot be missed. The frame passes its own outcome up with postMessage, and the top page
  // reports all three.
  ex.pages["/top"] = page(R"JS((async () => {
    const fromFrame = new Promise(res => addEventListener('message', e => res(e.data)));
    const own = await t(I.invoke('echo', { a: 1 }));
    const missing = await t(I.invoke('missing', {}));
    const f = document.createElement('iframe');
    f.src = )JS" + json(frame_url).dump() + R"JS(;
    document.body.appendChild(f);
    done([own, missing, await fromFrame]);
  })();)JS");
  ex.pages["/frame"] = page(R"JS((async () => {
    parent.postMessage(await t(I.invoke('echo', { a: 2 })), '*');
  })();)JS");
  // An origin is scheme, host and port together. The server's port varies, so the string is put
  // together at run time, and the handler must later report exactly this text.
  std::string origin = "http://127.0.0.1:" + std::to_string(ex.port);
  json r = run_page(ex, ex.http("127.0.0.1", "/top"), [&](AppHandle app) {
    ASSERT_TRUE(app.add_capability(
        capability("app", false, {origin}, {"allow-echo", "allow-missing"})));
  });
  ASSERT_TRUE(r.is_array()) << r;
  EXPECT_EQ(r[0]["ok"]["args"], json({{"a", 1}}));
  EXPECT_EQ(r[0]["ok"]["origin"], origin);
  EXPECT_EQ(r[0]["ok"]["window"], "main");
  // The command missing is permitted but unknown to the handler, so it passes the permission check
  // and fails one step later, with a different text than a refusal.
  EXPECT_EQ(r[1]["err"], "Command missing not found");
  EXPECT_EQ(r[2]["err"], "Command echo not allowed by ACL");
  EXPECT_EQ(ex.handled.load(), 2);  // echo and missing from the top page only
}

// Covers the forms an answer can take: raw bytes, an object rejection, a text rejection and no
// answer at all. Raw request bodies are sent as a typed array and as a plain buffer.
TEST(Bridge, RawBytesArriveAsArrayBufferAndRejectionsKeepTheirShape) {
  ExampleApp ex;
  // Byte i of an answer is (i * 7) & 255, so the first four are 0, 7, 14, 21 and the value wraps
  // at i = 37, where 259 becomes 3. The page checks every byte of the large answer itself and
  // returns only its length and a flag.
  ex.pages["/"] = page(R"JS((async () => {
    done([await t(I.invoke('bytes', { n: 1000 })),
          await t(I.invoke('bytes', { n: 0 })),
          await t(I.invoke('fail_obj', {})),
          await t(I.invoke('fail_text', {})),
          await t(I.invoke('drop', {})),
          await t(I.invoke('echo', new Uint8Array([1, 2, 3, 4, 5]))),
          await t(I.invoke('echo', new ArrayBuffer(7))),
          await t(I.invoke('bytes', { n: 3 * 1048576 + 5 }).then(b => {
            const u = new Uint8Array(b);
            let same = b instanceof ArrayBuffer;
            for (let i = 0; i < u.length && same; i++) same = u[i] === ((i * 7) & 255);
            return [u.length, same];
          }))]);
  })();)JS");
  json r = run_page(ex, "corv://localhost/", [&](AppHandle app) {
    ASSERT_TRUE(app.add_capability(capability(
        "local", true, {}, {"allow-bytes", "allow-fail-obj", "allow-fail-text", "allow-echo", "allow-drop"})));
  });
  ASSERT_TRUE(r.is_array()) << r;
  EXPECT_EQ(r[0]["ok"], json({{"arraybuffer", 1000}, {"bytes", {0, 7, 14, 21}}}));
  // Zero bytes still arrive as an ArrayBuffer of length 0, not as null, so a page can treat empty
  // data like any other.
  EXPECT_EQ(r[1]["ok"]["arraybuffer"], 0);
  // An object rejection keeps its fields and a text rejection stays plain text; neither is wrapped
  // in a JavaScript Error.
  EXPECT_EQ(r[2], json({{"err", {{"code", "bad_request"}, {"message", "no"}}}, {"isError", false}}));
  EXPECT_EQ(r[3], json({{"err", "plain failure"}, {"isError", false}}));
  // A handler that lets go of a request without answering must not leave the page's promise
  // pending for good: the shell rejects it with this text.
  EXPECT_EQ(r[4]["err"], "Command drop ended without an answer");
  // The handler reports the size of the raw body: 5 for the typed array here, 7 for the plain
  // buffer below.
  EXPECT_EQ(r[5]["ok"], json({{"raw", 5}}));
  EXPECT_EQ(r[6]["ok"], json({{"raw", 7}}));
  // A large answer (read by the page chunk by chunk, its handed-over pages given back in
  // the shell) arrives whole and unchanged.
  EXPECT_EQ(r[7]["ok"], json({3 * 1048576 + 5, true}));
}

// The page reads got.length as soon as the answer resolves, without any further wait. It is 3000
// only if every channel message was delivered before the answer, and inOrder holds only if message
// i carried the value i.
TEST(Bridge, ChannelMessagesKeepTheirOrderAndPrecedeTheAnswer) {
  ExampleApp ex;
  ex.pages["/"] = page(R"JS((async () => {
    const got = [];
    const ch = new I.Channel(m => got.push(m));
    const answer = await t(I.invoke('count', { n: 3000, chan: ch }));
    const inOrder = got.every((v, i) => v === i);
    const bad = await t(I.invoke('count', { n: 1, chan: 'nope' }));
    done([answer, got.length, inOrder, JSON.stringify(ch), bad]);
  })();)JS");
  json r = run_page(ex, "corv://localhost/", [&](AppHandle app) {
    ASSERT_TRUE(app.add_capability(capability("local", true, {}, {"allow-count"})));
  });
  ASSERT_TRUE(r.is_array()) << r;
  EXPECT_EQ(r[0]["ok"], 3000);
  EXPECT_EQ(r[1], 3000);
  EXPECT_EQ(r[2], true);
  // JSON.stringify adds quotes around the channel's text form, so the expected prefix begins with
  // one. rfind with position 0 matches only at the start; the id that follows is not fixed.
  EXPECT_EQ(r[3].get<std::string>().rfind("\"__CHANNEL__:", 0), 0u) << r[3];
  EXPECT_EQ(r[4]["err"], "invalid channel value `nope`, expected a string in the `__CHANNEL__:ID` format");
}

// The page listens for ex:ping and emits ex:pong; the native listener stores the payload and
// answers with ex:ping. After unlisten the page emits once more and waits 300 ms, so an answer
// that still got through would appear as a second entry in got.
TEST(Bridge, EventsGoBothWays) {
  ExampleApp ex;
  ex.pages["/"] = page(R"JS((async () => {
    const got = [];
    let resolveFirst;
    const first = new Promise(r => resolveFirst = r);
    const unlisten = await I.listen('ex:ping', e => { got.push(e); resolveFirst(); });
    const bad = await t(I.emit('bad name', 1));
    const badListen = await t(I.listen('a.b', () => {}));
    await I.emit('ex:pong', { a: 1.5, b: [true, null], s: "\u00e9" });
    await first;
    await unlisten();
    await I.emit('ex:pong', 'again');
    await new Promise(r => setTimeout(r, 300));
    done([got, bad, badListen]);
  })();)JS");
  std::mutex mu;
  std::vector<std::string> pongs;
  json r = run_page(ex, "corv://localhost/", [&](AppHandle app) {
    ASSERT_TRUE(app.add_capability(capability(
        "local", true, {}, {"core:event:allow-emit", "core:event:allow-listen", "core:event:allow-unlisten"})));
    // The handle is captured by value, because the listener and the thread it starts live on after
    // this callback has returned.
    ASSERT_TRUE(app.listen("ex:pong", [&, app](const Event& e) {
      {
        std::lock_guard lk(mu);
        pongs.push_back(e.payload);
      }
      // Answer from another thread; the second time nobody listens any more.
      std::thread([app] { EXPECT_TRUE(app.emit("ex:ping", R"({"n":42})")); }).detach();
    }));
    // Native emits are checked too: the first has a dot in its name, the second a good name but a
    // payload that is not JSON. Neither may be sent.
    EXPECT_FALSE(app.emit("bad.name", "1"));
    EXPECT_FALSE(app.emit("ex:ping", "not json"));
  });
  ASSERT_TRUE(r.is_array()) << r;
  // Two pongs were sent and both were answered, but only the first answer found a listener.
  ASSERT_EQ(r[0].size(), 1u) << r;
  EXPECT_EQ(r[0][0]["event"], "ex:ping");
  EXPECT_EQ(r[0][0]["payload"], json({{"n", 42}}));
  EXPECT_TRUE(r[0][0]["id"].is_number_unsigned());
  // The page gets the same wording as the native helper produces, for emit and for listen alike.
  EXPECT_EQ(r[1]["err"], invalid_event_name_text("bad name"));
  EXPECT_EQ(r[2]["err"], invalid_event_name_text("a.b"));
  std::lock_guard lk(mu);
  // Unlistening to ex:ping does not affect emitting, so the second pong still arrives.
  ASSERT_EQ(pongs.size(), 2u);
  EXPECT_EQ(pongs[0], "{\"a\":1.5,\"b\":[true,null],\"s\":\"\xc3\xa9\"}");  // as the page wrote it
  EXPECT_EQ(pongs[1], "\"again\"");
}

// Page a listens and then navigates to page b in the same window. Once b is ready, the shell emits
// an event for each page's listener; the one registered by a must be gone and cause no traffic to
// b.
TEST(Bridge, APageListenersEndWhenANewPageCommits) {
  ExampleApp ex;
  ex.pages["/a"] = page(R"JS((async () => {
    await I.listen('ex:old', () => {});
    location.href = 'corv://localhost/b';
  })();)JS");
  // The bridge looks each channel up in its Map: counting the look-ups shows every message
  // that reaches this page, including those for channels of the page before.
  ex.pages["/b"] = page(R"JS((async () => {
    const looked = [];
    const get = Map.prototype.get;
    Map.prototype.get = function (k) { if (typeof k === 'number') looked.push(k); return get.call(this, k); };
    const got = [];
    await I.listen('ex:new', e => got.push(e.payload));
    await I.emit('ex:ready', null);
    await new Promise(r => setTimeout(r, 500));
    done([looked.length, got]);
  })();)JS");
  json r = run_page(ex, "corv://localhost/a", [&](AppHandle app) {
    ASSERT_TRUE(app.add_capability(capability("local", true, {}, {"core:event:allow-emit", "core:event:allow-listen"})));
    // Page b emits ex:ready only after its own listen has resolved, so both emits below happen
    // when b can receive them. ex:old goes first: had it still been delivered, b would have
    // counted its look-up during the 500 ms wait.
    ASSERT_TRUE(app.listen("ex:ready", [app](const Event&) {
      EXPECT_TRUE(app.emit("ex:old", "1"));
      EXPECT_TRUE(app.emit("ex:new", "2"));
    }));
  });
  // One channel look-up and one payload, 2. A surviving listener of page a would make the count 2
  // although got would look the same, which is why look-ups are counted and not just payloads.
  EXPECT_EQ(r, json::parse("[1,[2]]"));
}

// Two threads are blocked when the loop ends: one in a dialog nobody answers, one waiting for work
// on the main thread. Both must be released with a definite result, while run returns the first
// requested status.
TEST(Loop, ExitStatusWinsAndTheQueueWakesWaitersWhenTheLoopEnds) {
  ExampleApp ex;
  ex.pages["/"] = page("done(1);");
  ex.dialogs->hold(true);  // the dialog below is never answered
  std::atomic<bool> window_alive_at_exit{false};
  std::atomic<int> exit_events{0};
  std::atomic<int> exit_status_seen{-1};
  std::string queued_result, dialog_result;
  std::thread queued, dialog;
  std::mutex mu;
  std::condition_variable cv;
  bool queued_started = false;
  int status = ex.run(
      ex.builder(),
      [&](AppHandle app) {
        ASSERT_TRUE(app.build_window(main_window("corv://localhost/")));
        ExampleApp::wait_done(app, "main");
        // The dialog thread gets its own copy of the handle and writes dialog_result by reference;
        // the join after run makes that string readable.
        dialog = std::thread([&, app] {
          auto a = app.message_blocking(MessageDialog{"T", "text", MessageKind::Warning, "Go", "Stop", {}, {}});
          dialog_result = a ? std::to_string(int(*a)) : a.error();
        });
        EXPECT_TRUE(app.exit(3));
        EXPECT_TRUE(app.exit(5));  // accepted, but the first request wins
      },
      [&](const RunEvent& e) {
        if (e.kind != RunEvent::Exit) return;
        ++exit_events;
        exit_status_seen = e.exit_status;
        AppHandle app = ex.handle();
        // Windows still exist while Exit is being handled and are gone once run has returned, as
        // the look-up at the end of the test confirms.
        window_alive_at_exit = app.get_window("main").has_value();
        // A worker that waits for the main thread while the loop ends.
        queued = std::thread([&, app] {
          {
            std::lock_guard lk(mu);
            queued_started = true;
          }
          cv.notify_all();
          // The Exit handler is occupying the main thread at this point, so the job can only be
          // queued. The loop ends without running it, and the waiter must get kLoopEnded instead
          // of "ran".
          auto r = app.run_on_main_blocking([] { return 1; });
          queued_result = r ? "ran" : r.error();
        });
        std::unique_lock lk(mu);
        // The predicate covers a worker that notified before this wait began.
        cv.wait(lk, [&] { return queued_started; });
        lk.unlock();
        // queued_started is set just before the blocking call, not inside it. The pause gives the
        // worker time to get its job into the queue before the loop goes on ending.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      });
  EXPECT_EQ(status, 3);
  EXPECT_EQ(exit_events.load(), 1);
  EXPECT_EQ(exit_status_seen.load(), 3);
  EXPECT_TRUE(window_alive_at_exit.load());
  // Both joins come before the strings are read. They also prove the wake-up: a waiter that was
  // never released would keep the test here.
  queued.join();
  dialog.join();
  EXPECT_EQ(queued_result, kLoopEnded);
  EXPECT_EQ(dialog_result, std::to_string(int(DialogAnswer::NoAnswer)));
  AppHandle app = ex.handle();
  // A handle stays usable after the loop: look-ups find nothing, new work and exit requests are
  // refused, and a dialog returns NoAnswer at once instead of waiting.
  EXPECT_FALSE(app.get_window("main").has_value());
  EXPECT_FALSE(app.run_on_main([] {}));
  EXPECT_FALSE(app.exit(1));
  EXPECT_EQ(*app.message_blocking(MessageDialog{}), DialogAnswer::NoAnswer);
}

// No exit is requested here. The page closes its own window with the permission it was given, and
// run returns 0 because no window is left.
TEST(Loop, ClosingTheLastWindowEndsWithZero) {
  ExampleApp ex;
  ex.pages["/"] = page(R"JS(I.invoke('plugin:window|close', { label: 'main' }).then(() => {}, e => done(e));)JS");
  int status = ex.run(ex.builder(), [&](AppHandle app) {
    ASSERT_TRUE(app.add_capability(capability("local", true, {}, {"core:window:allow-close"})));
    ASSERT_TRUE(app.build_window(main_window("corv://localhost/")));
  });
  EXPECT_EQ(status, 0);
}

TEST(Services, DialogsAndOpenerFromWorkerThreads) {
  ExampleApp ex;
  ex.pages["/"] = page("done(1);");
  // The answers are queued before the loop starts, so each dialog below returns without a user.
  ex.dialogs->push_message_answer(DialogAnswer::Cancel);
  ex.dialogs->push_file_answer(FileAnswer{FileAnswer::Chosen, "/tmp/a.stl"});
  ex.opener->fail_with("no handler");
  std::string on_main, opened;
  // Starts at a value other than the scripted one, so the check for Cancel cannot pass on the
  // initial value.
  DialogAnswer answer = DialogAnswer::Ok;
  FileAnswer file;
  int status = ex.run(ex.builder(), [&](AppHandle app) {
    ASSERT_TRUE(app.build_window(main_window("corv://localhost/")));
    ExampleApp::wait_done(app, "main");
    answer = *app.message_blocking(MessageDialog{"Corvane", "<b>x</b>", MessageKind::Warning, "Replace", "Cancel", "main", {}});
    file = *app.save_file_blocking(SaveFileDialog{{}, "main", "part.stl", "/tmp", FileFilter{"STL", {"*.stl"}}, true});
    // Waiting for a dialog on the main thread would block the very loop that has to serve it, so
    // the call must return the kOnMainThread error there instead of waiting.
    auto r = app.run_on_main_blocking([app] {
      auto m = app.message_blocking(MessageDialog{});
      return m ? std::string("waited") : m.error();
    });
    on_main = r ? *r : r.error();
    // open_url reports through a callback, so the result is passed back over a channel. The 20 s
    // limit turns a missing callback into a readable mismatch instead of a hang.
    auto [tx, rx] = channel<std::string>();
    app.open_url("https://example.com/a b", [tx](Expected<void, std::string> e) {
      tx.send(e ? std::string("ok") : e.error());
    });
    auto got = rx.recv_timeout(std::chrono::seconds(20));
    opened = got.ok() ? *got.value : "no answer from the opener within 20 s";
    (void)app.exit(0);
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(answer, DialogAnswer::Cancel);
  EXPECT_EQ(file.kind, FileAnswer::Chosen);
  EXPECT_EQ(file.path, "/tmp/a.stl");
  EXPECT_EQ(on_main, kOnMainThread);
  EXPECT_EQ(opened, "no handler");
  // The address reaches the opener unchanged, space included, even though opening it fails.
  EXPECT_EQ(ex.opener->opened(), std::vector<std::string>{"https://example.com/a b"});
  auto recs = ex.dialogs->records();
  // Two and not three: the dialog asked for on the main thread was turned down before it reached
  // the dialog service.
  ASSERT_EQ(recs.size(), 2u);
  // The text arrives with its angle brackets as written, neither stripped nor escaped on the way.
  EXPECT_EQ(recs[0].message.text, "<b>x</b>");
  EXPECT_TRUE(recs[0].had_parent);
  EXPECT_EQ(recs[1].save.suggested_name, "part.stl");
}

TEST(Windows, MonitorThemeEventsAndLookUp) {
  // Declared before ex and therefore destroyed after it. The capture below has to come before
  // set_gtk_prefer_dark changes the setting.
  GtkThemeSettingsRestore restore;
  ExampleApp ex;
  ex.pages["/"] = page("done(1);");
  std::optional<Monitor> monitor;
  std::atomic<int> dark_events{0};
  // Both flags and theme_before start at the opposite of what is expected, so a callback that
  // stops early fails the checks.
  bool found = false, missing = true;
  Theme theme_before = Theme::Dark;
  int status = ex.run(ex.builder(), [&](AppHandle app) {
    restore.capture(app);
    auto m = app.primary_monitor();
    ASSERT_TRUE(m);
    monitor = *m;
    auto w = app.build_window(main_window("corv://localhost/"));
    ASSERT_TRUE(w);
    ExampleApp::wait_done(app, "main");
    found = app.get_window("main").has_value();
    missing = app.get_window("other").has_value();
    theme_before = *w->theme();
    // Registered before the theme is switched, or the event could pass unseen.
    ASSERT_TRUE(w->on_window_event([&](const Window&, const WindowEvent& e) {
      if (e.kind == WindowEvent::ThemeChanged && e.theme == Theme::Dark) ++dark_events;
    }));
    ASSERT_TRUE(app.set_gtk_prefer_dark(true));
    // The event arrives asynchronously; this polls for at most 200 times 10 ms, about 2 s, and
    // stops at the first one.
    for (int i = 0; i < 200 && dark_events == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(*w->theme(), Theme::Dark);
    EXPECT_TRUE(w->set_background_color(Rgba{9, 11, 14, 255}));
    EXPECT_TRUE(w->set_webview_background_color(Rgba{9, 11, 14, 255}));
    EXPECT_EQ(*app.gtk_prefer_dark(), std::optional<bool>(true));
    (void)app.exit(0);
  });
  EXPECT_EQ(status, 0);
  ASSERT_TRUE(monitor.has_value());
  // These values are those of the display the test runs on: 1920 by 1080 at scale 1.
  EXPECT_EQ(monitor->bounds.width, 1920u);
  EXPECT_EQ(monitor->bounds.height, 1080u);
  EXPECT_EQ(monitor->scale_factor, 1);
  EXPECT_TRUE(found);
  EXPECT_FALSE(missing);
  EXPECT_EQ(theme_before, Theme::Light);
  // At least one, because a single switch may be reported more than once.
  EXPECT_GE(dark_events.load(), 1);
}

// The page tries a new window, a navigation and a download in turn, and each hook records what it
// was asked. The page must stay where it is, with both init scripts already run before its own
// script.
TEST(Windows, InitScriptsPoliciesAndDataFolder) {
  ExampleApp ex;
  ex.pages["/"] = page(R"JS((async () => {
    const before = [window.order, typeof window.__CORV_IPC__];
    window.open('https://example.com/new');
    location.href = 'corv://localhost/blocked';
    await new Promise(r => setTimeout(r, 300));
    const a = document.createElement('a');
    a.href = 'corv://localhost/file.txt';
    a.download = 'file.txt';
    document.body.appendChild(a);
    a.click();
    await new Promise(r => setTimeout(r, 300));
    done([before, location.pathname]);
  })();)JS");
  char tmpl[] = "/tmp/corv-wv-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  // Neither cache nor webkitgtk exists yet; the check near the end requires that the whole path
  // was created for the web view.
  std::string dir = std::string(tmpl) + "/cache/webkitgtk";
  std::mutex mu;
  std::vector<std::string> navigations, new_windows, downloads;
  std::string result;
  size_t windows = 0;
  int status = ex.run(ex.builder(), [&](AppHandle app) {
    WindowOptions o = main_window("corv://localhost/");
    o.init_scripts = {{"window.order = [1];", true}, {"window.order.push(2);", true}};
    o.data_directory = dir;
    // Returning false cancels the navigation. Only the address with "blocked" is stopped, so the
    // start page loads and location.pathname is still "/" at the end.
    o.on_navigation = [&](const std::string& url) {
      std::lock_guard lk(mu);
      navigations.push_back(url);
      return url.find("blocked") == std::string::npos;
    };
    // The hook only takes note of the address. No window is opened for it, which the window count
    // of 1 confirms.
    o.on_new_window = [&](const std::string& url) {
      std::lock_guard lk(mu);
      new_windows.push_back(url);
    };
    o.on_download = [&](const Window& w, const std::string& url) {
      std::lock_guard lk(mu);
      downloads.push_back(w.label() + " " + url);
      return false;
    };
    ASSERT_TRUE(app.build_window(o));
    result = ExampleApp::wait_done(app, "main");
    windows = app.windows().size();
    (void)app.exit(0);
  });
  EXPECT_EQ(status, 0);
  // Parsing without exceptions turns broken text into a discarded value, so a bad result fails the
  // comparison and is printed instead of throwing.
  EXPECT_EQ(json::parse(result, nullptr, false), json::parse(R"([[[1,2],"object"],"/"])")) << result;
  EXPECT_EQ(windows, 1u);
  std::lock_guard lk(mu);
  EXPECT_EQ(new_windows, std::vector<std::string>{"https://example.com/new"});
  // Searched for and not compared as a whole list, since other navigations such as the start page
  // may be recorded too.
  EXPECT_NE(std::find(navigations.begin(), navigations.end(), "corv://localhost/blocked"), navigations.end());
  EXPECT_EQ(downloads, std::vector<std::string>{"main corv://localhost/file.txt"});
  EXPECT_EQ(access(dir.c_str(), F_OK), 0);
  std::string cmd = std::string("rm -rf ") + tmpl;
  EXPECT_EQ(system(cmd.c_str()), 0);
}

// A scripted double stands in for the real single-instance mechanism, so the test can forward a
// launch itself and see when the name is given up.
TEST(SingleInstance, ForwardedLaunchesArriveOffTheMainThreadAndTheNameGoesWithTheLoop) {
  ExampleApp ex;
  shell::testing::ScriptedSingleInstance primary(InstanceRole::Primary);
  // Starts as true, so the check fails if the handler is never called.
  std::atomic<bool> on_main{true};
  std::vector<std::string> args;
  bool released_while_running = true;
  AppBuilder b = ex.builder();
  b.single_instance(
      [&](ForwardedLaunch l) {
        on_main = ex.handle().on_main_thread();
        args = l.args;
      },
      primary.starter());
  int status = ex.run(std::move(b), [&](AppHandle app) {
    EXPECT_TRUE(primary.forward(ForwardedLaunch{{"corvane", "x"}, "/"}));
    // Sampled before the exit request: the name must be held while the loop runs and be released
    // by the time run returns.
    released_while_running = primary.released();
    (void)app.exit(4);
  });
  EXPECT_EQ(status, 4);
  EXPECT_EQ(primary.starts(), 1);
  EXPECT_FALSE(on_main.load());
  EXPECT_EQ(args, (std::vector<std::string>{"corvane", "x"}));
  EXPECT_FALSE(released_while_running);
  EXPECT_TRUE(primary.released());
}

// This binary again as a second launch. The environment is built before the fork: the
// process has threads, so the child may only exec (setenv there can deadlock on malloc's lock).
test::TestChild start_second(const std::string& variable, std::vector<std::string> argv) {
  // The variable tells the new process which role to play. The first entry of argv is only the
  // name it sees as its own; the program started is this binary.
  return test::TestChild::start({"/proc/self/exe", std::move(argv), {{variable, "1"}}, {}, false});
}

TEST(SingleInstance, AHandedOverLaunchEndsInTheBuildWithZero) {
  auto second = start_second("CORV_GUI_SCRIPTED_HANDOVER", {"second"});
  auto code = second.exit_code(std::chrono::seconds(60));
  ASSERT_TRUE(code) << "the second launch still runs after 60 s: " << second.read_stderr(std::chrono::seconds(1));
  EXPECT_EQ(*code, 0);
}

TEST(SingleInstance, ASecondProcessHandsOverItsArgumentsAndEndsWithZero) {
  ExampleApp ex;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<ForwardedLaunch> got;
  int child_status = -1;
  AppBuilder b = ex.builder();
  // Without a starter argument the real mechanism is used, so the launch crosses from one process
  // to another.
  b.single_instance([&](ForwardedLaunch l) {
    std::lock_guard lk(mu);
    got = std::move(l);
    cv.notify_all();
  });
  int status = ex.run(std::move(b), [&](AppHandle app) {
    // Started from inside the callback, when this process already runs its loop and can take the
    // launch.
    auto second = start_second("CORV_GUI_SECOND_LAUNCH", {"second", "--import-corv", "/tmp/p.corv"});
    auto code = second.exit_code(std::chrono::seconds(60));
    // EXPECT and not ASSERT: an ASSERT would return from the callback before the exit request, and
    // the loop would go on running.
    EXPECT_TRUE(code) << "the second launch still runs after 60 s: " << second.read_stderr(std::chrono::seconds(1));
    child_status = code.value_or(-1);
    std::unique_lock lk(mu);
    // The child's end and the handler's call are not ordered for this thread. The predicate
    // accepts a launch that has already arrived, and the limit of 10 s keeps a lost one from
    // hanging the test.
    cv.wait_for(lk, std::chrono::seconds(10), [&] { return got.has_value(); });
    lk.unlock();
    (void)app.exit(0);
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(child_status, 0);
  ASSERT_TRUE(got.has_value());
  // The whole argument list is handed over, including the program name in first place.
  EXPECT_EQ(got->args, (std::vector<std::string>{"second", "--import-corv", "/tmp/p.corv"}));
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(got->cwd, cwd);
}

}  // namespace
}  // namespace corv::gui
