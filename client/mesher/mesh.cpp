#include "client/mesher/mesh.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace client::mesher {

namespace {

/// Word 0 of a vertex at `at` of `quad`'s corner `corner`, without the top-edge mark.
std::uint32_t packed_word(const Quad& quad, const std::array<std::uint32_t, 3>& at,
                          std::size_t corner) {
  return at[0] | (at[1] << 6) | (at[2] << 12) | (std::uint32_t{quad.axis} << 18) |
         (std::uint32_t{quad.positive} << 20) | (std::uint32_t{quad.occlusion[corner] & 3u} << 21) |
         (std::uint32_t{quad.fine[corner]} << 23);
}

/// Word 1: the material and the corner's light word.
std::uint32_t material_word(const Quad& quad, std::size_t corner) {
  return std::uint32_t{quad.material} | (std::uint32_t{quad.light[corner]} << 16);
}

/// Whether any of the (up to four) columns around the vertical edge at (x, z) that lie in
/// the chunk holds a fluid cell at `row`.
bool fluid_around(const Triple& fluid, std::int32_t x, std::int32_t z, std::int32_t row) {
  // The four columns read at places clamped into the chunk and dropped when outside it,
  // without a branch: which of them lie inside depends on the vertex alone.
  const std::uint64_t* columns = fluid.axis(1);
  const auto keep = [](bool inside) { return std::uint64_t{0} - (inside ? 1u : 0u); };
  const std::int32_t x0 = std::max(x - 1, 0), x1 = std::min(x, kCells - 1);
  const std::int32_t z0 = std::max(z - 1, 0), z1 = std::min(z, kCells - 1);
  const std::uint64_t low_x = keep(x > 0), high_x = keep(x < kCells);
  const std::uint64_t low_z = keep(z > 0), high_z = keep(z < kCells);
  const std::uint64_t any =
      (columns[x0 * 48 + z0] & low_x & low_z) | (columns[x0 * 48 + z1] & low_x & high_z) |
      (columns[x1 * 48 + z0] & high_x & low_z) | (columns[x1 * 48 + z1] & high_x & high_z);
  return ((any >> (row + 1)) & 1u) != 0;
}

/// How far a fluid vertex at (x, y, z) cells is lowered, in sixteenths of a cell.
std::uint32_t drop_at(const SubNodeGrid& grid, std::int32_t x, std::int32_t y, std::int32_t z) {
  // The bottom edge of water never dips into the chunk below.
  if (!grid.fluid_cells || y == 0) return 0;
  const std::int32_t r = y - 1;
  const std::int32_t layer = r / 3;
  if (!fluid_around(*grid.fluid_cells, x, z, r)) return 0;
  const std::int32_t above = (layer + 1) * 3;
  if (above < kCells && fluid_around(*grid.fluid_cells, x, z, above)) return 0;
  const std::int32_t height = (r % 3 + 1) * static_cast<std::int32_t>(FINE);
  const std::int32_t surface = grid.surface_at(x, z, layer);
  return static_cast<std::uint32_t>(std::max(0, height - surface));
}

/// The flow byte between the levels on either side: (low − high)·127 / 32, clamped.
std::uint32_t flow_byte(std::int32_t before, std::int32_t after) {
  const std::int32_t flow = std::clamp((before - after) * 127 / 32, -127, 127);
  return static_cast<std::uint8_t>(static_cast<std::int8_t>(flow));
}

/// Word 2 of a fluid vertex at (x, y, z) cells.
std::uint32_t surface_word(const SubNodeGrid& grid, std::int32_t x, std::int32_t y,
                           std::int32_t z) {
  std::uint32_t word = drop_at(grid, x, y, z);
  if (!grid.fluid_levels) return word;
  const std::int32_t r = std::max(y - 1, 0);
  const std::int32_t bx = x / 3, by = r / 3, bz = z / 3;
  const auto level = [&](std::int32_t lx, std::int32_t lz) -> std::int32_t {
    return in_window(lx, by, lz) ? (*grid.fluid_levels)[window_at(lx, by, lz)] : 0;
  };
  const std::int32_t east = x < kCells ? level(bx + 1, bz) : 0;
  const std::int32_t south = z < kCells ? level(bx, bz + 1) : 0;
  word |= flow_byte(level(bx - 1, bz), east) << 16;
  word |= flow_byte(level(bx, bz - 1), south) << 24;
  return word;
}

/// The scratch's mesh, taken out of it, with the fluid vertices built from its fluid quads.
Mesh fluid_vertices(Scratch& scratch, const SubNodeGrid& grid) {
  Mesh mesh = std::move(scratch.mesh);
  mesh.fluid.reserve(scratch.fluid_quads.size() * 4);
  // Neighbouring fluid quads share corners, and a corner's surface word depends on its
  // place alone: the words worked out so far, by place (x | y << 6 | z << 12, all below
  // 49), in a small direct-mapped table.
  struct Known {
    std::uint32_t place = ~0u;
    std::uint32_t word = 0;
  };
  std::array<Known, 512> known{};
  for (const Quad& q : scratch.fluid_quads) {
    const auto at = corner_positions(q);
    for (const std::size_t k : winding(q)) {
      const auto [x, y, z] = at[k];
      const std::uint32_t place = x | y << 6 | z << 12;
      Known& entry = known[(place ^ place >> 9) & (known.size() - 1)];
      if (entry.place != place) {
        entry = {place, surface_word(grid, static_cast<std::int32_t>(x),
                                     static_cast<std::int32_t>(y), static_cast<std::int32_t>(z))};
      }
      mesh.fluid.push_back({packed_word(q, at[k], k), material_word(q, k), entry.word});
    }
  }
  return mesh;
}

}  // namespace

