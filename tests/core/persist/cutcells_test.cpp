#include "core/persist/cutcells.h"

#include <gtest/gtest.h>

#include "tests/core/persist/world_fixture.h"

namespace orrvik_core::persist {
namespace {

using cutcells::StoredStack;
using inventory::Stack;
using CutCellsTest = testing::WorldFixture;

TEST(CutCells, ThawRefusesEmptyAndAirAndWholesAFullMask) {
  const auto map = MaterialMap::identity();
  struct Case {
    StoredStack stored;
    std::optional<std::uint32_t> shape;  // the thawed stack's cut mask; none: no stack
  };
  const Case cases[] = {
      {{7, 0, std::nullopt, std::vector<std::uint8_t>{1}, std::nullopt}, std::nullopt},  // no units
      {{0, 5, std::nullopt, std::nullopt, std::nullopt}, std::nullopt},                  // air
      {{7, 5, kAllCells, std::nullopt, std::nullopt}, 0},       // a full mask is a whole block
      {{7, 5, 0u, std::nullopt, std::nullopt}, 0},              // so is an empty one
      {{7, 5, 0xF8000007u, std::nullopt, std::nullopt}, 0x7u},  // bits above 26 dropped
      {{7, 5, std::nullopt, std::nullopt, std::vector<WorldMaterialId>(26, 7)}, std::nullopt},
      {{7, 5, std::nullopt, std::nullopt, std::vector<WorldMaterialId>(27, 0)}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto thawed = cutcells::thaw(c.stored, map);
    ASSERT_EQ(thawed.has_value(), c.shape.has_value()) << c.stored.units;
    if (thawed) {
      EXPECT_EQ(thawed->shape.cut_mask(), *c.shape);
      EXPECT_EQ(thawed->material, 7);
      EXPECT_EQ(thawed->units, 5u);
    }
  }
}

TEST(CutCells, CellsAreRebuiltFromThemselves) {
  // The stored material and shape are ignored: cells of 4 and 9 give material 4.
  std::vector<WorldMaterialId> cells(27, 0);
  cells[0] = 9;
  cells[1] = 4;
  const StoredStack stored{30, 2, 0x1u, std::vector<std::uint8_t>{'x'}, cells};
  const auto thawed = cutcells::thaw(stored, MaterialMap::identity());
  ASSERT_TRUE(thawed.has_value());
  EXPECT_EQ(thawed->material, 4);
  EXPECT_EQ(thawed->shape.cut_mask(), 0x3u);
  ASSERT_NE(thawed->cells, nullptr);
  EXPECT_EQ((*thawed->cells)[0], 9);
  EXPECT_EQ(thawed->detail, (std::vector<std::uint8_t>{'x'}));

  // One material in the cells: the stack carries no cells.
  cells[0] = 4;
  const auto single =
      cutcells::thaw({4, 2, std::nullopt, std::nullopt, cells}, MaterialMap::identity());
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(single->cells, nullptr);
  EXPECT_EQ(single->shape.cut_mask(), 0x3u);
}

TEST_F(CutCellsTest, CellsTranslateBothWaysOrNotAtAll) {
  for (const char* name : {"t:a", "t:b"}) ASSERT_TRUE(registry_.register_name(name));
  { auto db = open_ok(); }
  // Reopened with the names the other way round: runtime and world ids differ.
  registry_ = material::Registry();
  for (const char* name : {"t:b", "t:a"}) ASSERT_TRUE(registry_.register_name(name));
  auto db = open_ok();
  const MaterialMap& map = db.materials();
  const MaterialId a = *registry_.id_of("t:a");
  const MaterialId b = *registry_.id_of("t:b");
  const WorldMaterialId wa = *map.to_world(a);
  const WorldMaterialId wb = *map.to_world(b);
  ASSERT_NE(a, wa);

  CellMaterials cells{};
  cells[3] = a;
  cells[4] = b;
  const auto world = cutcells::to_world(cells, map);
  ASSERT_TRUE(world.has_value());
  ASSERT_EQ(world->size(), 27u);
  EXPECT_EQ((*world)[0], 0);
  EXPECT_EQ((*world)[3], wa);
  EXPECT_EQ((*world)[4], wb);
  EXPECT_EQ(cutcells::to_runtime(*world, map), cells);

  cells[5] = 500;  // no world id
  EXPECT_EQ(cutcells::to_world(cells, map), std::nullopt);
  auto unknown = *world;
  unknown[6] = 500;  // no runtime id
  EXPECT_EQ(cutcells::to_runtime(unknown, map), std::nullopt);
  EXPECT_EQ(cutcells::to_runtime(std::vector<WorldMaterialId>(28, 0), map), std::nullopt);

  // The identity map copies every id, known or not.
  EXPECT_EQ(cutcells::to_world(cells, MaterialMap::identity())->at(5), 500);
  EXPECT_EQ(cutcells::to_runtime(unknown, MaterialMap::identity())->at(6), 500);
}

}  // namespace
}  // namespace orrvik_core::persist
