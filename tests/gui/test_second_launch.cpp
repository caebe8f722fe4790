// Second launches of the real program while a window is open: the later process hands its
// launch over and ends; the running window raises itself, passes a handed-over project to its
// page or explains in a notice why it does not, and refuses launches forwarded by other users.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/desktop_process.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"
#include "support/x11_windows.hpp"

namespace {

using namespace std::chrono_literals;
using corv::test::Desktop;
using corv::test::eventually;
namespace ct = corv::testing;
using ct::exists;

const std::string kDesktop = CORV_TEST_DESKTOP;
const std::string kProbe = CORV_INSTANCE_PROBE;
constexpr const char* kIdentifier = "app.corvane.Desktop";
constexpr const char* kNoticeTitle = "Corvane is already open";

// The log lines of a data folder, in order.
std::vector<std::string> log_lines(const std::string& data) {
  return ct::split_on(corv::test::read_file(data + "/logs/desktop.log"));
}

// Index of the first line that contains what, or none.
std::optional<size_t> find_line(const std::vector<std::string>& lines, const std::string& what) {
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(what) != std::string::npos) return i;
  return std::nullopt;
}

size_t count_lines(const std::vector<std::string>& lines, const std::string& what) {
  size_t n = 0;
  for (const auto& l : lines) n += l.find(what) != std::string::npos;
  return n;
}

// One test's tree: the first window's data folder, its output, and a project file.
struct Session {
  ct::TempDir t;
  std::string data = t.mkdir("data");
  std::string projects = t.mkdir("projects");
  std::string project = t.write("projects/Part One.corv", "corv");
  Desktop first;

  Session() = default;
  ~Session() {
    if (::testing::Test::HasFailure())
      std::fprintf(stderr, "--- desktop.log\n%s\n--- first\n%s\n--- second\n%s\n",
                   corv::test::read_file(data + "/logs/desktop.log").c_str(),
                   corv::test::read_file(t / "first.out").c_str(),
                   corv::test::read_file(t / "second.out").c_str());
  }

  bool start_first(const std::vector<std::string>& env = {}) {
    // Tests run side by side: each server takes a free port.
    return first.start(kDesktop, {"--data", data, "--port", "0"}, env, t / "first.out");
  }
  bool wait_log(const std::string& what, std::chrono::milliseconds limit = 60s) {
    return eventually([&] { return find_line(log_lines(data), what).has_value(); }, limit);
  }
  // A later launch; its exit status, none when it did not end in time.
  std::optional<int> second(const std::vector<std::string>& args, pid_t* pid = nullptr,
                            const std::string& out = "second.out") {
    Desktop d;
    if (!d.start(kDesktop, args, {}, t / out)) return std::nullopt;
    if (pid) *pid = d.pid();
    return d.wait_exit(20s);
  }
  bool notice_shown(std::chrono::milliseconds limit) {
    corv::test::X11 x;
    return eventually([&] { return !x.windows(first.pid(), kNoticeTitle).empty(); }, limit);
  }
};

// Watches a file for being opened.
class OpenWatch {
 public:
  explicit OpenWatch(const std::string& path) : fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (fd_ >= 0) inotify_add_watch(fd_, path.c_str(), IN_OPEN);
  }
  ~OpenWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool opened(std::chrono::milliseconds limit) {
    return eventually(
        [&] {
          alignas(inotify_event) char buf[4096];
          return fd_ >= 0 && ::read(fd_, buf, sizeof buf) > 0;
        },
        limit);
  }

 private:
  int fd_;
};

// The probe's "launch" (the launch method called with cwd and args as bytes), as the
// unprivileged user or as this one: its status and what it printed.
ct::ChildOutput call_as(bool unprivileged, const std::string& cwd,
                        const std::vector<std::string>& args) {
  return ct::run_child_output(
      [&]() -> std::string {
        // Built before the fork: the child may only exec.
        std::vector<std::string> all{kProbe, "launch", kIdentifier, cwd};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        int fds[2];
        if (pipe(fds) != 0) return "no pipe";
        pid_t pid = fork();
        if (pid == 0) {
          dup2(fds[1], 1);
          execv(kProbe.c_str(), argv.data());
          _exit(127);
        }
        close(fds[1]);
        std::string out;
        char buf[512];
        for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
        close(fds[0]);
        int st = 0;
        waitpid(pid, &st, 0);
        return std::to_string(WIFEXITED(st) ? WEXITSTATUS(st) : 128) + " " + out;
      },
      unprivileged);
}

}  // namespace

