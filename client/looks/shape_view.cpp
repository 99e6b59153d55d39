/*
 * Maps a 3 × 3 × 3 block of cells to the screen and back for editing a shape. project and
 * draw_order define the isometric picture; pick walks that order backwards to find the cell and
 * face under the pointer. The chisel and restore functions take such a cell, given in the turned
 * view, and apply the change to the unturned shape. Shapes travel as masks with a bit per cell,
 * and within turns a mask back into materials.
 */
#include "client/looks/shape_view.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

#include "core/inventory/stack.h"

namespace client::shape_view {
namespace {

namespace inventory = orrvik_core::inventory;
using orrvik_core::CellMaterials;
using orrvik_core::kCellsPerBlock;

bool inside_shape(Cell c) {
  return c.x >= 0 && c.x <= 2 && c.y >= 0 && c.y <= 2 && c.z >= 0 && c.z <= 2;
}
// x counts 1, y 3 and z 9, so (1, 2, 0) is bit 7, and cell_of(7) gives 7 % 3 = 1, 7 / 3 % 3 = 2, 7
// / 9 = 0. The cell must be inside the shape, or the shift lands on another cell's bit or out of
// range.
std::uint32_t bit_of(Cell c) {
  return 1u << (c.x + 3 * c.y + 9 * c.z);
}
Cell cell_of(std::uint32_t bit) {
  return {static_cast<std::int32_t>(bit % 3), static_cast<std::int32_t>(bit / 3 % 3),
          static_cast<std::int32_t>(bit / 9)};
}

/// The quarter turns that undo `turn`.
std::uint32_t undo(std::uint32_t turn) {
  // One turn is undone by three; the outer mask brings 4 back to 0 when there is no turn.
  return (4 - (turn & 3)) & 3;
}

/// The unturned cell of a cell seen in a view turned by `turn`.
Cell unturned(Cell seen, std::uint32_t turn) {
  // Turns a mask holding just this cell, then reads the position of its single bit.
  return cell_of(std::countr_zero(inventory::turned(bit_of(seen), undo(turn))));
}

/// The cell across `face` from `cell`, which may lie outside the shape.
Cell across(Cell cell, std::uint32_t face) {
  switch (face) {
    case kFaceTop:
      return {cell.x, cell.y + 1, cell.z};
    case kFacePlusX:
      return {cell.x + 1, cell.y, cell.z};
    case kFacePlusZ:
      return {cell.x, cell.y, cell.z + 1};
    default:
      // An unknown face yields a cell outside the shape, which restore_seen rejects.
      return {-1, -1, -1};
  }
}

/// `cells` kept inside `mask`, air outside it; a cell inside that held air takes `fill`.
CellMaterials within(const CellMaterials& cells, std::uint32_t mask, orrvik_core::MaterialId fill) {
  CellMaterials out{};
  for (std::uint32_t i = 0; i < kCellsPerBlock; ++i) {
    if ((mask >> i & 1u) == 0) continue;
    out[i] = cells[i] != orrvik_core::material::kAir ? cells[i] : fill;
  }
  return out;
}

/// True when `p` lies in the quadrilateral `corners` or on its edges: the edges' cross
/// products with `p` are never of both signs.
bool covers(const std::array<ScreenPoint, 4>& corners, ScreenPoint p) {
  // A cross product of 0, for a point on an edge's line, sets neither flag. The test relies on the
  // corners going round a convex outline, in either direction.
  bool positive = false, negative = false;
  for (std::size_t i = 0; i < corners.size(); ++i) {
    const ScreenPoint a = corners[i], b = corners[(i + 1) % corners.size()];
    const double cross =
        (double{b.x} - a.x) * (double{p.y} - a.y) - (double{b.y} - a.y) * (double{p.x} - a.x);
    positive = positive || cross > 0;
    negative = negative || cross < 0;
  }
  return !(positive && negative);
}

}  // namespace

// Cell corners run from 0 to 3 around the centre 1.5, and the cube's outline is 6 units wide and
// high, hence the division. In a 60 × 60 rectangle at the origin, unit is 10: (0, 3, 0) lands at
// (30, 0) and (3, 0, 3) at (30, 60).
ScreenPoint project(const ScreenRect& rect, float x, float y, float z) {
  const float unit = std::fmin(rect.width, rect.height) / 6;
  const float cx = rect.x + rect.width / 2, cy = rect.y + rect.height / 2;
  const float dx = x - 1.5f, dy = y - 1.5f, dz = z - 1.5f;
  return {cx + (dx - dz) * unit, cy + ((dx + dz) / 2 - dy) * unit};
}

// The viewer looks from the positive side of all three axes, so a larger x + y + z is nearer and
// comes later.
std::vector<Cell> draw_order(std::uint32_t mask) {
  // Sums run 0..6: one pass per sum in bit order is the stable sort.
  std::vector<Cell> cells;
  for (std::int32_t sum = 0; sum <= 6; ++sum) {
    for (std::uint32_t bit = 0; bit < kCellsPerBlock; ++bit) {
      const Cell cell = cell_of(bit);
      if ((mask >> bit & 1u) != 0 && cell.x + cell.y + cell.z == sum) cells.push_back(cell);
    }
  }
  return cells;
}

std::optional<Pick> pick(const ScreenRect& rect, std::uint32_t seen_mask, ScreenPoint pointer) {
  const std::vector<Cell> order = draw_order(seen_mask);
  // Nearest cells come first, so a hit on a hidden cell behind them is never returned.
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const auto x = static_cast<float>(it->x), y = static_cast<float>(it->y),
               z = static_cast<float>(it->z);
    const auto at = [&](float px, float py, float pz) { return project(rect, px, py, pz); };
    // The position in this array becomes the face number in Pick, so the order top, +x, +z has to
    // match the kFace constants across() switches on.
    const std::array<std::array<ScreenPoint, 4>, 3> faces{{
        {at(x, y + 1, z), at(x + 1, y + 1, z), at(x + 1, y + 1, z + 1), at(x, y + 1, z + 1)},
        {at(x + 1, y, z), at(x + 1, y, z + 1), at(x + 1, y + 1, z + 1), at(x + 1, y + 1, z)},
        {at(x, y, z + 1), at(x + 1, y, z + 1), at(x + 1, y + 1, z + 1), at(x, y + 1, z + 1)},
    }};
    for (std::uint32_t face = 0; face < faces.size(); ++face) {
      if (covers(faces[face], pointer)) return Pick{*it, face};
    }
  }
  return std::nullopt;
}

