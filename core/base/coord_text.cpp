// Coordinates as text.
#include "core/base/coord_text.h"

#include <fmt/format.h>

namespace orrvik_core {

std::string coord_text(std::int64_t x, std::int64_t y, std::int64_t z) {
  return fmt::format("({}, {}, {})", x, y, z);
}

std::string coord_field(std::int64_t x, std::int64_t y, std::int64_t z) {
  // No spaces and no padding, so the result stays one unbroken token: 1, -2, 3 gives "1,-2,3".
  return fmt::format("{},{},{}", x, y, z);
}

}  // namespace orrvik_core
