#include "server/spawner.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>
#include <utility>

#include "common/channel.hpp"
#include "common/child.hpp"
#include "common/thread.hpp"

namespace corv {

ServerChild::ServerChild(pid_t pid, int pidfd, int in, int out, int err)
    : pid_(pid), pidfd_(pidfd), in_(in), out_(out), err_(err) {}

ServerChild::ServerChild(ServerChild&& o) noexcept { *this = std::move(o); }

ServerChild& ServerChild::operator=(ServerChild&& o) noexcept {
  if (this != &o) {
    close_all();
    pid_ = std::exchange(o.pid_, -1);
    pidfd_ = std::exchange(o.pidfd_, -1);
    in_ = std::exchange(o.in_, -1);
    out_ = std::exchange(o.out_, -1);
    err_ = std::exchange(o.err_, -1);
    status_ = std::exchange(o.status_, std::nullopt);
  }
  return *this;
}

ServerChild::~ServerChild() { close_all(); }

void ServerChild::close_all() {
  for (int* fd : {&pidfd_, &in_, &out_, &err_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

int ServerChild::take_stdin() { return std::exchange(in_, -1); }
int ServerChild::take_stdout() { return std::exchange(out_, -1); }
int ServerChild::take_stderr() { return std::exchange(err_, -1); }

void ServerChild::close_stdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

Expected<int, IoError> ServerChild::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return unexpected(IoError::custom(IoErrorKind::InvalidInput, "no child to wait for"));
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0) {
    if (errno != EINTR) return unexpected(IoError::last_os_error());
  }
  status_ = st;
  return st;
}

Expected<std::optional<int>, IoError> ServerChild::try_wait() {
  if (status_) return std::optional<int>(*status_);
  if (pid_ <= 0) return unexpected(IoError::custom(IoErrorKind::InvalidInput, "no child to wait for"));
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return unexpected(IoError::last_os_error());
  if (r == 0) return std::optional<int>();
  status_ = st;
  return std::optional<int>(st);
}

Expected<void, IoError> ServerChild::kill() {
  if (status_ || pid_ <= 0) return {};
  // Through the process descriptor the signal cannot reach a process that reused the id.
  if (pidfd_ >= 0) {
    if (::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) == 0 || errno == ESRCH) return {};
    if (errno != ENOSYS) return unexpected(IoError::last_os_error());
  }
  if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) return unexpected(IoError::last_os_error());
  return {};
}

namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

[[noreturn]] void child_fail(int report_fd, PreExecFailure f) {
  ssize_t ignored = ::write(report_fd, &f, sizeof f);
  (void)ignored;
  ::_exit(127);
}

}  // namespace

