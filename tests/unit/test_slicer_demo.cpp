// Opening the demo server's 3MF export in a slicer, with the real export exchange: the
// stand-in slicer's record and end, the notices, and a real slicer reading the file.
#include <gtest/gtest.h>
#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/saving/post_export.hpp"
#include "app/slicer/launch.hpp"
#include "support/child_process.hpp"
#include "support/main_context.hpp"
#include "support/temp_dir.hpp"

namespace corv::app::slicer {
namespace {

using corv::testing::read_file;
using corv::testing::TempDir;
using json::Value;
using namespace std::chrono_literals;
using namespace corv::test;

// Starts a real server and learns its address from the first line it prints. home is declared
// before child and so destroyed after it, which keeps the server's folder in place while the child
// object is being torn down.
struct Demo {
  TempDir home;
  TestChild child;
  std::string origin;
  Demo() {
    ChildSpec spec;
    spec.program = CORV_TEST_SERVER;
    // Port 0 asks for any free port, so parallel test runs do not collide. The address is then
    // known only from the server's announcement.
    spec.argv = {"corvane-server", "--desktop", "--port", "0"};
    spec.unset = program_variables();
    spec.env = {{"CORV_HOME", home.path()}, {"CORV_DATA_SOURCE", "flag"}};
    child = TestChild::start(spec);
    auto line = child.read_line();
    // With exceptions turned off, a missing or broken line parses to a value that is no object,
    // and origin stays empty. A constructor cannot use the ASSERT macros, so each test has to
    // check origin before relying on the server.
    auto ready = nlohmann::json::parse(line.value_or(""), nullptr, false);
    if (ready.is_object()) origin = ready.value("origin", "");
  }
};

// The target has to equal the one in the stored choice, or the launch refuses the request before
// it reaches the server. The name "cube" becomes cube.3mf in the exports folder.
Value slicer_request(const std::string& target) {
  return Value{{"format", "3mf"}, {"perPart", false}, {"threeMf", {{"target", target}}},
               {"openId", "open-1"}, {"expectedRevision", 0}, {"name", "cube"}};
}

struct DemoLaunch : ::testing::Test {
  Demo demo;
  TempDir data;
  TempDir slicer_dir;
  std::string program = slicer_dir / "slicer";
  std::string choice = data / "slicers/printer.json";
  GMainContext* ctx = g_main_context_new();
  std::vector<Notice> notices;
  // ended and started are set by the watch peer and read by the tests and TearDown. Together they
  // tell whether a child is still there to be killed.
  bool ended = false;
  pid_t started = 0;

