/*
 * Checks the fluid state of a domain (`Fluidics`) and the collection of domains around it
 * (`Ponds`), without running a tick. The tests write words with `set` and then read the public
 * bookkeeping directly: stored layers, pending flows, dirty chunks and the solver's dirty blocks.
 * `take_dirty` drains the dirty chunks, so where it stands among `set` and `chunk_unloaded`
 * decides what the later calls answer. The test that loads wet layers uses the fixture's world;
 * the other loads pass a null space.
 */
#include "server/fluid/ponds.h"

#include <gtest/gtest.h>

#include "tests/server/fluid/fluid_fixture.h"

namespace orrvik_server::fluid {
namespace {

using testing::FluidTest;
using testing::kWater;
using testing::make_word;
using testing::two_fluids;

const Fluid kTen = make_word(kWater, 10);

/// The six face neighbours of `p` and `p` itself.
std::set<BlockPos> seven(const BlockPos& p) {
  return {p,
          {p.x - 1, p.y, p.z},
          {p.x + 1, p.y, p.z},
          {p.x, p.y - 1, p.z},
          {p.x, p.y + 1, p.z},
          {p.x, p.y, p.z - 1},
          {p.x, p.y, p.z + 1}};
}

TEST(PondsState, NewDomainCopiesTunedFluidsAndLeavesTheRestUnconfigured) {
  Fluids fluids = two_fluids();
  // A fluid's id is its index in `registered` plus one: `registered[1]` is read back from
  // `tunings[2]`, and the placeholder, registered third, gets id 3.
  fluids.registered[1].tick_rate = 4;
  fluids.registered[1].light_falloff = 3;
  ASSERT_TRUE(fluids.register_placeholder("t:gone"));
  const Fluidics state(fluids);
  EXPECT_EQ(state.tunings.configured[kWater], 1);
  EXPECT_EQ(state.tunings.tunings[2].tick_rate, 4);
  EXPECT_EQ(state.tunings.configured[3], 0);  // the placeholder
  EXPECT_EQ(state.tunings.configured[0], 0);
  EXPECT_TRUE(state.any_falloff());

  const Fluidics never;  // a domain nothing configured
  // A default-built domain has the same values in each slot, so a word whose fluid was never
  // configured still finds tuning to move by.
  EXPECT_EQ(never.tunings, orrvik_core::fluid::solver::Tunings::uniform({14, 0, 1, true}));
  EXPECT_FALSE(never.any_falloff());
}

TEST(PondsState, SetRecordsChangesMarksDirtyAndAlwaysWakes) {
  Fluidics state(two_fluids());
  const BlockPos p{3, 4, 5};
  EXPECT_EQ(state.at(p), 0);

  // A dry word where nothing is stored: no change, no allocation, but a wake.
  EXPECT_FALSE(state.set(p, 0));
  EXPECT_TRUE(state.layers.empty());
  EXPECT_TRUE(state.pending.empty());
  EXPECT_TRUE(state.dirty_chunks.empty());
  EXPECT_EQ(state.solver.dirty, seven(p));

  EXPECT_TRUE(state.set(p, kTen));
  EXPECT_FALSE(state.set(p, kTen));  // the same word again
  EXPECT_TRUE(state.set(p, make_word(kWater, 3)));
  EXPECT_EQ(state.at(p), make_word(kWater, 3));
  // A flow holds the position, the word before and the word after, so the second flow starts with
  // the word the first one ended with. The repeated write adds none.
  EXPECT_EQ(state.pending, (std::vector<Flow>{{p, 0, kTen}, {p, kTen, make_word(kWater, 3)}}));
  EXPECT_EQ(state.dirty_chunks, (std::set<ChunkPos>{{0, 0, 0}}));

  // Drying the last wet block drops the chunk's layer; the save then deletes the row.
  (void)state.take_dirty();
  // The dirty list was drained just before, so the entry found below comes from the drying alone.
  EXPECT_TRUE(state.set(p, 0));
  EXPECT_TRUE(state.layers.empty());
  const auto dirty = state.take_dirty();
  ASSERT_EQ(dirty.size(), 1u);
  EXPECT_EQ(dirty[0].first, (ChunkPos{0, 0, 0}));
  // No layer is stored any more, so `take_dirty` has to report a dry one in its place. Without
  // that entry the old fluid would stay in the save.
  EXPECT_TRUE(dirty[0].second.is_dry());
  EXPECT_TRUE(state.take_dirty().empty());
}

TEST(PondsState, PouredIntoUnloadedListsOnlyDirtyWetChunksThatAreNotResident) {
  Fluidics state(two_fluids());
  (void)state.set({40, 0, 0}, kTen);   // chunk (2,0,0): poured, not resident
  (void)state.set({-20, 0, 0}, kTen);  // chunk (-2,0,0): poured, not resident
  (void)state.set({0, 0, 0}, kTen);    // chunk (0,0,0): resident
  state.chunk_loaded({0, 0, 0}, FluidLayer{}, nullptr);
  (void)state.set({80, 0, 0}, kTen);  // chunk (5,0,0): poured and dried again
  (void)state.set({80, 0, 0}, 0);
  // Chunk coordinates are block coordinates divided by 16 and rounded down: 40 gives 2, and -20
  // gives -2, not -1. Chunk (5,0,0) is still dirty but holds no fluid, and (0,0,0) is resident, so
  // both are left out.
  EXPECT_EQ(state.poured_into_unloaded(), (std::vector<ChunkPos>{{-2, 0, 0}, {2, 0, 0}}));
  // A dry layer only marks the chunk resident; the poured cell stays.
  state.chunk_loaded({2, 0, 0}, FluidLayer{}, nullptr);
  EXPECT_EQ(state.at({40, 0, 0}), kTen);
  EXPECT_EQ(state.poured_into_unloaded(), (std::vector<ChunkPos>{{-2, 0, 0}}));
}

TEST(PondsState, TouchedChunksAreAscendingAndDistinct) {
  const std::vector<Flow> flows{{{16, 0, 0}, 0, kTen}, {{-1, 0, 0}, 0, kTen}, {{17, 0, 0}, 0, 1}};
  // x = 16 and x = 17 share chunk 1, while x = -1 rounds down to chunk -1 instead of towards zero.
  EXPECT_EQ(Fluidics::touched_chunks(flows), (std::set<ChunkPos>{{-1, 0, 0}, {1, 0, 0}}));
  EXPECT_TRUE(Fluidics::touched_chunks({}).empty());
}

TEST(PondsState, GlowingAnswersFromTheRegistry) {
  Fluids fluids = two_fluids();
  fluids.registered[0].material = 7;
  fluids.registered[0].light_falloff = 5;
  const Fluidics state(fluids);
  EXPECT_EQ(state.material(kWater), MaterialId{7});
  EXPECT_EQ(state.falloff(kWater), 5);
  // With two fluids registered, 0 lies below the first id, 3 is one past the last and 200 is far
  // outside. Each gets the neutral answer.
  for (const std::uint8_t outside : {0, 3, 200}) {
    EXPECT_EQ(state.material(outside), std::nullopt);
    EXPECT_EQ(state.falloff(outside), 0);
  }
  EXPECT_EQ(state.layer({0, 0, 0}), nullptr);
}

TEST(PondsState, SharedListsReachEveryDomainNowAndLater) {
  Absorbers absorbers(4);
  absorbers[3] = Absorber{2, std::nullopt, std::nullopt};
  Ponds ponds(two_fluids(), absorbers);
  // `early` exists before the lists are set and `late` is made afterwards, so the setters have to
  // update existing domains and `of` has to hand the current lists to new ones.
  Fluidics& early = ponds.of("zeta");
  ponds.set_passable({5, 3, 5});
  ponds.set_washes_away({9, 1});
  Fluidics& late = ponds.of("alpha");
  // The list comes back sorted, but the duplicate 5 is kept.
  const std::vector<MaterialId> passable{3, 5, 5};
  for (const Fluidics* state : {&early, &late}) {
    EXPECT_EQ(*state->passable, passable);
    EXPECT_EQ(*state->washes_away, (std::vector<MaterialId>{1, 9}));
    EXPECT_EQ(state->passable, ponds.passable);  // the same shared list
    EXPECT_EQ(state->absorbers, absorbers);
  }
  // Creating "alpha" must not move "zeta", because callers hold the reference across later calls
  // of `of`.
  EXPECT_EQ(&ponds.of("zeta"), &early);
  // Neither domain holds fluid: a domain is listed once `of` has made it, in name order and not in
  // order of creation.
  EXPECT_EQ(ponds.wet_domains(), (std::vector<std::string>{"alpha", "zeta"}));
  EXPECT_EQ(ponds.find("nowhere"), nullptr);
}

TEST(PondsState, TakeDirtyNamesEachDomain) {
  Ponds ponds(two_fluids(), {});
  (void)ponds.of("b").set({0, 0, 0}, kTen);
  (void)ponds.of("a").set({16, 0, 0}, kTen);
  const auto dirty = ponds.take_dirty();
  ASSERT_EQ(dirty.size(), 2u);
  EXPECT_EQ(dirty[0].domain, "a");
  EXPECT_EQ(dirty[0].pos, (ChunkPos{1, 0, 0}));
  EXPECT_EQ(dirty[1].domain, "b");
  EXPECT_EQ(dirty[1].layer.at(0), kTen);
  EXPECT_TRUE(ponds.take_dirty().empty());
}

using PondsLoadTest = FluidTest;

TEST_F(PondsLoadTest, LoadedLayerReplacesAResidentChunksEntryButKeepsCellsPouredWhileAway) {
  flat_floor();
  FluidLayer stored;
  stored.set(1, 0, 1, make_word(kWater, 27));

  // Resident already: a wet layer replaces the entry.
  Fluidics state(two_fluids());
  state.chunk_loaded({0, 0, 0}, FluidLayer{}, world().find_space("overworld"));
  (void)state.set({5, 0, 5}, kTen);
  // The load before made the chunk resident, so this one counts as a reload and its wet layer wins
  // over the cells set in between.
  state.chunk_loaded({0, 0, 0}, stored, world().find_space("overworld"));
  EXPECT_EQ(state.at({5, 0, 5}), 0);
  EXPECT_EQ(state.at({1, 0, 1}), make_word(kWater, 27));

  // Poured while away: the stored layer comes in under the poured cells.
  Fluidics away(two_fluids());
  (void)away.set({5, 0, 5}, kTen);
  (void)away.set({1, 0, 1}, make_word(kWater, 4));
  // Both sides have water at (1, 0, 1): the 4 cells poured while the chunk was away win over the
  // stored 27.
  away.chunk_loaded({0, 0, 0}, stored, world().find_space("overworld"));
  EXPECT_EQ(away.at({5, 0, 5}), kTen);
  EXPECT_EQ(away.at({1, 0, 1}), make_word(kWater, 4));
  EXPECT_TRUE(away.resident.contains({0, 0, 0}));
}

TEST_F(PondsLoadTest, UnloadIsRefusedWhileTheFluidWaitsToBeSaved) {
  Fluidics state(two_fluids());
  (void)state.set({0, 0, 0}, kTen);
  state.chunk_loaded({0, 0, 0}, FluidLayer{}, nullptr);
  // The load leaves the dirty mark of `set` in place, and dropping the layer now would lose ten
  // cells that were not yet handed out for saving.
  EXPECT_FALSE(state.chunk_unloaded({0, 0, 0}));
  EXPECT_EQ(state.at({0, 0, 0}), kTen);
  (void)state.take_dirty();
  // `take_dirty` has handed the layer out, so the unload may now drop both the fluid and the
  // residency.
  EXPECT_TRUE(state.chunk_unloaded({0, 0, 0}));
  EXPECT_EQ(state.at({0, 0, 0}), 0);
  EXPECT_FALSE(state.resident.contains({0, 0, 0}));
}

}  // namespace
}  // namespace orrvik_server::fluid
