/*
 * Turns a viewer and a target into one query frame with small numbers. Once `frame` has rejected
 * unusable input, `chunk_of` picks the viewer's chunk, and both points are measured from that
 * chunk's first block.
 */
#include "core/world/sight.h"
#include "core/base/saturating.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace orrvik_core::sight {

namespace {

// floor(f32(v / 16)) as a signed 32-bit chunk coordinate, saturating at the i32 limits.
std::int32_t chunk_of(double v) {
  return saturating_floor(static_cast<float>(v * (1.0 / kChunkSize)));
}

}  // namespace

std::optional<Frame> frame(std::array<double, 3> viewer, std::array<double, 3> target) {
  for (std::size_t i = 0; i < 3; ++i) {
    if (!std::isfinite(viewer[i]) || !std::isfinite(target[i])) return std::nullopt;
  }
  const double dx = target[0] - viewer[0];
  const double dy = target[1] - viewer[1];
  const double dz = target[2] - viewer[2];
  if (dz * dz + (dy * dy + dx * dx) > kMaxDistance * kMaxDistance) return std::nullopt;

  Frame out;
  // A viewer at x = -1 gives -0.0625, so chunk -1; its origin is -16 and `from` becomes 15 * 3 =
  // 45.
  out.chunk = ChunkPos{chunk_of(viewer[0]), chunk_of(viewer[1]), chunk_of(viewer[2])};
  const std::array<double, 3> origin = {double{kChunkSize} * out.chunk.x, double{kChunkSize} * out.chunk.y,
                                           double{kChunkSize} * out.chunk.z};
  for (std::size_t i = 0; i < 3; ++i) {
    // Subtracting in f64 before narrowing keeps the fraction of a block far from the world's
    // origin.
    out.from[i] = static_cast<float>((viewer[i] - origin[i]) * 3.0);
    out.to[i] = static_cast<float>((target[i] - origin[i]) * 3.0);
  }
  return out;
}

}  // namespace orrvik_core::sight
