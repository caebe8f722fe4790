/*
 * Passes values between threads through one ChannelState that all handles share by shared_ptr.
 * Sender copies are counted in senders, while the move-only Receiver clears receiver_alive when it
 * goes; both change under the mutex that also guards the queue. Values leave in the order they
 * were pushed, and those still queued are delivered before the end of the channel is reported.
 * channel() makes the first connected pair, and oneshot() wraps its sender so that it lets go
 * after one send. Handles that are default-made, moved from or reset have no state: they fail at
 * once instead of blocking.
 */
#pragma once
// Multi-producer, single-consumer channel with sender/receiver counting: a receive on a
// channel whose senders are all gone reports "disconnected", a send to a channel whose
// receiver is gone fails.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace corv {

// Timeout also serves try_recv, where it means that the queue is empty but a sender still exists.
enum class RecvStatus { Ok, Timeout, Disconnected };

// value is set only when status is Ok.
template <class T>
struct RecvResult {
  RecvStatus status;
  std::optional<T> value;
  bool ok() const { return status == RecvStatus::Ok; }
};

namespace detail {
template <class T>
struct ChannelState {
  // Guards queue, senders and receiver_alive. The queue has no size limit, so a send never waits
  // for room.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> queue;
  size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {
    if (s_) {
      std::lock_guard lk(s_->mu);
      ++s_->senders;
    }
  }
  // Delegates so that the copy is counted; the move constructor takes over the source's count
  // instead and leaves it without a state.
  Sender(const Sender& o) : Sender(o.s_) {}
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  // The by-value parameter ends up with the old state and gives up its count when destroyed, so
  // self-assignment needs no special case.
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  // False when the receiver is gone (the value is dropped).
  bool send(T value) const {
    if (!s_) return false;
    {
      std::lock_guard lk(s_->mu);
      if (!s_->receiver_alive) return false;
      s_->queue.push_back(std::move(value));
    }
    // One wake-up is enough because only the single receiver waits on cv.
    s_->cv.notify_one();
    return true;
  }
  void reset() {
    if (!s_) return;
    {
      std::lock_guard lk(s_->mu);
      // Lowered under the mutex so that a receiver cannot check the old count and then sleep
      // through the notification below.
      --s_->senders;
    }
    // Wakes a blocked receiver so that it can see the count reach 0. s_ is released only
    // afterwards, which keeps cv alive during the call.
    s_->cv.notify_all();
    s_.reset();
  }
  bool valid() const { return s_ != nullptr; }

 private:
  // The mutex does not protect this pointer itself: give each thread its own copy rather than
  // resetting a Sender another thread is using.
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Receiver() { reset(); }

  // Blocks until a value arrives; none when every sender is gone and the queue is empty.
  std::optional<T> recv() {
    if (!s_) return std::nullopt;
    std::unique_lock lk(s_->mu);
    s_->cv.wait(lk, [&] { return !s_->queue.empty() || s_->senders == 0; });
    return pop_locked();
  }

  RecvResult<T> recv_timeout(std::chrono::steady_clock::duration d) {
    // Fixing the end point once keeps early wake-ups from lengthening the wait.
    return recv_deadline(std::chrono::steady_clock::now() + d);
  }

  RecvResult<T> recv_deadline(std::chrono::steady_clock::time_point deadline) {
    if (!s_) return {RecvStatus::Disconnected, std::nullopt};
    std::unique_lock lk(s_->mu);
    // The condition is tested before the clock matters, so a deadline already past still yields a
    // queued value.
    bool ready = s_->cv.wait_until(lk, deadline,
                                   [&] { return !s_->queue.empty() || s_->senders == 0; });
    if (!ready) return {RecvStatus::Timeout, std::nullopt};
    auto v = pop_locked();
    // Ready with an empty queue can only mean that no sender is left.
    if (!v) return {RecvStatus::Disconnected, std::nullopt};
    return {RecvStatus::Ok, std::move(v)};
  }

  RecvResult<T> try_recv() {
    if (!s_) return {RecvStatus::Disconnected, std::nullopt};
    std::unique_lock lk(s_->mu);
    if (s_->queue.empty())
      return {s_->senders == 0 ? RecvStatus::Disconnected : RecvStatus::Timeout, std::nullopt};
    return {RecvStatus::Ok, pop_locked()};
  }

  void reset() {
    if (!s_) return;
    {
      std::lock_guard lk(s_->mu);
      s_->receiver_alive = false;
      // Frees undelivered values now, since remaining senders may keep the state alive for long.
      s_->queue.clear();
    }
    s_.reset();
  }
  bool valid() const { return s_ != nullptr; }

 private:
  // The caller must hold mu.
  std::optional<T> pop_locked() {
    if (s_->queue.empty()) return std::nullopt;
    T v = std::move(s_->queue.front());
    s_->queue.pop_front();
    return v;
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto s = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

// A one-message channel: the sender is moved to whoever sends, once.
template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(Sender<T> s) : s_(std::move(s)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&&) noexcept = default;
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  bool send(T value) {
    // The value is queued before the sender is given up, so the receiver gets it before it can see
    // the disconnection. A second send returns false.
    bool ok = s_.send(std::move(value));
    s_.reset();
    return ok;
  }
  void reset() { s_.reset(); }
  bool valid() const { return s_.valid(); }

 private:
  Sender<T> s_;
};

template <class T>
std::pair<OneshotSender<T>, Receiver<T>> oneshot() {
  // The moves hand over both ends without changing the count, which stays at 1; dropping the
  // sender unused therefore ends the receiver's wait with no value.
  auto [tx, rx] = channel<T>();
  return {OneshotSender<T>(std::move(tx)), std::move(rx)};
}

}  // namespace corv
