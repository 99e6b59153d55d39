/*
 * Decides which cells of a block a placement fills and turns that decision into block edits. Cells
 * travel as 27-bit masks, or as one material per cell for cut shapes, and both forms are oriented
 * by the same turn and tilt. The planning functions settle cells and cost from the carried units;
 * the writing functions check the chosen cells against what the block already holds, and
 * blocks_a_body tests a plan against body boxes. Nothing here changes the world or the carried
 * units: results are returned as values.
 */
#include "core/rules/place.h"
#include "core/base/saturating.h"

#include <bit>
#include <cmath>
#include <limits>

namespace orrvik_core::place {
namespace {

using inventory::fill_order;

std::uint32_t count(std::uint32_t mask) {
  return static_cast<std::uint32_t>(std::popcount(mask));
}

// The first `n` cells of `mask` in fill order.
std::uint32_t first_in_fill_order(std::uint32_t mask, std::uint32_t n) {
  std::uint32_t out = 0;
  // Walks fill order, not bit order, so the result need not be the lowest bits. A mask with fewer
  // than n cells comes back whole.
  for (const std::uint8_t i : fill_order()) {
    if (n == 0) break;
    if (((mask >> i) & 1u) == 0) continue;
    out |= 1u << i;
    --n;
  }
  return out;
}

// kTilt[i] is the cell that cell i moves to when tipped onto its side: a quarter turn
// about the x axis, (x, y, z) to (x, 2 - z, y).
constexpr std::array<std::uint8_t, 27> kTilt = [] {
  std::array<std::uint8_t, 27> table{};
  for (int i = 0; i < 27; ++i) {
    const int x = i % 3, y = i / 3 % 3, z = i / 9;
    // Cell 0 at (0, 0, 0) goes to (0, 2, 0), index 6, and cell 18 at (0, 0, 2) goes to index 0.
    // The bottom layer ends up as the z = 0 layer.
    table[i] = static_cast<std::uint8_t>(x + 3 * (2 - z) + 9 * y);
  }
  return table;
}();

// Quarter turns that make a shape face a placer at the horizontal offset `toward`.
std::uint32_t turns_toward(Toward toward) {
  const float dx = toward[0], dz = toward[1];
  // The longer axis decides and a tie goes to z: (2, 1) gives 1 turn, (1, 1) gives 0, and so does
  // a zero offset.
  if (std::fabs(dx) > std::fabs(dz)) return dx >= 0 ? 1 : 3;
  return dz >= 0 ? 0 : 2;
}

bool no_face(Face face) {
  return face[0] == 0 && face[1] == 0 && face[2] == 0;
}

}  // namespace

[[nodiscard]] std::expected<Placement, Refusal> plan(SubNodePos target, std::uint32_t carried,
                                                     std::optional<std::uint32_t> shape,
                                                     bool single, std::uint32_t occupied) {
  if (carried == 0) return std::unexpected(Refusal(refusal::NotCarried{}));
  const BlockPos block = target.block();
  if (shape) {
    // A shape may come from a message: only the 27 cell bits exist or cost units.
    const std::uint32_t cells = *shape & kAllCells;
    const std::uint32_t n = count(cells);
    // A shape is not cut down to what is carried: 3 cells with 2 units is refused. Filled cells
    // are not looked at here; the overlap is refused in writes.
    if (carried < n) return std::unexpected(Refusal(refusal::NotCarried{}));
    return Placement{block, cells, n};
  }
  if (single) return Placement{block, 1u << target.cell_index(), 1};
  // The complement also sets the bits above cell 26, so it is masked before counting.
  const std::uint32_t free = ~occupied & kAllCells;
  if (free == 0) return std::unexpected(Refusal(refusal::Occupied{}));
  // With 20 cells filled and 5 units carried, 7 cells are free and the first 5 of them in fill
  // order are used.
  const std::uint32_t n = std::min(count(free), carried);
  return Placement{block, first_in_fill_order(free, n), n};
}

[[nodiscard]] std::expected<Placement, Refusal> plan_cut(SubNodePos target, std::uint32_t carried,
                                                         const CellMaterials& cells) {
  const std::uint32_t mask = inventory::cut::occupancy_of(cells);
  const std::uint32_t n = count(mask);
  // The empty shape needs its own test, since its cost of 0 would pass the comparison even with
  // nothing carried.
  if (mask == 0 || carried < n) return std::unexpected(Refusal(refusal::NotCarried{}));
  return Placement{target.block(), mask, n};
}

std::uint32_t trim(std::uint32_t mask, std::uint32_t keep) {
  mask &= kAllCells;
  if (keep >= count(mask)) return mask;
  return first_in_fill_order(mask, keep);
}

// Turning comes before tilting, because the two do not commute. oriented_cells must keep the same
// order and the same cases, or a shape's mask and its materials would no longer line up. A top or
// bottom face gets the turn alone.
std::uint32_t oriented(std::uint32_t mask, Face face, Toward toward) {
  if (no_face(face)) return mask & kAllCells;
  const std::uint32_t turned = inventory::turned(mask, turns_toward(toward));
  if (face[1] != 0) return turned;
  std::uint32_t tilted = 0;
  for (std::uint32_t i = 0; i < 27; ++i) {
    if (((turned >> i) & 1u) != 0) tilted |= 1u << kTilt[i];
  }
  return tilted;
}

CellMaterials oriented_cells(const CellMaterials& cells, Face face, Toward toward) {
  if (no_face(face)) return cells;
  const CellMaterials turned = inventory::turned_cells(cells, turns_toward(toward));
  if (face[1] != 0) return turned;
  CellMaterials tilted{};
  // Each cell has its own destination in kTilt, so every entry of the result is written once and
  // no material is lost.
  for (std::size_t i = 0; i < 27; ++i) tilted[kTilt[i]] = turned[i];
  return tilted;
}

[[nodiscard]] std::expected<std::vector<Edit>, Refusal> writes(BlockPos block, std::uint32_t cells,
                                                               MaterialId material,
                                                               std::uint32_t existing, bool merge) {
  cells &= kAllCells;
  existing &= kAllCells;
  if (cells == 0) return std::vector<Edit>{};
  // An edit never replaces a filled cell: that would destroy the material there, or
  // charge units for a cell that was already full.
  if ((cells & existing) != 0) return std::unexpected(Refusal(refusal::Occupied{}));
  // A single cell is written as a SubNode whatever else the block holds, even when it completes
  // the block.
  if (count(cells) == 1) {
    const auto i = static_cast<std::uint32_t>(std::countr_zero(cells));
    return std::vector<Edit>{Edit{Edit::SubNode{block.cell(i), material}}};
  }
  // One Partial or Block edit names one material for the whole block, so it fits only an empty
  // block or one already of that material. The mask includes the existing cells: 9 filled plus 9
  // new gives a Partial of 18, and 9 plus 18 gives a full Block.
  if (existing == 0 || merge) {
    const std::uint32_t all = existing | cells;
    if (all == kAllCells) return std::vector<Edit>{Edit{Edit::Block{block, material}}};
    return std::vector<Edit>{Edit{Edit::Partial{block, material, all}}};
  }
  // Other materials are present, so each new cell gets its own edit and the existing ones stay out
  // of the list.
  std::vector<Edit> edits;
  for (const std::uint8_t i : fill_order()) {
    if (((cells >> i) & 1u) != 0) edits.push_back(Edit{Edit::SubNode{block.cell(i), material}});
  }
  return edits;
}

[[nodiscard]] std::expected<std::vector<std::pair<MaterialId, std::vector<Edit>>>, Refusal>
cut_writes(BlockPos block, const CellMaterials& cells, const CellMaterials& current) {
  // Checked for the whole shape up front, before any edits are built.
  if ((inventory::cut::occupancy_of(cells) & inventory::cut::occupancy_of(current)) != 0) {
    return std::unexpected(Refusal(refusal::Occupied{}));
  }
  std::vector<std::pair<MaterialId, std::vector<Edit>>> out;
  // Tracks the block as it will be after each material's edits, so the lists must be applied in
  // order. In an empty block, 9 cells of one material become one Partial; 18 cells of the next
  // then find a foreign material, merge turns false, and they become 18 SubNode edits.
  CellMaterials working = current;
  for (const auto& [material, mask] : inventory::cut::by_material(cells)) {
    bool merge = true;
    for (const MaterialId m : working) {
      if (m != 0 && m != material) merge = false;
    }
    auto edits = writes(block, mask, material, inventory::cut::occupancy_of(working), merge);
    if (!edits) return std::unexpected(edits.error());
    out.emplace_back(material, std::move(*edits));
    for (std::size_t i = 0; i < 27; ++i) {
      if (((mask >> i) & 1u) != 0) working[i] = material;
    }
  }
  return out;
}

bool blocks_a_body(const Placement& placement, std::span<const BodyBox> bodies) {
  const std::uint32_t cells = placement.cells & kAllCells;
  if (cells == 0) return false;
  // Cell coordinates across the world, in 64 bits because three times a block coordinate can
  // exceed 32.
  const std::array<std::int64_t, 3> first = {3 * std::int64_t{placement.block.x},
                                             3 * std::int64_t{placement.block.y},
                                             3 * std::int64_t{placement.block.z}};
  for (const BodyBox& body : bodies) {
    const std::array<std::int32_t, 3> chunk = {body.chunk.x, body.chunk.y, body.chunk.z};
    std::array<std::int64_t, 3> low{}, high{};
    for (std::size_t a = 0; a < 3; ++a) {
      const double base = static_cast<double>(chunk[a]) * 48.0;
      // Boxes are brought into the same world cells as the placement. In chunk 1, an extent from
      // 2.5 to 4.0 becomes 50.5 to 52.0, so low is 50 and high is 51.
      low[a] = saturating_trunc(std::floor(base + static_cast<double>(body.box.min[a])));
      // A box whose max lies on a cell boundary does not reach the next cell.
      high[a] = saturating_trunc(std::ceil(base + static_cast<double>(body.box.max[a])) - 1.0);
    }
    for (std::uint32_t i = 0; i < 27; ++i) {
      if (((cells >> i) & 1u) == 0) continue;
      const CellOffset o = cell_offset(i);
      const std::array<std::int64_t, 3> cell = {first[0] + o.x, first[1] + o.y, first[2] + o.z};
      bool inside = true;
      for (std::size_t a = 0; a < 3; ++a)
        inside = inside && low[a] <= cell[a] && cell[a] <= high[a];
      if (inside) return true;
    }
  }
  return false;
}

}  // namespace orrvik_core::place
