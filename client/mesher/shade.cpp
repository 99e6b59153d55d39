#include "client/mesher/shade.h"

#include <algorithm>

namespace client::mesher {

void occluder_rows(const SubNodeGrid& grid, int axis, std::int32_t front, OccluderRows& rows) {
  rows.fill(0);
  // Cells outside the chunk never occlude: a face on the boundary plane stays open.
  if (front < 0 || front >= kCells) return;
  // The plane's row u is one column word of another axis: along z for planes across x and
  // y, along y for planes across z.
  const int along = axis == 2 ? 1 : 2;
  const std::uint64_t* filled = grid.occupancy.axis(along);
  const std::uint64_t* fluid = grid.fluid_cells ? grid.fluid_cells->axis(along) : nullptr;
  const std::uint64_t* modelled = grid.modelled_cells ? grid.modelled_cells->axis(along) : nullptr;
  for (std::int32_t u = 0; u < kCells; ++u) {
    const auto column = static_cast<std::size_t>(axis == 0 ? front * 48 + u : u * 48 + front);
    std::uint64_t w = filled[column] & kOwnCells;
    if (fluid != nullptr) w &= ~fluid[column];
    if (modelled != nullptr) w &= ~modelled[column];
    rows[static_cast<std::size_t>(u) + 1] = w;
  }
}

std::array<std::uint8_t, 4> occlusion_of(const SubNodeGrid& grid, int axis, std::int32_t front,
                                         std::int32_t u, std::int32_t v) {
  OccluderRows rows;
  occluder_rows(grid, axis, front, rows);
  return occlusion_at(rows, u, v);
}

std::uint32_t surface_key(const SubNodeGrid& grid, std::int32_t x, std::int32_t y, std::int32_t z) {
  constexpr std::uint32_t kFull = kFullLevel & 63u;
  if (!grid.fluid_levels || !grid.blocked) return kFull | kFull << 6 | kFull << 12 | kFull << 18;
  // The four edges' heights as `surface_at` gives them, from the 3 × 3 blocks of the layer
  // around the block read once: each counts its level, or 1 when it is open and dry.
  const std::size_t first = window_at(x / 3 - 1, y / 3, z / 3 - 1);
  const std::uint8_t* levels = grid.fluid_levels->data() + first;
  const std::uint8_t* walls = grid.blocked->data() + first;
  std::array<std::uint32_t, 9> sum, count;
  for (std::size_t j = 0; j < 3; ++j) {
    for (std::size_t i = 0; i < 3; ++i) {
      const std::size_t at = i + 324 * j;
      const std::uint32_t level = levels[at];
      const std::uint32_t open = walls[at] == 0 ? 1u : 0u;
      sum[j * 3 + i] = level != 0 ? level : open;
      count[j * 3 + i] = level != 0 ? 1u : open;
    }
  }
  const auto h = [&](std::size_t i, std::size_t j) {
    const std::size_t k = j * 3 + i;
    const std::uint32_t n = count[k] + count[k + 1] + count[k + 3] + count[k + 4];
    if (n == 0) return kFull;
    return (sum[k] + sum[k + 1] + sum[k + 3] + sum[k + 4]) / n & 63u;
  };
  return h(0, 0) | h(1, 0) << 6 | h(0, 1) << 12 | h(1, 1) << 18;
}

}  // namespace client::mesher
