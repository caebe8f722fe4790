/*
 * Waits for a server child with a time limit, puts its wait status into words, and implements the
 * shared holders of the running process and its origin. A restart takes the process with
 * take_for_restart, stores the new one with put and then calls end_restart. The exit path calls
 * close, after which put hands a late process back to its caller; wait_for_restart lets another
 * thread wait for a restart to finish. The slot's state is guarded by one mutex, while the origin
 * is a pointer published once.
 */
#include "server/process.hpp"

#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace corv {
std::optional<Expected<int, IoError>> wait_child_for(ServerChild& child,
                                                     std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Asked before the clock is looked at, so even a zero limit notices a child that has already
    // ended.
    auto r = child.try_wait();
    if (!r) return Expected<int, IoError>(unexpected(std::move(r.error())));
    if (*r) return Expected<int, IoError>(**r);
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    // Waits in slices of at most 100 ms. The cast drops fractions, so 1 is added: with 0.4 ms left
    // this waits 1 ms instead of spinning on 0.
    int ms = static_cast<int>(std::min<long long>(
        100, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1));
    if (child.pidfd() >= 0) {
      // Readable once the child has ended.
      pollfd p{child.pidfd(), POLLIN, 0};
      (void)::poll(&p, 1, ms);
    } else {
      // Without a process descriptor nothing can wake this thread, so it looks again after 10 ms
      // at the latest.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 10)));
    }
  }
}

std::string exit_status_text(int st) {
  if (WIFEXITED(st)) return "exit status: " + std::to_string(WEXITSTATUS(st));
  if (WIFSIGNALED(st)) {
    int sig = WTERMSIG(st);
    std::string out = "signal: " + std::to_string(sig);
    // Null for a number without a name; the text then carries the number alone.
    if (const char* abbrev = sigabbrev_np(sig)) out += std::string(" (SIG") + abbrev + ")";
    if (WCOREDUMP(st)) out += " (core dumped)";
    return out;
  }
  return "wait status: " + std::to_string(st);
}

std::optional<ServerProcess> ServerSlot::take() {
  std::lock_guard lk(mu_);
  std::optional<ServerProcess> out = std::move(process_);
  // A moved-from optional still counts as holding a value, so without the reset empty() would
  // report a process.
  process_.reset();
  return out;
}

std::optional<ServerProcess> ServerSlot::take_for_restart() {
  std::lock_guard lk(mu_);
  if (closed_ || !process_) return std::nullopt;
  std::optional<ServerProcess> out = std::move(process_);
  process_.reset();
  // Set only when a process was really taken. That caller must call end_restart, or
  // wait_for_restart runs to its limit.
  restarting_ = true;
  return out;
}

void ServerSlot::end_restart() {
  {
    std::lock_guard lk(mu_);
    restarting_ = false;
  }
  restart_ended_.notify_all();
}

std::optional<ServerProcess> ServerSlot::put(ServerProcess p) {
  // Declared outside the locked block, so the replaced process is destroyed after the mutex is
  // released.
  std::optional<ServerProcess> old;
  {
    std::lock_guard lk(mu_);
    if (closed_) return std::optional<ServerProcess>(std::move(p));
    old = std::move(process_);
    process_ = std::move(p);
  }
  return std::nullopt;
}

std::optional<ServerProcess> ServerSlot::close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  std::optional<ServerProcess> out = std::move(process_);
  process_.reset();
  return out;
}

bool ServerSlot::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

bool ServerSlot::wait_for_restart(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  return restart_ended_.wait_for(lk, limit, [this] { return !restarting_; });
}

bool ServerSlot::empty() const {
  std::lock_guard lk(mu_);
  return !process_.has_value();
}

ServerOrigin::~ServerOrigin() { delete value_.load(); }

bool ServerOrigin::set(std::string origin) {
  auto* fresh = new std::string(std::move(origin));
  std::string* expected = nullptr;
  // The release half publishes the finished string to the acquire load in get(). Only the first
  // caller wins; a later one deletes its own string. The stored one is kept until the destructor,
  // so pointers from get() stay valid that long.
  if (value_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return true;
  delete fresh;
  return false;
}

}  // namespace corv
