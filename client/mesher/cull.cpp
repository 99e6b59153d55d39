#include "client/mesher/cull.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>

namespace client::mesher {

namespace {

/// Bits k + 1 of the cells k that are not the first of their block (k mod 3 is 1 or 2), and
/// of those that are not the last (k mod 3 is 0 or 1).
constexpr std::uint64_t cells_where(bool (*keep)(int)) {
  std::uint64_t m = 0;
  for (int k = 0; k < kCells; ++k) {
    if (keep(k)) m |= std::uint64_t{1} << (k + 1);
  }
  return m;
}
constexpr std::uint64_t kNotFirst = cells_where([](int k) { return k % 3 != 0; });
constexpr std::uint64_t kNotLast = cells_where([](int k) { return k % 3 != 2; });

/// Sets bit v of word k·48 + u for every cell k (bit k + 1) of `visible`; gives back the
/// cells set.
std::uint64_t scatter(std::uint64_t visible, std::size_t u, std::size_t v,
                      std::vector<std::uint64_t>& mask) {
  const std::uint64_t own = visible & kOwnCells;
  for (std::uint64_t bits = own; bits != 0; bits &= bits - 1) {
    const auto k = static_cast<std::size_t>(std::countr_zero(bits) - 1);
    mask[k * 48 + u] |= std::uint64_t{1} << v;
  }
  return own;
}

}  // namespace

namespace {

/// The four masks of one side, in the order of `Scratch::faced`.
using SideMasks = std::array<std::vector<std::uint64_t>*, 4>;

/// `cull_face` for both sides of one axis in one pass over its columns: the neighbour's bit
/// is brought onto each cell's own bit by a shift, left for the negative side and right for
/// the positive one. `kRare`: the grid has see-through or modelled cells; most have
/// neither, and their columns are then not read at all.
template <bool kRare>
void cull_axis(const SubNodeGrid& grid, int axis, const SideMasks& low, const SideMasks& high,
               std::array<std::uint64_t, 4>& low_faced, std::array<std::uint64_t, 4>& high_faced) {
  // An absent triple reads as words of zeros, so that the loop below never asks.
  static constexpr std::array<std::uint64_t, kColumns> kNone{};
  const auto words = [axis](const std::optional<Triple>& t) {
    return t ? t->axis(axis) : kNone.data();
  };
  const std::uint64_t* occupied = grid.occupancy.axis(axis);
  const std::uint64_t* fluid = words(grid.fluid_cells);
  const std::uint64_t* see_through = words(grid.see_through_cells);
  const std::uint64_t* cutout = grid.cutout_cells ? grid.cutout_cells->axis(axis) : nullptr;
  const std::uint64_t* billboard = words(grid.billboard_cells);
  const std::uint64_t* modelled = words(grid.modelled_cells);
  // Every visible word of each kind and side together: bit k + 1 for each slice k with a face.
  std::array<std::uint64_t, 4> any_low{}, any_high{};
  for (std::size_t u = 0; u < 48; ++u) {
    for (std::size_t v = 0; v < 48; ++v) {
      const std::size_t column = u * 48 + v;
      const std::uint64_t o = occupied[column];
      if (o == 0) continue;
      const std::uint64_t f = fluid[column];
      const std::uint64_t s = kRare ? see_through[column] : 0;
      const std::uint64_t m = kRare ? modelled[column] : 0;
      const std::uint64_t c = cutout != nullptr ? cutout[column] : 0;
      if ((f | s | c | billboard[column] | m) == 0) {
        // Plain opaque cells only, border included, as most columns are.
        any_low[0] |= scatter(o & ~(o << 1), u, v, *low[0]);
        any_high[0] |= scatter(o & ~(o >> 1), u, v, *high[0]);
        continue;
      }
      std::uint64_t interior = 0, shell = 0;
      if (cutout != nullptr) {
        // A cutout cell with cutout cells on all six sides is drawn as opaque.
        if (c != 0 && u > 0 && u < 47 && v > 0 && v < 47) {
          interior = c & (c << 1) & (c >> 1) & cutout[column - 48] & cutout[column + 48] &
                     cutout[column - 1] & cutout[column + 1];
        }
        shell = c & ~interior;
        if (shell != 0) {
          const std::uint64_t hidden_low = (interior << 1) | ((c << 1) & kNotFirst);
          const std::uint64_t hidden_high = (interior >> 1) | ((c >> 1) & kNotLast);
          any_low[3] |= scatter(shell & ~hidden_low, u, v, *low[3]);
          any_high[3] |= scatter(shell & ~hidden_high, u, v, *high[3]);
        }
      }
      const std::uint64_t opaque = o & ~f & ~(m | billboard[column] | s | shell);
      any_low[0] |= scatter(opaque & ~(opaque << 1), u, v, *low[0]);
      any_high[0] |= scatter(opaque & ~(opaque >> 1), u, v, *high[0]);
      if (f != 0) {
        any_low[1] |= scatter(f & ~(o << 1), u, v, *low[1]);
        any_high[1] |= scatter(f & ~(o >> 1), u, v, *high[1]);
      }
      if (s != 0) {
        any_low[2] |= scatter(s & ~(s << 1), u, v, *low[2]);
        any_high[2] |= scatter(s & ~(s >> 1), u, v, *high[2]);
      }
    }
  }
  for (std::size_t k = 0; k < 4; ++k) {
    low_faced[k] = (any_low[k] & kOwnCells) >> 1;
    high_faced[k] = (any_high[k] & kOwnCells) >> 1;
  }
}

/// Clears the slices of `masks` noted in `faced`: bits are set only in slices noted as
/// having faces (merging clears them again as it uses them).
void clear_faced(const SideMasks& masks, const std::array<std::uint64_t, 4>& faced) {
  for (std::size_t k = 0; k < masks.size(); ++k) {
    for (std::uint64_t slices = faced[k]; slices != 0; slices &= slices - 1) {
      const auto slice = static_cast<std::size_t>(std::countr_zero(slices));
      std::fill_n(masks[k]->begin() + static_cast<std::ptrdiff_t>(slice * 48), 48, 0);
    }
  }
}

}  // namespace

void cull_face(const SubNodeGrid& grid, int axis, bool positive, Scratch& scratch) {
  const SideMasks masks{&scratch.opaque_faces, &scratch.fluid_faces, &scratch.see_through_faces,
                        &scratch.cutout_faces};
  const SideMasks other{&scratch.other_opaque_faces, &scratch.other_fluid_faces,
                        &scratch.other_see_through_faces, &scratch.other_cutout_faces};
  const int face = axis * 2 + (positive ? 1 : 0);
  if (scratch.other_face == face) {
    // Culled with the other side of the axis: its masks take the place of that side's.
    for (std::size_t k = 0; k < masks.size(); ++k) masks[k]->swap(*other[k]);
    std::swap(scratch.faced, scratch.other_faced);
    scratch.other_face = -1;
    return;
  }
  clear_faced(masks, scratch.faced);
  clear_faced(other, scratch.other_faced);
  const bool rare = grid.see_through_cells.has_value() || grid.modelled_cells.has_value();
  const SideMasks& low = positive ? other : masks;
  const SideMasks& high = positive ? masks : other;
  std::array<std::uint64_t, 4>& low_faced = positive ? scratch.other_faced : scratch.faced;
  std::array<std::uint64_t, 4>& high_faced = positive ? scratch.faced : scratch.other_faced;
  rare ? cull_axis<true>(grid, axis, low, high, low_faced, high_faced)
       : cull_axis<false>(grid, axis, low, high, low_faced, high_faced);
  scratch.other_face = axis * 2 + (positive ? 0 : 1);
}

namespace {

/// Bits v of the cells 0..47 of a slice row.
constexpr std::uint64_t kRowCells = (std::uint64_t{1} << kCells) - 1;

/// `greedy_merge` with keys (`kKeys`) or without, fixed at compile time: fluid slices have
/// keys, the others none.
template <bool kKeys>
void merge_slice(std::span<const orrvik_core::MaterialId> materials, std::span<const Shade> shades,
                 std::span<std::uint64_t> faces, int axis, bool positive, std::int32_t slice,
                 const std::uint32_t* keys, std::vector<Quad>& quads) {
  const auto material_at = [&](std::int32_t u, std::int32_t v) {
    return materials[static_cast<std::size_t>(u * 48 + v)];
  };
  const auto key_at = [&](std::size_t at) { return kKeys ? keys[at] : 0u; };
  for (std::int32_t u = 0; u < kCells; ++u) {
    // Row u's faces (cells 0..47, so that a run is at most 48 long) held here: only rows
    // below are changed while it is merged.
    std::uint64_t row = faces[static_cast<std::size_t>(u)] & kRowCells;
    while (row != 0) {
      const std::int32_t v = std::countr_zero(row);
      const std::size_t seed = static_cast<std::size_t>(u * 48 + v);
      const orrvik_core::MaterialId material = material_at(u, v);
      const Shade shade = shades[seed];
      const std::uint32_t key = key_at(seed);
      // A face merges with the seed when it looks the same; its bit is checked apart.
      const auto same = [&](std::size_t at) {
        return materials[at] == material && shades[at] == shade && key_at(at) == key;
      };
      // Along v only over the faces set from the seed on.
      const int set = std::countr_one(row >> v);
      std::int32_t n = 1;
      while (n < set && same(seed + static_cast<std::size_t>(n))) ++n;
      const std::uint64_t run = ((std::uint64_t{1} << n) - 1) << v;
      row &= ~run;
      std::int32_t rows = 1;
      for (std::int32_t next = u + 1; next < kCells; ++next) {
        if ((faces[static_cast<std::size_t>(next)] & run) != run) break;
        const std::size_t first = static_cast<std::size_t>(next * 48 + v);
        bool all = true;
        for (std::size_t at = first; at < first + static_cast<std::size_t>(n) && all; ++at) {
          all = same(at);
        }
        if (!all) break;
        faces[static_cast<std::size_t>(next)] &= ~run;
        ++rows;
      }
      // The record's 16 bytes are the quad's first 16 (light, fine, occlusion).
      Quad& quad = quads.emplace_back();
      std::memcpy(static_cast<void*>(&quad), &shade, sizeof(Shade));
      quad.material = material;
      quad.axis = static_cast<std::uint8_t>(axis);
      quad.slice = static_cast<std::uint8_t>(slice);
      quad.u_start = static_cast<std::uint8_t>(u);
      quad.v_start = static_cast<std::uint8_t>(v);
      quad.u_size = static_cast<std::uint8_t>(rows);
      quad.v_size = static_cast<std::uint8_t>(n);
      quad.positive = static_cast<std::uint8_t>(positive ? 1 : 0);
    }
    faces[static_cast<std::size_t>(u)] = 0;
  }
}

}  // namespace

void greedy_merge(std::span<const orrvik_core::MaterialId> materials, std::span<const Shade> shades,
                  std::span<std::uint64_t> faces, int axis, bool positive, std::int32_t slice,
                  const std::uint32_t* keys, std::vector<Quad>& quads) {
  if (keys != nullptr) {
    merge_slice<true>(materials, shades, faces, axis, positive, slice, keys, quads);
  } else {
    merge_slice<false>(materials, shades, faces, axis, positive, slice, keys, quads);
  }
}

}  // namespace client::mesher
