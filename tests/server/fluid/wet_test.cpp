/*
 * Checks `Wet`, a view that joins fluid layers with the blocks of a space, and the choice of
 * blocks that wake when stored fluid is loaded. The view writes fluid straight into the layers it
 * was given, and it answers questions about blocks from the space and the lists of absorbers,
 * passable and washable materials. The later tests load a layer into a fresh `Fluidics` and read
 * `solver.dirty`: fluid that can do something must be in it, and fluid at rest should stay out.
 * Blocks and absorbers have to be in place before the load, because the load makes that choice.
 */
#include "server/fluid/wet.h"

#include <gtest/gtest.h>

#include "tests/server/fluid/fluid_fixture.h"

namespace orrvik_server::fluid {
namespace {

using orrvik_core::CellMaterials;
using testing::BlockValue;
using testing::FluidTest;
using testing::kOil;
using testing::kWater;
using testing::make_word;
using testing::two_fluids;

constexpr MaterialId kGrass = 5;                              // passable
constexpr MaterialId kFern = 6;                               // washed away
constexpr MaterialId kSponge = 7;                             // drinks water only
// The first mask sets bits 0-2, 9-11 and 18-20, the second bits 3-5, 12-14 and 21-23. That is nine
// cells each, 18 of the block's 27.
constexpr std::uint32_t kBottomHalf = 0x01C0E07 | 0x0E07038;  // cells with y = 0 or 1

class WetTest : public FluidTest {
 protected:
  void SetUp() override {
    FluidTest::SetUp();
    // Absorbers are indexed by material id, so the list needs 8 entries to reach `kSponge` = 7.
    absorbers_.resize(8);
    absorbers_[kSponge] = Absorber{3, std::nullopt, kWater};
  }
  Wet wet() {
    return Wet(layers_, absorbers_, passable_, washes_, world().find_space("overworld"));
  }

