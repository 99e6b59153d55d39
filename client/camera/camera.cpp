#include "client/camera/camera.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace client::camera {

namespace {

/// The offset 15.999999523162842 lies halfway between the largest f32 below 16 and 16
/// itself: from there up an f32 would round to a whole chunk.
constexpr double kRoundsToSixteen = 15.999999523162842;

std::int32_t saturating_add(std::int32_t chunk, double k) {
  const double sum = static_cast<double>(chunk) + k;
  constexpr double lo = std::numeric_limits<std::int32_t>::min();
  constexpr double hi = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(std::clamp(sum, lo, hi));
}

}  // namespace

void Position::renormalise() {
  std::int32_t* const chunks[3] = {&chunk.x, &chunk.y, &chunk.z};
  for (std::size_t a = 0; a < 3; ++a) {
    const double o = offset[a];
    const double k = std::floor(0.0625 * o);
    // Neither holds for NaN: such an offset stays as it is.
    if (!(k < 0.0 || k > 0.0)) continue;
    // Limited to the i32 range before use; an infinite offset moves as far as that allows.
    const double limited = std::clamp(k, double{std::numeric_limits<std::int32_t>::min()},
                                      double{std::numeric_limits<std::int32_t>::max()});
    *chunks[a] = saturating_add(*chunks[a], limited);
    const double rest = std::clamp(o - 16.0 * limited, 0.0, 16.0);
    offset[a] = rest >= kRoundsToSixteen ? kLastOffset : static_cast<float>(rest);
  }
}

}  // namespace client::camera
