/*
 * Measures fluid against a box or a point by turning cell coordinates into blocks of 3 cells and
 * reading their fluid words through `Solid`. `submersion` adds up the volume covered in each block
 * the box touches and divides it by the box's volume, while `fluid_at` tests a single block. Both
 * take the surface height from the same helper, which depends on the block above, so each wet
 * block needs a second lookup.
 */
#include "core/phys/swim.h"

#include <algorithm>
#include <array>

#include "core/phys/voxels.h"

namespace orrvik_core::phys::swim {
namespace {

/// The top of the fluid in block y (cells), given its wet word and whether the block above
/// is wet as well.
float surface(std::int32_t y, fluid::Fluid word, bool wet_above) {
  // The product is formed in 64 bits because 3 * y can leave the 32-bit range. An amount of 9 in
  // block 2 puts the surface at 6 + 1 = 7.
  const float bottom = static_cast<float>(3 * static_cast<std::int64_t>(y));
  if (wet_above) return static_cast<float>(3 * static_cast<std::int64_t>(y) + 3);
  return bottom + static_cast<float>(fluid::amount_of(word)) / 9.0f;
}

/// The length of [lo_a, hi_a] ∩ [lo_b, hi_b], 0 when they do not overlap.
float overlap(float lo_a, float hi_a, float lo_b, float hi_b) {
  const float extent = std::min(hi_a, hi_b) - std::max(lo_a, lo_b);
  return extent > 0.0f ? extent : 0.0f;
}

/// The block range covering cells floor(lo) to floor(hi - 2^-10).
std::array<std::int32_t, 2> block_range(float lo, float hi) {
  // Taking kEdge off keeps a box that ends on a boundary out of the next block: 0 to 3 covers
  // cells 0 to 2, so block 0 alone.
  return {floor_div(floor_cell(lo), 3), floor_div(floor_cell(hi - kEdge), 3)};
}

}  // namespace

float submersion(const Solid& world, const Aabb& b) {
  const float volume = (b.max[2] - b.min[2]) * ((b.max[1] - b.min[1]) * (b.max[0] - b.min[0]));
  // Written as a negation so that a volume that is not a number also ends here.
  if (!(volume > 0.0f)) return 0.0f;
  const auto [x0, x1] = block_range(b.min[0], b.max[0]);
  const auto [y0, y1] = block_range(b.min[1], b.max[1]);
  const auto [z0, z1] = block_range(b.min[2], b.max[2]);

  std::array<float, 16> sums{};  // one per fluid id, so the total is added in id order
  bool any = false;
  for (std::int64_t y = y0; y <= y1; ++y) {
    const auto by = static_cast<std::int32_t>(y);
    for (std::int64_t z = z0; z <= z1; ++z) {
      const auto bz = static_cast<std::int32_t>(z);
      for (std::int64_t x = x0; x <= x1; ++x) {
        const auto bx = static_cast<std::int32_t>(x);
        const fluid::Fluid word = world.fluid(bx, by, bz);
        if (!fluid::is_wet(word)) continue;
        const bool wet_above = fluid::is_wet(
            world.fluid(bx, static_cast<std::int32_t>(static_cast<std::uint32_t>(by) + 1), bz));
        const float top = surface(by, word, wet_above);
        const float cx = static_cast<float>(3 * x), cy = static_cast<float>(3 * y),
                    cz = static_cast<float>(3 * z);
        const float ey = overlap(b.min[1], b.max[1], cy, top);
        const float ex = overlap(b.min[0], b.max[0], cx, cx + 3.0f);
        const float ez = overlap(b.min[2], b.max[2], cz, cz + 3.0f);
        const float covered = (ey * ex) * ez;
        if (!(covered > 0.0f)) continue;
        // The mask keeps the index within the 16 sums.
        sums[fluid::id_bits(word) & 15u] += covered;
        any = true;
      }
    }
  }
  if (!any) return 0.0f;
  // A box 1 cell wide and deep from y 0 to 4, with only block 0 wet at amount 9, has 1 of its 4
  // cells covered and gives 0.25. Rounding in the sums can lift the total above the volume, hence
  // the cut at 1.
  float total = 0.0f;
  for (const float s : sums) total += s;
  if (total >= volume) return 1.0f;
  return total / volume;
}

std::uint8_t fluid_at(const Solid& world, const Vec3& p) {
  const std::int32_t x = floor_div(floor_cell(p[0]), 3);
  const std::int32_t y = floor_div(floor_cell(p[1]), 3);
  const std::int32_t z = floor_div(floor_cell(p[2]), 3);
  const fluid::Fluid word = world.fluid(x, y, z);
  if (!fluid::is_wet(word)) return 0;
  const bool wet_above = fluid::is_wet(
      world.fluid(x, static_cast<std::int32_t>(static_cast<std::uint32_t>(y) + 1), z));
  // A point exactly on the surface is outside: with amount 9 in block 0, a height of 1 already
  // gives 0.
  if (!(p[1] < surface(y, word, wet_above))) return 0;
  return static_cast<std::uint8_t>(word >> fluid::kIdShift);
}

}  // namespace orrvik_core::phys::swim
