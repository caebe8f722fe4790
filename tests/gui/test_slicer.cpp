// Choosing a printer's slicer through the chooser (scripted) and reading it back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/slicer/choice.hpp"
#include "common/sha256.hpp"
#include "gui/example_app.hpp"

namespace corv::gui {
namespace {

namespace slicer = app::slicer;

std::string read_all(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Folder {
  std::string path;
  Folder() {
    char tmpl[] = "/tmp/corv-gui-slicer-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~Folder() { std::filesystem::remove_all(path); }
  std::string write(const std::string& name, const std::string& text, mode_t mode) const {
    std::string p = path + "/" + name;
    std::ofstream(p) << text;
    ::chmod(p.c_str(), mode);
    return p;
  }
};

std::string answer_text(const Expected<std::string, app::CommandError>& r) {
  return r ? *r : "error: " + r.error().message;
}

FileAnswer chosen(const std::string& path) { return FileAnswer{FileAnswer::Chosen, path}; }

TEST(SlicerChoice, TheChooserPicksChecksAndStoresTheProgram) {
  Folder programs;
  std::string exe = programs.write("prusa-slicer", "#!/bin/sh\n", 0755);
  std::string plain = programs.write("notes.txt", "x", 0644);
  std::filesystem::create_directory(programs.path + "/Folder.app");
  std::string link = programs.path + "/current";
  ASSERT_EQ(::symlink(exe.c_str(), link.c_str()), 0);
  std::string refused_tail =
      " is missing or is not a launchable slicer. Choose an installed application in the Printer panel.";

  ExampleApp ex;
  struct Step {
    const char* name;
    std::optional<std::string> target;
    std::optional<FileAnswer> answer;  // none: no chooser expected
    std::string want;                  // command result, or "error: message"
    std::optional<std::string> stored;  // the choice file's bytes afterwards; none: no file
  } steps[] = {
      {"nothing stored", std::string("prusa"), FileAnswer{FileAnswer::Cancelled, {}}, "null", std::nullopt},
      {"a program", std::string("prusa"), chosen(exe), R"({"target":"prusa","path":")" + exe + "\"}",
       R"({"target":"prusa","path":")" + exe + "\"}"},
      {"cancel keeps it", std::string("other"), FileAnswer{FileAnswer::Cancelled, {}},
       R"({"target":"prusa","path":")" + exe + "\"}", R"({"target":"prusa","path":")" + exe + "\"}"},
      {"a folder", std::string("prusa"), chosen(programs.path + "/Folder.app"),
       "error: " + programs.path + "/Folder.app" + refused_tail, R"({"target":"prusa","path":")" + exe + "\"}"},
      {"not executable", std::string("prusa"), chosen(plain), "error: " + plain + refused_tail,
       R"({"target":"prusa","path":")" + exe + "\"}"},
      {"relative", std::string("prusa"), chosen("bin/prusa-slicer"), "error: bin/prusa-slicer" + refused_tail,
       R"({"target":"prusa","path":")" + exe + "\"}"},
      {"not local", std::string("prusa"), FileAnswer{FileAnswer::NotLocal, {}},
       "error: Choose an installed slicer on this computer.", R"({"target":"prusa","path":")" + exe + "\"}"},
      {"a link stays a link", std::string("cura"), chosen(link), R"({"target":"cura","path":")" + link + "\"}",
       R"({"target":"cura","path":")" + link + "\"}"},
      {"no target clears", std::nullopt, std::nullopt, "null", std::nullopt},
      {"clearing again", std::nullopt, std::nullopt, "null", std::nullopt},
  };
  for (const auto& s : steps)
    if (s.answer) ex.dialogs->push_file_answer(*s.answer);

  std::vector<std::string> got, stored, got_back;
  std::vector<bool> present;
  std::string file;
  mode_t mode = 0;
  int status = ex.run(ex.builder(), [&](AppHandle h) {
    auto located = slicer::locate_slicer_choice(h, "printer-1");
    if (located) file = *located;
    for (const auto& s : steps) {
      got.push_back(answer_text(slicer::choose_slicer(h, "printer-1", s.target, "main")));
      present.push_back(::access(file.c_str(), F_OK) == 0);
      stored.push_back(read_all(file));
      got_back.push_back(answer_text(slicer::get_slicer(h, "printer-1")));
      struct stat st{};
      if (std::string(s.name) == "a program" && ::stat(file.c_str(), &st) == 0) mode = st.st_mode & 07777;
    }
    (void)h.exit(0);
  });
  ASSERT_EQ(status, 0);
  ASSERT_EQ(got.size(), std::size(steps));
  const char* xdg = std::getenv("XDG_DATA_HOME");
  ASSERT_TRUE(xdg && *xdg == '/') << "the GUI runner sets an absolute XDG_DATA_HOME";
  EXPECT_EQ(file, std::string(xdg) + "/org.corvane.ShellExample/slicers/" + hex_digest("printer-1") + ".json");
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(steps[i].name);
    EXPECT_EQ(got[i], steps[i].want);
    EXPECT_EQ(present[i], steps[i].stored.has_value());
    if (steps[i].stored) {
      EXPECT_EQ(stored[i], *steps[i].stored);
      EXPECT_EQ(got_back[i], *steps[i].stored) << "get_slicer reads back what is stored";
    } else {
      EXPECT_EQ(got_back[i], "null");
    }
  }
  EXPECT_EQ(mode, 0600u);
  // One chooser per step with a target, each the same: titled, no filter.
  auto records = ex.dialogs->records();
  size_t choosers = 0;
  for (const auto& r : records) {
    ASSERT_EQ(r.kind, ScriptedDialogs::Record::Open);
    EXPECT_EQ(r.open.title, std::optional<std::string>("Choose a trusted slicer application to run for this printer"));
    EXPECT_FALSE(r.open.filter);
    EXPECT_EQ(r.open.parent, std::optional<std::string>("main"));
    ++choosers;
  }
  EXPECT_EQ(choosers, 8u);
}

}  // namespace
}  // namespace corv::gui
