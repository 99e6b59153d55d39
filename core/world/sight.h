// Preparing a line-of-sight query: both points expressed in cells relative to the
// viewer's chunk, so that a walk through the cells between them stays in small floats.
#pragma once

#include <array>
#include <optional>

#include "core/world/coords.h"

namespace orrvik_core::sight {

/// Farthest apart, in blocks, two points of a sight query may be.
inline constexpr double kMaxDistance = 64.0;

/// Two points in cells (3 per block) relative to the first block of `chunk`.
struct Frame {
  ChunkPos chunk;               // the viewer's chunk
  std::array<float, 3> from{};  // the viewer, in cells from the chunk's first block
  std::array<float, 3> to{};    // the target, likewise

  bool operator==(const Frame&) const = default;
};

/// The frame of a sight query from `viewer` to `target` (block coordinates), or none
/// when a coordinate is not finite or the points are more than 64 blocks apart.
std::optional<Frame> frame(std::array<double, 3> viewer, std::array<double, 3> target);

}  // namespace orrvik_core::sight
