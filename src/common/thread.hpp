#pragma once
// Threads whose handles may be dropped (a destroyed joinable std::thread would end the
// process) and whose escaped exceptions come back from join as "ended abnormally".
#include <pthread.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "common/expected.hpp"

namespace corv {

inline constexpr const char* kThreadEndedAbnormally = "ended abnormally";

struct ThreadOptions {
  size_t stack_size = 0;  // 0: the platform's default
};

namespace detail {
// Starts fn on a new detached-on-drop pthread; false when the thread could not start.
bool start_pthread(std::function<void()> fn, const ThreadOptions& opt, pthread_t* out);
}  // namespace detail

template <class T>
class JoinHandle {
 public:
  struct State {
    std::optional<T> value;
    bool failed = false;
  };
  static JoinHandle adopt(pthread_t tid, std::shared_ptr<State> st) {
    JoinHandle h;
    h.tid_ = tid;
    h.joinable_ = true;
    h.st_ = std::move(st);
    return h;
  }

  JoinHandle() = default;
  JoinHandle(JoinHandle&& o) noexcept : tid_(o.tid_), joinable_(o.joinable_), st_(std::move(o.st_)) {
    o.joinable_ = false;
  }
  JoinHandle& operator=(JoinHandle&& o) noexcept {
    if (this != &o) {
      detach();
      tid_ = o.tid_;
      joinable_ = o.joinable_;
      st_ = std::move(o.st_);
      o.joinable_ = false;
    }
    return *this;
  }
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;
  ~JoinHandle() { detach(); }

  bool joinable() const { return joinable_; }

  // The thread's value, or "ended abnormally" when it threw.
  Expected<T, std::string> join() {
    if (!joinable_) return unexpected(std::string(kThreadEndedAbnormally));
    pthread_join(tid_, nullptr);
    joinable_ = false;
    if (st_->failed || !st_->value) return unexpected(std::string(kThreadEndedAbnormally));
    return std::move(*st_->value);
  }

  void detach() {
    if (joinable_) pthread_detach(tid_);
    joinable_ = false;
  }

 private:
  pthread_t tid_{};
  bool joinable_ = false;
  std::shared_ptr<State> st_;
};

struct Unit {};

// Runs f on a new thread. A void f yields JoinHandle<Unit>. None when no thread could start.
template <class F>
auto spawn_thread(F&& f, ThreadOptions opt = {})
    -> std::optional<JoinHandle<std::conditional_t<std::is_void_v<std::invoke_result_t<F>>, Unit,
                                                   std::invoke_result_t<F>>>> {
  using R = std::invoke_result_t<F>;
  using T = std::conditional_t<std::is_void_v<R>, Unit, R>;
  auto st = std::make_shared<typename JoinHandle<T>::State>();
  auto body = [st, fn = std::forward<F>(f)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        st->value.emplace();
      } else {
        st->value.emplace(fn());
      }
    } catch (...) {
      st->failed = true;
    }
  };
  pthread_t tid{};
  if (!detail::start_pthread(std::move(body), opt, &tid)) return std::nullopt;
  return JoinHandle<T>::adopt(tid, std::move(st));
}

}  // namespace corv