  ChunkLayers layers_;
  Absorbers absorbers_;
  std::vector<MaterialId> passable_{kGrass};
  std::vector<MaterialId> washes_{kFern};
};

TEST_F(WetTest, ChunkNotResidentHasNoOccupancyAndNeitherDrinksNorWashes) {
  chunk({0, 0, 0}, kSponge);
  const BlockPos away{40, 0, 0};
  Wet view = wet();
  view.set_fluid(away, make_word(kWater, 5));
  // No value is not the same as 0: 0 is a block known to be free, while here nothing is known
  // about the block. x = 40 lies in chunk 2, which was never made.
  EXPECT_EQ(view.occupancy(away), std::nullopt);
  EXPECT_EQ(view.absorbency(away, kWater), 0u);
  EXPECT_FALSE(view.washes_away(away));
  // Fluid lives in the layers and not in the space, so it can be stored and read where no chunk is
  // resident.
  EXPECT_EQ(view.fluid(away), make_word(kWater, 5));
  EXPECT_EQ(view.fluid({41, 0, 0}), 0);
}

TEST_F(WetTest, BlockAnswersFollowTheirCells) {
  chunk({0, 0, 0}, 0);
  const BlockPos grass{0, 0, 0}, chiselled{1, 0, 0}, fern_in_air{2, 0, 0}, fern_wall{3, 0, 0},
      sponge{4, 0, 0}, fern_block{5, 0, 0}, air{6, 0, 0};
  put(grass, BlockValue::Full{kGrass});
  put(chiselled, BlockValue::Partial{stone_, kBottomHalf});
  put(fern_in_air, BlockValue::Partial{kFern, 0x7});
  CellMaterials mixed{};
  mixed.fill(kFern);
  // One stone cell among 26 fern cells is enough to keep the whole block from being washed away.
  mixed[26] = stone_;
  put(fern_wall, BlockValue::Mixed{mixed});
  put(sponge, BlockValue::Full{kSponge});
  put(fern_block, BlockValue::Full{kFern});
  Wet view = wet();

  // Passable cells do not count, so a full block of grass has occupancy 0. Fern is not on that
  // list, so the mixed block below counts 26 + 1 = 27.
  EXPECT_EQ(view.occupancy(grass), 0u);
  EXPECT_EQ(view.occupancy(chiselled), 18u);
  EXPECT_EQ(view.occupancy(fern_wall), 27u);
  EXPECT_EQ(view.occupancy(air), 0u);

  // Air has no cell that could resist, but none to wash away either, so the answer must be false.
  EXPECT_FALSE(view.washes_away(air));
  EXPECT_TRUE(view.washes_away(fern_block));
  EXPECT_TRUE(view.washes_away(fern_in_air));
  EXPECT_FALSE(view.washes_away(fern_wall));

  EXPECT_EQ(view.absorbency(sponge, kWater), 3u);
  EXPECT_EQ(view.absorbency(sponge, kOil), 0u);
  EXPECT_EQ(view.absorbency(grass, kWater), 0u);

  // Without a passable list every non-air cell counts.
  passable_.clear();
  EXPECT_EQ(wet().occupancy(grass), 27u);
}

TEST_F(WetTest, SetFluidCreatesAndDropsChunkLayers) {
  Wet view = wet();
  view.set_fluid({0, 0, 0}, 0);
  EXPECT_TRUE(layers_.empty());
  view.set_fluid({0, 0, 0}, make_word(kWater, 2));
  view.set_fluid({1, 0, 0}, make_word(kWater, 2));
  // The second block is still wet, so the layer has to survive this; it goes only when its last
  // wet block dries.
  view.set_fluid({0, 0, 0}, 0);
  EXPECT_EQ(layers_.size(), 1u);
  view.set_fluid({1, 0, 0}, 0);
  EXPECT_TRUE(layers_.empty());
}

// Wakes the blocks of the one layer `words` in a Fluidics over the test's world.
std::set<BlockPos> woken(Fluidics& state, const world::Space* space,
                         std::initializer_list<std::pair<BlockPos, Fluid>> words) {
  FluidLayer layer;
  for (const auto& [p, w] : words) {
    // `& 15` turns a block coordinate into its place within a 16-wide chunk. The layer is loaded
    // as chunk (0, 0, 0), so the given coordinates must lie in 0 to 15 to match the positions that
    // come back.
    layer.set(static_cast<std::uint32_t>(p.x & 15), static_cast<std::uint32_t>(p.y & 15),
              static_cast<std::uint32_t>(p.z & 15), w);
  }
  state.chunk_loaded({0, 0, 0}, std::move(layer), space);
  // This is a copy of the whole dirty set and not just what the load added, so callers pass a
  // fresh state.
  return state.solver.dirty;
}

TEST_F(WetTest, LoadedPuddleWakesOnlyWhenItCanMove) {
  flat_floor();
  const world::Space* space = world().find_space("overworld");
  const BlockPos p{5, 0, 5};
  const Fluid one = make_word(kWater, 1);
  {
    Fluidics state(two_fluids());
    EXPECT_TRUE(woken(state, space, {{p, one}}).empty()) << "asleep on flat stone";
  }
  {
    put({4, -1, 5}, BlockValue::Full{0});  // a hole beside: the film trickles into it
    Fluidics state(two_fluids());
    EXPECT_EQ(woken(state, space, {{p, one}}), std::set<BlockPos>{p});
    // The cases share one world, so the hole is closed again; otherwise the next case would have
    // two reasons to wake.
    put({4, -1, 5}, BlockValue::Full{stone_});
  }
  {
    put({5, -1, 5}, BlockValue::Full{0});  // a hole below: it falls
    Fluidics state(two_fluids());
    EXPECT_EQ(woken(state, space, {{p, one}}), std::set<BlockPos>{p});
    put({5, -1, 5}, BlockValue::Full{stone_});
  }
  {
    Fluids evaporating = two_fluids();
    evaporating.registered[0].evaporates = 3;
    Fluidics state(evaporating);
    // The puddle lies on unbroken stone and cannot move, but it must be awake to evaporate.
    EXPECT_EQ(woken(state, space, {{p, one}}), std::set<BlockPos>{p});
  }
  {
    put({6, 0, 5}, BlockValue::Full{kSponge});  // beside: it drinks the film
    Fluidics state(two_fluids());
    // The absorbers are set before the load; set afterwards, they would come too late for the
    // choice of what wakes.
    state.absorbers = absorbers_;
    EXPECT_EQ(woken(state, space, {{p, one}}), std::set<BlockPos>{p});
  }
}

TEST_F(WetTest, SealedPondSleepsInsideAndAPairWakesWhenItCanMove) {
  flat_floor();
  const world::Space* space = world().find_space("overworld");
  const Fluid full = make_word(kWater, 27);
  // Three full blocks in a row sealed by stone: none wakes.
  for (std::int32_t x = 3; x <= 7; ++x) {
    for (std::int32_t z = 4; z <= 6; ++z) put({x, 0, z}, BlockValue::Full{stone_});
  }
  // Clearing x = 4 to 6 out of the 5 by 3 slab of stone leaves a trench three blocks long, walled
  // on all four sides.
  for (std::int32_t x = 4; x <= 6; ++x) put({x, 0, 5}, BlockValue::Full{0});
  {
    Fluidics state(two_fluids());
    EXPECT_TRUE(
        woken(state, space, {{{4, 0, 5}, full}, {{5, 0, 5}, full}, {{6, 0, 5}, full}}).empty());
  }
  // Two full blocks in the open: each has one full neighbour with no other, and can spread.
  {
    Fluidics state(two_fluids());
    // x = 10 and 11 lie clear of the slab, which ends at x = 7, so both blocks have open sides.
    EXPECT_EQ(woken(state, space, {{{10, 0, 10}, full}, {{11, 0, 10}, full}}),
              (std::set<BlockPos>{{10, 0, 10}, {11, 0, 10}}));
  }
}

TEST_F(WetTest, OpenSeaWakesNothingButSeaOverStoneOrWithoutChunksWakesAll) {
  const FluidLayer sea =
      FluidLayer::from_blocks(std::vector<Fluid>(orrvik_core::kChunkBlocks, make_word(kWater, 27)));
  chunk({0, 0, 0}, 0);
  {
    Fluidics state(two_fluids());
    state.chunk_loaded({0, 0, 0}, sea, world().find_space("overworld"));
    // With nothing but air in the chunk even the outermost blocks stay asleep, unlike in the last
    // case, where a single stone makes them wake.
    EXPECT_TRUE(state.solver.dirty.empty());
  }
  {
    // Nothing resident at all: no block has an occupancy, so every wet block wakes.
    Fluidics state(two_fluids());
    state.chunk_loaded({5, 5, 5}, sea, nullptr);
    // The sea fills all 16 * 16 * 16 = 4096 blocks, and each of them is in the set.
    EXPECT_EQ(state.solver.dirty.size(), orrvik_core::kChunkBlocks);
  }
  {
    // One stone block: the full test runs and the boundary of the open sea wakes.
    put({8, 8, 8}, BlockValue::Full{stone_});
    Fluidics state(two_fluids());
    state.chunk_loaded({0, 0, 0}, sea, world().find_space("overworld"));
    EXPECT_FALSE(state.solver.dirty.empty());
    // (8, 8, 4) is four blocks from the stone and at least four from each side of the chunk, so
    // its six neighbours are full water and it has nowhere to flow.
    EXPECT_FALSE(state.solver.dirty.contains({8, 8, 8 - 4}));  // deep inside the sea
  }
}

}  // namespace
}  // namespace orrvik_server::fluid
