// Children of the program: inherited signal state and descriptors, and detached starts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "common/child.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

using namespace corv;
using corv::testing::TempDir;

namespace {

// The exit status of a detached child, reaped by its pid.
int reap(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return st;
}

// Runs body in a forked copy of this process, so that the recorded start state and the
// signal changes stay out of the test process. The copy's exit code is body's result.
int in_fresh_process(int (*body)(const std::string&), const std::string& arg) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body(arg));
  int st = reap(pid);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 200;
}

// One line of /proc/<pid>/status as a number ("SigIgn", "SigBlk": hexadecimal masks).
std::optional<unsigned long long> status_mask(const std::string& status, const std::string& name) {
  size_t at = status.find("\n" + name + ":\t");
  if (at == std::string::npos) return std::nullopt;
  return std::strtoull(status.c_str() + at + name.size() + 3, nullptr, 16);
}

unsigned long long bit(int sig) { return 1ULL << (sig - 1); }

child::DetachedProgram program(std::string path, std::vector<std::string> argv,
                               std::optional<std::vector<std::string>> env = std::nullopt,
                               bool stdio_on_dev_null = true) {
  return {std::move(path), std::move(argv), std::move(env), stdio_on_dev_null};
}

// In the fresh process: a detached child writes its own /proc status into out; 0 when it did.
int child_status_into(const std::string& out) {
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::dup2(fd, 1) < 0) return 10;
  auto pid = child::spawn_detached(program("/bin/cat", {"cat", "/proc/self/status"}, std::nullopt, false));
  if (!pid) return 11;
  return reap(*pid) == 0 ? 0 : 12;
}

}  // namespace

TEST(ChildSignals, StartIgnoredStaysIgnoredEverythingElseIsDefault) {
  TempDir dir;
  // As under nohup: SIGHUP ignored before the program starts; then the program ignores
  // SIGPIPE, catches SIGTERM and blocks SIGUSR1 itself, none of which a child may keep.
  int code = in_fresh_process(
      [](const std::string& out) -> int {
        ::signal(SIGHUP, SIG_IGN);
        child::record_start_dispositions();
        ::signal(SIGHUP, SIG_DFL);  // a library that changes it again later
        ::signal(SIGPIPE, SIG_IGN);
        ::signal(SIGTERM, [](int) {});
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        ::pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
        return child_status_into(out);
      },
      dir / "status");
  ASSERT_EQ(code, 0);
  std::string status = "\n" + corv::testing::read_file(dir / "status");
  auto ignored = status_mask(status, "SigIgn");
  auto blocked = status_mask(status, "SigBlk");
  ASSERT_TRUE(ignored && blocked) << status;
  EXPECT_EQ(*ignored, bit(SIGHUP)) << status;
  EXPECT_EQ(*blocked, 0u) << status;
}

TEST(ChildSignals, NothingRecordedMeansEveryDispositionIsDefault) {
  TempDir dir;
  int code = in_fresh_process(
      [](const std::string& out) -> int {
        ::signal(SIGHUP, SIG_IGN);  // set by the program, never recorded
        return child_status_into(out);
      },
      dir / "status");
  ASSERT_EQ(code, 0);
  auto ignored = status_mask("\n" + corv::testing::read_file(dir / "status"), "SigIgn");
  ASSERT_TRUE(ignored);
  EXPECT_EQ(*ignored, 0u);
}

