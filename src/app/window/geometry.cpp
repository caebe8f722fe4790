/*
 * Picks the window's first size from the monitor's work area: a fixed size where that fits,
 * otherwise a share of the area, opened maximized.
 */
#include "app/window/geometry.hpp"

#include <algorithm>

namespace corv::app {

WindowGeometry window_geometry(const std::optional<WorkArea>& work_area) {
  if (!work_area || !(work_area->scale > 0)) return {960, 600, 960, 600, true};
  const double w = work_area->width / work_area->scale;
  const double h = work_area->height / work_area->scale;
  if (w >= 1472 && h >= 932) return {1440, 900, 960, 600, false};
  WindowGeometry g;
  g.min_width = std::min(w, 960.0);
  g.min_height = std::min(h, 600.0);
  // In an 800x500 area the minimum is also 800x500, which lifts 736x460 back to 800x500.
  g.width = std::min(1440.0, std::max(0.92 * w, g.min_width));
  g.height = std::min(900.0, std::max(0.92 * h, g.min_height));
  g.maximized = true;
  return g;
}

}  // namespace corv::app
