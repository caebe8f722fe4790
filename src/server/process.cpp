#include "server/process.hpp"

#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace corv {
namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// ServerChild

ServerChild& ServerChild::operator=(ServerChild&& o) noexcept {
  if (this != &o) {
    pid_ = o.pid_;
    status_ = o.status_;
    o.pid_ = -1;
    o.status_.reset();
  }
  return *this;
}

std::optional<Expected<int, IoError>> ServerChild::try_wait() {
  if (status_) return Expected<int, IoError>(*status_);
  if (pid_ <= 0) return Expected<int, IoError>(unexpected(IoError::from_errno(ECHILD)));
  int st = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = st;
      return Expected<int, IoError>(st);
    }
    if (r == 0) return std::nullopt;
    if (errno == EINTR) continue;
    return Expected<int, IoError>(unexpected(IoError::last_os_error()));
  }
}

Expected<int, IoError> ServerChild::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return unexpected(IoError::from_errno(ECHILD));
  int st = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &st, 0);
    if (r == pid_) {
      status_ = st;
      return st;
    }
    if (r < 0 && errno == EINTR) continue;
    return unexpected(IoError::last_os_error());
  }
}

std::optional<Expected<int, IoError>> ServerChild::wait_for(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto r = try_wait()) return r;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    auto step = std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(10),
                                                              deadline - now);
    std::this_thread::sleep_for(step);
  }
}

Expected<void, IoError> ServerChild::kill() {
  // Once reaped the pid may belong to someone else.
  if (status_) return {};
  if (pid_ <= 0) return unexpected(IoError::from_errno(ESRCH));
  if (::kill(pid_, SIGKILL) != 0) return unexpected(IoError::last_os_error());
  return {};
}

std::string exit_status_text(int st) {
  if (WIFEXITED(st)) return "exit status: " + std::to_string(WEXITSTATUS(st));
  if (WIFSIGNALED(st)) {
    int sig = WTERMSIG(st);
    std::string out = "signal: " + std::to_string(sig);
    if (const char* abbrev = sigabbrev_np(sig)) out += std::string(" (SIG") + abbrev + ")";
    if (WCOREDUMP(st)) out += " (core dumped)";
    return out;
  }
  return "wait status: " + std::to_string(st);
}

// ---------------------------------------------------------------------------------------
// Handles

StartedServer::StartedServer(StartedServer&& o) noexcept { *this = std::move(o); }

StartedServer& StartedServer::operator=(StartedServer&& o) noexcept {
  if (this != &o) {
    close_fd(stdin_fd);
    close_fd(stdout_fd);
    close_fd(stderr_fd);
    child = std::move(o.child);
    stdin_fd = std::exchange(o.stdin_fd, -1);
    stdout_fd = std::exchange(o.stdout_fd, -1);
    stderr_fd = std::exchange(o.stderr_fd, -1);
  }
  return *this;
}

StartedServer::~StartedServer() {
  close_fd(stdin_fd);
  close_fd(stdout_fd);
  close_fd(stderr_fd);
}

ServerProcess::ServerProcess(ServerProcess&& o) noexcept { *this = std::move(o); }

ServerProcess& ServerProcess::operator=(ServerProcess&& o) noexcept {
  if (this != &o) {
    close_fd(stdin_fd);
    output_ended = std::move(o.output_ended);
    data_folder = std::move(o.data_folder);
    executable = std::move(o.executable);
    stop_requested = std::move(o.stop_requested);
    child = std::move(o.child);
    stdin_fd = std::exchange(o.stdin_fd, -1);
  }
  return *this;
}

ServerProcess::~ServerProcess() { close_fd(stdin_fd); }

void ServerProcess::close_stdin() { close_fd(stdin_fd); }

std::optional<ServerProcess> ServerSlot::take() {
  std::lock_guard lk(mu_);
  std::optional<ServerProcess> out = std::move(process_);
  process_.reset();
  return out;
}

void ServerSlot::put(ServerProcess p) {
  std::optional<ServerProcess> old;
  {
    std::lock_guard lk(mu_);
    old = std::move(process_);
    process_ = std::move(p);
  }
}

bool ServerSlot::empty() const {
  std::lock_guard lk(mu_);
  return !process_.has_value();
}

ServerOrigin::~ServerOrigin() { delete value_.load(); }

bool ServerOrigin::set(std::string origin) {
  auto* fresh = new std::string(std::move(origin));
  std::string* expected = nullptr;
  if (value_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return true;
  delete fresh;
  return false;
}

}  // namespace corv
