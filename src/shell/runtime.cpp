#include "shell/runtime.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace corv::shell {

struct WorkerPool::Impl {
  std::string name;
  size_t max_threads;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  size_t threads = 0;
  size_t idle = 0;

  void worker() {
    std::unique_lock lk(mu);
    for (;;) {
      ++idle;
      // Idle threads end after a while; a busy pool keeps its threads.
      bool got = cv.wait_for(lk, std::chrono::seconds(30), [&] { return !jobs.empty(); });
      --idle;
      if (!got) {
        --threads;
        return;
      }
      auto job = std::move(jobs.front());
      jobs.pop_front();
      lk.unlock();
      try {
        job();
      } catch (...) {
        // A job's failure ends only that job.
      }
      job = nullptr;
      lk.lock();
    }
  }
};

WorkerPool::WorkerPool(std::string name, size_t max_threads) : impl_(new Impl) {
  impl_->name = std::move(name);
  impl_->max_threads = max_threads;
}

bool WorkerPool::submit(std::function<void()> job) {
  std::unique_lock lk(impl_->mu);
  if (impl_->idle > impl_->jobs.size()) {
    impl_->jobs.push_back(std::move(job));
    lk.unlock();
    impl_->cv.notify_one();
    return true;
  }
  if (impl_->threads >= impl_->max_threads) {
    // No thread to spare: the job waits for the next free one.
    impl_->jobs.push_back(std::move(job));
    return true;
  }
  impl_->jobs.push_back(std::move(job));
  ++impl_->threads;
  Impl* im = impl_;
  auto h = spawn_thread([im] { im->worker(); });
  if (!h) {
    --impl_->threads;
    if (impl_->threads == 0) {
      impl_->jobs.pop_back();
      return false;
    }
    return true;  // an existing thread will take it
  }
  return true;
}

size_t WorkerPool::threads() const {
  std::lock_guard lk(impl_->mu);
  return impl_->threads;
}

WorkerPool& task_pool() {
  static WorkerPool* p = new WorkerPool("corv-task", 64);
  return *p;
}

WorkerPool& blocking_pool() {
  static WorkerPool* p = new WorkerPool("corv-blocking", WorkerPool::kUnbounded);
  return *p;
}

}  // namespace corv::shell