std::array<std::array<std::uint32_t, 3>, 4> corner_positions(const Quad& q) {
  const std::uint32_t plane = std::uint32_t{q.slice} + q.positive;
  const std::uint32_t u0 = q.u_start, v0 = q.v_start;
  const std::uint32_t u1 = u0 + q.u_size, v1 = v0 + q.v_size;
  const std::array<std::array<std::uint32_t, 2>, 4> uv{{{u0, v0}, {u1, v0}, {u1, v1}, {u0, v1}}};
  std::array<std::array<std::uint32_t, 3>, 4> out;
  for (std::size_t k = 0; k < 4; ++k) {
    const auto [u, v] = uv[k];
    switch (q.axis) {
      case 0:
        out[k] = {plane, u, v};
        break;
      case 1:
        out[k] = {u, plane, v};
        break;
      default:
        out[k] = {u, v, plane};
        break;
    }
  }
  return out;
}

std::array<std::size_t, 4> winding(const Quad& q) {
  const bool j = (q.positive != 0) != (q.axis == 1);
  return j ? std::array<std::size_t, 4>{0, 1, 2, 3} : std::array<std::size_t, 4>{0, 3, 2, 1};
}

std::vector<ChunkVertex> Mesh::buffers_of(std::span<const Quad> quads) {
  std::vector<ChunkVertex> out;
  out.reserve(quads.size() * 4);
  for (const Quad& q : quads) {
    const auto at = corner_positions(q);
    const std::uint32_t top = std::max({at[0][1], at[1][1], at[2][1], at[3][1]});
    // Faces toward −y have no top edge; the shader sways marked vertices in the wind.
    const bool marks = !(q.axis == 1 && q.positive == 0);
    for (const std::size_t k : winding(q)) {
      const std::uint32_t mark = marks && at[k][1] == top ? 1u << 31 : 0u;
      out.push_back({packed_word(q, at[k], k) | mark, material_word(q, k)});
    }
  }
  return out;
}