TEST(ChildDescriptors, LeakedDescriptorsDoNotReachTheChild) {
  TempDir dir;
  std::string leaked_file = dir.write("leaked", "x");
  // Descriptors without close-on-exec, as a launcher leaves them (low, middle and high).
  std::vector<int> leaked;
  for (int target : {7, 10, 251}) {
    int fd = ::open(leaked_file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::dup2(fd, target), target);
    if (fd != target) ::close(fd);
    leaked.push_back(target);
  }
  auto pid = child::spawn_detached(program(
      "/bin/sh", {"sh", "-c",
                  "exec > \"$0\"; for fd in 0 1 2 7 10 251; do [ -e /proc/$$/fd/$fd ] && echo $fd; done; "
                  "readlink /proc/$$/fd/0",
                  dir / "seen"}));
  // The parent's own descriptors stay as they were.
  for (int fd : leaked) EXPECT_EQ(::fcntl(fd, F_GETFD), 0) << fd;
  for (int fd : leaked) ::close(fd);
  ASSERT_TRUE(pid) << pid.error().text;
  int st = reap(*pid);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  // The shell's redirection puts the output file on 1; 0 and 2 are /dev/null.
  EXPECT_EQ(corv::testing::split_on(corv::testing::read_file(dir / "seen")),
            (std::vector<std::string>{"0", "1", "2", "/dev/null"}));
}

TEST(ChildSpawn, EnvironmentIsTheGivenOneOrOurOwn) {
  TempDir dir;
  ::setenv("CORV_CHILD_TEST", "ours", 1);
  struct Case {
    std::optional<std::vector<std::string>> env;
    std::string expected;
  } cases[] = {
      {std::nullopt, "ours|"},
      {std::vector<std::string>{"CORV_CHILD_GIVEN=given"}, "unset|given"},
      {std::vector<std::string>{}, "unset|"},
  };
  for (const auto& c : cases) {
    auto pid = child::spawn_detached(program(
        "/bin/sh", {"sh", "-c", "echo \"${CORV_CHILD_TEST-unset}|${CORV_CHILD_GIVEN}\" > \"$0\"", dir / "env"},
        c.env));
    ASSERT_TRUE(pid) << pid.error().text;
    EXPECT_EQ(reap(*pid), 0);
    EXPECT_EQ(corv::testing::read_file(dir / "env"), c.expected + "\n");
  }
  ::unsetenv("CORV_CHILD_TEST");
}

TEST(ChildSpawn, TheExitStatusBelongsToTheCaller) {
  auto pid = child::spawn_detached(program("/bin/sh", {"sh", "-c", "exit 7"}));
  ASSERT_TRUE(pid) << pid.error().text;
  int st = reap(*pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 7);
}

TEST(ChildSpawn, ProgramsTheKernelRefusesAreErrors) {
  TempDir dir;
  std::string marker = dir / "ran";
  // Without a #! line the kernel refuses it; a shell fallback would create the marker.
  std::string script = dir.write("script", "touch " + marker + "\n", 0755);
  std::string plain = dir.write("plain", "#!/bin/sh\ntouch " + marker + "\n", 0644);
  struct Case {
    std::string path;
    std::vector<std::string> argv;
    IoErrorKind kind;
    int code;
  } cases[] = {
      {script, {"script"}, IoErrorKind::Other, ENOEXEC},
      {dir / "missing", {"missing"}, IoErrorKind::NotFound, ENOENT},
      {plain, {"plain"}, IoErrorKind::PermissionDenied, EACCES},
      {dir.path(), {"dir"}, IoErrorKind::PermissionDenied, EACCES},
      // no PATH search: a bare name is a path relative to the working folder
      {"sh", {"sh", "-c", "touch " + marker}, IoErrorKind::NotFound, ENOENT},
      {"/bin/sh", {}, IoErrorKind::InvalidInput, 0},
      {std::string("/bin/sh\0x", 9), {"sh"}, IoErrorKind::InvalidInput, 0},
  };
  for (const auto& c : cases) {
    auto pid = child::spawn_detached(program(c.path, c.argv));
    ASSERT_FALSE(pid) << c.path;
    EXPECT_EQ(pid.error().code, c.code) << c.path << ": " << pid.error().text;
    if (c.code != 0) {
      EXPECT_EQ(pid.error().text, os_error_text(c.code)) << c.path;
    }
    EXPECT_EQ(pid.error().kind, c.kind) << c.path;
  }
  EXPECT_FALSE(corv::testing::exists(marker));
}
