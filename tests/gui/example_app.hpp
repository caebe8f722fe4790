#pragma once
// A small application built on the window shell for the GUI tests: its own "corv" scheme
// with test pages, a handful of commands, scripted dialogs and URL opener, and a loopback
// HTTP server for remote-origin pages.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <thread>

#include "shell/app.hpp"
#include "shell/core_manifests.hpp"

namespace corv::gui {

using namespace corv::shell;

// Helpers every test page gets (prepended to its script).
inline const char* kPagePrelude = R"JS(
const I = window.__CORV_IPC__;
function describe(v) {
  if (v instanceof ArrayBuffer) return { arraybuffer: v.byteLength, bytes: Array.from(new Uint8Array(v).slice(0, 4)) };
  return v;
}
async function t(p) {
  try { return { ok: describe(await p) }; }
  catch (e) { return { err: e, isError: e instanceof Error }; }
}
function done(r) { document.title = 'done:' + JSON.stringify(r); }
)JS";

inline std::string page(const std::string& script, const std::string& body = "") {
  return "<!doctype html><html><head><meta charset=utf-8><title>loading</title></head><body>" + body +
         "<script>" + kPagePrelude + script + "</script></body></html>";
}

class ExampleApp {
 public:
  std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
  std::shared_ptr<ScriptedUrlOpener> opener = std::make_shared<ScriptedUrlOpener>();
  std::map<std::string, std::string> pages;  // path -> html, for corv://localhost and HTTP
  std::atomic<int> handled{0};
  int port = 0;

  ExampleApp() {
    server_.set_keep_alive_max_count(1000);
    server_.Get(".*", [this](const httplib::Request& rq, httplib::Response& rs) {
      auto it = pages.find(rq.path);
      if (it == pages.end()) {
        rs.status = 404;
        return;
      }
      // A page under a .bin name comes as a file to save, as a server's export does.
      bool attachment = rq.path.size() > 4 && rq.path.compare(rq.path.size() - 4, 4, ".bin") == 0;
      if (attachment) rs.set_header("Content-Disposition", "attachment");
      rs.set_content(it->second, attachment ? "application/octet-stream" : "text/html; charset=utf-8");
    });
    port = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] {
      server_.listen_after_bind();
      listen_done_ = true;
    });
  }
  ~ExampleApp() {
    // stop() does nothing until the accept loop runs, and a short test under load can end
    // before its thread got that far: ask again until the loop has ended.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!listen_done_.load()) {
      server_.stop();
      if (std::chrono::steady_clock::now() > give_up) {
        std::fprintf(stderr, "the example application's HTTP server did not stop within 30 s\n");
        std::abort();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    thread_.join();
  }

  std::string http(const std::string& host, const std::string& path) const {
    return "http://" + host + ":" + std::to_string(port) + path;
  }

  static Context context() {
    Context c;
    c.product_name = "Example";
    c.identifier = "org.corvane.ShellExample";
    c.version = {0, 1, 0, {}, {}};
    c.icon_width = c.icon_height = 32;
    c.icon_rgba.assign(32 * 32 * 4, 200);
    c.manifests.push_back(command_manifest(
        "__app-acl__", "", "", {"echo", "bytes", "fail_obj", "fail_text", "count", "drop", "missing"}));
    return c;
  }

  AppBuilder builder() {
    AppBuilder b;
    b.dialogs(dialogs).url_opener(opener);
    b.uri_scheme("corv", [this](SchemeRequest rq, SchemeResponder r) {
      std::string path = rq.url.substr(std::string("corv://localhost").size());
      auto q = path.find('?');
      if (q != std::string::npos) path.resize(q);
      SchemeResponse resp;
      auto it = pages.find(path);
      std::string html = it == pages.end() ? std::string("<p>none</p>") : it->second;
      resp.status = it == pages.end() ? 404 : 200;
      resp.headers = {{"Content-Type", "text/html; charset=utf-8"}};
      resp.body.assign(html.begin(), html.end());
      r.respond(std::move(resp));
    });
    b.commands([this](AppHandle& app, Invocation& call) { return command(app, call); });
    return b;
  }

  bool command(AppHandle& app, Invocation& call) {
    ++handled;
    const auto& c = call.command;
    auto r = call.responder;
    if (c == "echo") {
      if (call.body.raw) {
        r.resolve_json(nlohmann::json({{"raw", call.body.bytes.size()}}).dump());
      } else {
        r.resolve_json(nlohmann::json({{"args", call.body.json}, {"window", r.window_label()},
                                       {"origin", r.caller().origin.serialize()}}).dump());
      }
      return true;
    }
    if (c == "bytes") {
      size_t n = call.body.json.value("n", 0);
      std::vector<uint8_t> b(n);
      for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7);
      r.resolve_bytes(std::move(b));
      return true;
    }
    if (c == "fail_obj") {
      r.reject_json(R"({"code":"bad_request","message":"no"})");
      return true;
    }
    if (c == "fail_text") {
      r.reject_text("plain failure");
      return true;
    }
    if (c == "count") {
      // Messages from a worker thread, then the answer.
      auto ch = r.channel(call.body.json.value("chan", std::string()));
      if (!ch) {
        r.reject_text(ch.error());
        return true;
      }
      int n = call.body.json.value("n", 0);
      app.spawn([ch = *ch, n, r] {
        for (int i = 0; i < n; ++i) (void)ch.send(std::to_string(i));
        r.resolve_json(std::to_string(n));
      });
      return true;
    }
    if (c == "drop") return true;  // taken, never answered
    return false;  // "missing" and the rest
  }

  // Waits until the window's title starts with "done:" and returns the rest.
  static std::string wait_done(const AppHandle& app, const std::string& label,
                               std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto t = app.run_on_main_blocking([app, label] {
        std::string title;
        if (auto w = app.get_window(label))
          (void)w->with_webview([&](WebKitWebView* v) {
            if (const char* s = webkit_web_view_get_title(v)) title = s;
          });
        return title;
      });
      if (!t) return "error: " + t.error();
      if (t->rfind("done:", 0) == 0) return t->substr(5);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "timeout";
  }

  // Runs the app; scenario runs on a worker thread once the loop is ready.
  int run(AppBuilder b, std::function<void(AppHandle)> scenario, RunEventHandler on_event = {}) {
    b.setup([scenario](AppHandle h) {
      std::thread([h, scenario] { scenario(h); }).detach();
    });
    auto app = b.build(context());
    if (!app) {
      ADD_FAILURE() << app.error();
      return -1;
    }
    app_ = std::move(*app);
    return app_->run(std::move(on_event));
  }

  AppHandle handle() const { return app_->handle(); }

 private:
  httplib::Server server_;
  std::atomic<bool> listen_done_{false};
  std::thread thread_;
  std::unique_ptr<App> app_;
};

