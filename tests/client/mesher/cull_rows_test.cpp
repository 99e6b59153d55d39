// Face culling slice by slice, held to the column-by-column cull it replaced over random
// grids of every kind of cell.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "client/mesher/cull.h"
#include "client/mesher/grid.h"
#include "client/mesher/mesh.h"

namespace client::mesher::cull_rows_test {
namespace {

// The column-by-column cull, as it was before culling went slice by slice: every column
// word along the axis, each visible cell scattered into the masks one bit at a time. Kept
// here, and only here, as the reference.
namespace reference {

constexpr std::uint64_t cells_where(bool (*keep)(int)) {
  std::uint64_t m = 0;
  for (int k = 0; k < kCells; ++k) {
    if (keep(k)) m |= std::uint64_t{1} << (k + 1);
  }
  return m;
}
constexpr std::uint64_t kNotFirst = cells_where([](int k) { return k % 3 != 0; });
constexpr std::uint64_t kNotLast = cells_where([](int k) { return k % 3 != 2; });

using Masks = std::array<std::vector<std::uint64_t>, 4>;

/// The masks (word slice·48 + u, bit v) and their slices (bit s) of one face direction, in
/// the order opaque, fluid, see-through, cutout.
struct Culled {
  Masks masks;
  std::array<std::uint64_t, 4> faced{};
};

std::uint64_t scatter(std::uint64_t visible, std::size_t u, std::size_t v,
                      std::vector<std::uint64_t>& mask) {
  const std::uint64_t own = visible & kOwnCells;
  for (std::uint64_t bits = own; bits != 0; bits &= bits - 1) {
    const auto k = static_cast<std::size_t>(std::countr_zero(bits) - 1);
    mask[k * 48 + u] |= std::uint64_t{1} << v;
  }
  return own;
}

Culled cull(const SubNodeGrid& grid, int axis, bool positive) {
  static const std::vector<std::uint64_t> kNone(kColumns, 0);
  const auto words = [axis](const std::optional<Triple>& t) {
    return t ? t->axis(axis) : kNone.data();
  };
  const std::uint64_t* occupied = grid.occupancy.axis(axis);
  const std::uint64_t* fluid = words(grid.fluid_cells);
  const std::uint64_t* see_through = words(grid.see_through_cells);
  const std::uint64_t* cutout = grid.cutout_cells ? grid.cutout_cells->axis(axis) : nullptr;
  const std::uint64_t* billboard = words(grid.billboard_cells);
  const std::uint64_t* modelled = words(grid.modelled_cells);
  Masks low, high;
  for (std::size_t k = 0; k < 4; ++k) {
    low[k].assign(kColumns, 0);
    high[k].assign(kColumns, 0);
  }
  std::array<std::uint64_t, 4> any_low{}, any_high{};
  for (std::size_t u = 0; u < 48; ++u) {
    for (std::size_t v = 0; v < 48; ++v) {
      const std::size_t column = u * 48 + v;
      const std::uint64_t o = occupied[column];
      if (o == 0) continue;
      const std::uint64_t f = fluid[column];
      const std::uint64_t s = see_through[column];
      const std::uint64_t m = modelled[column];
      const std::uint64_t c = cutout != nullptr ? cutout[column] : 0;
      std::uint64_t interior = 0, shell = 0;
      if (cutout != nullptr) {
        if (c != 0 && u > 0 && u < 47 && v > 0 && v < 47) {
          interior = c & (c << 1) & (c >> 1) & cutout[column - 48] & cutout[column + 48] &
                     cutout[column - 1] & cutout[column + 1];
        }
        shell = c & ~interior;
        if (shell != 0) {
          const std::uint64_t hidden_low = (interior << 1) | ((c << 1) & kNotFirst);
          const std::uint64_t hidden_high = (interior >> 1) | ((c >> 1) & kNotLast);
          any_low[3] |= scatter(shell & ~hidden_low, u, v, low[3]);
          any_high[3] |= scatter(shell & ~hidden_high, u, v, high[3]);
        }
      }
      const std::uint64_t opaque = o & ~f & ~(m | billboard[column] | s | shell);
      any_low[0] |= scatter(opaque & ~(opaque << 1), u, v, low[0]);
      any_high[0] |= scatter(opaque & ~(opaque >> 1), u, v, high[0]);
      if (f != 0) {
        any_low[1] |= scatter(f & ~(o << 1), u, v, low[1]);
        any_high[1] |= scatter(f & ~(o >> 1), u, v, high[1]);
      }
      if (s != 0) {
        any_low[2] |= scatter(s & ~(s << 1), u, v, low[2]);
        any_high[2] |= scatter(s & ~(s >> 1), u, v, high[2]);
      }
    }
  }
  Culled out;
  out.masks = positive ? high : low;
  for (std::size_t k = 0; k < 4; ++k) {
    out.faced[k] = ((positive ? any_high[k] : any_low[k]) & kOwnCells) >> 1;
  }
  return out;
}

}  // namespace reference

enum Class : int { kAir, kOpaque, kFluid, kSeeThrough, kCutout, kBillboard, kModelled };

/// Sets cell (x, y, z) in `t`: each coordinate in −1..48, at most one of them outside the
/// chunk (a cell of a face neighbour, held only in the words along that axis).
void set(Triple& t, std::int32_t x, std::int32_t y, std::int32_t z) {
  const auto bit = [](std::int32_t c) { return std::uint64_t{1} << (c + 1); };
  if (x < 0 || x > 47) {
    t.axis(0)[y * 48 + z] |= bit(x);
  } else if (y < 0 || y > 47) {
    t.axis(1)[x * 48 + z] |= bit(y);
  } else if (z < 0 || z > 47) {
    t.axis(2)[x * 48 + y] |= bit(z);
  } else {
    t.set(x, y, z);
  }
}

/// A grid of the cells `class_at` gives (inside the chunk and in the six planes beside it);
/// a kind's triple is present when `present` says so, even if it holds no cell.
template <class ClassAt>
SubNodeGrid grid_of(ClassAt class_at, const std::array<bool, 7>& present) {
  SubNodeGrid g;
  std::array<std::optional<Triple>*, 7> triples{nullptr,           nullptr,
                                                &g.fluid_cells,    &g.see_through_cells,
                                                &g.cutout_cells,   &g.billboard_cells,
                                                &g.modelled_cells};
  for (int c = kFluid; c <= kModelled; ++c) {
    if (present[static_cast<std::size_t>(c)]) triples[static_cast<std::size_t>(c)]->emplace();
  }
  const auto place = [&](std::int32_t x, std::int32_t y, std::int32_t z) {
    const int c = class_at(x, y, z);
    if (c == kAir) return;
    set(g.occupancy, x, y, z);
    if (c != kOpaque && *triples[static_cast<std::size_t>(c)]) {
      set(**triples[static_cast<std::size_t>(c)], x, y, z);
    }
  };
  for (std::int32_t a = -1; a <= 48; ++a) {
    for (std::int32_t b = 0; b < 48; ++b) {
      for (std::int32_t c = 0; c < 48; ++c) {
        place(a, b, c);
        if (a >= 0 && a <= 47) continue;
        place(b, a, c);
        place(b, c, a);
      }
    }
  }
  return g;
}

/// Whether the masks and slices `cull_face` left in `scratch` are the reference's.
void expect_same(const SubNodeGrid& g, int face, const Scratch& scratch, int round) {
  const reference::Culled want = reference::cull(g, face / 2, (face & 1) != 0);
  const std::array<const std::vector<std::uint64_t>*, 4> got{
      &scratch.opaque_faces, &scratch.fluid_faces, &scratch.see_through_faces,
      &scratch.cutout_faces};
  const std::array<bool, 4> held{true, g.fluid_cells.has_value(),
                                 g.see_through_cells.has_value(), g.cutout_cells.has_value()};
  for (std::size_t kind = 0; kind < 4; ++kind) {
    EXPECT_EQ(scratch.faced[kind], want.faced[kind])
        << "round " << round << " face " << face << " kind " << kind;
    if (!held[kind]) continue;
    for (std::size_t w = 0; w < kColumns; ++w) {
      ASSERT_EQ((*got[kind])[w], want.masks[kind][w])
          << "round " << round << " face " << face << " kind " << kind << " slice " << w / 48
          << " row " << w % 48;
    }
  }
}

// Random grids: cells of every kind chosen cell by cell, or block by block with a few cells
// changed (so that cutout blocks lie whole, on the chunk's faces and edges, and across
// block boundaries, with interior cells), the planes beside the chunk filled the same way or
// row by row, or lone cells of each kind, many on the chunk's faces and edges; some kinds'
// triples absent, some present and empty. Every face direction in turn through
// one scratch kept from grid to grid (both sides of an axis come from one pass), also with
// the positive side first.
TEST(FaceCullingRows, GivesTheMasksOfTheColumnByColumnCull) {
  std::mt19937 random(6603);
  Scratch scratch;
  std::size_t faces = 0, cutout_faces = 0, cutout_edge_faces = 0;
  for (int round = 0; round < 20; ++round) {
    const bool blocky = round % 2 == 0 && round < 16;
    // The last rounds: a few lone cells of each kind, many on the chunk's faces and edges,
    // over opaque cells and air, so that a slice's cells of a kind may be one cell.
    const bool lone = round >= 16;
    // Class weights: air, opaque, fluid, see-through, cutout, billboard, modelled.
    std::array<double, 7> weights{3, 3, 1, 1, 2, 1, 1};
    if (round % 4 == 1) weights = {1, 1, 0, 0, 8, 0, 0};  // mostly cutout
    if (round % 4 == 3) weights = {4, 6, 1, 0, 0, 0, 0};  // opaque and fluid
    std::vector<int> lone_cells(50 * 50 * 50, kAir);
    if (lone) {
      weights = {1, 1, 0.001, 0.001, 0.001, 0.001, 0.001};
      const auto coordinate = [&] {
        static constexpr std::array<std::int32_t, 4> kEdges{0, 1, 46, 47};
        return random() % 2 == 0 ? kEdges[random() % 4] : static_cast<std::int32_t>(random() % 48);
      };
      for (int c = kFluid; c <= kModelled; ++c) {
        for (int n = 0; n < 12; ++n) {
          const std::int32_t x = coordinate(), y = coordinate(), z = coordinate();
          lone_cells[static_cast<std::size_t>((x + 1) + 50 * (y + 1) + 2500 * (z + 1))] = c;
        }
      }
    }
    std::discrete_distribution<int> pick(weights.begin(), weights.end());
    std::array<bool, 7> present{};
    for (int c = kFluid; c <= kModelled; ++c) {
      present[static_cast<std::size_t>(c)] =
          weights[static_cast<std::size_t>(c)] > 0 || random() % 4 == 0;
    }
    // A class per block (−1..16 on each axis) and per cell, the cell's own taken one time
    // in ten in blocky rounds.
    std::vector<int> blocks(18 * 18 * 18);
    for (int& b : blocks) b = pick(random);
    std::vector<int> cells(50 * 50 * 50);
    for (int& c : cells) c = pick(random);
    // In some rounds the planes beside the chunk come row by row (the rows culling reads
    // them in): most rows all of one class, the others cell by cell (−1).
    const bool plane_by_rows = round % 4 == 1 || round == 19;
    std::vector<int> plane_rows(6 * 48);
    for (int& c : plane_rows) c = random() % 8 == 0 ? -1 : pick(random);
    const auto held = [&](int c) {
      return present[static_cast<std::size_t>(c)] || c <= kOpaque ? c : int{kOpaque};
    };
    const auto class_at = [&](std::int32_t x, std::int32_t y, std::int32_t z) {
      const auto at = static_cast<std::size_t>((x + 1) + 50 * (y + 1) + 2500 * (z + 1));
      if (lone_cells[at] != kAir) return lone_cells[at];
      if (plane_by_rows) {
        // Plane and row: x's planes by y, the others' by x.
        const auto outside = [](std::int32_t c) { return c < 0 || c > 47; };
        const int plane = outside(x) ? (x < 0 ? 0 : 1)
                          : outside(y) ? (y < 0 ? 2 : 3)
                          : outside(z) ? (z < 0 ? 4 : 5)
                                       : -1;
        if (plane >= 0) {
          const int c = plane_rows[static_cast<std::size_t>(plane * 48 + (plane < 2 ? y : x))];
          if (c >= 0) return held(c);
        }
      }
      if (!blocky || cells[at] % 10 == 0) return held(cells[at]);
      const auto block = [](std::int32_t c) { return (c + 3) / 3; };  // −1 → 0
      return held(blocks[static_cast<std::size_t>(block(x) + 18 * block(y) + 324 * block(z))]);
    };
    const SubNodeGrid g = grid_of(class_at, present);
    scratch = Scratch::new_(g, std::move(scratch));
    const bool positive_first = round % 3 == 0;
    for (int i = 0; i < 6; ++i) {
      const int face = positive_first ? (i ^ 1) : i;
      cull_face(g, face / 2, (face & 1) != 0, scratch);
      expect_same(g, face, scratch, round);
      if (::testing::Test::HasFatalFailure()) return;
      for (const std::uint64_t w : scratch.opaque_faces) faces += std::popcount(w);
      if (!g.cutout_cells) continue;
      for (std::size_t w = 0; w < kColumns; ++w) {
        const std::uint64_t bits = scratch.cutout_faces[w];
        cutout_faces += std::popcount(bits);
        const bool edge_row = w % 48 == 0 || w % 48 == 47;
        cutout_edge_faces += std::popcount(edge_row ? bits : bits & (1u | std::uint64_t{1} << 47));
      }
    }
  }
  // The set holds plenty of faces of each kind, cutout faces on the chunk's edges among them.
  EXPECT_GT(faces, 100000u);
  EXPECT_GT(cutout_faces, 10000u);
  EXPECT_GT(cutout_edge_faces, 1000u);
}

}  // namespace
}  // namespace client::mesher::cull_rows_test
