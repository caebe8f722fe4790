#include "common/child.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

extern char** environ;

namespace corv::child {

namespace {

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

// Written once in main() before any thread exists; only read afterwards (also in children,
// where reading a plain array is async-signal-safe).
bool start_ignored[NSIG] = {};

void mark_descriptors_close_on_exec() noexcept {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  // Kernels before 5.11: every possible descriptor, one by one.
  struct rlimit lim;
  rlim_t top = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) top = lim.rlim_cur;
  if (top > (1U << 20)) top = 1U << 20;
  for (rlim_t fd = 3; fd < top; ++fd) {
    int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
}

// A descriptor the parent makes for the child must not sit on 0, 1 or 2 (when this process
// runs with a standard stream closed), or the child's dup2 onto them would clobber it.
int lift_above_stdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return high;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

[[noreturn]] void report_and_exit(int report_fd, int code) noexcept {
  ssize_t ignored = ::write(report_fd, &code, sizeof code);
  (void)ignored;
  ::_exit(127);
}

}  // namespace

void record_start_dispositions() {
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction now;
    start_ignored[sig] = ::sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN &&
                         !(now.sa_flags & SA_SIGINFO);
  }
}

bool ignored_at_start(int sig) { return sig > 0 && sig < NSIG && start_ignored[sig]; }

void reset_after_fork() noexcept {
  struct sigaction act;
  std::memset(&act, 0, sizeof act);
  sigemptyset(&act.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    act.sa_handler = start_ignored[sig] ? SIG_IGN : SIG_DFL;
    ::sigaction(sig, &act, nullptr);  // fails harmlessly for numbers the C library reserves
  }
  sigset_t none;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
  mark_descriptors_close_on_exec();
}

Expected<pid_t, IoError> spawn_detached(const DetachedProgram& program) {
  auto invalid = [](std::string text) {
    return unexpected(IoError::custom(IoErrorKind::InvalidInput, std::move(text)));
  };
  if (program.path.empty()) return invalid("no program to run");
  if (program.argv.empty()) return invalid("no argument zero for " + program.path);
  if (has_nul(program.path)) return invalid("a program path contains a NUL byte");
  for (const auto& a : program.argv)
    if (has_nul(a)) return invalid("an argument contains a NUL byte");
  if (program.env)
    for (const auto& e : *program.env)
      if (has_nul(e)) return invalid("an environment entry contains a NUL byte");

  // Everything the child needs exists before the fork: it may not allocate.
  std::vector<char*> argv;
  argv.reserve(program.argv.size() + 1);
  for (const auto& a : program.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (program.env) {
    envp.reserve(program.env->size() + 1);
    for (const auto& e : *program.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  int devnull = -1;
  if (program.stdio_on_dev_null) {
    devnull = lift_above_stdio(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (devnull < 0) return unexpected(IoError::last_os_error());
  }
  int report[2] = {-1, -1};
  if (::pipe2(report, O_CLOEXEC) != 0 || (report[0] = lift_above_stdio(report[0])) < 0 ||
      (report[1] = lift_above_stdio(report[1])) < 0) {
    IoError e = IoError::last_os_error();
    close_fd(devnull);
    close_fd(report[0]);
    close_fd(report[1]);
    return unexpected(e);
  }

  const char* path = program.path.c_str();
  char* const* env = program.env ? envp.data() : environ;
  pid_t pid = ::fork();
  if (pid < 0) {
    IoError e = IoError::last_os_error();
    close_fd(devnull);
    close_fd(report[0]);
    close_fd(report[1]);
    return unexpected(e);
  }
  if (pid == 0) {
    // The child: async-signal-safe calls only from here to exec.
    reset_after_fork();
    if (devnull >= 0) {
      for (int i = 0; i < 3; ++i)
        if (::dup2(devnull, i) < 0) report_and_exit(report[1], errno);
    }
    ::execve(path, argv.data(), env);
    report_and_exit(report[1], errno);
  }

  close_fd(devnull);
  close_fd(report[1]);
  int code = 0;
  size_t got = 0;
  while (got < sizeof code) {
    ssize_t n = ::read(report[0], reinterpret_cast<char*>(&code) + got, sizeof code - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close_fd(report[0]);
  if (got == sizeof code) {
    // The exec failed: the child is ours to reap, and it never ran the program.
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return unexpected(IoError::from_errno(code));
  }
  return pid;
}

}  // namespace corv::child