// GTK's settings are the process's: a test that changes them puts them back once its
// application has ended (on this, the GTK main thread), so later tests start from the same.
class GtkThemeSettingsRestore {
 public:
  ~GtkThemeSettingsRestore() {
    GtkSettings* s = gtk_settings_get_default();
    if (!s || !captured_) return;
    g_object_set(s, "gtk-application-prefer-dark-theme", dark_, "gtk-theme-name",
                 name_ ? name_->c_str() : nullptr, nullptr);
  }
  // From a worker thread while the application runs.
  void capture(const AppHandle& h) {
    auto v = h.run_on_main_blocking([this] {
      GtkSettings* s = gtk_settings_get_default();
      if (!s) return false;
      gchar* name = nullptr;
      g_object_get(s, "gtk-application-prefer-dark-theme", &dark_, "gtk-theme-name", &name, nullptr);
      if (name) name_ = std::string(name);
      g_free(name);
      return true;
    });
    captured_ = v && *v;
  }

 private:
  bool captured_ = false;
  gboolean dark_ = FALSE;
  std::optional<std::string> name_;
};

inline Capability capability(std::string id, bool local, std::vector<std::string> remote,
                             std::vector<std::string> perms) {
  Capability c;
  c.identifier = std::move(id);
  c.local = local;
  c.remote_urls = std::move(remote);
  c.windows = {"main"};
  c.permissions = std::move(perms);
  return c;
}

// The page's result ("done:" title text) as JSON; a run that did not end with 0 or a result
// that is no JSON fails the test.
inline nlohmann::json page_result(int status, const std::string& result) {
  EXPECT_EQ(status, 0);
  auto v = nlohmann::json::parse(result, nullptr, false);
  EXPECT_FALSE(v.is_discarded()) << result;
  return v;
}

inline WindowOptions main_window(std::string url) {
  WindowOptions o;
  o.label = "main";
  o.url = std::move(url);
  o.title = "Example";
  o.inner_size = LogicalSize{800, 600};
  return o;
}

}  // namespace corv::gui
