#pragma once
// Small value types shared by the window shell's API.
#include <cstdint>
#include <optional>
#include <string>

namespace corv::shell {

enum class Theme { Light, Dark };

struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Rgba&) const = default;
};

struct LogicalSize {
  double width = 0, height = 0;
};

struct PhysicalRect {
  int32_t x = 0, y = 0;
  uint32_t width = 0, height = 0;
};

// The primary monitor, every rectangle in physical pixels.
struct Monitor {
  std::string name;    // the monitor's model name; may be empty
  PhysicalRect bounds;
  PhysicalRect work_area;  // the part not covered by panels
  double scale_factor = 1;
};

}  // namespace corv::shell
