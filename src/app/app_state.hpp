#pragma once
// State shared between the window's threads: the launch queue (hand-over launches waiting
// for the server, and what this window runs) and whether the page shows notices itself.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corv::app {

// A forwarded hand-over launch kept for later.
struct Launch {
  std::vector<std::string> argv;  // as forwarded, argument zero included
  std::string cwd;
  std::string project;  // absolute, as forwarded
};

// What this window runs; made once the first server has started, read-only afterwards.
struct RunningInstance {
  std::string data;               // the canonical folder the server announced
  std::vector<std::string> args;  // the server arguments of the first start
  std::string cwd;                // empty when it could not be read
  std::optional<std::string> exe;
};

struct LaunchQueue {
  std::mutex mu;
  std::vector<Launch> pending;  // oldest first
  std::shared_ptr<const RunningInstance> running;
};

struct AppState {
  std::shared_ptr<LaunchQueue> launch_queue;
  std::shared_ptr<std::atomic<bool>> notices_ready;
};

// An empty queue without a running instance, and notices_ready false.
AppState new_app_state();

// Takes the running instance out (leaving none); null when there was none.
std::shared_ptr<const RunningInstance> take_running(LaunchQueue& queue);

// Records what this window runs (replacing a previous record) and returns the hand-over
// launches that waited for it, oldest first, leaving none queued.
std::vector<Launch> record_running(LaunchQueue& queue, std::shared_ptr<const RunningInstance> running);

}  // namespace corv::app
