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
  const std::int32_t x0 = x / 3 * 3, z0 = z / 3 * 3, by = y / 3;
  const auto h = [&](std::int32_t ex, std::int32_t ez) {
    return static_cast<std::uint32_t>(grid.surface_at(ex, ez, by)) & 63u;
  };
  return h(x0, z0) | h(x0 + 3, z0) << 6 | h(x0, z0 + 3) << 12 | h(x0 + 3, z0 + 3) << 18;
}

}  // namespace client::mesher
