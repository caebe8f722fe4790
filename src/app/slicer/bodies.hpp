#pragma once
// The slicer commands' bodies for the command dispatch.
#include <atomic>
#include <memory>

#include "app/dispatch.hpp"

namespace corv::app::slicer {

// Fills get_slicer, choose_slicer and open_in_slicer. notices_ready is read when a slicer's
// failure notice is sent, so a page that is reloading gets the native dialog instead.
void add_slicer_bodies(CommandBodies& bodies, std::shared_ptr<std::atomic<bool>> notices_ready);

}  // namespace corv::app::slicer
