// Terminal mode: the server replaces the shell, or runs as its child from a copy on disk.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "server/terminal.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace corv;
using namespace corv::test;
using namespace std::chrono_literals;
using corv::testing::read_file;

namespace {

// A sealed-like memory executable holding these bytes, read-only as preparation makes it.
ServerExecutable memory_executable(const std::string& bytes) {
  int fd = ::memfd_create("corvane-server", MFD_CLOEXEC);
  // A helper that returns a value cannot use ASSERT macros, so a failed or short write aborts the
  // test program.
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  // Opening the /proc link creates a separate read-only open file on the same memory. The writable
  // descriptor has to be closed before the program runs, because Linux refuses to execute a file
  // that is still open for writing (ETXTBSY).
  int ro = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
  ::close(fd);
  return ServerExecutable::memory(ro);
}

// Puts a new file at the path. The unlink comes first because O_EXCL fails on an existing name and
// the mode applies to a newly created file. A failed ASSERT leaves this helper but not the calling
// test.
void write_file(const std::string& path, const std::string& bytes, mode_t mode) {
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << strerror(errno);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

class TerminalMode : public ::testing::Test {
 protected:
  void SetUp() override {
    // In this style the death test child starts the test binary afresh instead of continuing after
    // a fork, so SetUp and the lines before EXPECT_EXIT run a second time there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const auto& name : program_variables()) ::unsetenv(name.c_str());
    // A death test runs the test again in a new process: it must find the same folder.
    if (const char* d = std::getenv("CORV_TEST_TERMINAL_DIR")) {
      dir = d;
    } else {
      dir = make_temp_dir("corv-terminal");
      ::setenv("CORV_TEST_TERMINAL_DIR", dir.c_str(), 1);
    }
  }
  std::string dir;
  void TearDown() override {
    // A child that ended inside run_server_command does not get here, so the folder still exists
    // for checks made after EXPECT_EXIT. Clearing the variable makes the next test create its own
    // folder.
    fs::remove_all(dir);
    ::unsetenv("CORV_TEST_TERMINAL_DIR");
  }
};

TEST_F(TerminalMode, FailedPreparationEndsWithItsMessage) {
  EXPECT_EXIT(run_server_command({}, ServerPreparation(unexpected(std::string("no luck"))), {}, "x"),
              ::testing::ExitedWithCode(1), "^Corvane could not start: no luck\n$");
}

TEST_F(TerminalMode, MemoryServerReplacesTheShellAndItsStatusIsTheProgramsStatus) {
  ServerEnvironment env = {{"CORV_DEMO_TEST", "stderr-lines=1,exit-before-ready=7"}};
  EXPECT_EXIT(run_server_command({}, memory_executable(read_file(CORV_TEST_SERVER)), env, "x"),
              ::testing::ExitedWithCode(7), "demo stderr line 1\ndemo: failing on purpose");
}

TEST_F(TerminalMode, MemoryServerThatCannotRunIsReported) {
  // The text has neither an ELF header nor a #! line, so exec fails with ENOEXEC, error 8.
  EXPECT_EXIT(run_server_command({}, memory_executable("not a program\n"), {}, "x"),
              ::testing::ExitedWithCode(1),
              "^Corvane could not start: could not run the Corvane server: Exec format error \\(os error 8\\)\n$");
}

TEST_F(TerminalMode, CopyOnDiskThatCannotRunIsUnpackedAgainAndRunsAsAChild) {
  std::string copy = dir + "/corvane-server-test";
  write_file(copy, "not a program\n", 0700);
  ServerEnvironment env = {{"CORV_DEMO_TEST", "exit-before-ready=9"}};
  // Status 9 has to come from a real server: the file written above cannot run, so it must have
  // been replaced before the child was started.
  EXPECT_EXIT(run_server_command({}, ServerExecutable::file(copy), env, "x"), ::testing::ExitedWithCode(9),
              "demo: failing on purpose");
  // The literal is split because E is a hexadecimal digit and would otherwise be read as part of
  // the \x7f escape. The death test child rewrote the file in the shared folder, so the parent can
  // check it here.
  EXPECT_EQ(read_file(copy).substr(0, 4), "\x7f" "ELF") << "a fresh copy replaced the broken one";
}

TEST_F(TerminalMode, CopyThatCannotBeUnpackedAgainNamesThePathAndTheFirstError) {
  std::string copy = dir + "/missing-folder/corvane-server-test";
  EXPECT_EXIT(run_server_command({}, ServerExecutable::file(copy), {}, "x"), ::testing::ExitedWithCode(1),
              "^Corvane could not start: Could not run " + copy +
                  ": No such file or directory \\(os error 2\\)\n$");
}

// The fallback child and Ctrl-C: the shell outlives the server and ends with its status.
TEST_F(TerminalMode, ChildFallbackSurvivesCtrlCAndReportsTheServersEnd) {
  struct Case {
    const char* what;
    bool group_sigint;  // else SIGKILL to the server alone
    int status;
  } cases[] = {{"Ctrl-C to the process group", true, 0}, {"server killed", false, 1}};
  std::string copy = dir + "/corvane-server-test";
  // The shell: this test run again in a new process, so that it starts its own spawner
  // whatever ran in this one before. Its standard output arrives on descriptor 3.
  if (std::getenv("CORV_TEST_FALLBACK_SHELL")) {
    // The test framework has already printed to stdout in this process. Flushing before the
    // descriptor is replaced keeps that text out of the pipe, whose first line must be the
    // server's.
    std::fflush(stdout);
    ::dup2(3, 1);
    ::close(3);
    ServerEnvironment env = {{"CORV_HOME", dir + "/home"}};
    run_server_command({"--port", "0"}, ServerExecutable::file(copy), env, "corvane-desktop");
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // An earlier round leaves a working copy behind, so it is broken again to force the unpacking
    // and child path in each case.
    write_file(copy, "not a program\n", 0700);
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_t shell = ::fork();
    // The shell leads a process group of its own, so a signal to the group reaches it and its
    // server but not the test runner.
    if (shell == 0) {
      ::setpgid(0, 0);
      ::dup2(out[1], 3);
      ::setenv("CORV_TEST_FALLBACK_SHELL", "1", 1);
      ::execl("/proc/self/exe", "corvane-unit-tests",
              "--gtest_filter=TerminalMode.ChildFallbackSurvivesCtrlCAndReportsTheServersEnd",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // Reading byte by byte blocks until the server announces itself and stops at the newline. If
    // the shell ends early, end of file ends the loop and the prefix check below fails.
    std::string line;
    char ch;
    while (::read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
    ::close(out[0]);
    ASSERT_EQ(line.rfind("Corvane server listening on ", 0), 0u) << line;

    pid_t server = 0;
    // Linux lists children under the thread that created them, so the shell's threads are searched
    // until one has a child.
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(shell) + "/task")) {
      std::ifstream f(task.path() / "children");
      pid_t pid = 0;
      if (f >> pid) {
        server = pid;
        break;
      }
    }
    if (server <= 0) {
      ADD_FAILURE() << "no server child; the shell runs " << fs::read_symlink("/proc/" + std::to_string(shell) + "/exe")
                    << " copy starts with " << read_file(copy).substr(0, 4);
      ::kill(shell, SIGKILL);
      ::waitpid(shell, nullptr, 0);
      continue;
    }
    if (c.group_sigint) {
      ASSERT_EQ(::kill(-shell, SIGINT), 0);
    } else {
      ASSERT_EQ(::kill(server, SIGKILL), 0);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(shell, &st, 0), shell);
    // A shell that died of the same SIGINT would not have waited for its server, so a normal exit
    // is required before the code is compared.
    ASSERT_TRUE(WIFEXITED(st)) << "the shell died of signal " << WTERMSIG(st);
    EXPECT_EQ(WEXITSTATUS(st), c.status);
  }
}

// The real program: corvane-desktop --headless ... runs the embedded server in its place.
TEST(TerminalProgram, HeadlessRunsTheEmbeddedServerInPlace) {
  std::string data = make_temp_dir("corv-headless");
  ChildSpec spec{CORV_TEST_DESKTOP, {"./corvane-desktop", "--headless", "--port", "0", "--data", data}, {},
                 program_variables(), false};
  auto child = TestChild::start(spec);
  auto line = child.read_line();
  ASSERT_TRUE(line) << child.read_stderr(1s);
  EXPECT_EQ(line->rfind("Corvane server listening on http://127.0.0.1:", 0), 0u);

  std::string proc = "/proc/" + std::to_string(child.pid());
  std::string cmdline = read_file(proc + "/cmdline");
  // Arguments in /proc end in zero bytes, so the length is given: 18 + 7 + 2 = 27. The literal is
  // split before 0 so that the escape does not take that digit in. Neither --headless nor --data
  // is passed on; the data folder arrives as CORV_HOME.
  EXPECT_EQ(cmdline, std::string("./corvane-desktop\0--port\0" "0\0", 27));
  std::string environ_text = read_file(proc + "/environ");
  // The zero bytes on both sides make this match a complete entry: 1 + 13 + 17 + 1 = 32 bytes.
  EXPECT_NE(environ_text.find(std::string("\0CORV_COMMAND=./corvane-desktop\0", 32)), std::string::npos);
  EXPECT_NE(environ_text.find("CORV_HOME=" + data), std::string::npos);
  // The same process id now runs the memory file, which shows that the desktop program was
  // replaced and did not start a child for it.
  EXPECT_EQ(fs::read_symlink(proc + "/exe").string().rfind("/memfd:corvane-server", 0), 0u);

  ::kill(child.pid(), SIGTERM);
  EXPECT_EQ(child.exit_code(10s), 0);
  fs::remove_all(data);
}

// As `nohup corvane-desktop --headless` from a launcher that leaks descriptors: the server
// keeps SIGHUP ignored and receives none of the leaked descriptors.
TEST(TerminalProgram, HeadlessKeepsAStartIgnoredHangupAndNoLeakedDescriptor) {
  std::string data = make_temp_dir("corv-headless");
  std::string leaked_file = data + "-leaked";
  { std::ofstream(leaked_file) << "x"; }
  std::vector<int> leaked;
  int file_fd = ::open(leaked_file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file_fd, 0);
  // F_DUPFD takes the lowest free descriptor from the given number up and leaves close-on-exec
  // off, unlike file_fd, so both low and high numbers are covered.
  for (int from : {7, 10, 251}) leaked.push_back(::fcntl(file_fd, F_DUPFD, from));  // inherited
  ::close(file_fd);
  // An ignored signal stays ignored across fork and exec. The old disposition is put back once the
  // child has started, so this process does not go on ignoring it.
  auto hup = ::signal(SIGHUP, SIG_IGN);
  ChildSpec spec{CORV_TEST_DESKTOP, {"corvane-desktop", "--headless", "--port", "0", "--data", data}, {},
                 program_variables(), false};
  auto child = TestChild::start(spec);
  ::signal(SIGHUP, hup);
  for (int fd : leaked) ::close(fd);
  auto line = child.read_line();
  ASSERT_TRUE(line) << child.read_stderr(1s);

  std::string proc = "/proc/" + std::to_string(child.pid());
  std::vector<std::string> seen;
  for (const auto& e : fs::directory_iterator(proc + "/fd")) {
    // A descriptor may be closed between the listing and this call; such an entry is skipped
    // instead of throwing.
    std::error_code ec;
    auto target = fs::read_symlink(e.path(), ec);
    if (!ec && target == leaked_file) seen.push_back(e.path().filename().string());
  }
  EXPECT_EQ(seen, std::vector<std::string>{}) << "descriptors the server inherited";

  // A hangup first: ignored, so the SIGTERM after it is what ends the server, with status 0.
  ASSERT_EQ(::kill(child.pid(), SIGHUP), 0);
  ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
  auto st = child.wait(10s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(WIFEXITED(*st)) << "ended by signal " << WTERMSIG(*st);
  fs::remove_all(data);
  fs::remove(leaked_file);
}

TEST(TerminalProgram, StatusAndHelpCases) {
  std::string data = make_temp_dir("corv-headless");
  // The last three rows differ in what the data folder matters for: --version and --help succeed
  // with an unusable or absent value, while --headless with the same unusable folder ends with 1.
  struct Case {
    std::vector<std::string> args;
    Env env;
    int status;
    std::string out_starts, err_starts;
  } cases[] = {
      {{"--headless", "--data", data}, {{"CORV_DEMO_TEST", "exit-before-ready=7"}}, 7, "", "demo: failing on purpose"},
      {{"--version", "--data", "/proc/self/no/such/folder"}, {}, 0, "Corvane server ", ""},
      {{"--help", "--data"}, {}, 0, "Usage: ./corvane-desktop ", ""},
      {{"--headless", "--data", "/proc/self/no/such/folder"}, {}, 1, "", "Corvane could not start: "},
  };
  for (const auto& c : cases) {
    // Each row needs at least two arguments, since both are read here.
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    std::vector<std::string> argv = {"./corvane-desktop"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto child = TestChild::start({CORV_TEST_DESKTOP, argv, c.env, program_variables(), false});
    EXPECT_EQ(child.exit_code(20s), c.status);
    EXPECT_EQ(child.read_stdout(2s).rfind(c.out_starts, 0), 0u);
    EXPECT_EQ(child.read_stderr(2s).rfind(c.err_starts, 0), 0u);
  }
  fs::remove_all(data);
}

}  // namespace
