#pragma once
// The main window's first size, from the primary monitor's work area.
#include <optional>

namespace corv::app {

struct WorkArea {
  double width = 0, height = 0;  // physical pixels, the part not covered by panels
  double scale = 1;              // the monitor's scale factor
};

// Logical units. The sizes stay fractional here (1366x728 gives 1256.72x669.76); the
// window shell rounds them to whole logical pixels, to the nearest, when it sizes the window.
struct WindowGeometry {
  double width = 0, height = 0;
  double min_width = 0, min_height = 0;
  bool maximized = false;
};

// None: no monitor, or the query failed.
WindowGeometry window_geometry(const std::optional<WorkArea>& work_area);

}  // namespace corv::app
