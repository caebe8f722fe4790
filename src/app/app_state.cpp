/*
 * Creates the shared state and moves the launch queue's contents in and out under its mutex.
 */
#include "app/app_state.hpp"

#include <utility>

namespace corv::app {

AppState new_app_state() {
  return AppState{std::make_shared<LaunchQueue>(), std::make_shared<std::atomic<bool>>(false)};
}

std::shared_ptr<const RunningInstance> take_running(LaunchQueue& queue) {
  std::lock_guard lk(queue.mu);
  return std::exchange(queue.running, nullptr);
}

// Storing the instance and emptying pending under one lock leaves no gap in which another holder
// of the lock sees only one of the two.
std::vector<Launch> record_running(LaunchQueue& queue,
                                  std::shared_ptr<const RunningInstance> running) {
  std::lock_guard lk(queue.mu);
  queue.running = std::move(running);
  return std::exchange(queue.pending, {});
}

}  // namespace corv::app
