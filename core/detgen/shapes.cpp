/*
 * Turns shapes into block masks by testing cell centres: an ellipsoid or path segment first gets a
 * box that encloses its widest wobble, and each cell in that box is then tested against the form.
 * Claims go to a Raster, where priority and then list order decide each cell, and finishing it
 * groups a block's cells by material. The box helpers are shared with boxes_of, so the boxes it
 * reports for ellipsoids and paths are the ones walked here.
 */
#include "core/detgen/shapes.h"
#include "core/base/saturating.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orrvik_core::detgen::shapes {
namespace {

std::int64_t cell_floor(double value) {
  // Cell i has its centre at (i + 0.5)/3, so this finds the last cell whose centre is at or below
  // the value: 0.5 gives v = 1 and cell 1, while 0 gives v = -0.5, truncated to 0 and stepped down
  // to cell -1.
  const double v = (value * 3) + (-0.5);
  const std::int64_t t = saturating_trunc(v);
  // At the saturated minimum there is no cell below to step to.
  return v < static_cast<double>(t) && t != std::numeric_limits<std::int64_t>::min() ? t - 1 : t;
}

double centre(std::int64_t cell) {
  return (static_cast<double>(cell) + 0.5) / 3;
}

std::int64_t floor_div3(std::int64_t v) {
  // Division truncates towards zero, so negative non-multiples need one less: -1 gives -1, and
  // mod3 then gives 2, the last cell of block -1.
  return v / 3 - ((v % 3 != 0 && v < 0) ? 1 : 0);
}
std::uint32_t mod3(std::int64_t v) {
  return static_cast<std::uint32_t>(v - 3 * floor_div3(v));
}

/// Calls `f(i, j, k)` for every cell of the box; safe at the ends of the i64 range.
template <class F>
void for_each_cell(const std::array<CellRange, 3>& box, F&& f) {
  // The loops run their body before testing the end, so an empty box has to be turned away here.
  if (box[0].lo > box[0].hi || box[1].lo > box[1].hi || box[2].lo > box[2].hi) return;
  for (std::int64_t k = box[2].lo;; ++k) {
    for (std::int64_t j = box[1].lo;; ++j) {
      for (std::int64_t i = box[0].lo;; ++i) {
        f(i, j, k);
        // Leaving before the increment keeps i from overflowing when hi is the largest i64.
        if (i == box[0].hi) break;
      }
      if (j == box[1].hi) break;
    }
    if (k == box[2].hi) break;
  }
}

std::array<CellRange, 3> ellipsoid_box(const Shape::Ellipsoid& e) {
  // Wobble raises the threshold on the squared distance to at most 1 + |rough|, a reach of its
  // square root in radii, which this factor covers: rough 0.5 reaches about 1.22 radii and the box
  // takes 1.5.
  const double g = std::fabs(e.rough) + 1;
  std::array<CellRange, 3> box;
  for (int a = 0; a < 3; ++a)
    box[a] = cell_range(e.centre[a] - (e.radii[a] * g), (g * e.radii[a]) + e.centre[a]);
  return box;
}

std::array<CellRange, 3> segment_box(const std::array<double, 4>& A, const std::array<double, 4>& B,
                                     double rough) {
  // The radius is linear between the ends, so the larger end grown by the full wobble bounds the
  // whole segment.
  const double margin = std::max(A[3], B[3]) * (std::fabs(rough) + 1) + 0.01;
  std::array<CellRange, 3> box;
  for (int a = 0; a < 3; ++a)
    box[a] = cell_range(std::min(A[a], B[a]) - margin, std::max(A[a], B[a]) + margin);
  return box;
}

std::array<CellRange, 3> cells_box(const Shape::Cells& c) {
  std::array<CellRange, 3> box;
  for (int a = 0; a < 3; ++a) box[a] = {3 * std::int64_t{c.at[a]}, 3 * std::int64_t{c.at[a]} + 2};
  return box;
}

void rasterise_one(const Shape& shape, Raster& raster) {
  const MaterialId material = shape.material;
  const std::int32_t priority = shape.priority;
  if (const auto* e = std::get_if<Shape::Ellipsoid>(&shape.form)) {
    const double rough = e->rough;
    for_each_cell(ellipsoid_box(*e), [&](std::int64_t i, std::int64_t j, std::int64_t k) {
      const double nx = (centre(i) - e->centre[0]) / e->radii[0];
      const double ny = (centre(j) - e->centre[1]) / e->radii[1];
      const double nz = (centre(k) - e->centre[2]) / e->radii[2];
      const double s = (nx * nx + ny * ny) + nz * nz;
      // The wobble of -4 to 4 is scaled to -1 to 1 before rough applies, so rough 0.2 puts the
      // threshold between 0.8 and 1.2.
      const double t = rough == 0 ? 1.0 : (wobble(i, j, k) * rough) * 0.25 + 1;
      if (t >= s) raster.put(i, j, k, material, priority);
    });
    return;
  }
  if (const auto* c = std::get_if<Shape::Cells>(&shape.form)) {
    for (std::uint32_t bit = 0; bit < 27; ++bit) {
      if ((c->mask >> bit & 1u) == 0) continue;
      // Bits run x fastest, then y, then z, matching the slot order in Raster::put: bit 14 is cell
      // (2, 1, 1) of the block.
      raster.put(3 * std::int64_t{c->at[0]} + bit % 3, 3 * std::int64_t{c->at[1]} + (bit / 3) % 3,
                 3 * std::int64_t{c->at[2]} + bit / 9, material, priority);
    }
    return;
  }
  const auto& path = std::get<Shape::Path>(shape.form);
  const double rough = path.rough;
  for (std::size_t m = 0; m + 1 < path.points.size(); ++m) {
    const auto& A = path.points[m];
    const auto& B = path.points[m + 1];
    const double dx = B[0] - A[0], dy = B[1] - A[1], dz = B[2] - A[2], dr = B[3] - A[3];
    const double len2 = (dx * dx + dy * dy) + dz * dz;
    for_each_cell(segment_box(A, B, rough), [&](std::int64_t i, std::int64_t j, std::int64_t k) {
      const double px = centre(i) - A[0], py = centre(j) - A[1], pz = centre(k) - A[2];
      double t = 0;
      // Coinciding points leave t at 0, which gives a ball of A's radius and avoids dividing by
      // zero.
      if (len2 > 0) {
        t = ((dx * px + dy * py) + dz * pz) / len2;
        // Clamping to the segment gives the tube rounded ends.
        if (t < 0) t = 0;
        if (t > 1) t = 1;
      }
      const double qx = px - dx * t, qy = py - dy * t, qz = pz - dz * t;
      const double dist2 = (qx * qx + qy * qy) + qz * qz;
      double r = dr * t + A[3];
      // Rough scales the radius itself here, not the squared distance: 0.2 widens a tube by up to
      // 20 %, an ellipsoid by only about 9.5 %.
      if (rough != 0) r = r * ((wobble(i, j, k) * rough) * 0.25 + 1);
      if (r * r >= dist2) raster.put(i, j, k, material, priority);
    });
  }
}

}  // namespace

