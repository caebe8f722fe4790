// save_component and save_export through the real page bridge and dispatch, with scripted
// save dialogs and a scripted export server.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/acl.hpp"
#include "app/capabilities.hpp"
#include "app/dispatch.hpp"
#include "app/saving/save_commands.hpp"
#include "app/saving_state.hpp"
#include "file_drop/drops.hpp"
#include "gui/example_app.hpp"
#include "server/process.hpp"
#include "support/raw_http_server.hpp"

namespace corv::gui {
namespace {

using nlohmann::json;
namespace ct = corv::testing;

// SavingApp runs a page script against the real saving commands and returns, as JSON, what the
// script handed to done. A test sets the origin and token and queues dialog answers before calling
// run, which registers the commands, opens the page over HTTP, waits for its result and ends the
// application. The tests then compare that result with the files written, the recorded dialogs and
// the requests that reached a scripted export server.
struct SavingApp {
  ExampleApp ex;
  std::shared_ptr<ServerOrigin> origin = std::make_shared<ServerOrigin>();
  std::optional<std::string> token = std::string(64, 'e');

  json run(const std::string& script) {
    ex.pages["/"] = page(script);
    AppBuilder b = ex.builder();
    // The token is taken at this point, so a test has to change it before run. The origin is a
    // shared object.
    b.manage(std::make_shared<app::Saving>(app::Saving{token, origin}));
    app::CommandBodies bodies;
    app::saving::add_saving_bodies(bodies);
    app::register_commands(b, std::make_shared<file_drop::SharedDrops>(), std::move(bodies));
    std::string url = ex.http("127.0.0.1", "/");
    std::string result;
    b.setup([&, url](AppHandle h) {
      // The waiting is done on a separate thread so that setup returns and the event loop can load
      // the page. The handle and address are copied because they belong to the setup callback,
      // while result outlives the thread's use of it: it is written before exit lets the
      // application's run return.
      std::thread([&, h, url] {
        // The page's address must have its capability before the window opens. If any step fails,
        // the result is a JSON string and not an array, which the tests' is_array checks report.
        auto cap = app::app_bar_capability(url);
        if (!cap || !h.add_capability(*cap) || !h.build_window(main_window(url)))
          result = "\"setup failed\"";
        else
          result = ExampleApp::wait_done(h, "main");
        (void)h.exit(0);
      }).detach();
    });
    Context c = ExampleApp::context();
    auto acl = app::app_acl_manifest();
    // Only the application's own manifest remains, so the commands are checked against the rules
    // it ships with.
    c.manifests.clear();
    if (acl) c.manifests.push_back(*acl);
    auto app = b.build(c);
    if (!app) {
      ADD_FAILURE() << app.error();
      return json();
    }
    return page_result((*app)->run(), result);
  }
};

TEST(SavingCommands, ComponentsAndExportsLandInTheChosenFiles) {
  // mkdtemp writes the final name into its argument, so this has to be a writable array.
  char tmpl[] = "/tmp/corv-gui-save-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  ct::RawHttpServer server([](const ct::RawRequest& rq) {
    // The string request 'fail' appears in the body as "fail" with its quotes, which selects the
    // error reply.
    if (rq.body.find("\"fail\"") != std::string::npos)
      return ct::http_reply(500, R"({"error":{"code":"disk","message":"The disk is full."}})");
    // The warning is deliberately a number: the page's result below has bytes, folder and name but
    // no warning.
    return ct::http_reply(200, R"({"bytes":5,"warning":7})");
  });
  // Every save dialog starts in the Downloads folder of the user's XDG configuration.
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  ASSERT_TRUE(config && *config == '/' && home && *home == '/');
  // Written before the application starts; the $HOME in it must be expanded, as the folder check
  // on every record shows.
  std::ofstream(std::string(config) + "/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
  SavingApp app;
  app.origin->set(server.origin().substr(0, server.origin().size() - 1));
  auto& d = *app.ex.dialogs;
  // The script awaits each call before the next, so the answers are used in the order of its four
  // calls.
  d.push_file_answer(FileAnswer{FileAnswer::Chosen, dir + "/bracket.json"});
  d.push_file_answer(FileAnswer{FileAnswer::Cancelled, {}});
  d.push_file_answer(FileAnswer{FileAnswer::Chosen, dir + "/cube.stl"});
  d.push_file_answer(FileAnswer{FileAnswer::Chosen, dir + "/other.stl"});
  json r = app.run(R"JS((async () => {
    const msgs = [];
    const chosen = new I.Channel(m => msgs.push(m));
    done([await t(I.invoke('save_component', { name: 'models/bracket.json', text: '{"a":1}' })),
          await t(I.invoke('save_component', { name: 'x.json', text: '' })),
          await t(I.invoke('save_export', { name: '../../cube.stl', request: { format: 'stl' }, chosen })),
          await t(I.invoke('save_export', { name: 'c.stl', request: 'fail', chosen })),
          msgs]);
  })();)JS");
  ASSERT_TRUE(r.is_array()) << r;
  EXPECT_EQ(r[0], json({{"ok", dir + "/bracket.json"}}));
  // Cancelling counts as success with null, not as an error.
  EXPECT_EQ(r[1], json({{"ok", nullptr}}));
  EXPECT_EQ(r[2], json({{"ok", {{"bytes", 5}, {"folder", dir}, {"name", "cube.stl"}}}}));
  EXPECT_EQ(r[3], json({{"err", {{"code", "disk"}, {"message", "The disk is full."}}}, {"isError", false}}));
  // The failed export's name is here too, so the channel reports the chosen file whether or not
  // the server then succeeds.
  EXPECT_EQ(r[4], json({"cube.stl", "other.stl"}));

  std::ifstream in(dir + "/bracket.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\"a\":1}");
  auto records = d.records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].save.suggested_name, "bracket.json");
  EXPECT_EQ(records[1].save.suggested_name, "x.json");
  EXPECT_EQ(records[2].save.suggested_name, "cube.stl");  // only the last component of the page's name
  for (const auto& rec : records) EXPECT_EQ(rec.save.folder, std::optional<std::string>(std::string(home) + "/Fetched"));
  auto rq = server.requests();
  // Four dialogs but two requests: components are written without the export server, and only the
  // exports reach it.
  ASSERT_EQ(rq.size(), 2u);
  EXPECT_EQ(rq[0].body, R"({"export":{"format":"stl"},"target":")" + dir + R"(/cube.stl"})");
  EXPECT_EQ(*rq[0].header("x-corv-save-token"), std::string(64, 'e'));
  std::filesystem::remove_all(dir);
}

TEST(SavingCommands, ExportsAreRefusedWithoutAServerOrToken) {
  // One of the two is missing in each round: first the origin with the token present, then the
  // token with an origin set.
  for (bool with_origin : {false, true}) {
    SCOPED_TRACE(with_origin);
    SavingApp app;
    if (with_origin) {
      app.origin->set("http://127.0.0.1:9");
      app.token.reset();
    }
    json r = app.run(R"JS((async () => {
      done([await t(I.invoke('save_export', { name: 'a.stl', request: {}, chosen: new I.Channel(() => {}) }))]);
    })();)JS");
    ASSERT_TRUE(r.is_array()) << r;
    EXPECT_EQ(r[0], json({{"err", {{"code", "internal"}, {"message", "This Corvane window cannot save files."}}},
                          {"isError", false}}));
    // The refusal comes before the dialog, so the user is not asked for a file that could not be
    // written.
    EXPECT_TRUE(app.ex.dialogs->records().empty());
  }
}

}  // namespace
}  // namespace corv::gui