std::vector<std::uint32_t> quad_indices(std::size_t count) {
  constexpr std::uint64_t kTop = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> out;
  out.reserve(count * 6);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t base = std::min<std::uint64_t>(std::uint64_t{i} * 4, kTop);
    for (const std::uint64_t step : {0, 1, 2, 0, 2, 3}) {
      out.push_back(static_cast<std::uint32_t>(std::min(base + step, kTop)));
    }
  }
  return out;
}

Scratch Scratch::new_(const SubNodeGrid& grid) { return new_(grid, Scratch{}); }

Scratch Scratch::new_(const SubNodeGrid& grid, Scratch&& spent) {
  Scratch s = std::move(spent);
  // A mask holds bits only in the slices its `faced` notes (culling sets both, merging only
  // clears bits), and the first `cull_face` of a job clears those slices (opaque masks it
  // writes whole): a kept mask needs no clearing here. A mask the kind needs but the scratch lacks starts zeroed; one the
  // grid does not need is kept for a later job, noting no slices when it is empty.
  const std::array<bool, 4> needed{true, grid.fluid_cells.has_value(),
                                   grid.see_through_cells.has_value(),
                                   grid.cutout_cells.has_value()};
  const std::array<std::vector<std::uint64_t>*, 4> own{&s.opaque_faces, &s.fluid_faces,
                                                       &s.see_through_faces, &s.cutout_faces};
  const std::array<std::vector<std::uint64_t>*, 4> other{
      &s.other_opaque_faces, &s.other_fluid_faces, &s.other_see_through_faces,
      &s.other_cutout_faces};
  for (std::size_t k = 0; k < needed.size(); ++k) {
    for (const auto& [mask, faced] : {std::pair{own[k], &s.faced[k]},
                                      std::pair{other[k], &s.other_faced[k]}}) {
      if (mask->size() == kColumns) continue;
      *faced = 0;
      if (needed[k]) mask->assign(kColumns, 0);
    }
  }
  s.other_face = -1;
  // Shade records and surface keys are written at every face of a slice before merging
  // reads them there, and nowhere else read: whatever they hold may stay.
  if (s.shades.size() != kColumns) s.shades.assign(kColumns, Shade{});
  if (grid.fluid_cells && s.surface_keys.size() != kColumns) s.surface_keys.assign(kColumns, 0);
  s.fluid_quads.clear();
  s.mesh = Mesh{};  // the last job's lists went with its mesh
  s.mesh.opaque.reserve(s.last_quads[0]);
  s.mesh.see_through.reserve(s.last_quads[1]);
  s.mesh.cutout.reserve(s.last_quads[2]);
  // The memo: the light window is read again and every corner worked out again; the weighed
  // groups stay, each a function of its four words and place alone.
  LightMemo& m = s.memo;
  if (m.lights.size() != kWindowBytes) m.lights.assign(kWindowBytes, 0);
  if (m.corner_light.size() != LightMemo::kCorners) m.corner_light.assign(LightMemo::kCorners, 0);
  if (m.corner_fine.size() != LightMemo::kCorners) m.corner_fine.assign(LightMemo::kCorners, 0);
  if (m.weighed.size() != LightMemo::kWeighed) m.weighed.assign(LightMemo::kWeighed, {});
  m.lit = false;
  m.axis = -1;
  m.layer = 0;
  m.done.fill(0);
  m.keys_axis = -1;  // another grid's surface
  return s;
}

Mesh Scratch::finish(Scratch&& scratch, const SubNodeGrid& grid) {
  Mesh mesh = fluid_vertices(scratch, grid);
  // The scratch's memory goes back here, without a fresh scratch's memo made in its place:
  // like any scratch that meshed a chunk, it serves again only through `new_`.
  { const Scratch dropped = std::move(scratch); }
  return mesh;
}

Mesh Scratch::finish(Scratch&& scratch, const SubNodeGrid& grid, Scratch& spent) {
  Mesh mesh = fluid_vertices(scratch, grid);
  spent = std::move(scratch);
  spent.last_quads = {mesh.opaque.size(), mesh.see_through.size(), mesh.cutout.size()};
  return mesh;
}

}  // namespace client::mesher
