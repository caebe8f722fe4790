#include "app/updates/update_state.hpp"

namespace corv::app::updates {

namespace {
struct Cell {
  std::mutex mu;
  UpdateState state;
};
// Never destroyed: the installer may still use it while static destructors would run.
Cell& cell() {
  static Cell* c = new Cell();
  return *c;
}
}  // namespace

std::optional<UpdateStateGuard> try_lock_update_state() {
  Cell& c = cell();
  std::unique_lock<std::mutex> lock(c.mu, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return UpdateStateGuard(c.state, std::move(lock));
}

}  // namespace corv::app::updates
