// Who hears a sound or sees a burst: a body's position in blocks and the reach test the
// particle and sound adapters share.
#pragma once

#include <array>

#include "core/coords.h"

namespace orrvik_server::handle {

/// A position in blocks, in double precision: chunk × 16 + cells ÷ 3 per axis.
inline std::array<double, 3> block_position(const orrvik_core::ChunkPos& chunk,
                                            const std::array<float, 3>& cells) {
  return {static_cast<double>(chunk.x) * 16.0 + static_cast<double>(cells[0]) / 3.0,
          static_cast<double>(chunk.y) * 16.0 + static_cast<double>(cells[1]) / 3.0,
          static_cast<double>(chunk.z) * 16.0 + static_cast<double>(cells[2]) / 3.0};
}

/// Whether `at` lies within `radius` blocks of `centre`; the boundary is in reach.
inline bool in_reach(const std::array<double, 3>& at, const std::array<double, 3>& centre,
                     float radius) {
  const double dx = at[0] - centre[0];
  const double dy = at[1] - centre[1];
  const double dz = at[2] - centre[2];
  const double r = static_cast<double>(radius);
  return dx * dx + dy * dy + dz * dz <= r * r;
}

}  // namespace orrvik_server::handle