CellRange cell_range(double lower, double upper) {
  return {cell_floor(lower), cell_floor(upper)};
}

std::vector<std::array<CellRange, 3>> boxes_of(const Shape& shape) {
  if (const auto* e = std::get_if<Shape::Ellipsoid>(&shape.form)) return {ellipsoid_box(*e)};
  if (const auto* c = std::get_if<Shape::Cells>(&shape.form)) return {cells_box(*c)};
  const auto& path = std::get<Shape::Path>(shape.form);
  std::vector<std::array<CellRange, 3>> boxes;
  for (std::size_t m = 0; m + 1 < path.points.size(); ++m)
    boxes.push_back(segment_box(path.points[m], path.points[m + 1], path.rough));
  return boxes;
}

std::uint64_t box_cells(const std::array<CellRange, 3>& box) {
  std::uint64_t total = 1;
  for (const CellRange& r : box) {
    if (r.lo > r.hi) return 0;
    // Subtracting as unsigned stays defined across the whole i64 range: -2 to 3 gives 6.
    const auto side = static_cast<std::uint64_t>(r.hi) - static_cast<std::uint64_t>(r.lo) + 1;
    if (side == 0 || total > std::numeric_limits<std::uint64_t>::max() / side)
      return std::numeric_limits<std::uint64_t>::max();  // a side of 2^64 wraps to 0
    total *= side;
  }
  return total;
}

// Depends on the cell's indices alone, so overlapping segments see the same wobble in a shared
// cell; the products wrap as unsigned, and cell (0, 0, 0) hashes to 0 and gives -4.
double wobble(std::int64_t i, std::int64_t j, std::int64_t k) {
  std::uint64_t h = (static_cast<std::uint64_t>(i) * 0x9E3779B97F4A7C15ull) ^
                    (static_cast<std::uint64_t>(j) * 0xC2B2AE3D27D4EB4Full) ^
                    (static_cast<std::uint64_t>(k) * 0x165667B19E3779F9ull);
  h = (h ^ (h >> 29)) * 0xBF58476D1CE4E5B9ull;
  h = h ^ (h >> 32);
  return static_cast<double>(static_cast<std::int64_t>(h % 9) - 4);
}

void Raster::put(std::int64_t i, std::int64_t j, std::int64_t k, MaterialId material,
                 std::int32_t priority) {
  const Key key{static_cast<std::int32_t>(floor_div3(i)), static_cast<std::int32_t>(floor_div3(j)),
                static_cast<std::int32_t>(floor_div3(k))};
  // The null test matters because block (0, 0, 0) equals the initial last_key_.
  if (last_ == nullptr || key != last_key_) {
    last_ = &blocks_[key];  // std::map keeps the address stable
    last_key_ = key;
  }
  auto& cell = (*last_)[mod3(i) + 3 * mod3(j) + 9 * mod3(k)];
  // An empty optional, not material 0, marks an unclaimed cell, so air competes by priority like
  // other materials.
  if (cell && cell->second > priority) return;
  cell = std::pair{material, priority};
}

Schematic Raster::finish() && {
  std::vector<StampBlock> out;
  for (const auto& [key, cells] : blocks_) {  // the map's order is x, then y, then z
    std::vector<StampBlock> groups;
    for (std::uint32_t c = 0; c < 27; ++c) {
      if (!cells[c]) continue;
      const MaterialId material = cells[c]->first;
      auto group = std::find_if(groups.begin(), groups.end(),
                                [&](const StampBlock& b) { return b.material == material; });
      if (group == groups.end()) {
        groups.push_back(
            StampBlock{std::get<0>(key), std::get<1>(key), std::get<2>(key), material, 0});
        // push_back may reallocate and invalidate the iterator, so it is taken afresh.
        group = groups.end() - 1;
      }
      group->mask |= 1u << c;
    }
    out.insert(out.end(), groups.begin(), groups.end());
  }
  blocks_.clear();
  // The cached entry went with the map, so a kept pointer would dangle.
  last_ = nullptr;
  return Schematic::of(std::move(out));
}

Schematic rasterise(std::span<const Shape> shapes) {
  Raster raster;
  for (const Shape& shape : shapes) rasterise_one(shape, raster);
  return std::move(raster).finish();
}

}  // namespace orrvik_core::detgen::shapes