CellMaterials chisel_seen_cells(const CellMaterials& cells, std::uint32_t turn, Cell seen) {
  std::uint32_t mask = inventory::cut::occupancy_of(cells);
  // A seen cell outside the shape removes nothing, and clearing a cell that is already empty
  // changes nothing.
  if (inside_shape(seen)) mask &= ~bit_of(unturned(seen, turn));
  return within(cells, mask, orrvik_core::material::kAir);
}

std::uint32_t restore_seen(std::uint32_t mask, std::uint32_t turn, Cell seen, std::uint32_t face) {
  const Cell added = across(seen, face);
  // Adding across +x from (2, 1, 1) would give x = 3, so the mask comes back unchanged.
  if (!inside_shape(seen) || !inside_shape(added)) return mask;
  // The cell and face belong to the view, so the mask is turned into it, gains the bit there and
  // is turned back.
  return inventory::turned(inventory::turned(mask, turn) | bit_of(added), undo(turn));
}

CellMaterials restore_seen_cells(const CellMaterials& cells, std::uint32_t turn, Cell seen,
                                 std::uint32_t face, orrvik_core::MaterialId material) {
  const std::uint32_t mask = restore_seen(inventory::cut::occupancy_of(cells), turn, seen, face);
  // Only a cell in the mask that held air takes material; occupied cells keep their own, even if
  // the chosen one was already filled.
  return within(cells, mask, material);
}

}  // namespace client::shape_view
