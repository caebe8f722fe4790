// Choosing a printer's slicer through the chooser (scripted) and reading it back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/slicer/choice.hpp"
#include "app/saving_state.hpp"
#include "app/slicer/launch.hpp"
#include "server/process.hpp"
#include "common/sha256.hpp"
#include "gui/example_app.hpp"
#include "support/child_process.hpp"

namespace corv::gui {
namespace {

namespace slicer = app::slicer;
using corv::test::start_sh;

// Runs the slicer code inside an ExampleApp whose dialogs are scripted, then checks what came
// back. Tests that need an answer queue it on ex.dialogs before ex.run. The calls under test run
// in the callback given to ex.run, which ends the loop with h.exit(0). The assertions follow after
// the run, on values the callback stored in captured locals and on the dialogs that were recorded.
// The programs to choose and the watched child are real files and a real process.
std::string read_all(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A temporary directory that lives as long as the object. The destructor deletes it with its
// contents, so the object must outlive the use of its paths, and a copy would delete the same
// directory.
struct Folder {
  std::string path;
  Folder() {
    char tmpl[] = "/tmp/corv-gui-slicer-XXXXXX";
    // mkdtemp writes the final name over the X's, which is why tmpl is a writable array and not a
    // pointer to a literal.
    path = mkdtemp(tmpl);
  }
  ~Folder() { std::filesystem::remove_all(path); }
  std::string write(const std::string& name, const std::string& text, mode_t mode) const {
    std::string p = path + "/" + name;
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // mode changes. The chmod then sets the exact mode, whatever the umask left.
    std::ofstream(p) << text;
    ::chmod(p.c_str(), mode);
    return p;
  }
};

// Folds success and failure into one string, so that a step can state either outcome in its single
// want field.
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
  // The steps share one printer and run in order, so each starts from what the one before left.
  // "cancel keeps it" asks for other yet still expects the prusa choice stored by "a program", and
  // the refused steps expect that same choice. Moving a step changes what its neighbours must
  // expect.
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
  // Answers are queued in step order before the loop starts. The two clearing steps queue none; a
  // step that opened an unexpected chooser, or skipped its own, would shift the answers of later
  // steps.
  for (const auto& s : steps)
    if (s.answer) ex.dialogs->push_file_answer(*s.answer);

  std::vector<std::string> got, stored, got_back;
  std::vector<bool> present;
  std::string file;
  mode_t mode = 0;
  int status = ex.run(ex.builder(), [&](AppHandle h) {
    // Needs the running app's handle, so it is asked here. If it fails, file stays empty and the
    // path comparison after the run reports it.
    auto located = slicer::locate_slicer_choice(h, "printer-1");
    if (located) file = *located;
    for (const auto& s : steps) {
      got.push_back(answer_text(slicer::choose_slicer(h, "printer-1", s.target, "main")));
      // Kept apart from the contents because read_all returns an empty string for a missing file
      // as well as for an empty one.
      present.push_back(::access(file.c_str(), F_OK) == 0);
      stored.push_back(read_all(file));
      got_back.push_back(answer_text(slicer::get_slicer(h, "printer-1")));
      struct stat st{};
      // Taken at the first step that creates the file. The mask drops the file type bits, so a
      // regular file's 0100600 becomes 0600.
      if (std::string(s.name) == "a program" && ::stat(file.c_str(), &st) == 0) mode = st.st_mode & 07777;
    }
    (void)h.exit(0);
  });
  ASSERT_EQ(status, 0);
  // The loop below indexes the result vectors by step, so their length must be right first.
  ASSERT_EQ(got.size(), std::size(steps));
  const char* xdg = std::getenv("XDG_DATA_HOME");
  ASSERT_TRUE(xdg && *xdg == '/') << "the GUI runner sets an absolute XDG_DATA_HOME";
  // The file is named by the digest of the printer id, not by the id itself.
  EXPECT_EQ(file, std::string(xdg) + "/org.corvane.ShellExample/slicers/" + hex_digest("printer-1") + ".json");
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(steps[i].name);
    EXPECT_EQ(got[i], steps[i].want);
    EXPECT_EQ(present[i], steps[i].stored.has_value());
    if (steps[i].stored) {
      // Compares bytes, so key order and the absence of spaces in the JSON count too.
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
  // Ten steps less the two without a target. Refused and cancelled choices opened a chooser as
  // well.
  EXPECT_EQ(choosers, 8u);
}

// Whether the page takes notices is read when the slicer ends, not when it started: a page
// that reloads meanwhile gets the native dialog instead of an event it would miss.
TEST(SlicerWatch, TheFailureNoticeFollowsThePagesStateWhenTheSlicerEnds) {
  // native says whether a dialog is expected; it is true exactly where ready_at_end is false,
  // whatever ready_at_start says.
  struct Case {
    const char* name;
    bool ready_at_start, ready_at_end;
    bool native;
  } cases[] = {
      {"page ready throughout", true, true, false},
      {"page reloading when it ends", true, false, true},
      {"page never ready", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExampleApp ex;
    // Shared and atomic because the flag is changed after it has been handed to the launch peers.
    auto ready = std::make_shared<std::atomic<bool>>(c.ready_at_start);
    int status = ex.run(ex.builder(), [&](AppHandle h) {
      // The 0.4 s leave time to store the end state below while the child still runs. Exit code 2
      // is what the message text later shows as "exit status: 2".
      pid_t pid = start_sh("sleep 0.4; exit 2");
      slicer::app_launch_peers(h, "http://127.0.0.1:1/", ready).watch(pid, "/opt/slicer", "/e/cube.3mf");
      ready->store(c.ready_at_end);
      // The watch reaps the child; the notice follows on the main loop.
      for (int i = 0; i < 300 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // A dialog is waited for; no dialog is given the same time to appear.
      for (int i = 0; i < (c.native ? 250 : 15) && ex.dialogs->records().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      (void)h.exit(0);
    });
    ASSERT_EQ(status, 0);
    auto records = ex.dialogs->records();
    // Here the callback waited 15 times 20 ms, 0.3 s, for a dialog that should not come. The
    // continue keeps the checks on records[0] away from an empty list.
    if (!c.native) {
      EXPECT_TRUE(records.empty());
      continue;
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].kind, ScriptedDialogs::Record::Message);
    EXPECT_EQ(records[0].message.title, "Slicer exited with an error");
    EXPECT_EQ(records[0].message.text, "/opt/slicer returned exit status: 2. The project is saved at /e/cube.3mf.");
    EXPECT_EQ(records[0].message.kind, MessageKind::Info);
  }
}

TEST(SlicerLaunch, TheCuraQuestionIsAWarningWithItsOwnButton) {
  ExampleApp ex;
  // One answer for each confirm_cura call below, in order: Cancel must give false and Ok must give
  // true.
  ex.dialogs->push_message_answer(DialogAnswer::Cancel);
  ex.dialogs->push_message_answer(DialogAnswer::Ok);
  std::vector<bool> answers;
  int status = ex.run(ex.builder(), [&](AppHandle h) {
    auto peers = slicer::app_launch_peers(h, "http://127.0.0.1:1/", nullptr);
    answers.push_back(peers.confirm_cura());
    answers.push_back(peers.confirm_cura());
    (void)h.exit(0);
  });
  ASSERT_EQ(status, 0);
  EXPECT_EQ(answers, (std::vector<bool>{false, true}));
  auto records = ex.dialogs->records();
  // Two calls, two dialogs: the first answer is not reused for the second question.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message.title, "Corvane");
  EXPECT_EQ(records[0].message.text,
            "Cura may clear its current plate when opening a project. Save any work in Cura before continuing.");
  EXPECT_EQ(records[0].message.kind, MessageKind::Warning);
  EXPECT_EQ(records[0].message.ok_label, "Open in Cura");
  EXPECT_EQ(records[0].message.cancel_label, std::optional<std::string>("Cancel"));
}

TEST(SlicerLaunch, NothingIsReadBeforeTheServerAnnouncedItself) {
  ExampleApp ex;
  auto origin = std::make_shared<ServerOrigin>();
  AppBuilder b = ex.builder();
  // The managed state holds the same origin object as the test, so the set call inside the
  // callback is visible to open_in_slicer.
  b.manage(std::make_shared<app::Saving>(app::Saving{std::nullopt, origin}));
  json::Value request = {{"format", "3mf"}};
  // The outer optional tells a call that never ran from one that returned; the inner Expected
  // holds the result or the error.
  std::optional<Expected<json::Value, json::Value>> before, unknown_printer;
  int status = ex.run(std::move(b), [&](AppHandle h) {
    before = slicer::open_in_slicer(h, "p", request, nullptr);
    // The only change between two identical calls. The second gets past the server check and fails
    // on the missing slicer choice instead.
    origin->set("http://127.0.0.1:1");
    unknown_printer = slicer::open_in_slicer(h, "p", request, nullptr);
    (void)h.exit(0);
  });
  ASSERT_EQ(status, 0);
  ASSERT_TRUE(before && !*before);
  EXPECT_EQ(before->error(), app::internal_error("The server is starting.").to_json());
  ASSERT_TRUE(unknown_printer && !*unknown_printer);
  EXPECT_EQ(unknown_printer->error(), app::internal_error("Choose a slicer in the Printer panel.").to_json());
}

}  // namespace
}  // namespace corv::gui
