// Shape views: a cut shape's 3 × 3 × 3 cells drawn in a fixed dimetric projection (item
// icons, the shape-editing widget), picking a visible face with the pointer, and chiselling
// or restoring a cell of a view turned by quarter turns about the vertical axis.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/world/block.h"

namespace client::shape_view {

/// A cell of a shape, each coordinate 0..2, y up; bit x + 3·y + 9·z of a cell mask.
struct Cell {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t z = 0;
  bool operator==(const Cell&) const = default;
};

/// The visible faces of a cell in the projection.
inline constexpr std::uint32_t kFaceTop = 0;    // +y
inline constexpr std::uint32_t kFacePlusX = 1;  // +x
inline constexpr std::uint32_t kFacePlusZ = 2;  // +z

/// A rectangle on the screen, y growing downwards.
struct ScreenRect {
  float x = 0;  // left edge
  float y = 0;  // top edge
  float width = 0;
  float height = 0;
};

struct ScreenPoint {
  float x = 0;
  float y = 0;
  bool operator==(const ScreenPoint&) const = default;
};

/// Where the point (x, y, z), in cells, lands inside `rect`: with s = min(width, height) / 6
/// (a NaN side ignored) and the shape's centre at the rectangle's centre,
/// screen x = cx + (x − z)·s and screen y = cy + ((x + z) / 2 − y)·s, all offset by −1.5.
ScreenPoint project(const ScreenRect& rect, float x, float y, float z);

/// The set cells of `mask` in painting order, farthest first: by x + y + z, cells of
/// equal sum in bit order.
std::vector<Cell> draw_order(std::uint32_t mask);

/// A face of a cell under the pointer.
struct Pick {
  Cell cell;
  std::uint32_t face = kFaceTop;  // kFaceTop, kFacePlusX or kFacePlusZ
  bool operator==(const Pick&) const = default;
};

/// The nearest visible face of `seen_mask` (as seen, already turned) under `pointer`, faces
/// of one cell tried top, +x, +z; a pointer on an edge counts as inside. None when the mask
/// is empty or nothing is hit.
std::optional<Pick> pick(const ScreenRect& rect, std::uint32_t seen_mask, ScreenPoint pointer);

/// `cells` (unturned) with the cell seen at `seen` in a view turned by `turn` quarter turns
/// made air. A cell outside the shape changes nothing.
orrvik_core::CellMaterials chisel_seen_cells(const orrvik_core::CellMaterials& cells,
                                             std::uint32_t turn, Cell seen);

/// `mask` (unturned) with the cell across `face` from the cell seen at `seen` added; unchanged
/// when that cell lies outside the shape.
std::uint32_t restore_seen(std::uint32_t mask, std::uint32_t turn, Cell seen, std::uint32_t face);

/// `cells` (unturned) with the cell across `face` from the cell seen at `seen` filled with
/// `material`; the other cells keep theirs.
orrvik_core::CellMaterials restore_seen_cells(const orrvik_core::CellMaterials& cells,
                                              std::uint32_t turn, Cell seen, std::uint32_t face,
                                              orrvik_core::MaterialId material);

}  // namespace client::shape_view
