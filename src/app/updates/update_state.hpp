#pragma once
// The process-wide update record shared by the update check, the install command and the
// installer at exit. Its lock is only ever try-locked: whoever finds it held answers "busy"
// at once instead of waiting.
#include <mutex>
#include <optional>

#include "app/updates/build.hpp"
#include "app/updates/pending_update.hpp"

namespace corv::app::updates {

struct UpdateState {
  std::optional<Release> offered;       // what install_update accepts
  std::optional<PendingUpdate> pending;  // staged, waiting for exit
};

// Holds the lock while it lives; move-only.
class UpdateStateGuard {
 public:
  UpdateStateGuard(UpdateState& state, std::unique_lock<std::mutex> lock)
      : state_(&state), lock_(std::move(lock)) {}
  UpdateStateGuard(UpdateStateGuard&&) = default;
  UpdateStateGuard& operator=(UpdateStateGuard&&) = default;
  UpdateState& operator*() { return *state_; }
  UpdateState* operator->() { return state_; }

 private:
  UpdateState* state_;
  std::unique_lock<std::mutex> lock_;
};

// None: another user holds it (busy).
std::optional<UpdateStateGuard> try_lock_update_state();

}  // namespace corv::app::updates
