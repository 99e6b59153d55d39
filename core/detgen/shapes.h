// Shapes cut into cells: paths, ellipsoids and cell masks, rasterised once at load time
// into prioritised cells and then into a `Schematic`. Deterministic: no seed, no
// dependence on hash or iteration order. Coordinates are blocks from the root block,
// whose cells span 0 to 1; cell i of an axis spans i/3 to (i + 1)/3.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "core/rules/schematic.h"
#include "core/world/material.h"

namespace orrvik_core::detgen::shapes {

/// A tube through the points, its radius carried linearly along each segment.
struct PathShape {
  std::vector<std::array<double, 4>> points;  // (x, y, z, r), blocks
  double rough = 0;                           // edge wobble, a share of the radius
};
struct EllipsoidShape {
  std::array<double, 3> centre{};
  std::array<double, 3> radii{};
  double rough = 0;  // wobble of the normalised squared distance
};
/// Exactly the cells of one block's mask.
struct CellsShape {
  std::array<std::int32_t, 3> at{};  // block position
  std::uint32_t mask = 0;            // 27-bit; bits 27+ are not looked at
};

struct Shape {
  using Path = PathShape;
  using Ellipsoid = EllipsoidShape;
  using Cells = CellsShape;

  std::variant<Path, Ellipsoid, Cells> form;
  MaterialId material = 0;    // 0 is air, which carves
  std::int32_t priority = 0;  // the highest wins a cell; a later shape wins a tie
};

/// An inclusive range of cells on one axis; empty when `lo > hi`.
struct CellRange {
  std::int64_t lo = 0;
  std::int64_t hi = -1;
};

/// The cells whose centres lie from `lower` to `upper` blocks, plus the one just below
/// unless 3·lower − 0.5 is whole (each end floor(3·v − 0.5), saturating).
CellRange cell_range(double lower, double upper);

/// The cell boxes a shape visits, one per ellipsoid or cells shape, one per path segment.
std::vector<std::array<CellRange, 3>> boxes_of(const Shape& shape);

/// Cells of a box, saturating at the u64 maximum.
std::uint64_t box_cells(const std::array<CellRange, 3>& box);

/// The wobble of cell (i, j, k), an integer from −4 to 4.
double wobble(std::int64_t i, std::int64_t j, std::int64_t k);

/// Claimed cells by block, each cell holding its winning (material, priority).
class Raster {
 public:
  /// Claims the cell unless it holds a claim of greater priority.
  void put(std::int64_t i, std::int64_t j, std::int64_t k, MaterialId material,
           std::int32_t priority);
  /// The blocks in position order (x, then y, then z), one per material of a block in
  /// the order of its lowest cell, with their extents.
  Schematic finish() &&;

 private:
  using Key = std::tuple<std::int32_t, std::int32_t, std::int32_t>;
  using Cells = std::array<std::optional<std::pair<MaterialId, std::int32_t>>, 27>;
  std::map<Key, Cells> blocks_;
  Cells* last_ = nullptr;  // the entry of the last block claimed into
  Key last_key_{};
};

/// The shapes rasterised in list order into one schematic (its blocks may be empty).
Schematic rasterise(std::span<const Shape> shapes);

}  // namespace orrvik_core::detgen::shapes
