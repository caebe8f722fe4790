#pragma once
// Following the desktop portal's own change notice for the colour scheme, so a desktop that
// switches between light and dark is followed like any other theme change.
#include <atomic>
#include <functional>
#include <memory>

#include "shell/app.hpp"

namespace corv::app {

// Connects to the session bus on a thread of its own (the bus may be slow) and then listens,
// on the GTK main thread, for SettingChanged of org.freedesktop.appearance color-scheme from
// the portal's bus name. on_change runs on the main thread for each such notice; it must not
// block. Without a session bus nothing is watched. bus_address replaces the session bus.
void watch_portal_color_scheme(const shell::AppHandle& app, std::function<void()> on_change,
                               const char* bus_address = nullptr);

// Runs body for a burst of notices without piling up threads: at most one runs at a time,
// and a notice that arrives while it runs makes it run once more afterwards. Made with
// std::make_shared: a running thread keeps it alive.
class CoalescedRunner : public std::enable_shared_from_this<CoalescedRunner> {
 public:
  explicit CoalescedRunner(std::function<void()> body) : body_(std::move(body)) {}
  // Any thread; never blocks. False when a thread could not be started.
  bool notify();

 private:
  void loop();
  std::function<void()> body_;
  std::atomic<bool> running_{false};
  std::atomic<bool> again_{false};
};

}  // namespace corv::app
