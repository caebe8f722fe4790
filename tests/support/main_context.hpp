#pragma once
// Driving a GLib main context from a test until something has happened.
#include <glib.h>

#include <chrono>
#include <functional>
#include <thread>

namespace corv::test {

// Runs ctx until done says so, at most limit; false when the limit passed first.
inline bool iterate_until(GMainContext* ctx, const std::function<bool()>& done,
                          std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(ctx, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace corv::test
