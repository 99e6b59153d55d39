/*
 * Tests each unordered pair of occupants once, adds opposite horizontal pushes to the movable
 * ones, and limits each body's sum in a second pass. Pushes gather in their own vector and
 * positions are never changed, so the order of the pairs does not move anyone early. The work
 * grows with the square of the number of occupants.
 */
#include "core/phys/crowd.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace orrvik_core::phys::crowd {
namespace {

/// 2^-23: feet closer than this count as one spot.
constexpr float kCoincident = 1.1920929e-7f;

/// b - a in wrapping 32-bit arithmetic, as a float.
float chunk_delta(std::int32_t a, std::int32_t b) {
  // Subtracting as unsigned keeps the step defined at the edge of the range: from 2147483647 to
  // -2147483648 it is 1.
  return static_cast<float>(
      static_cast<std::int32_t>(static_cast<std::uint32_t>(b) - static_cast<std::uint32_t>(a)));
}

}  // namespace

std::vector<Vec3> separate(const std::vector<Occupant>& occupants) {
  std::vector<Vec3> pushes(occupants.size(), Vec3{0.0f, 0.0f, 0.0f});
  const std::size_t count = occupants.size();
  for (std::size_t i = 0; i < count; ++i) {
    const Occupant& a = occupants[i];
    for (std::size_t j = i + 1; j < count; ++j) {
      const Occupant& b = occupants[j];
      if (!a.movable && !b.movable) continue;
      const float dx = chunk_delta(a.chunk.x, b.chunk.x) * 48.0f + b.local[0] - a.local[0];
      const float dz = chunk_delta(a.chunk.z, b.chunk.z) * 48.0f + b.local[2] - a.local[2];
      const float reach = (a.width + b.width) * 0.5f * kReachShare;
      float distance = std::sqrt(dx * dx + dz * dz);
      float dir_x = 1.0f;
      float dir_z = 0.0f;
      // Bodies on one spot have no direction between them, so the default +x stays: `a` goes
      // towards -x, `b` towards +x.
      if (distance <= kCoincident) {
        distance = 0.0f;
      } else {
        dir_x = dx / distance;
        dir_z = dz / distance;
      }
      // Also skips a zero reach, which would otherwise divide by zero below.
      if (!(distance < reach)) continue;
      const float feet_a = a.local[1];
      const float feet_b = chunk_delta(a.chunk.y, b.chunk.y) * 48.0f + b.local[1];
      if (!(feet_a + a.height > feet_b && feet_b + b.height > feet_a)) continue;
      // Falls linearly with distance: widths 2 and 2 give a reach of 1.8, so at distance 0.9 the
      // push is 0.025.
      const float push = std::min((reach - distance) / reach * kPairPush, kPairPush);
      if (a.movable) {
        pushes[i][0] -= push * dir_x;
        pushes[i][2] -= push * dir_z;
      }
      if (b.movable) {
        pushes[j][0] += push * dir_x;
        pushes[j][2] += push * dir_z;
      }
    }
  }
  // Limiting the sum rather than each push lets opposite neighbours cancel first, and scaling
  // keeps the direction.
  for (Vec3& p : pushes) {
    const float length = std::sqrt(p[0] * p[0] + p[2] * p[2]);
    if (length > kMaxPush) {
      const float scale = kMaxPush / length;
      p[0] *= scale;
      p[2] *= scale;
    }
  }
  return pushes;
}

}  // namespace orrvik_core::phys::crowd
