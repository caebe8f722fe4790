/*
 * Tests how command-line arguments and CORV_HOME turn into a start decision, first in process and
 * then with the real executable. The in-process table turns the variant from decide_launch into
 * one line of text through show(), so a row can state the whole result. The tests of the
 * executable fork, exec it with a controlled environment and a pipe as standard error, and compare
 * exit status and message. The hand-over test also finds the second process through /proc.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "data/log_testing.hpp"
#include "launch.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

using namespace corv;

namespace {

// Joins without quoting, so an argument with a comma in it would read as two; an empty list gives
// [].
std::string show_list(const LaunchArgs& a) {
  std::string out = "[";
  for (size_t i = 0; i < a.size(); ++i) out += (i ? "," : "") + a[i];
  return out + "]";
}

// On failure just the message is shown. An absent folder prints as a marker, which keeps it apart
// from an empty one.
std::string show_options(const LaunchOptionsResult& o) {
  if (!o) return "error=" + o.error();
  return "data=" + o->data.value_or("<none>") + " args=" + show_list(o->args);
}

// The last branch uses std::get, which throws if the variant holds yet another type, so a new kind
// of decision needs its own branch here. The terminal form prints two lists because they differ:
// for --headless --port 5000 the server gets [--port,5000] while the options keep --headless.
std::string show(const LaunchDecision& d) {
  if (auto* r = std::get_if<RelaunchDecision>(&d)) return "relaunch " + show_list(r->args);
  if (auto* w = std::get_if<WindowDecision>(&d))
    return "window " + show_options(w->options) + " project=" + w->project.value_or("<none>");
  auto& t = std::get<TerminalDecision>(d);
  return "terminal " + show_list(t.server_args) + " " + show_options(t.options);
}

}  // namespace

// The relaunch rows have the two hand-over arguments and a non-empty CORV_HOME; the folder is then
// appended as --data. With those four arguments, or without CORV_HOME, the path becomes the
// window's project instead. The path must be absolute and its file name must end in .corv, in
// upper or lower case, after at least one other character; a trailing slash is allowed. A repeated
// --data takes the last value, so --data a --data=b gives b, and a separate --data takes whatever
// follows it, even --headless.
TEST(LaunchDecision, Table) {
  const std::optional<std::string> unset;
  struct Case {
    LaunchArgs args;
    // An empty value acts like an unset one: neither leads to a relaunch.
    std::optional<std::string> corv_home;
    std::string want;
  } cases[] = {
      {{}, unset, "window data=<none> args=[] project=<none>"},
      // the hand-over form
      {{"--import-corv", "/p/a.CoRv"}, "/d", "relaunch [--import-corv,/p/a.CoRv,--data,/d]"},
      {{"--import-corv", "/p/a.corv"}, unset, "window data=<none> args=[] project=/p/a.corv"},
      {{"--import-corv", "/p/a.corv"}, "", "window data=<none> args=[] project=/p/a.corv"},
      {{"--import-corv", "/p/a.corv", "--data", "/d"}, "/e",
       "window data=/d args=[] project=/p/a.corv"},
      {{"--import-corv", "/p/..corv"}, "/d", "relaunch [--import-corv,/p/..corv,--data,/d]"},
      {{"--import-corv", "/p/a.corv/"}, "/d", "relaunch [--import-corv,/p/a.corv/,--data,/d]"},
      {{"--import-corv", "a.corv"}, "/d", "window data=<none> args=[--import-corv,a.corv] project=<none>"},
      {{"--import-corv", "/p/.corv"}, "/d", "window data=<none> args=[--import-corv,/p/.corv] project=<none>"},
      {{"--import-corv", "/p/a.corvx"}, "/d", "window data=<none> args=[--import-corv,/p/a.corvx] project=<none>"},
      {{"--import-corv", "/p/a.corv.."}, "/d", "window data=<none> args=[--import-corv,/p/a.corv..] project=<none>"},
      {{"--IMPORT-CORV", "/p/a.corv"}, "/d", "window data=<none> args=[--IMPORT-CORV,/p/a.corv] project=<none>"},
      {{"--import-corv", "/p/a.corv", "--data", ""}, "/d", "window error=--data needs a folder. project=<none>"},
      {{"--import-corv", "/p/a.corv", "--data", "/d", "x"}, unset,
       "window data=/d args=[--import-corv,/p/a.corv,x] project=<none>"},
      {{"--import-corv", "/p/a.corv", "--headless", "/d"}, "/d",
       "terminal [--import-corv,/p/a.corv,/d] data=<none> args=[--import-corv,/p/a.corv,--headless,/d]"},
      {{"--data=/x", "--import-corv", "/p/a.corv"}, "/d",
       "window data=/x args=[--import-corv,/p/a.corv] project=<none>"},
      // --data
      {{"--data="}, unset, "window error=--data needs a folder. project=<none>"},
      {{"--data"}, unset, "window error=--data needs a folder. project=<none>"},
      {{"--data", "a", "--data=b"}, unset, "window data=b args=[] project=<none>"},
      {{"--data", "--headless"}, unset, "window data=--headless args=[] project=<none>"},
      {{"--data=\xff"}, unset, "window data=<none> args=[--data=\xff] project=<none>"},
      {{"--data", "\xff", "x"}, unset, "window data=\xff args=[x] project=<none>"},
      // terminal mode
      {{"--help", "--data"}, unset, "terminal [--help,--data] error=--data needs a folder."},
      // a failed --data leaves the arguments as they are
      {{"--headless", "--data"}, unset, "terminal [--data] error=--data needs a folder."},
      {{"--headless"}, unset, "terminal [] data=<none> args=[--headless]"},
      {{"--headless", "--headless", "--port", "5000"}, unset, "terminal [--port,5000] data=<none> args=[--headless,--headless,--port,5000]"},
      {{"--data", "/d", "--headless", "--data=/e"}, unset, "terminal [] data=/e args=[--headless]"},
      {{"--recover", "x"}, unset, "terminal [--recover,x] data=<none> args=[--recover,x]"},
      {{"x", "--recover"}, unset, "window data=<none> args=[x,--recover] project=<none>"},
      {{"a", "-h"}, unset, "terminal [a,-h] data=<none> args=[a,-h]"},
      {{"-v"}, unset, "terminal [-v] data=<none> args=[-v]"},
      {{"--version"}, unset, "terminal [--version] data=<none> args=[--version]"},
      {{"--versions", "-hv"}, unset, "window data=<none> args=[--versions,-hv] project=<none>"},
      {{"--headless", "\xff\xfe", "x\x80"}, unset, "terminal [\xff\xfe,x\x80] data=<none> args=[--headless,\xff\xfe,x\x80]"},
  };
  for (const auto& c : cases) {
    LaunchEnvironment env{c.corv_home};
    EXPECT_EQ(show(decide_launch(c.args, env)), c.want) << show_list(c.args);
  }
}

TEST(LaunchDecision, MatchLaunchArgumentAlone) {
  // The path comes back as written, letter case included. The four-argument form matches as well,
  // but a --data with no value after it spoils the match.
  EXPECT_EQ(match_launch_argument({"--import-corv", "/p/a.CORV"}), "/p/a.CORV");
  EXPECT_EQ(match_launch_argument({"--import-corv", "/p/a.corv", "--data", "/d"}), "/p/a.corv");
  EXPECT_EQ(match_launch_argument({"--import-corv", "/p/a.corv", "--data"}), std::nullopt);
  EXPECT_EQ(match_launch_argument({"--import-corv", "/p/a.cor"}), std::nullopt);
  EXPECT_EQ(match_launch_argument({"--import-corv", ""}), std::nullopt);
}

TEST(LaunchDecision, StartFailureEndsWithOne) {
  EXPECT_EQ(exit_on_start_failure(Expected<int, std::string>(7)), 7);
  // EXPECT_EXIT runs the call in a child process, since the failure path ends the process; the
  // success path just hands back the value.
  EXPECT_EXIT(exit_on_start_failure(Expected<int, std::string>(unexpected(std::string("no display")))),
              ::testing::ExitedWithCode(1), "^Corvane could not start: no display\n$");
}

TEST(LaunchDecision, PrintErrorLogsAndWrites) {
  // Lines held from earlier tests would break the count of one below.
  corv::testing::reset_log();
  ::testing::internal::CaptureStderr();
  print_error("Could not open the project in Corvane: x");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Could not open the project in Corvane: x\n");
  auto lines = corv::testing::pending_log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("] Could not open the project in Corvane: x\n"), std::string::npos);
}

// ---- the real executable ----

namespace {

struct Run {
  // Stays -1 when the program did not exit by itself, for instance after a signal.
  int status = -1;
  std::string err;
};

// Drops inherited CORV_ settings, displays and the session bus before adding the test's own
// values, so the result does not depend on the desktop session running the tests, and a CORV_HOME
// in extra has no inherited rival in the list.
std::vector<std::string> child_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (v.starts_with("CORV_") || v.starts_with("DISPLAY=") || v.starts_with("WAYLAND_DISPLAY=") ||
        v.starts_with("DBUS_SESSION_BUS_ADDRESS="))
      continue;
    env.emplace_back(v);
  }
  env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent");
  for (const auto& x : extra) env.push_back(x);
  return env;
}

// In the child: stderr to err_fd, stdin and stdout to /dev/null, then exec the program.
[[noreturn]] void exec_desktop(int err_fd, const LaunchArgs& args, const std::vector<std::string>& env) {
  int null = open("/dev/null", O_RDWR);
  dup2(null, 0);
  dup2(null, 1);
  // dup2 leaves the copy without close-on-exec, so descriptor 2 survives the exec while a pipe
  // made with O_CLOEXEC closes its original ends there.
  dup2(err_fd, 2);
  // The program's name serves as argv[0], not its path; the relaunched copy is expected to show
  // the same name.
  std::vector<std::string> a = {"corvane-desktop"};
  a.insert(a.end(), args.begin(), args.end());
  std::vector<std::string> e = env;
  std::vector<char*> argv, envp;
  // These pointers lead into a and e, so neither the vectors nor their strings may change from
  // here until execve.
  for (auto& s : a) argv.push_back(s.data());
  for (auto& s : e) envp.push_back(s.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  execve(CORV_TEST_DESKTOP, argv.data(), envp.data());
  // Reached only when execve fails. _exit skips the exit handlers and stdio buffers copied from
  // the test process, and 127 sets this case apart from the program's own 1.
  _exit(127);
}

Run run_desktop(const LaunchArgs& args, const std::vector<std::string>& env = {}) {
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  auto e = child_environment(env);
  pid_t pid = fork();
  if (pid == 0) exec_desktop(fds[1], args, e);
  // The parent's write end must go first, or the read below would never see the end of the pipe.
  close(fds[1]);
  Run r;
  // Reading comes before waitpid: a child with more output than the pipe holds would otherwise
  // block in write while the parent waits for its exit.
  r.err = corv::testing::read_to_end(fds[0]);
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::vector<std::string> cmdline_of(pid_t pid) {
  return corv::testing::split_on(corv::testing::read_file("/proc/" + std::to_string(pid) + "/cmdline"), '\0');
}

// The process (other than `except`) whose standard error is the pipe with this inode.
std::optional<pid_t> process_with_stderr(ino_t pipe_ino, pid_t except) {
  // Linux shows a pipe descriptor as a link such as pipe:[4711], with the same inode number for
  // both ends.
  std::string want = "pipe:[" + std::to_string(pipe_ino) + "]";
  DIR* d = opendir("/proc");
  if (!d) return std::nullopt;
  std::optional<pid_t> found;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    // Names that are not entirely digits, such as self, leave end short of the terminator and are
    // skipped.
    if (!end || *end || pid <= 0 || pid == except || pid == getpid()) continue;
    char link[256];
    std::string fd2 = "/proc/" + std::string(e->d_name) + "/fd/2";
    ssize_t n = readlink(fd2.c_str(), link, sizeof link - 1);
    if (n <= 0) continue;
    if (std::string(link, static_cast<size_t>(n)) == want) {
      found = static_cast<pid_t>(pid);
      break;
    }
  }
  closedir(d);
  return found;
}

}  // namespace

TEST(DesktopBinary, HeadlessDataWithoutFolder) {
  auto r = run_desktop({"--headless", "--data"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Corvane could not start: --data needs a folder.\n");
}

TEST(DesktopBinary, HeadlessUnusableDataFolder) {
  corv::testing::TempDir t;
  // A regular file stands where a folder is needed, so creating the folder fails with EEXIST,
  // error 17.
  std::string file = t.write("file", "x");
  auto r = run_desktop({"--headless", "--data", file});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Corvane could not start: Corvane cannot write to the folder given with --data, " +
                       file + ": File exists (os error 17)\n\nMake the folder writable, or start "
                       "Corvane with --data <folder> to keep the data in another folder.\n");
}

// The re-launched copy must exist with the four arguments while the first has already ended
// with 0. Its standard error is a full pipe, so it blocks on its first message and can be
// looked at through /proc.
TEST(DesktopBinary, HandOverRelaunchStartsTheProgramWithTheFolder) {
  corv::testing::TempDir home;
  // Once the first process ends, its child is an orphan. As subreaper the test becomes the new
  // parent, so it can wait for the copy at the end.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  // A one-page pipe fills quickly. Non-blocking mode lets the loop stop with an error once the
  // pipe is full; the flag is cleared afterwards because the child shares it, and its write has to
  // block rather than fail.
  fcntl(fds[1], F_SETPIPE_SZ, 4096);
  fcntl(fds[1], F_SETFL, O_NONBLOCK);
  while (write(fds[1], "f", 1) == 1) {
  }
  fcntl(fds[1], F_SETFL, 0);
  struct stat pst {};
  ASSERT_EQ(fstat(fds[0], &pst), 0);

  auto env = child_environment({"CORV_HOME=" + home.path()});
  pid_t first = fork();
  if (first == 0) exec_desktop(fds[1], {"--import-corv", "/p/a.CoRv"}, env);
  close(fds[1]);

  // One deadline covers both waits, so a slow first process leaves less time for finding the
  // second.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int st = 0;
  pid_t done = 0;
  while ((done = waitpid(first, &st, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(done, first) << "the first process did not end";
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);

  std::optional<pid_t> second;
  while (!(second = process_with_stderr(pst.st_ino, first)) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(second) << "no re-launched process";
  EXPECT_EQ(show_list(cmdline_of(*second)),
            show_list({"corvane-desktop", "--import-corv", "/p/a.CoRv", "--data", home.path()}));

  corv::testing::read_to_end(fds[0]);  // lets it go on; ends when every writer is gone
  close(fds[0]);
  // Collects the adopted copy and stops when waitpid reports that no child is left.
  while (waitpid(-1, &st, 0) > 0) {
  }
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// A process limit of zero makes the start of the new process fail.
TEST(DesktopBinary, HandOverRelaunchFailure) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  // WebKit's allocator starts a thread while the program loads, which the limit forbids;
  // Malloc=1 makes WebKit use the system allocator, so the program reaches main.
  auto env = child_environment({"CORV_HOME=/d", "Malloc=1"});
  // The kernel does not apply RLIMIT_NPROC to root, so the limit has to be set in an unprivileged
  // child.
  int status = corv::testing::run_unprivileged([&] {
    rlimit none{0, 0};
    // 126 tells a failed setup apart from the expected 1 and from 127 for a failed exec.
    if (setrlimit(RLIMIT_NPROC, &none) != 0) return 126;
    exec_desktop(fds[1], {"--import-corv", "/p/a.corv"}, env);
  });
  close(fds[1]);
  // The child has ended by now, so its message had to fit in the pipe; one short line does.
  std::string err = corv::testing::read_to_end(fds[0]);
  close(fds[0]);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "Could not open the project in Corvane: Resource temporarily unavailable (os error 11)\n");
}
