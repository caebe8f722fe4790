/*
 * Scripts the answer to each start and keeps the record in one mutex-guarded State, shared by the
 * double, its starter closures and the services they return, so a service can outlive the double.
 * Only a Primary start stores the launch callback and yields a service; releasing that service
 * flips the flags back. Forwarding works between those two points and runs the callback on a
 * short-lived thread that is joined before the call returns.
 */
#include "shell/testing/single_instance_double.hpp"

#include <functional>

namespace corv::shell::testing {

struct ScriptedSingleInstance::State {
  InstanceRole role;
  std::string detail;
  mutable std::mutex mu;
  std::function<void(ForwardedLaunch)> on_launch;
  bool running = false;  // a Primary service was started and not released
  bool released = false;
  int starts = 0;
  std::vector<ForwardedLaunch> handed_over;
  std::thread::id service_thread;
};

namespace {

class Service final : public SingleInstance {
 public:
  explicit Service(std::shared_ptr<void> keep, std::function<void()> on_release)
      : keep_(std::move(keep)), on_release_(std::move(on_release)) {}
  ~Service() override { release(); }
  void release() override {
    // The hook is cleared after its first run, so the destructor does nothing after an explicit
    // release.
    if (on_release_) on_release_();
    on_release_ = nullptr;
  }

 private:
  std::shared_ptr<void> keep_;
  std::function<void()> on_release_;
};

}  // namespace

ScriptedSingleInstance::ScriptedSingleInstance(InstanceRole role, std::string detail)
    : st_(std::make_shared<State>()) {
  st_->role = role;
  st_->detail = std::move(detail);
}

SingleInstanceStarter ScriptedSingleInstance::starter() {
  auto st = st_;
  return [st](const std::string&, const std::vector<std::string>& args, const std::string& cwd,
              std::function<void(ForwardedLaunch)> on_launch, InstanceRole& role,
              std::string& detail) -> std::unique_ptr<SingleInstance> {
    std::lock_guard lock(st->mu);
    ++st->starts;
    role = st->role;
    detail = st->detail;
    if (st->role == InstanceRole::HandedOver) st->handed_over.push_back({args, cwd});
    // A null service goes with every role but Primary; the caller learns the reason from role and
    // detail, already filled in above.
    if (st->role != InstanceRole::Primary) return nullptr;
    st->on_launch = std::move(on_launch);
    st->running = true;
    st->released = false;
    return std::make_unique<Service>(st, [st] {
      std::lock_guard l(st->mu);
      st->running = false;
      st->released = true;
    });
  };
}

bool ScriptedSingleInstance::forward(ForwardedLaunch launch) {
  std::function<void(ForwardedLaunch)> cb;
  {
    std::lock_guard lock(st_->mu);
    if (!st_->running) return false;
    // The callback is copied and the lock dropped before it runs, because it may call starts() or
    // released(), which take the same non-recursive mutex.
    cb = st_->on_launch;
  }
  std::thread t([this, cb, launch = std::move(launch)]() mutable {
    {
      std::lock_guard lock(st_->mu);
      st_->service_thread = std::this_thread::get_id();
    }
    if (cb) cb(std::move(launch));
  });
  t.join();
  return true;
}

std::vector<ForwardedLaunch> ScriptedSingleInstance::handed_over() const {
  std::lock_guard lock(st_->mu);
  return st_->handed_over;
}

std::thread::id ScriptedSingleInstance::service_thread() const {
  std::lock_guard lock(st_->mu);
  return st_->service_thread;
}

int ScriptedSingleInstance::starts() const {
  std::lock_guard lock(st_->mu);
  return st_->starts;
}

bool ScriptedSingleInstance::released() const {
  std::lock_guard lock(st_->mu);
  return st_->released;
}

}  // namespace corv::shell::testing