TEST(SecondLaunch, ALaterLaunchHandsOverAndEndsWithoutTouchingItsFolder) {
  Session s;
  ASSERT_TRUE(s.start_first());
  ASSERT_TRUE(s.wait_log("startup navigated")) << corv::test::read_file(s.t / "first.out");

  const std::string other = s.t / "other";
  pid_t second_pid = 0;
  EXPECT_EQ(s.second({"--data", other}, &second_pid), 0);
  EXPECT_FALSE(exists(other));
  EXPECT_EQ(corv::test::read_file(s.t / "second.out"), "");

  ASSERT_TRUE(s.wait_log("] another launch handed over", 10s));
  auto lines = log_lines(s.data);
  EXPECT_EQ(count_lines(lines, "[" + std::to_string(second_pid) + "]"), 0u);
  EXPECT_EQ(count_lines(lines, "[" + std::to_string(s.first.pid()) + "] another launch handed over"), 1u);
  // Another folder than this window's: the user is told so in a native notice.
  EXPECT_TRUE(s.notice_shown(10s));
  EXPECT_FALSE(s.first.wait_exit(0ms).has_value());
}

TEST(SecondLaunch, AHandedOverProjectWithTheSameFolderReachesThePage) {
  Session s;
  ASSERT_TRUE(s.start_first());
  ASSERT_TRUE(s.wait_log("startup navigated")) << corv::test::read_file(s.t / "first.out");
  std::this_thread::sleep_for(2s);  // the page registers its listeners after it loaded

  // The page answers "corv:project-file" with next_project_file and reads the file it gets.
  OpenWatch watch(s.project);
  EXPECT_EQ(s.second({"--import-corv", s.project, "--data", s.data}), 0);
  EXPECT_TRUE(watch.opened(15s));
  EXPECT_FALSE(s.notice_shown(1s));
}

TEST(SecondLaunch, AHandOverDuringStartUpIsServedBeforeThePageLoads) {
  Session s;
  // The server takes a few seconds before it announces itself. The log opens once the
  // application is built, so this window holds the single-instance name by then.
  ASSERT_TRUE(s.start_first({"CORV_DEMO_TEST=copying=8,copying-interval-ms=700"}));
  ASSERT_TRUE(s.wait_log("] Corvane desktop ")) << corv::test::read_file(s.t / "first.out");
  ASSERT_FALSE(find_line(log_lines(s.data), "startup navigated")) << "the server was too quick";

  // Another folder: served only once the server runs, as a native notice.
  const std::string other = s.t / "other";
  EXPECT_EQ(s.second({"--import-corv", s.project, "--data", other}), 0);
  ASSERT_TRUE(s.wait_log("startup navigated"));
  auto lines = log_lines(s.data);
  auto handed = find_line(lines, "] another launch handed over");
  auto navigated = find_line(lines, "startup navigated");
  ASSERT_TRUE(handed && navigated);
  EXPECT_LT(*handed, *navigated);
  EXPECT_TRUE(s.notice_shown(10s));
  EXPECT_FALSE(exists(other));
}

TEST(SecondLaunch, ALaunchForwardedByAnotherUserIsRefused) {
  Session s;
  ASSERT_TRUE(s.start_first());
  ASSERT_TRUE(s.wait_log("startup navigated")) << corv::test::read_file(s.t / "first.out");
  const std::vector<std::string> args{kDesktop, "--import-corv", s.project};

  auto refused = call_as(true, "/", args);
  ASSERT_EQ(refused.status, 0);
  EXPECT_EQ(refused.output.substr(0, 2), "1 ") << refused.output;
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(find_line(log_lines(s.data), "another launch handed over"));

  // The same call from this user is taken: the refusal is the user check's.
  auto taken = call_as(false, "/", args);
  ASSERT_EQ(taken.status, 0);
  EXPECT_EQ(taken.output, "0 ");
  EXPECT_TRUE(s.wait_log("] another launch handed over", 10s));
}

