// The real program on its demo server: the page saves a component, an export and a
// download, and each native save dialog is answered by typing a path as a person does.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "support/desktop_process.hpp"
#include "support/files.hpp"
#include "support/x11_windows.hpp"

using namespace corv::test;
using namespace std::chrono_literals;

namespace {

std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

unsigned mode_of(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

}  // namespace

TEST(SavingEndToEnd, ComponentExportAndDownloadLandInTheTypedFiles) {
  const char* home = std::getenv("HOME");
  const char* config = std::getenv("XDG_CONFIG_HOME");
  ASSERT_TRUE(home && *home == '/' && config && *config == '/');
  // The dialogs start in the Downloads folder of the user's XDG configuration.
  std::string downloads = std::string(home) + "/Downloads";
  std::filesystem::create_directories(downloads);
  std::ofstream(std::string(config) + "/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
  std::string root = std::string(home) + "/e2e";
  std::string data = root + "/data", chosen = root + "/chosen";
  std::filesystem::create_directories(data);
  std::filesystem::create_directories(chosen);

  X11 x;
  ASSERT_TRUE(x.ok()) << "no display";
  // Dialogs come and go while the window tree is walked: a vanished window is no failure.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  Desktop desktop;
  ASSERT_TRUE(desktop.start(CORV_TEST_DESKTOP, {"--data=" + data, "--port", "0"}, {"CORV_DEMO_TEST=page-saving"},
                            root + "/output.txt"));
  auto log = [&] { return slurp(data + "/logs/desktop.log"); };
  auto log_has = [&](const std::string& s) { return log().find(s) != std::string::npos; };

  // The save dialog carries no title of its own; it is the large window GTK names after the
  // program.
  auto answer_dialog = [&](const std::string& typed) {
    std::vector<X11::Found> found;
    ASSERT_TRUE(eventually([&] {
      found.clear();
      for (auto& w : x.windows(desktop.pid(), "corvane-desktop"))
        if (w.width > 300 && w.height > 200) found.push_back(w);
      return found.size() == 1;
    }, 60s)) << "no save dialog (" << found.size() << ")\n" << log();
    std::this_thread::sleep_for(1s);  // the dialog takes keys once it has loaded its folder
    std::string id = std::to_string(found[0].id);
    ASSERT_EQ(std::system(("xdotool windowfocus --sync " + id + " key ctrl+a").c_str()), 0);
    ASSERT_EQ(std::system(("xdotool windowfocus --sync " + id + " type --delay 40 '" + typed + "'").c_str()), 0);
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(std::system(("xdotool windowfocus --sync " + id + " key Return").c_str()), 0);
    ASSERT_TRUE(eventually([&] {
      for (auto& w : x.windows(desktop.pid(), "corvane-desktop"))
        if (w.id == found[0].id) return false;
      return true;
    }, 20s)) << "the dialog stayed open";
  };

  // save_component: typed without an extension, saved with the suggested one.
  answer_dialog(chosen + "/bracket");
  ASSERT_TRUE(eventually([&] { return log_has("page: save_component -> \"" + chosen + "/bracket.json\""); }, 30s))
      << log();
  EXPECT_EQ(slurp(chosen + "/bracket.json"), R"({"part":"bracket"})");
  EXPECT_EQ(mode_of(chosen + "/bracket.json"), 0600u);

  // save_export: the page's "../../cube.stl" is offered as cube.stl; the server writes it.
  answer_dialog(chosen + "/cube.stl");
  ASSERT_TRUE(eventually([&] { return log_has("page: save_export -> {"); }, 30s)) << log();
  EXPECT_TRUE(log_has("page: save_export chose: \"cube.stl\"")) << log();
  std::string stl = slurp(chosen + "/cube.stl");
  EXPECT_EQ(stl.rfind("solid corvane\n", 0), 0u) << stl.substr(0, 40);
  EXPECT_TRUE(log_has("page: save_export -> {\"bytes\":" + std::to_string(stl.size()) + ",\"folder\":\"" + chosen +
                      "\",\"name\":\"cube.stl\"}"))
      << log();
  EXPECT_EQ(mode_of(chosen + "/cube.stl"), 0600u);

  // The download link: the shell's own dialog and request, never a file of WebKit's.
  ASSERT_TRUE(eventually([&] { return log_has("page: download: clicking"); }, 30s)) << log();
  answer_dialog(chosen + "/downloaded.stl");
  ASSERT_TRUE(eventually([&] { return slurp(chosen + "/downloaded.stl") == stl; }, 30s)) << log();
  EXPECT_EQ(mode_of(chosen + "/downloaded.stl"), 0600u);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(corv::testing::folder_entries(chosen), (std::set<std::string>{"bracket.json", "cube.stl", "downloaded.stl"}));
  EXPECT_TRUE(corv::testing::folder_entries(downloads).empty());

  for (auto& w : x.windows(desktop.pid(), "Corvane")) x.close(w.id);
  auto status = desktop.wait_exit(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
}
