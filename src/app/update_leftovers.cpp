#include "app/update_leftovers.hpp"

namespace corv::app {

// TODO(updates): the clean-up of earlier update attempts replaces this.
bool clean_previous_updates() { return false; }

}  // namespace corv::app
