/*
 * Passes the clean-up to the updates code and returns its answer.
 */
#include "app/update_leftovers.hpp"

#include "app/updates/cleanup.hpp"

namespace corv::app {

bool clean_previous_updates() { return updates::clean_previous_updates(); }

}  // namespace corv::app
