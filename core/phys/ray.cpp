#include "core/phys/ray.h"

#include <cmath>
#include <limits>

#include "core/phys/voxels.h"

namespace orrvik_core::phys::ray {

std::optional<RayHit> cast(const Solid& world, const Vec3& origin, const Vec3& direction,
                           float reach) {
  const float len2 =
      direction[0] * direction[0] + direction[1] * direction[1] + direction[2] * direction[2];
  if (len2 <= 0.0f) return std::nullopt;
  const float len = std::sqrt(len2);
  const Vec3 d{direction[0] / len, direction[1] / len, direction[2] / len};

  std::array<std::int32_t, 3> cell{floor_cell(origin[0]), floor_cell(origin[1]),
                                   floor_cell(origin[2])};
  if (world.solid(cell[0], cell[1], cell[2])) {
    const float ax = std::fabs(d[0]), ay = std::fabs(d[1]), az = std::fabs(d[2]);
    const int axis = (ay <= ax && az <= ax) ? 0 : (ay >= az ? 1 : 2);
    RayHit hit{axis, cell, {0, 0, 0}};
    hit.normal[static_cast<std::size_t>(axis)] = d[static_cast<std::size_t>(axis)] > 0.0f ? -1 : 1;
    return hit;
  }

  constexpr float kNever = std::numeric_limits<float>::max();
  std::array<std::int32_t, 3> step{};
  Vec3 next{};
  Vec3 increment{};
  for (std::size_t a = 0; a < 3; ++a) {
    if (d[a] > 0.0f) {
      step[a] = 1;
      next[a] = (static_cast<float>(cell[a]) + 1.0f - origin[a]) / d[a];
      increment[a] = 1.0f / d[a];
    } else if (d[a] < 0.0f) {
      step[a] = -1;
      next[a] = (static_cast<float>(cell[a]) - origin[a]) / d[a];
      increment[a] = -1.0f / d[a];
    } else {
      step[a] = 0;
      next[a] = kNever;
      increment[a] = kNever;
    }
  }

  for (;;) {
    std::size_t a = 2;
    if (next[0] < next[1] && next[0] < next[2]) {
      a = 0;
    } else if (next[1] < next[2]) {
      a = 1;
    }
    if (next[a] > reach) return std::nullopt;
    // An axis the ray does not move along has no boundary to cross: every other axis is
    // then out of boundaries too, so nothing further can be met.
    if (step[a] == 0) return std::nullopt;
    // A march whose crossings stop growing (an origin that is not a number, or so far off
    // that the increment is lost in rounding) would never reach its limit: it meets nothing.
    const float after = next[a] + increment[a];
    if (!(after > next[a])) return std::nullopt;
    cell[a] = static_cast<std::int32_t>(static_cast<std::uint32_t>(cell[a]) +
                                        static_cast<std::uint32_t>(step[a]));
    next[a] = after;
    if (world.solid(cell[0], cell[1], cell[2])) {
      RayHit hit{static_cast<int>(a), cell, {0, 0, 0}};
      hit.normal[a] = -step[a];
      return hit;
    }
  }
}

}  // namespace orrvik_core::phys::ray
