/*
 * Checks where a body can stand and pass in small worlds set up block by block, and how a found
 * path is read back. floor_is_clear answers for one block from its bottom cells and the list of
 * passable materials. Terrain adds the ground below and the room above, and keeps its answers, so
 * it holds for one search over a world that stays the same. retrace needs no world, only a map
 * from each position to the one before it.
 */
#include "core/rules/path.h"

#include <gtest/gtest.h>

#include "tests/core/support/chunk_map.h"

namespace orrvik_core::path {
namespace {

using testing::ChunkMap;
using testing::kStone;

constexpr MaterialId kGrass = testing::kPlant;
constexpr MaterialId kPassable[] = {kGrass};

TEST(Path, FloorIsClear) {
  ChunkMap world;
  world.add_air({0, 0, 0}, {0, 0, 0});
  // All 27 cell bits without the nine of the bottom layer, so the stone fills the block except
  // where feet would go.
  const std::uint32_t top_two_layers = 0x7FFFFFF & ~kBottomLayer;
  CellMaterials mixed_clear{};
  CellMaterials mixed_blocked{};
  for (std::uint32_t i = 0; i < 27; ++i) {
    const bool bottom = ((kBottomLayer >> i) & 1u) != 0;
    // The bottom mixes grass and air, while stone and material 5, neither of them passable, fill
    // the cells above.
    mixed_clear[i] = bottom ? (i % 2 == 0 ? kGrass : material::kAir) : (i % 2 == 0 ? kStone : 5);
    mixed_blocked[i] = bottom ? kGrass : kStone;
  }
  // Cell 20 is the last bottom cell by index, so a scan that stops early would call this block
  // clear.
  mixed_blocked[20] = 5;
  struct Case {
    const char* what;
    BlockValue block;
    bool clear;
  };
  const Case cases[] = {
      {"air", block::Full{material::kAir}, true},
      {"stone", block::Full{kStone}, false},
      {"grass", block::Full{kGrass}, true},
      {"stone in the top two layers", block::Partial{kStone, top_two_layers}, true},
      {"one stone cell in the bottom layer", block::Partial{kStone, 1u << 19}, false},
      {"partial grass", block::Partial{kGrass, kBottomLayer}, true},
      {"mixed over a clear bottom", block::MixedCells{mixed_clear}, true},
      {"mixed, last bottom cell blocks", block::MixedCells{mixed_blocked}, false},
  };
  std::int32_t x = 0;
  for (const Case& c : cases) {
    world.set_block({x, 3, 3}, c.block);
    EXPECT_EQ(floor_is_clear(&world, kPassable, {x, 3, 3}), c.clear) << c.what;
    ++x;
  }
  // Each case sits at the x of its place in the table, so x 2 is the whole grass block.
  EXPECT_FALSE(floor_is_clear(&world, {}, {2, 3, 3})) << "grass blocks with no passable list";
  EXPECT_FALSE(floor_is_clear(&world, kPassable, {0, 16, 0})) << "chunk not resident";
  EXPECT_FALSE(floor_is_clear(nullptr, kPassable, {0, 3, 0})) << "no world";
  ChunkMap empty;
  EXPECT_FALSE(floor_is_clear(&empty, kPassable, {0, 3, 0})) << "no chunks";
}

TEST(Path, Standable) {
  ChunkMap world;
  world.add_air({-1, -1, -1}, {0, 0, 0});
  world.set_block({5, 0, 5}, block::Full{kStone});
  world.set_block({6, 0, 5}, block::Full{kStone});
  world.set_block({6, 2, 5}, block::Full{kStone});  // a low ceiling over x 6
  world.set_block({7, 0, 5}, block::Full{kGrass});  // grass is not something to stand on
  // With a height of 2 the block above the feet must be passable too, which is what rules out x 6.
  const Terrain terrain(&world, kPassable, 2);
  struct Case {
    BlockPos p;
    bool standable;
  };
  for (const Case c : {Case{{5, 1, 5}, true}, Case{{6, 1, 5}, false}, Case{{7, 1, 5}, false},
                       Case{{5, 0, 5}, false}, Case{{5, 2, 5}, false}, Case{{8, 1, 5}, false}}) {
    EXPECT_EQ(terrain.standable(c.p), c.standable) << c.p.x << " " << c.p.y;
  }
  // Feet in a chunk that is not resident are never passable, so nothing stands there.
  EXPECT_FALSE(terrain.standable({5, 16, 5}));
}

TEST(Path, SearchLimitsAndCache) {
  ChunkMap world;
  world.add_air({3749, 0, 0}, {3750, 0, 0});  // blocks 59984 to 60015
  world.set_block({59999, 0, 0}, block::Full{kStone});
  world.set_block({60000, 0, 0}, block::Full{kStone});
  const Terrain terrain(&world, kPassable, 1);
  EXPECT_TRUE(terrain.standable({59999, 1, 0}));
  // The ground and air match those at 59999 and the chunk is resident, so only the coordinate
  // rules this position out.
  EXPECT_FALSE(terrain.standable({60000, 1, 0}));
  // Answers are fixed for the search: a later change of the world is not seen.
  world.set_block({59999, 1, 0}, block::Full{kStone});
  EXPECT_TRUE(terrain.standable({59999, 1, 0}));
  EXPECT_TRUE(terrain.passable({59999, 1, 0})) << "cached by the standable question";
  // A new Terrain has no kept answers and sees the stone now at the feet.
  const Terrain fresh(&world, kPassable, 1);
  EXPECT_FALSE(fresh.standable({59999, 1, 0}));
}

TEST(Path, Retrace) {
  const BlockPos a{0, 0, 0}, b{1, 0, 0}, c{2, 0, 0}, d{2, 1, 0};
  const std::map<BlockPos, BlockPos> chain{{b, a}, {c, b}, {d, c}};
  EXPECT_EQ(retrace(chain, a, a), (std::vector<BlockPos>{a}));
  EXPECT_EQ(retrace(chain, a, d), (std::vector<BlockPos>{a, b, c, d}));
  // There is no link from b, so the walk back from d stops there and the path starts at b, not a.
  // Callers must check the first position.
  const std::map<BlockPos, BlockPos> broken{{d, c}, {c, b}};
  EXPECT_EQ(retrace(broken, a, d), (std::vector<BlockPos>{b, c, d}));
  // Links that loop without reaching the start end after one round.
  const std::map<BlockPos, BlockPos> loop{{d, c}, {c, b}, {b, d}};
  const std::vector<BlockPos> looped = retrace(loop, a, d);
  // Three links followed once, d to c to b to d, give four positions, with d at both ends.
  EXPECT_EQ(looped.size(), 4u);
  EXPECT_EQ(looped.back(), d);
}

}  // namespace
}  // namespace orrvik_core::path