// A launch beyond what the running window takes is refused by it; the later process then
// ends as a start failure and never opens a window or a server of its own on the same data.
TEST(SecondLaunch, ARefusedLaunchEndsWithoutAWindowOrAServer) {
  Session s;
  ASSERT_TRUE(s.start_first());
  ASSERT_TRUE(s.wait_log("startup navigated")) << corv::test::read_file(s.t / "first.out");

  std::vector<std::string> args{"--data", s.data, "--port", "0"};
  for (int i = 0; i < 2000; ++i) args.push_back("x");
  pid_t second_pid = 0;
  EXPECT_EQ(s.second(args, &second_pid), 1);
  EXPECT_EQ(corv::test::read_file(s.t / "second.out"),
            "Corvane could not start: Corvane is already open, but the open window did not take "
            "this launch: the launch has too many or too long arguments. Use the open Corvane "
            "window, or close it and start Corvane again.\n");
  std::this_thread::sleep_for(500ms);
  auto lines = log_lines(s.data);
  EXPECT_EQ(count_lines(lines, "[" + std::to_string(second_pid) + "]"), 0u);
  EXPECT_EQ(count_lines(lines, "Corvane desktop "), 1u) << "one window started one server";
  EXPECT_FALSE(find_line(lines, "another launch handed over"));
  EXPECT_FALSE(s.first.wait_exit(0ms).has_value());
}

// File names and folders that are not UTF-8 travel as bytes: the project opens in the page,
// and a folder whose name is not UTF-8 but leads to this window's own gets no notice.
TEST(SecondLaunch, APathThatIsNotUtf8IsHandedOverUnchanged) {
  Session s;
  const std::string project = s.t.write("projects/caf\xE9.corv", "corv");
  const std::string alias = s.t / "d\xE9ta";
  ASSERT_EQ(symlink(s.data.c_str(), alias.c_str()), 0);
  ASSERT_TRUE(s.start_first());
  ASSERT_TRUE(s.wait_log("startup navigated")) << corv::test::read_file(s.t / "first.out");
  std::this_thread::sleep_for(2s);  // the page registers its listeners after it loaded

  OpenWatch watch(project);
  EXPECT_EQ(s.second({"--import-corv", project, "--data", alias}), 0);
  EXPECT_TRUE(watch.opened(15s));
  EXPECT_FALSE(s.notice_shown(1s));
}

// A launch with a great many long arguments gets a notice of a bounded size, and a further
// launch replaces the open notice instead of stacking a second one.
TEST(SecondLaunch, TheNoticeIsBoundedAndReplacedNotStacked) {
  Session s;
  ASSERT_TRUE(s.start_first());
  ASSERT_TRUE(s.wait_log("startup navigated")) << corv::test::read_file(s.t / "first.out");

  std::vector<std::string> args(1000, std::string(200, 'y'));
  EXPECT_EQ(s.second(args), 0);
  corv::test::X11 x;
  std::vector<corv::test::X11::Found> shown;
  ASSERT_TRUE(eventually([&] { return !(shown = x.windows(s.first.pid(), kNoticeTitle)).empty(); }, 10s));
  ASSERT_EQ(shown.size(), 1u);
  std::this_thread::sleep_for(500ms);  // laid out and mapped at its size
  shown = x.windows(s.first.pid(), kNoticeTitle);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_LE(shown[0].width, 900u);
  EXPECT_LE(shown[0].height, 700u);

  EXPECT_EQ(s.second({"--verbose"}), 0);
  ASSERT_TRUE(eventually([&] { return count_lines(log_lines(s.data), "another launch handed over") == 2; }, 10s));
  std::vector<corv::test::X11::Found> now;
  EXPECT_TRUE(eventually([&] {
    now = x.windows(s.first.pid(), kNoticeTitle);
    return now.size() == 1 && now[0].id != shown[0].id;
  }, 10s)) << now.size() << " notices open";
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(x.windows(s.first.pid(), kNoticeTitle).size(), 1u);
}
