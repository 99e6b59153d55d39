// Shapes rasterised into cells: the worked examples (a thin path, the one-cell ellipsoid,
// whole cell masks), priorities and ties, material groups within a block, and extents.
#include <gtest/gtest.h>

#include <cmath>
#include <tuple>

#include "core/detgen/shapes.h"

namespace orrvik_core::detgen::shapes {
namespace {

Shape path(std::vector<std::array<double, 4>> points, MaterialId material, double rough = 0,
           std::int32_t priority = 0) {
  return Shape{Shape::Path{std::move(points), rough}, material, priority};
}
Shape ball(std::array<double, 3> centre, double r, MaterialId material, std::int32_t priority = 0) {
  return Shape{Shape::Ellipsoid{centre, {r, r, r}, 0}, material, priority};
}
Shape cells(std::array<std::int32_t, 3> at, std::uint32_t mask, MaterialId material,
            std::int32_t priority = 0) {
  return Shape{Shape::Cells{at, mask}, material, priority};
}

std::uint32_t bit(int x, int y, int z) {
  return 1u << (x + 3 * y + 9 * z);
}

TEST(Shapes, CellRanges) {
  // floor(3·v − 0.5) at each end.
  EXPECT_EQ(std::tuple(cell_range(0, 1).lo, cell_range(0, 1).hi), std::tuple(-1, 2));
  EXPECT_EQ(std::tuple(cell_range(0.5, 0.5).lo, cell_range(0.5, 0.5).hi), std::tuple(1, 1));
  EXPECT_EQ(cell_range(-1e300, 1e300).lo, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(cell_range(std::nan(""), 0).lo, 0);
  EXPECT_EQ(box_cells({CellRange{0, 2}, CellRange{0, 2}, CellRange{5, 4}}), 0u);
  EXPECT_EQ(box_cells({cell_range(-1e300, 1e300), CellRange{0, 0}, CellRange{0, 0}}),
            std::numeric_limits<std::uint64_t>::max());
}

TEST(Shapes, TheOneCellEllipsoidAndWholeCells) {
  const Shape one[] = {ball({0.5, 0.5, 0.5}, 1.0 / 6, 4)};
  const Schematic s = rasterise(one);
  ASSERT_EQ(s.blocks.size(), 1u);
  EXPECT_EQ(s.blocks[0], (StampBlock{0, 0, 0, 4, 1u << 13}));

  const Shape whole[] = {cells({2, -3, 5}, kWholeMask, 6)};
  const Schematic w = rasterise(whole);
  ASSERT_EQ(w.blocks.size(), 1u);
  EXPECT_EQ(w.blocks[0], (StampBlock{2, -3, 5, 6, kWholeMask}));
  EXPECT_EQ(std::tuple(w.reach_x, w.reach_z, w.min_dy, w.max_dy), std::tuple(2, 5, -3, 0));
  const Shape none[] = {cells({2, -3, 5}, 0, 6)};
  EXPECT_TRUE(rasterise(none).blocks.empty());
}

TEST(Shapes, AThinVerticalPath) {
  const Shape log[] = {path({{0.5, 0.5, 0.5, 0.4}, {0.5, 3.5, 0.5, 0.4}}, 3)};
  const Schematic s = rasterise(log);
  ASSERT_EQ(s.blocks.size(), 4u);
  const std::uint32_t cross =
      bit(1, 0, 1) | bit(0, 0, 1) | bit(2, 0, 1) | bit(1, 0, 0) | bit(1, 0, 2);
  const std::uint32_t layer_mask = cross | cross << 3 | cross << 6;
  for (int y = 0; y < 4; ++y) {
    std::uint32_t expected = layer_mask;
    if (y == 0) expected = bit(1, 0, 1) | (cross << 3) | (cross << 6);  // centre 1/6: centre only
    if (y == 3) expected = cross | (cross << 3) | bit(1, 2, 1);         // centre 23/6
    EXPECT_EQ(s.blocks[static_cast<std::size_t>(y)], (StampBlock{0, y, 0, 3, expected})) << y;
  }
  EXPECT_EQ(std::tuple(s.reach_x, s.reach_z, s.min_dy, s.max_dy), std::tuple(0, 0, 0, 3));
}

TEST(Shapes, PrioritiesTiesAndGroups) {
  // Equal priorities: the later shape wins the cell; a higher earlier priority keeps it.
  const Shape tie[] = {cells({0, 0, 0}, 1, 1), cells({0, 0, 0}, 1, 2)};
  EXPECT_EQ(rasterise(tie).blocks[0].material, 2);
  const Shape kept[] = {cells({0, 0, 0}, 1, 1, 5), cells({0, 0, 0}, 1, 2, 4)};
  EXPECT_EQ(rasterise(kept).blocks[0].material, 1);

  // Three materials in a block: one entry each, ordered by their lowest cell.
  const Shape three[] = {cells({0, 0, 0}, 0b110, 7), cells({0, 0, 0}, 1u << 20, 8),
                         cells({0, 0, 0}, 0b1, 9)};
  const Schematic g = rasterise(three);
  ASSERT_EQ(g.blocks.size(), 3u);
  EXPECT_EQ(g.blocks[0], (StampBlock{0, 0, 0, 9, 0b1}));
  EXPECT_EQ(g.blocks[1], (StampBlock{0, 0, 0, 7, 0b110}));
  EXPECT_EQ(g.blocks[2], (StampBlock{0, 0, 0, 8, 1u << 20}));

  // An air ball of higher priority hollows a log: carving entries beside the wood.
  const Shape hollow[] = {path({{0.5, 0.5, 0.5, 1.5}, {0.5, 4.5, 0.5, 1.5}}, 3),
                          ball({0.5, 2.5, 0.5}, 0.5, 0, 1)};
  const Schematic h = rasterise(hollow);
  bool carved = false;
  for (const StampBlock& b : h.blocks)
    carved |= b.material == 0 && b.dy == 2 && b.dx == 0 && b.dz == 0;
  EXPECT_TRUE(carved);

  // Distinct priorities: the order of the shapes does not matter; output is sorted.
  const Shape ab[] = {ball({0, 0, 0}, 1.2, 1, 1), ball({1, 1, 1}, 1.2, 2, 2)};
  const Shape ba[] = {ab[1], ab[0]};
  EXPECT_EQ(rasterise(ab).blocks, rasterise(ba).blocks);
}

TEST(Shapes, RoughnessAndDegeneratePaths) {
  // Two equal points are a ball of the first radius.
  const Shape dot[] = {path({{0.5, 0.5, 0.5, 1.0 / 6}, {0.5, 0.5, 0.5, 5}}, 4)};
  EXPECT_EQ(rasterise(dot).blocks, (std::vector<StampBlock>{{0, 0, 0, 4, 1u << 13}}));
  const Shape one_point[] = {path({{0.5, 0.5, 0.5, 3}}, 4)};
  EXPECT_TRUE(rasterise(one_point).blocks.empty());
  const Shape negative[] = {path({{0, 0, 0, -1}, {3, 0, 0, -2}}, 4)};
  EXPECT_TRUE(rasterise(negative).blocks.empty());

  // The wobble is an integer from −4 to 4, and takes every value somewhere.
  std::array<int, 9> seen{};
  for (std::int64_t i = -20; i < 20; ++i) {
    const double w = wobble(i, 3 * i, -i);
    ASSERT_GE(w, -4);
    ASSERT_LE(w, 4);
    ++seen[static_cast<std::size_t>(w + 4)];
  }
  for (int n : seen) EXPECT_GT(n, 0);
  // Rough 0.25 moves the limit to between 0.75 and 1.25 radii.
  const Shape smooth[] = {path({{0, 0, 0, 4}, {0, 0, 0, 4}}, 1)};
  const Shape rough[] = {path({{0, 0, 0, 4}, {0, 0, 0, 4}}, 1, 0.25)};
  const Shape inner[] = {path({{0, 0, 0, 3}, {0, 0, 0, 3}}, 1)};
  const Shape outer[] = {path({{0, 0, 0, 5}, {0, 0, 0, 5}}, 1)};
  const auto count = [](std::span<const Shape> shapes) {
    std::size_t n = 0;
    for (const StampBlock& b : rasterise(shapes).blocks) n += std::popcount(b.mask);
    return n;
  };
  EXPECT_NE(count(rough), count(smooth));
  EXPECT_GT(count(rough), count(inner));
  EXPECT_LT(count(rough), count(outer));
}

TEST(Shapes, ExtentsBelowTheRoot) {
  const Shape below[] = {cells({-4, -2, 3}, kWholeMask, 1), cells({1, -7, -6}, 1, 1)};
  const Schematic s = rasterise(below);
  EXPECT_EQ(std::tuple(s.reach_x, s.reach_z, s.min_dy, s.max_dy), std::tuple(4, 6, -7, 0));
  EXPECT_EQ(s.blocks[0].dx, -4);  // sorted by x first
}

}  // namespace
}  // namespace orrvik_core::detgen::shapes
