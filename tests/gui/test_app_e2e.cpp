// The real program end to end, with the embedded demo server, under the GUI test runner
// (private session bus, Xvfb, temporary HOME and XDG folders).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/desktop_process.hpp"
#include "support/x11_windows.hpp"

using namespace corv::test;
using namespace std::chrono_literals;

namespace {

class AppEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = tmp && *tmp ? tmp : "/tmp";
    std::string tmpl = base + "/corv-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    data_ = root_ + "/data";
    ASSERT_EQ(mkdir(data_.c_str(), 0700), 0);
    ASSERT_TRUE(x_.ok()) << "no display";
  }
  void TearDown() override {
    if (HasFailure()) std::fprintf(stderr, "--- desktop.log\n%s\n--- output\n%s\n", log().c_str(),
                                   read_file(root_ + "/output.txt").c_str());
    std::system(("rm -rf '" + root_ + "'").c_str());
  }

  void start(std::vector<std::string> args, std::vector<std::string> env = {}) {
    // Tests run side by side: each server takes a free port.
    if (args.empty()) args = {"--data=" + data_, "--port", "0"};
    ASSERT_TRUE(desktop_.start(CORV_TEST_DESKTOP, args, env, root_ + "/output.txt"));
  }
  std::string log() const { return read_file(data_ + "/logs/desktop.log"); }
  bool log_has(const std::string& s) const { return log().find(s) != std::string::npos; }
  void wait_log(const std::string& s, std::chrono::milliseconds limit = 60s) {
    ASSERT_TRUE(eventually([&] { return log_has(s); }, limit)) << "no \"" << s << "\" in the log";
  }
  std::vector<X11::Found> windows() { return x_.windows(desktop_.pid(), "Corvane"); }
  // The main window is the largest window titled "Corvane"; dialogs are smaller.
  std::optional<X11::Found> main_window() {
    auto ws = windows();
    if (ws.empty()) return std::nullopt;
    return *std::max_element(ws.begin(), ws.end(), [](auto& a, auto& b) {
      return a.width * a.height < b.width * b.height;
    });
  }
  std::optional<X11::Found> dialog() {
    auto ws = windows();
    for (auto& w : ws)
      if (w.width < 1000 && w.height < 700) return w;
    return std::nullopt;
  }
  size_t count(const std::string& s) const {
    std::string l = log();
    size_t n = 0;
    for (size_t at = l.find(s); at != std::string::npos; at = l.find(s, at + 1)) ++n;
    return n;
  }
  std::vector<std::string> serving_origins() const {
    std::vector<std::string> out;
    std::string l = log();
    std::regex re("server: .*serving (http://[^ ]+) from");
    for (std::sregex_iterator it(l.begin(), l.end(), re), end; it != end; ++it)
      out.push_back((*it)[1]);
    return out;
  }
  void close_main_window() {
    auto w = main_window();
    ASSERT_TRUE(w);
    x_.close(w->id);
  }
  void write_settings(const std::string& theme) {
    std::ofstream(data_ + "/settings.json")
        << "{\"format\": \"corvane-settings\", \"formatVersion\": 1, \"settings\": {\"theme\": \""
        << theme << "\"}}\n";
  }

  std::string root_, data_;
  Desktop desktop_;
  X11 x_;
};

}  // namespace

TEST_F(AppEndToEnd, OpensLogsItsStartAndStopsTheServerOnClose) {
  // A server that takes a few seconds, as a real one can, so the placeholder paints first
  // even on a busy machine (where building the window alone can take two seconds).
  start({}, {"CORV_DEMO_TEST=copying=9,copying-interval-ms=500"});
  wait_log("] startup summary ");
  for (const char* m : {"main", "decode done", "window built", "placeholder painted",
                        "server spawned", "server ready", "navigated", "page painted"})
    EXPECT_TRUE(log_has("] startup " + std::string(m) + " at ")) << m;
  EXPECT_EQ(count("] startup summary "), 1u);
  std::smatch m;
  std::string l = log();
  ASSERT_TRUE(std::regex_search(l, m, std::regex("startup summary ((?:[a-z-]+=[0-9]+ ?)+)\n")));
  for (const char* label : {"main=", "window-built=", "placeholder-painted=", "server-ready=",
                            "navigated=", "page-painted="})
    EXPECT_NE(m[1].str().find(label), std::string::npos) << label;
  EXPECT_FALSE(log_has("the placeholder did not paint in time"));

  auto w = main_window();
  ASSERT_TRUE(w);
  close_main_window();
  auto status = desktop_.wait_exit(20s);
  ASSERT_TRUE(status) << "still running after its window closed";
  EXPECT_EQ(*status, 0);
  // The server saw its standard input close and stopped on its own.
  EXPECT_TRUE(std::regex_search(log(), std::regex("server: .*stopped")));
}

