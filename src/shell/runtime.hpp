#pragma once
// Worker pools: the async task runner (short command tasks) and the blocking pool (command
// bodies with dialogs, file work, HTTP). Both grow with demand: a job that finds no idle
// thread gets a new one (dialogs hold a blocking thread for as long as the user takes);
// idle threads end after a while. Process-wide, never destroyed.
#include <cstddef>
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

}  // namespace corv::shell
