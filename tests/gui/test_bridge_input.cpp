// The page bridge under hostile input: oversized and deeply nested bodies, names with
// escaped NULs, and sub-frames that try to listen or hand over channels.
#include <gtest/gtest.h>

#include "gui/example_app.hpp"
#include "shell/ipc.hpp"

namespace corv::gui {
namespace {

using nlohmann::json;

// Runs the app until it exits and turns the page's outcome into JSON. The before callback runs
// ahead of build_window, so a capability it adds is in place when the page sends its first
// command. A window that fails to build puts its error text into result, and page_result still
// gets something to report.
json run_page(ExampleApp& ex, const std::string& url, std::function<void(AppHandle)> before) {
  std::string result;
  int status = ex.run(ex.builder(), [&](AppHandle app) {
    before(app);
    auto w = app.build_window(main_window(url));
    result = w ? ExampleApp::wait_done(app, "main", std::chrono::seconds(60)) : "build failed: " + w.error();
    (void)app.exit(0);
  });
  return page_result(status, result);
}

TEST(BridgeInput, OversizedAndDeepBodiesAreRefusedNamingTheLimit) {
  ExampleApp ex;
  // The eight answers are checked by position below. With the wrapper {"a":""}, which is 8
  // characters, the near body is 4 MiB - 16 + 8 bytes, just under 4 MiB, while the big one is 4
  // MiB + 8. The deep body's outer object is level 1, so its first bracket is already level 2.
  ex.pages["/"] = page(R"JS((async () => {
    // Straight to the bridge's scheme, as a page that bypasses the bridge's script would.
    const direct = (cmd, body, kind) =>
      fetch('corv-ipc://localhost/' + cmd + '?' + kind, { method: 'POST', body })
        .then(async r => [r.status, JSON.parse(await r.text())]);
    const MiB = 1024 * 1024;
    const deep = '{"a":' + '['.repeat(1000000) + ']'.repeat(1000000) + '}';
    const big = 'x'.repeat(4 * MiB);
    const near = await t(I.invoke('echo', { a: 'x'.repeat(4 * MiB - 16) }));
    done([await direct('echo', deep, 'json'),
          await direct('echo', JSON.stringify({ a: big }), 'json'),
          await t(I.invoke('echo', { a: big })),
          await direct('echo', new Uint8Array(64 * MiB + 1), 'raw'),
          await t(I.invoke('echo', new Uint8Array(64 * MiB + 1))),
          await direct('%00echo', '{}', 'json'),
          near.ok ? near.ok.args.a.length : near,
          await t(I.invoke('echo', new Uint8Array(3 * MiB)))]);
  })();)JS");
  json r = run_page(ex, "corv://localhost/", [](AppHandle app) {
    // A failed ASSERT inside a lambda leaves the lambda alone: the window is still built and the
    // checks below still run.
    ASSERT_TRUE(app.add_capability(capability("local", true, {}, {"allow-echo"})));
  });
  ASSERT_TRUE(r.is_array() && r.size() == 8) << r.dump().substr(0, 2000);
  const std::string prefix = "invalid args for command `echo`: ";
  const std::string json_limit = prefix + body_too_large_text(false);
  const std::string raw_limit = prefix + body_too_large_text(true);
  // The bracket that opens level 257 stands in column 5 + 255 + 1.
  EXPECT_EQ(r[0], json({400, prefix + "nesting deeper than 256 levels at line 1 column 261"}));
  EXPECT_EQ(r[1], json({400, json_limit}));
  EXPECT_EQ(r[2]["err"], json_limit);
  EXPECT_EQ(r[3], json({400, raw_limit}));
  EXPECT_EQ(r[4]["err"], raw_limit);
  // The NUL is added as a one-character std::string, because a literal holding it would be cut
  // short there when joined as a C string.
  EXPECT_EQ(r[5], json({400, "Command " + std::string(1, '\0') + "echo not allowed by ACL"}));
  EXPECT_EQ(r[6], 4 * 1024 * 1024 - 16);  // just under the limit: decoded and answered
  EXPECT_EQ(r[7]["ok"], json({{"raw", 3 * 1024 * 1024}}));
  // The two calls counted are the near-limit text and the 3 MiB of bytes; the six refused ones
  // never reached the command.
  EXPECT_EQ(ex.handled.load(), 2);
}

TEST(BridgeInput, OnlyTheMainFrameListensOrHandsOverChannels) {
  ExampleApp ex;
  // The listener and the message handler are both in place before the iframe is inserted, so
  // nothing the inner page sends can be missed.
  ex.pages["/top"] = page(R"JS((async () => {
    const got = [];
    await I.listen('ex:hello', e => got.push(e.payload));
    const fromFrame = new Promise(res => addEventListener('message', e => res(e.data)));
    const f = document.createElement('iframe');
    f.src = '/inner';
    document.body.appendChild(f);
    const inner = await fromFrame;
    await new Promise(r => setTimeout(r, 300));
    done([inner, got]);
  })();)JS");
  ex.pages["/inner"] = page(R"JS((async () => {
    const frameGot = [];
    const listen = await t(I.listen('ex:hello', e => frameGot.push(e.payload)));
    const count = await t(I.invoke('count', { n: 2, chan: new I.Channel(m => frameGot.push(m)) }));
    const emit = await t(I.emit('ex:hello', 'from the frame'));
    await new Promise(r => setTimeout(r, 300));
    parent.postMessage([listen, count, emit, frameGot], '*');
  })();)JS");
  std::string origin = "http://127.0.0.1:" + std::to_string(ex.port);
  json r = run_page(ex, ex.http("127.0.0.1", "/top"), [&](AppHandle app) {
    // Listening and count are granted to this origin, so the refusals below come from the
    // main-frame rule and not from a missing permission.
    ASSERT_TRUE(app.add_capability(capability(
        "app", false, {origin}, {"allow-count", "core:event:allow-emit", "core:event:allow-listen"})));
  });
  ASSERT_TRUE(r.is_array()) << r;
  EXPECT_EQ(r[0][0]["err"], kMainFrameOnly);
  EXPECT_EQ(r[0][1]["err"], kMainFrameOnly);
  EXPECT_EQ(r[0][2], json::object());  // a sub-frame may emit
  EXPECT_EQ(r[0][3], json::array());   // and gets nothing delivered into the wrong frame
  EXPECT_EQ(r[1], json::array({"from the frame"}));
}

}  // namespace
}  // namespace corv::gui