// The placeholder's own colours for the setting. The window's background, which shows only
// where a page paints nothing, is checked with a bare page in the window tests.
TEST_F(AppEndToEnd, ThemeSettingPaintsThePlaceholder) {
  struct Case {
    const char* theme;
    X11::Pixel want;
  } cases[] = {{"dark", {9, 11, 14}}, {"light", {238, 240, 243}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.theme);
    write_settings(c.theme);
    // The server takes its time, so the placeholder stays up.
    start({}, {"CORV_DEMO_TEST=copying=30,copying-interval-ms=500"});
    wait_log("] startup placeholder painted at ");
    std::this_thread::sleep_for(500ms);
    auto w = main_window();
    ASSERT_TRUE(w);
    auto px = x_.pixel(w->x + static_cast<int>(w->width) / 2, w->y + static_cast<int>(w->height) / 2);
    ASSERT_TRUE(px);
    EXPECT_NEAR(px->r, c.want.r, 2);
    EXPECT_NEAR(px->g, c.want.g, 2);
    EXPECT_NEAR(px->b, c.want.b, 2);
    EXPECT_FALSE(log_has("] startup navigated at "));
    close_main_window();
    auto status = desktop_.wait_exit(20s);
    ASSERT_TRUE(status);
    std::remove((data_ + "/logs/desktop.log").c_str());
    desktop_ = Desktop();
  }
}

TEST_F(AppEndToEnd, LinksToOtherOriginsGoToTheDesktopHandler) {
  const char* xdg_data = std::getenv("XDG_DATA_HOME");
  const char* xdg_config = std::getenv("XDG_CONFIG_HOME");
  ASSERT_TRUE(xdg_data && xdg_config);
  std::string record = root_ + "/opened.txt";
  std::string script = root_ + "/record-url";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << record << "'\n";
  chmod(script.c_str(), 0700);
  std::string apps = std::string(xdg_data) + "/applications";
  std::system(("mkdir -p '" + apps + "' '" + xdg_config + "'").c_str());
  std::ofstream(apps + "/corv-recorder.desktop")
      << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << script
      << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;\n";
  std::ofstream(std::string(xdg_config) + "/mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=corv-recorder.desktop\n"
         "x-scheme-handler/http=corv-recorder.desktop\n";

  start({});
  wait_log("] startup page painted at ");
  std::this_thread::sleep_for(500ms);
  auto w = main_window();
  ASSERT_TRUE(w);
  // The demo page keeps its external links in the bottom-left corner.
  int x = w->x + 40, y = w->y + static_cast<int>(w->height) - 20;
  std::system(("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1").c_str());
  ASSERT_TRUE(eventually([&] { return read_file(record).find("https://corvane.example/") != std::string::npos; }, 15s))
      << "the desktop's handler was not asked";
  // The page stays: the window still shows the server's page and nothing failed.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(main_window());
  EXPECT_FALSE(log_has("error: "));
  EXPECT_EQ(count("] startup navigated at "), 1u);
  close_main_window();
  auto status = desktop_.wait_exit(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
}

TEST_F(AppEndToEnd, DataWithoutAFolderIsAFatalDialog) {
  start({"--data="});
  std::optional<X11::Found> d;
  ASSERT_TRUE(eventually([&] { return (d = dialog()).has_value(); }, 30s)) << "no dialog";
  // Only the dialog: no main window was opened, and no data folder means no log file.
  EXPECT_EQ(windows().size(), 1u);
  x_.close(d->id);
  auto status = desktop_.wait_exit(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
}

TEST_F(AppEndToEnd, ACrashAsksAndRestartComesBackOnTheSameOrigin) {
  start({}, {"CORV_DEMO_TEST=crash-after-ready=5000"});
  wait_log("] startup page painted at ");
  std::optional<X11::Found> d;
  ASSERT_TRUE(eventually([&] { return (d = dialog()).has_value(); }, 30s)) << "no crash dialog";
  std::system(("xdotool windowfocus --sync " + std::to_string(d->id) + " key Return").c_str());
  // The new server announced the same origin; then it crashes again and asks again.
  ASSERT_TRUE(eventually([&] { return serving_origins().size() >= 2; }, 30s));
  auto origins = serving_origins();
  EXPECT_EQ(origins[0], origins[1]);
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(log_has("error: "));
  ASSERT_TRUE(eventually([&] { return (d = dialog()).has_value(); }, 30s)) << "no second crash dialog";
  // Closing the crash dialog without Restart ends the program with 1.
  x_.close(d->id);
  auto status = desktop_.wait_exit(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
}