  void SetUp() override {
    ASSERT_FALSE(demo.origin.empty()) << "the demo server did not announce itself";
    ASSERT_EQ(std::system(("cp '" CORV_FAKE_SLICER "' '" + program + "'").c_str()), 0);
    ASSERT_TRUE(write_slicer_choice(choice, Slicer{"prusa", program}));
  }
  void TearDown() override {
    // Once the end has been reported the child is already reaped and its pid may belong to another
    // process, so only a child that has not ended is killed.
    if (started > 0 && !ended) {
      ::kill(started, SIGKILL);
      ::waitpid(started, nullptr, 0);
    }
    g_main_context_unref(ctx);
  }
  LaunchPeers peers() {
    LaunchPeers p;
    std::string origin = demo.origin;
    p.post_export = [origin](const Value& request) { return saving::post_export(origin, std::nullopt, request); };
    p.confirm_cura = [] { return true; };
    // spawn is left unset, so the launch uses its own start. The two paths are copied into the
    // inner callback because the slicer ends later, when the references passed here may no longer
    // be valid.
    p.watch = [this](pid_t pid, const path::Bytes& slicer, const path::Bytes& three_mf) {
      started = pid;
      watch_child(ctx, pid, [this, slicer, three_mf](Expected<ChildEnd, IoError> end) {
        ended = true;
        if (auto n = slicer_end_notice(end, slicer, three_mf)) notices.push_back(*n);
      });
    };
    return p;
  }
  // The end of the slicer is delivered through ctx, so a test sees it only while it iterates that
  // context.
  bool run_until_ended(std::chrono::milliseconds limit = 20s) {
    return iterate_until(ctx, [this] { return ended; }, limit);
  }
};

TEST_F(DemoLaunch, TheSlicerOpensTheServersFileAndItsFailuresBecomeNotices) {
  struct Case {
    const char* behaviour;
    std::optional<std::string> first_sentence;  // none: no notice
  } cases[] = {
      {"exit 0", std::nullopt},
      {"exit 2", "returned exit status: 2."},
      {"signal 11", "returned signal: 11 (SIGSEGV)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    // The stream is a temporary that closes at the end of the statement, so the text is in the
    // file before the slicer starts and reads it.
    std::ofstream(program + ".behaviour") << c.behaviour << "\n";
    ::unlink((program + ".record").c_str());
    notices.clear();
    // Left true from the previous row, this flag would make the wait below return at once, before
    // the new slicer had ended.
    ended = false;
    auto r = launch_slicer_with_export(choice, slicer_request("prusa"), peers());
    ASSERT_TRUE(r) << r.error().dump();
    std::string three_mf = demo.home / "exports/cube.3mf";
    EXPECT_EQ((*r)["name"], "cube.3mf");
    EXPECT_EQ((*r)["folder"], demo.home / "exports");
    EXPECT_EQ((*r)["plateCount"], 1);
    // The size in the result is compared with the file on disk and not with a fixed number, so a
    // change in the exported model does not break the test.
    EXPECT_EQ((*r)["bytes"], read_file(three_mf).size());
    ASSERT_TRUE(run_until_ended());
    std::string rec = read_file(program + ".record");
    // argc 2 means the program name and a single argument. The line break after the path rules out
    // a longer path that merely starts the same way.
    EXPECT_NE(rec.find("argc 2\narg " + three_mf + "\n"), std::string::npos) << rec;
    if (!c.first_sentence) {
      EXPECT_TRUE(notices.empty());
      continue;
    }
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].title, "Slicer exited with an error");
    EXPECT_EQ(notices[0].body, program + " " + *c.first_sentence + " The project is saved at " + three_mf + ".");
  }
}

TEST_F(DemoLaunch, AServerRefusalIsPassedOnAsTheServerWroteItAndStartsNothing) {
  // The shell's checks pass; the server then refuses what it is sent (an unknown format).
  LaunchPeers p = peers();
  std::string origin = demo.origin;
  p.post_export = [origin](const Value&) {
    return saving::post_export(origin, std::nullopt, Value{{"format", "obj"}});
  };
  auto r = launch_slicer_with_export(choice, slicer_request("prusa"), p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (Value{{"code", "bad_request"}, {"message", "Unknown export format \"obj\". Use json, stl or 3mf."}}));
  // The watch peer alone sets started, so 0 shows that the launch never got as far as watching a
  // slicer.
  EXPECT_EQ(started, 0);
}

// A missing prusa-slicer fails this test and does not skip it, so the check cannot silently drop
// out of a run.
TEST(DemoExport, ARealSlicerReadsTheServersThreeMf) {
  ASSERT_EQ(::access("/usr/bin/prusa-slicer", X_OK), 0) << "prusa-slicer is not installed (scripts/install-deps.sh)";
  Demo demo;
  ASSERT_FALSE(demo.origin.empty());
  auto reply = saving::post_export(demo.origin, std::nullopt, slicer_request("prusa"));
  ASSERT_TRUE(reply) << reply.error().dump();
  std::string path = (*reply)["path"];
  std::string cmd = "prusa-slicer --info '" + path + "' 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  // The output is read to its end before pclose. Closing earlier could leave the slicer writing to
  // a pipe without a reader.
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  // The model is a cube of side 20: six faces of two triangles make 12 facets, and 20 x 20 x 20
  // gives the volume 8000.
  for (const char* line : {"number_of_facets = 12", "manifold = yes", "size_x = 20.000000", "volume = 8000"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
}

}  // namespace
}  // namespace corv::app::slicer
