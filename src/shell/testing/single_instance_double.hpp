#pragma once
// A scripted single-instance service for tests without a session bus: it answers start with
// the role it was given, records what a later process would have handed over, and reports
// launches that a test forwards on a thread of its own, as the real service does.
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/single_instance.hpp"

namespace corv::shell::testing {

class ScriptedSingleInstance {
 public:
  explicit ScriptedSingleInstance(InstanceRole role, std::string detail = {});

  // Give this to the shell in place of dbus_single_instance(). Each start answers with the
  // scripted role; with HandedOver the launch is recorded, as the first process would get it.
  SingleInstanceStarter starter();

  // Reports a launch to the program's callback on the double's service thread and waits
  // until the callback returned. False when no Primary service is running (never started,
  // or released).
  bool forward(ForwardedLaunch launch);

  std::vector<ForwardedLaunch> handed_over() const;
  std::thread::id service_thread() const;  // of the last forward
  int starts() const;
  bool released() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

}  // namespace corv::shell::testing