SpawnResult spawn_command(ServerCommand command) {
  // Everything the child needs is built before the fork: it may not allocate.
  auto arrays = build_exec_arrays(command);
  if (!arrays) return unexpected(std::move(arrays).error());

  const Stdio modes[3] = {command.stdin_mode, command.stdout_mode, command.stderr_mode};
  int child_end[3] = {-1, -1, -1}, shell_end[3] = {-1, -1, -1};
  int report[2] = {-1, -1};
  auto close_pipes = [&] {
    for (int i = 0; i < 3; ++i) {
      close_fd(child_end[i]);
      close_fd(shell_end[i]);
    }
    close_fd(report[0]);
    close_fd(report[1]);
  };
  for (int i = 0; i < 3; ++i) {
    if (modes[i] != Stdio::Pipe) continue;
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
      IoError e = IoError::last_os_error();
      close_pipes();
      return unexpected(e);
    }
    // stdin: the child reads p[0]; stdout and stderr: the child writes p[1].
    child_end[i] = i == 0 ? p[0] : p[1];
    shell_end[i] = i == 0 ? p[1] : p[0];
  }
  if (::pipe2(report, O_CLOEXEC) != 0) {
    IoError e = IoError::last_os_error();
    close_pipes();
    return unexpected(e);
  }

  const char* program = command.program.c_str();
  char* const* argv = arrays->argv.data();
  char* const* envp = arrays->envp.data();

  pid_t pid = ::fork();
  if (pid < 0) {
    IoError e = IoError::last_os_error();
    close_pipes();
    return unexpected(e);
  }
  if (pid == 0) {
    // The child: async-signal-safe calls only from here to exec.
    // The signal state we started with, and none of the descriptors we inherited or opened.
    child::reset_after_fork();
    int high[3] = {-1, -1, -1};
    // Lift the pipe ends above 2 first, so no dup2 below can overwrite another one.
    for (int i = 0; i < 3; ++i) {
      if (child_end[i] < 0) continue;
      high[i] = ::fcntl(child_end[i], F_DUPFD_CLOEXEC, 3);
      if (high[i] < 0) child_fail(report[1], {errno, nullptr});
    }
    for (int i = 0; i < 3; ++i) {
      if (high[i] >= 0 && ::dup2(high[i], i) < 0) child_fail(report[1], {errno, nullptr});
    }
    for (const PreExecStep& step : command.pre_exec) {
      PreExecFailure f = step();
      if (f.failed()) child_fail(report[1], f);
    }
    ::execve(program, argv, envp);
    child_fail(report[1], {errno, nullptr});
  }

  for (int i = 0; i < 3; ++i) close_fd(child_end[i]);
  close_fd(report[1]);
  PreExecFailure failure;
  size_t got = 0;
  while (got < sizeof failure) {
    ssize_t n = ::read(report[0], reinterpret_cast<char*>(&failure) + got, sizeof failure - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close_fd(report[0]);
  if (got == sizeof failure) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    close_pipes();
    return unexpected(failure.to_io_error());
  }
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // close-on-exec by default
  return ServerChild(pid, pidfd < 0 ? -1 : pidfd, shell_end[0], shell_end[1], shell_end[2]);
}

namespace {

struct SpawnRequest {
  ServerCommand command;
  Sender<SpawnResult> reply;
};

// Set once, never emptied: the spawner's receiving end stays connected for good.
Sender<SpawnRequest>* spawn_requests = nullptr;
// The process the spawner thread runs in. A forked copy of this process inherits the
// request channel but not the thread, and would wait for ever for an answer.
pid_t spawner_owner = 0;
std::once_flag spawner_once;

void spawner_thread(Receiver<SpawnRequest> requests) {
  while (auto request = requests.recv()) {
    SpawnResult result = spawn_command(std::move(request->command));
    // A requester that stopped listening drops the child's descriptors with the result.
    request->reply.send(std::move(result));
  }
}

void start_spawner_thread() {
  auto [tx, rx] = channel<SpawnRequest>();
  auto handle = spawn_thread([rx = std::make_shared<Receiver<SpawnRequest>>(std::move(rx))]() mutable {
    spawner_thread(std::move(*rx));
  });
  if (!handle) return;  // every spawn reports the spawner as gone
  handle->detach();
  spawner_owner = ::getpid();
  spawn_requests = new Sender<SpawnRequest>(std::move(tx));  // leaked on purpose
}

}  // namespace

SpawnResult spawn_on_spawner_thread(ServerCommand command) {
  pid_t shell = ::getpid();
  command.pre_exec.push_back([shell] { return server_pre_exec(shell); });
  std::call_once(spawner_once, start_spawner_thread);
  auto gone = [] { return SpawnResult(unexpected(IoError::custom(IoErrorKind::Other, kSpawnerGone))); };
  if (!spawn_requests) return gone();
  if (spawner_owner != shell)
    return SpawnResult(unexpected(IoError::custom(IoErrorKind::Other, kSpawnerOfAnotherProcess)));
  auto [reply_tx, reply_rx] = channel<SpawnResult>();
  if (!spawn_requests->send(SpawnRequest{std::move(command), std::move(reply_tx)})) return gone();
  auto result = reply_rx.recv();
  if (!result) return gone();
  return std::move(*result);
}

}  // namespace corv
