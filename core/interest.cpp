/*
 * Lists the chunks in a cylinder around a centre and sorts them by a score that treats the two
 * layers above and below as level with the centre. Positions are clamped to the 32-bit range
 * before they are scored, so several offsets near a limit can yield the same position.
 */
#include "core/interest.h"

#include <algorithm>
#include <limits>
#include <tuple>

namespace orrvik_core::interest {
namespace {

std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
  const std::int64_t sum = std::int64_t{a} + b;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      sum, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

std::vector<ChunkPos> chunks_around(ChunkPos centre, std::uint8_t radius, std::uint8_t height) {
  const std::int32_t r = radius;
  const std::int32_t h = height;
  std::vector<ChunkPos> out;
  // Sized for the full box, which bounds the disc: radius 2 and height 1 reserve 75 entries and
  // fill 39.
  out.reserve(static_cast<std::size_t>(2 * r + 1) * static_cast<std::size_t>(2 * r + 1) *
              static_cast<std::size_t>(2 * h + 1));
  for (std::int32_t dy = -h; dy <= h; ++dy) {
    for (std::int32_t dz = -r; dz <= r; ++dz) {
      for (std::int32_t dx = -r; dx <= r; ++dx) {
        if (dx * dx + dz * dz > r * r) continue;
        out.push_back({saturating_add(centre.x, dx), saturating_add(centre.y, dy),
                       saturating_add(centre.z, dz)});
      }
    }
  }
  // Keys come from the saturated positions. They end in the position itself, so the order is
  // total and a plain sort gives what a stable one would (equal keys are equal positions).
  const auto key = [&centre](const ChunkPos& p) {
    const std::int64_t dx = std::int64_t{p.x} - centre.x;
    const std::int64_t dz = std::int64_t{p.z} - centre.z;
    const std::uint32_t ady =
        p.y >= centre.y ? static_cast<std::uint32_t>(p.y) - static_cast<std::uint32_t>(centre.y)
                        : static_cast<std::uint32_t>(centre.y) - static_cast<std::uint32_t>(p.y);
    // Layers 0 to 2 away give v = 0, layer 3 gives 4 and layer 4 gives 8. A chunk three layers
    // straight up thus scores 16, the same as one four chunks sideways, and the smaller ady puts
    // the sideways one first.
    const std::int64_t v = 4 * static_cast<std::int64_t>(std::max<std::uint32_t>(ady, 2)) - 8;
    const std::int64_t d = dx * dx + dz * dz + v * v;
    return std::tuple{d, ady, p.x, p.y, p.z};
  };
  std::sort(out.begin(), out.end(),
            [&key](const ChunkPos& a, const ChunkPos& b) { return key(a) < key(b); });
  return out;
}

}  // namespace orrvik_core::interest
