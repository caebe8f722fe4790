#pragma once
// Runs a test body in a forked child that cannot bypass file permissions: as root the child
// drops to uid/gid 65534 with no supplementary groups; as any other user it keeps its ids
// (permissions already apply). Fork from a single-threaded test only.
#include <fcntl.h>
#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

namespace corv::testing {

inline constexpr uid_t kUnprivilegedId = 65534;
// The child's status when it could not drop its privileges.
inline constexpr int kCouldNotDrop = 125;

inline bool drop_privileges() {
  if (geteuid() != 0) return true;
  return setgroups(0, nullptr) == 0 && setgid(kUnprivilegedId) == 0 &&
         setuid(kUnprivilegedId) == 0 && geteuid() == kUnprivilegedId;
}

namespace detail {
inline int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}
}  // namespace detail

// The child's exit status (128 + signal number when a signal ended it, -1 when fork failed).
inline int run_unprivileged(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (!drop_privileges()) _exit(kCouldNotDrop);
    _exit(body());
  }
  return detail::wait_for(pid);
}

struct ChildOutput {
  int status = -1;
  std::string output;
};

// Runs body in a forked child (dropped to the unprivileged user when drop is true) and
// brings the text it returns back to the parent, where the test can compare it. The status is
// 0 when the body ran.
inline ChildOutput run_child_output(const std::function<std::string()>& body, bool drop) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return {};
  }
  if (pid == 0) {
    close(fds[0]);
    if (drop && !drop_privileges()) _exit(kCouldNotDrop);
    std::string text = body();
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
      ssize_t n = write(fds[1], p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) _exit(124);
      p += n;
      left -= static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  ChildOutput out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.output.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  out.status = detail::wait_for(pid);
  return out;
}

inline ChildOutput run_unprivileged_output(const std::function<std::string()>& body) {
  return run_child_output(body, true);
}

// Hands a path to the unprivileged user, so the child can write there (no-op when not root).
inline void give_to_unprivileged(const std::string& path) {
  if (geteuid() == 0) (void)!chown(path.c_str(), kUnprivilegedId, kUnprivilegedId);
}

}  // namespace corv::testing
