// Corner shading: smooth light from the blocks in front of each visible face in twelfths of
// a block, its quarter-level fine bits, ambient occlusion from the cells around each corner,
// and for fluid faces a key of the surface heights, then merging of the slice.
//
// A light source answers `light(bx, by, bz)`: the light word of a block given in the meshed
// chunk's block coordinates (−1..16 reach into the neighbours), 0 where no light is held.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "client/mesher/cull.h"
#include "client/mesher/grid.h"
#include "client/mesher/mesh.h"

namespace client::mesher {

namespace corner_tables {

/// Per weighted channel sum s (0..144·15): the quarter levels q = floor((4s + 72) / 144), to
/// the nearest with halves going up, as the channel's 4-bit level (at most 15) above its
/// 2-bit fine value.
inline constexpr std::array<std::uint8_t, 144 * 15 + 1> kQuarters = [] {
  std::array<std::uint8_t, 144 * 15 + 1> table{};
  for (std::uint32_t s = 0; s < table.size(); ++s) {
    const std::uint32_t q = (4 * s + 72) / 144;
    table[s] = static_cast<std::uint8_t>(std::min(q / 4, 15u) << 2 | q % 4);
  }
  return table;
}();

/// A byte's two nibbles in 16-bit lanes: the low nibble in lane 0, the high one in lane 1.
inline constexpr std::array<std::uint64_t, 256> kLanes = [] {
  std::array<std::uint64_t, 256> table{};
  for (std::uint64_t b = 0; b < 256; ++b) table[b] = (b & 15u) | (b >> 4) << 16;
  return table;
}();

/// The four corners' occlusion levels for every 3 × 3 neighbourhood, index bit
/// (dv + 1) + 3·(du + 1) for the cell at (du, dv) (the centre bit is ignored).
inline constexpr std::array<std::array<std::uint8_t, 4>, 512> kOcclusion = [] {
  std::array<std::array<std::uint8_t, 4>, 512> table{};
  constexpr std::array<std::array<std::int32_t, 2>, 4> kCorners{{{0, 0}, {1, 0}, {1, 1}, {0, 1}}};
  for (std::uint32_t around = 0; around < 512; ++around) {
    const auto occludes = [around](std::int32_t du, std::int32_t dv) {
      return ((around >> ((dv + 1) + 3 * (du + 1))) & 1u) != 0;
    };
    for (std::size_t k = 0; k < 4; ++k) {
      const std::int32_t su = 2 * kCorners[k][0] - 1;
      const std::int32_t sv = 2 * kCorners[k][1] - 1;
      const bool side_u = occludes(su, 0);
      const bool side_v = occludes(0, sv);
      if (side_u && side_v) {
        table[around][k] = 0;
        continue;
      }
      const int count = (side_u ? 1 : 0) + (side_v ? 1 : 0) + (occludes(su, sv) ? 1 : 0);
      table[around][k] = static_cast<std::uint8_t>(3 - count);
    }
  }
  return table;
}();

}  // namespace corner_tables

/// A light word's four channels side by side in 16-bit lanes (blue lowest, sun highest).
inline std::uint64_t light_lanes(std::uint16_t w) {
  return corner_tables::kLanes[w & 255u] | corner_tables::kLanes[w >> 8] << 32;
}

/// The light word and fine byte (fine in bits 16..23) of weighted channel sums in 16-bit
/// lanes (blue lowest), each at most 144·15.
inline std::uint32_t quartered(std::uint64_t sums) {
  std::uint32_t light = 0, fine = 0;
  for (std::uint32_t lane = 0; lane < 4; ++lane) {
    const std::uint32_t q = corner_tables::kQuarters[sums >> (16 * lane) & 0xFFFFu];
    light |= (q >> 2) << (4 * lane);
    fine |= (q & 3u) << (2 * lane);
  }
  return light | fine << 16;
}

/// The light word and fine byte (fine in bits 16..23) of a corner whose four blocks' lanes
/// are `lanes`, weighted by its place fu, fv (0..11, twelfths) between their centres. A
/// weighted sum is at most 144·15, so the lanes never carry into each other.
inline std::uint32_t weighted_corner(const std::array<std::uint64_t, 4>& lanes, std::int32_t fu,
                                     std::int32_t fv) {
  const auto w00 = static_cast<std::uint64_t>((12 - fu) * (12 - fv));
  const auto w01 = static_cast<std::uint64_t>((12 - fu) * fv);
  const auto w10 = static_cast<std::uint64_t>(fu * (12 - fv));
  const auto w11 = static_cast<std::uint64_t>(fu * fv);
  return quartered(w00 * lanes[0] + w01 * lanes[1] + w10 * lanes[2] + w11 * lanes[3]);
}

/// `weighted_corner` at fv = 2, 6 and 10 for one fu: the sums are (12 − fv)·near + fv·far
/// with the blocks weighed along u first, the same integers in fewer products.
inline std::array<std::uint32_t, 3> weighted_group(const std::array<std::uint64_t, 4>& lanes,
                                                   std::int32_t fu) {
  const auto gu = static_cast<std::uint64_t>(12 - fu), hu = static_cast<std::uint64_t>(fu);
  const std::uint64_t near = gu * lanes[0] + hu * lanes[2];  // along u at bv, each lane ≤ 180
  const std::uint64_t far = gu * lanes[1] + hu * lanes[3];   // at bv + 1
  return {quartered(10 * near + 2 * far), quartered(6 * near + 6 * far),
          quartered(2 * near + 10 * far)};
}

/// The memo entry of four blocks' words (`LightMemo::Weighed::words`) weighed at fu.
inline LightMemo::Weighed weighed_entry(std::uint64_t words, std::int32_t fu) {
  const std::array<std::uint64_t, 4> lanes{light_lanes(static_cast<std::uint16_t>(words)),
                                           light_lanes(static_cast<std::uint16_t>(words >> 16)),
                                           light_lanes(static_cast<std::uint16_t>(words >> 32)),
                                           light_lanes(static_cast<std::uint16_t>(words >> 48))};
  const std::array<std::uint32_t, 3> c = weighted_group(lanes, fu);
  LightMemo::Weighed entry;
  entry.words = words;
  entry.fu = static_cast<std::uint32_t>(fu);
  entry.light = {(c[0] & 0xFFFFu) | c[1] << 16, (c[1] & 0xFFFFu) | c[2] << 16};
  entry.fine = {static_cast<std::uint16_t>((c[0] >> 16 & 0xFFu) | (c[1] >> 8 & 0xFF00u)),
                static_cast<std::uint16_t>((c[1] >> 16 & 0xFFu) | (c[2] >> 8 & 0xFF00u))};
  return entry;
}

/// A corner's light word and fine byte from the four blocks around it (`words` in the order
/// (bu0, bv0), (bu0, bv1), (bu1, bv0), (bu1, bv1)), weighted by the corner's place fu, fv
/// (0..11, twelfths) between their centres.
inline std::pair<std::uint16_t, std::uint8_t> corner_light(
    const std::array<std::uint16_t, 4>& words, std::int32_t fu, std::int32_t fv) {
  if (words[0] == words[1] && words[0] == words[2] && words[0] == words[3]) {
    return {words[0], 0};
  }
  const std::uint32_t c = weighted_corner(
      {light_lanes(words[0]), light_lanes(words[1]), light_lanes(words[2]), light_lanes(words[3])},
      fu, fv);
  return {static_cast<std::uint16_t>(c), static_cast<std::uint8_t>(c >> 16)};
}

/// The cells that darken corners in one plane of cells: entry u + 1 holds row u of the plane
/// (bit v + 1 for cell v, the chunk's own cells only); entries 0 and 49 stay 0.
using OccluderRows = std::array<std::uint64_t, 50>;

/// The filled cells, fluid and modelled ones excepted, of the plane at `front` along `axis`;
/// all zero when the plane lies outside the chunk. Only the entries that the faces of rows
/// `first` to `last` read (`first` to `last` + 2) are written.
void occluder_rows(const SubNodeGrid& grid, int axis, std::int32_t front, OccluderRows& rows,
                   std::int32_t first = 0, std::int32_t last = kCells - 1);

/// The four corners' occlusion levels of the face of cell (u, v) in front of `rows`. Inline:
/// shading calls it for every face.
inline std::array<std::uint8_t, 4> occlusion_at(const OccluderRows& rows, std::int32_t u,
                                                std::int32_t v) {
  const auto row = [&](std::size_t k) {
    return static_cast<std::uint32_t>((rows[static_cast<std::size_t>(u) + k] >> v) & 7u);
  };
  return corner_tables::kOcclusion[row(0) | row(1) << 3 | row(2) << 6];
}

/// The shade records (light, fine bits, occlusion) of the faces `faces` (bit v) of row u of
/// a slice, from the lattice rows u and u + 1 of corner light (`light_row`, `fine_row`: point
/// 0 of row u, row u + 1 a `LightMemo::kRow` further) and the plane's occluders. Records of cells
/// without a face may be written too, with any value. `shade_row_scalar` shades face by face;
/// `shade_row` eight cells at a time where the processor allows, with the same records for every
/// face.
void shade_row_scalar(const std::uint16_t* light_row, const std::uint8_t* fine_row,
                      const OccluderRows& rows, std::int32_t u, std::uint64_t faces, Shade* out);
void shade_row(const std::uint16_t* light_row, const std::uint8_t* fine_row,
               const OccluderRows& rows, std::int32_t u, std::uint64_t faces, Shade* out);

/// The four corners' occlusion levels of the face of cell (u, v) whose front cell layer is
/// `front` along `axis`.
std::array<std::uint8_t, 4> occlusion_of(const SubNodeGrid& grid, int axis, std::int32_t front,
                                         std::int32_t u, std::int32_t v);

/// The fluid surface key of the block holding cell (x, y, z): the four edge heights, low six
/// bits each, s00 | s10 << 6 | s01 << 12 | s11 << 18.
std::uint32_t surface_key(const SubNodeGrid& grid, std::int32_t x, std::int32_t y, std::int32_t z);

/// Per lattice coordinate c (0..48) of a corner: the first of the two blocks whose centres
/// (cell 3b + 1.5) bracket it, and its place between them in twelfths: p = 4c − 6 as
/// floor(p / 12) and the floor remainder.
inline constexpr std::array<std::pair<std::int32_t, std::int32_t>, 49> kCornerPlace = [] {
  std::array<std::pair<std::int32_t, std::int32_t>, 49> table{};
  for (std::int32_t c = 0; c < 49; ++c) {
    const std::int32_t p = 4 * c - 6;
    table[static_cast<std::size_t>(c)] = {orrvik_core::floor_div(p, 12),
                                          orrvik_core::floor_mod(p, 12)};
  }
  return table;
}();

/// Works out the lattice points of `need` (per row cu, bit cv) that `memo` lacks for the
/// layer it was begun on, from the front layer's block lights: block (bu, bv), each −1..16,
/// at `lights[(bu + 1)·light_u + (bv + 1)·light_v]`. Every point is the weighed four blocks
/// whose centres bracket it (`corner_light`); points beside a needed one may be written too.
void fill_corners(LightMemo& memo, const std::uint16_t* lights, std::int32_t light_u,
                  std::int32_t light_v, const std::array<std::uint64_t, 49>& need);

/// Shades every face of one slice into `shades` (and `keys` when given), then merges the
/// slice into `quads`. `memo` keeps corner light across the faces of the slice (a fresh one
/// is used when none is given).
template <class Light>
void shade_and_merge(const SubNodeGrid& grid, const Light& light, std::span<std::uint64_t> faces,
                     std::span<Shade> shades, int axis, bool positive, std::int32_t slice,
                     std::uint32_t* keys, std::vector<Quad>& quads, LightMemo* memo = nullptr) {
  // The lattice points the faces need (rows u and u + 1, columns v and v + 1 of each face)
  // that the layer's memo lacks, each from the blocks whose centres (cell 3b + 1.5) bracket
  // it, weighed in twelfths (four equal words weigh to that word with fine 0).
  // Each row on its own (no value carried from row to row), so that it vectorises.
  std::array<std::uint64_t, 49> need;
  std::uint64_t any = faces[0];
  need[0] = faces[0] | faces[0] << 1;
  for (std::size_t u = 1; u < 48; ++u) {
    any |= faces[u];
    need[u] = faces[u] | faces[u] << 1 | faces[u - 1] | faces[u - 1] << 1;
  }
  need[48] = faces[47] | faces[47] << 1;
  // Most slices hold no face of a kind: nothing to shade, merge or memoise.
  if (any == 0) return;
  // The first and last rows with a face: only those and the rows between are shaded.
  std::int32_t first = 0, last = kCells - 1;
  while (faces[static_cast<std::size_t>(first)] == 0) ++first;
  while (faces[static_cast<std::size_t>(last)] == 0) --last;
  if (memo == nullptr) {
    // A memo of its own (not an optional one: that would clear its 1.5 KB on every call).
    LightMemo local;
    shade_and_merge(grid, light, faces, shades, axis, positive, slice, keys, quads, &local);
    return;
  }
  LightMemo& m = *memo;
  const std::int32_t front = positive ? slice + 1 : slice - 1;
  const std::int32_t layer = orrvik_core::floor_div(front, 3);
  m.begin(axis, layer);
  if (keys != nullptr) m.begin_keys(axis, slice / 3);
  OccluderRows occluders;
  occluder_rows(grid, axis, front, occluders, first, last);
  // The material of each face, gathered once so that merging reads it in slice order; only
  // the entries of face bits are ever read.
  std::array<orrvik_core::MaterialId, kColumns> materials;
  // Cell (slice, u, v) of the plane in the grid: x + 48·y + 2304·z with (x, y, z) by axis.
  const std::size_t cell_base =
      cell_at(axis == 0 ? slice : 0, axis == 1 ? slice : 0, axis == 2 ? slice : 0);
  const std::size_t u_stride = axis == 0 ? 48 : 1;
  const std::size_t v_stride = axis == 2 ? 48 : 2304;
  // Every block's light once for the job, so that the blocks of any layer are plain reads.
  // A source that hands over the window whole does so row by row.
  if constexpr (requires { light.window(std::span<std::uint16_t, kWindowBytes>(m.lights)); }) {
    if (!m.lit) {
      light.window(std::span<std::uint16_t, kWindowBytes>(m.lights));
      m.lit = true;
    }
  }
  if (!m.lit) {
    for (std::int32_t z = -1; z <= 16; ++z) {
      for (std::int32_t y = -1; y <= 16; ++y) {
        std::uint16_t* row = &m.lights[window_at(-1, y, z)];
        for (std::int32_t x = -1; x <= 16; ++x) row[x + 1] = light.light(x, y, z);
      }
    }
    m.lit = true;
  }
  // Blocks bu, bv run −1..16 in the front layer: (bu, bv) = (−1, −1) is at `lights`, the
  // others at strides by axis.
  const std::uint16_t* lights =
      &m.lights[window_at(axis == 0 ? layer : -1, axis == 1 ? layer : -1, axis == 2 ? layer : -1)];
  const std::int32_t light_u = axis == 0 ? 18 : 1;
  const std::int32_t light_v = axis == 2 ? 18 : 324;
  fill_corners(m, lights, light_u, light_v, need);
  for (std::int32_t u = first; u <= last; ++u) {
    const std::uint64_t row = faces[static_cast<std::size_t>(u)];
    if (row == 0) continue;
    const std::size_t lattice_row = LightMemo::at(u, 0);
    shade_row(m.corner_light.data() + lattice_row, m.corner_fine.data() + lattice_row, occluders, u,
              row, shades.data() + u * 48);
    for (std::uint64_t bits = row; bits != 0; bits &= bits - 1) {
      const std::int32_t v = std::countr_zero(bits);
      const std::size_t at = static_cast<std::size_t>(u * 48 + v);
      materials[at] = grid.cells[cell_base + static_cast<std::size_t>(u) * u_stride +
                                 static_cast<std::size_t>(v) * v_stride];
      if (keys != nullptr) {
        // The key of the face's block, (u / 3, v / 3) in its layer: each worked out once for
        // the three slices and every face of the block.
        const auto b = static_cast<std::size_t>(u / 3 * 16 + v / 3);
        if (((m.keyed[b / 64] >> (b % 64)) & 1u) == 0) {
          const auto c = cell_on_axis(axis, slice, u, v);
          m.surface_keys[b] = surface_key(grid, c[0], c[1], c[2]);
          m.keyed[b / 64] |= std::uint64_t{1} << (b % 64);
        }
        keys[at] = m.surface_keys[b];
      }
    }
  }
  greedy_merge(materials, shades, faces, axis, positive, slice, keys, quads);
}

/// Shades and merges one slice of the current face direction for every kind of face the
/// scratch holds: opaque, see-through and cutout into the mesh, fluid into the fluid quads.
template <class Light>
void shade_slice(const SubNodeGrid& grid, const Light& light, Scratch& scratch, int axis,
                 bool positive, std::int32_t slice) {
  const auto section = [slice](std::vector<std::uint64_t>& mask) {
    return std::span<std::uint64_t>(mask).subspan(static_cast<std::size_t>(slice) * 48, 48);
  };
  const auto has = [&](std::size_t kind) { return ((scratch.faced[kind] >> slice) & 1u) != 0; };
  if (has(0)) {
    shade_and_merge(grid, light, section(scratch.opaque_faces), scratch.shades, axis, positive,
                    slice, nullptr, scratch.mesh.opaque, &scratch.memo);
  }
  if (has(2)) {
    shade_and_merge(grid, light, section(scratch.see_through_faces), scratch.shades, axis, positive,
                    slice, nullptr, scratch.mesh.see_through, &scratch.memo);
  }
  if (has(3)) {
    shade_and_merge(grid, light, section(scratch.cutout_faces), scratch.shades, axis, positive,
                    slice, nullptr, scratch.mesh.cutout, &scratch.memo);
  }
  if (has(1)) {
    shade_and_merge(grid, light, section(scratch.fluid_faces), scratch.shades, axis, positive,
                    slice, scratch.surface_keys.data(), scratch.fluid_quads, &scratch.memo);
  }
}

/// The mesh's sprites (each lit by the block holding its lowest cell) and per-block lists
/// from the grid.
template <class Light>
void take_instances(const SubNodeGrid& grid, const Light& light, Mesh& mesh) {
  mesh.sprites.clear();
  mesh.sprites.reserve(grid.sprites.size());
  for (const Sprite& s : grid.sprites) {
    mesh.sprites.push_back(
        {s.material, light.light(s.x / 3, s.y / 3, s.z / 3), s.x, s.y, s.z, s.height, s.flags});
  }
  mesh.models = grid.models;
  mesh.listed_blocks = grid.listed_blocks;
}

/// Every stage for one chunk without a time budget: the six face directions, each culled
/// and then shaded slice by slice, the fluid vertices and the instances. The job works in the
/// memory of `spent` (see `Scratch::new_`) and leaves it there for the next chunk.
template <class Light>
Mesh mesh_chunk(const SubNodeGrid& grid, const Light& light, Scratch& spent) {
  Scratch scratch = Scratch::new_(grid, std::move(spent));
  for (int face = 0; face < 6; ++face) {
    const int axis = face / 2;
    const bool positive = (face & 1) != 0;
    cull_face(grid, axis, positive, scratch);
    for (std::int32_t slice = 0; slice < kCells; ++slice) {
      shade_slice(grid, light, scratch, axis, positive, slice);
    }
  }
  Mesh mesh = Scratch::finish(std::move(scratch), grid, spent);
  take_instances(grid, light, mesh);
  return mesh;
}

/// `mesh_chunk` in memory of its own.
template <class Light>
Mesh mesh_chunk(const SubNodeGrid& grid, const Light& light) {
  Scratch spent;
  return mesh_chunk(grid, light, spent);
}

}  // namespace client::mesher
