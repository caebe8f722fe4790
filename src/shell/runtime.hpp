#pragma once
// Worker pools: the async task runner (short jobs that never wait: decoding a call's
// arguments, small hand-offs; up to 64 threads) and the blocking pool (command bodies with
// their dialogs, file work, HTTP). Both grow with demand: a job that finds no idle thread
// gets a new one. The blocking pool has no fixed cap, since each of its threads is held by
// something the user has open (a dialog, a transfer) for as long as that takes; idle
// threads of either pool end after a while. Process-wide, never destroyed.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "common/channel.hpp"
#include "common/expected.hpp"
#include "common/thread.hpp"

namespace corv::shell {

class WorkerPool {
 public:
  static constexpr size_t kUnbounded = SIZE_MAX;
  WorkerPool(std::string name, size_t max_threads);
  // False when no thread could take the job (none idle, none could start).
  bool submit(std::function<void()> job);
  size_t threads() const;

 private:
  struct Impl;
  Impl* impl_;  // leaked on purpose: threads may still run at process exit
};

WorkerPool& task_pool();
WorkerPool& blocking_pool();

// The result of a job on the blocking pool. wait() gives the job's value, "ended
// abnormally" when it threw, or "cancelled" when it could not run.
template <class T>
class BlockingJob {
 public:
  explicit BlockingJob(Receiver<Expected<T, std::string>> rx) : rx_(std::move(rx)) {}
  Expected<T, std::string> wait() {
    auto v = rx_.recv();
    if (!v) return unexpected(std::string("cancelled"));
    return std::move(*v);
  }

 private:
  Receiver<Expected<T, std::string>> rx_;
};

template <class F>
auto spawn_blocking(F&& f) {
  using R = std::invoke_result_t<F>;
  using T = std::conditional_t<std::is_void_v<R>, Unit, R>;
  auto [tx, rx] = channel<Expected<T, std::string>>();
  // Held by pointer so that move-only callables fit a std::function.
  auto fn = std::make_shared<std::decay_t<F>>(std::forward<F>(f));
  blocking_pool().submit([tx = std::move(tx), fn]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        (*fn)();
        tx.send(Expected<T, std::string>(Unit{}));
      } else {
        tx.send(Expected<T, std::string>((*fn)()));
      }
    } catch (...) {
      tx.send(Expected<T, std::string>(unexpected(std::string(kThreadEndedAbnormally))));
    }
  });
  return BlockingJob<T>(std::move(rx));
}

// Runs f as a detached task on the task runner; false when it could not start.
inline bool spawn_task(std::function<void()> f) { return task_pool().submit(std::move(f)); }
// Runs f as a detached job on the blocking pool (it may block as long as it needs); false
// when it could not start. Nobody waits for it: it answers for itself.
inline bool run_blocking(std::function<void()> f) { return blocking_pool().submit(std::move(f)); }

}  // namespace corv::shell
