#include <gtest/gtest.h>

#include "server/fluid/ponds.h"
#include "tests/server/fluid/fluid_fixture.h"

namespace orrvik_server::fluid {
namespace {

using orrvik_core::fluid::solver::Absorption;
using orrvik_core::fluid::solver::Blocked;
using testing::BlockValue;
using testing::FluidTest;
using testing::kOil;
using testing::kWater;
using testing::make_word;
using testing::two_fluids;
using testing::water;

constexpr std::uint64_t kSeed = 7;

class TickTest : public FluidTest {
 protected:
  void SetUp() override {
    FluidTest::SetUp();
    flat_floor();
  }
  std::vector<Flow> tick(std::uint64_t t = 2) {
    return state_.tick("overworld", world(), t, kSeed);
  }
  /// Pours and clears the bookkeeping of the pour, so that only the tick's work shows.
  void pour(const BlockPos& p, Fluid word) {
    (void)state_.set(p, word);
    state_.pending.clear();
    state_.dirty_chunks.clear();
  }

  Fluidics state_{two_fluids()};
};

TEST_F(TickTest, IdleDomainAnswersOnlyThePendingFlows) {
  state_.pending.push_back({{1, 2, 3}, 0, water(2)});
  EXPECT_EQ(tick(), (std::vector<Flow>{{{1, 2, 3}, 0, water(2)}}));
  EXPECT_TRUE(state_.pending.empty());
  EXPECT_TRUE(tick().empty());
}

TEST_F(TickTest, TenCellsOnFlatStoneSpreadFiveTwoOneOneLeavingOne) {
  // (5, 0, 5): rotation start (5 + 0 + 5) mod 4 = 2, so −z, +z, −x, +x. Stone around
  // (5, 0, 6) keeps its 2 cells there when it is stepped later in the same tick.
  for (const BlockPos wall : {BlockPos{5, 0, 7}, BlockPos{4, 0, 6}, BlockPos{6, 0, 6}}) {
    put(wall, BlockValue::Full{stone_});
  }
  const BlockPos p{5, 0, 5};
  pour(p, water(10));
  const auto flows = tick();
  ASSERT_GE(flows.size(), 8u);
  const std::vector<Flow> spread{
      {p, water(10), water(5)}, {{5, 0, 4}, 0, water(5)}, {p, water(5), water(3)},
      {{5, 0, 6}, 0, water(2)}, {p, water(3), water(2)},  {{4, 0, 5}, 0, water(1)},
      {p, water(2), water(1)},  {{6, 0, 5}, 0, water(1)},
  };
  EXPECT_EQ(std::vector<Flow>(flows.begin(), flows.begin() + 8), spread);
  EXPECT_EQ(state_.at(p), water(1));
  EXPECT_EQ(state_.at({5, 0, 4}), water(5));
  EXPECT_EQ(state_.at({5, 0, 6}), water(2));
  EXPECT_EQ(state_.at({4, 0, 5}), water(1));
  EXPECT_EQ(state_.at({6, 0, 5}), water(1));
  // The moved fluid must reach the database.
  EXPECT_EQ(state_.dirty_chunks, (std::set<ChunkPos>{{0, 0, 0}}));
}

TEST_F(TickTest, FullBlockFallsWholeIntoTheAirBelow) {
  put({5, -1, 5}, BlockValue::Full{0});
  put({5, -2, 5}, BlockValue::Full{stone_});
  pour({5, 0, 5}, water(27));
  const auto flows = tick();
  ASSERT_GE(flows.size(), 2u);
  EXPECT_EQ(flows[0], (Flow{{5, 0, 5}, water(27), 0}));
  EXPECT_EQ(flows[1], (Flow{{5, -1, 5}, 0, water(27)}));
}

TEST_F(TickTest, ThinFilmRunsWholeOverAnEdge) {
  // (4, 0, 4): rotation start 0, −x first; the hole lies beside +x.
  put({5, -1, 4}, BlockValue::Full{0});
  put({5, -2, 4}, BlockValue::Full{stone_});
  pour({4, 0, 4}, water(1));
  const auto flows = tick();
  ASSERT_GE(flows.size(), 2u);
  EXPECT_EQ(flows[0], (Flow{{4, 0, 4}, water(1), 0}));
  EXPECT_EQ(flows[1], (Flow{{5, 0, 4}, 0, water(1)}));
  // (5, 0, 4) comes later in the same batch and falls into the hole.
  EXPECT_EQ(state_.at({5, -1, 4}), water(1));
}

TEST_F(TickTest, BlockBuiltIntoFluidShedsWhatFitsAndClearsTheRest) {
  // A stone block built where 27 cells stood, walled in on every side: all 27 are cleared.
  for (const BlockPos n : {BlockPos{4, 0, 5}, BlockPos{6, 0, 5}, BlockPos{5, 0, 4},
                           BlockPos{5, 0, 6}, BlockPos{5, 0, 5}}) {
    put(n, BlockValue::Full{stone_});
  }
  pour({5, 0, 5}, water(27));
  const auto flows = tick();
  EXPECT_EQ(state_.at({5, 0, 5}), 0);
  EXPECT_EQ(state_.solver.cleared, 27u);
  EXPECT_EQ(flows.back(), (Flow{{5, 0, 5}, water(27), 0}));
}

TEST_F(TickTest, SlowFluidsWaitForTheirTick) {
  Fluids slow = two_fluids();
  slow.registered[0].tick_rate = 4;
  slow.registered[1].tick_rate = 4;
  state_ = Fluidics(slow);
  pour({5, 0, 5}, water(10));
  for (std::uint64_t t : {1, 2, 3}) {
    EXPECT_TRUE(tick(t).empty()) << t;
    EXPECT_EQ(state_.at({5, 0, 5}), water(10));
  }
  EXPECT_FALSE(tick(4).empty());
  EXPECT_EQ(state_.at({5, 0, 5}), water(1));
}

TEST_F(TickTest, MissingSlotMovesWithTheDefaults) {
  state_ = Fluidics();  // never configured: every slot 14, 0, 1, true
  const Fluid word = make_word(9, 10);
  pour({5, 0, 5}, word);
  (void)tick(3);
  EXPECT_EQ(state_.at({5, 0, 4}), make_word(9, 5));
}

TEST_F(TickTest, BlockedRecordsNameWallsAndOtherFluids) {
  // (4, 0, 4) holds 2 cells of water; oil beside it at −x, stone at +x, water at −z.
  put({5, 0, 4}, BlockValue::Full{stone_});
  pour({3, 0, 4}, make_word(kOil, 3));
  pour({4, 0, 3}, water(3));
  pour({4, 0, 4}, water(2));
  state_.solver.dirty = {{4, 0, 4}};
  (void)tick();
  // The stone floor below is not blocked; the water beside is not blocked.
  EXPECT_EQ(state_.solver.blocked, (std::vector<Blocked>{
                                       {{4, 0, 4}, {3, 0, 4}, 2, kWater, true, kOil},
                                       {{4, 0, 4}, {5, 0, 4}, 2, kWater, false, 0},
                                   }));
}

TEST_F(TickTest, EvaporatingPuddleDriesAndLeavesTheSurface) {
  Fluids drying = two_fluids();
  drying.registered[0].evaporates = 1;
  state_ = Fluidics(drying);
  pour({5, 0, 5}, water(1));
  const auto flows = tick();
  EXPECT_EQ(flows, (std::vector<Flow>{{{5, 0, 5}, water(1), 0}}));
  EXPECT_EQ(state_.solver.evaporated, 1u);
  EXPECT_TRUE(state_.solver.surface.empty());
}

TEST_F(TickTest, AbsorbentBlockDrinksWhatItMay) {
  constexpr MaterialId kSponge = 7;
  state_.absorbers.resize(8);
  state_.absorbers[kSponge] = Absorber{3, std::nullopt, std::nullopt};
  put({5, -1, 5}, BlockValue::Full{kSponge});
  pour({5, 0, 5}, water(1));
  // The film cannot spread or trickle (flat stone around), so the sponge below drinks it.
  (void)tick();
  EXPECT_EQ(state_.at({5, 0, 5}), 0);
  EXPECT_EQ(state_.solver.absorbed, (std::vector<Absorption>{{{5, -1, 5}, 1, kWater}}));
}

TEST_F(TickTest, LaterBlockOfABatchSeesTheMovesBeforeIt) {
  // (5, 0, 4) steps first (rotation +x, −z, +z, −x) and keeps 2 of its 10 cells; (5, 0, 5)
  // then finds 2 there, not 10, and spreads its own 10 to its three empty sides.
  pour({5, 0, 4}, water(10));
  pour({5, 0, 5}, water(10));
  state_.solver.dirty = {{5, 0, 4}, {5, 0, 5}};
  (void)tick();
  EXPECT_EQ(state_.at({6, 0, 4}), water(5));
  EXPECT_EQ(state_.at({5, 0, 4}), water(2));
  EXPECT_EQ(state_.at({5, 0, 6}), water(5));
  EXPECT_EQ(state_.at({5, 0, 5}), water(2));
  std::uint32_t total = 0;
  for (std::int32_t x = 3; x <= 7; ++x) {
    for (std::int32_t z = 2; z <= 7; ++z) {
      total += orrvik_core::fluid::amount_of(state_.at({x, 0, z}));
    }
  }
  EXPECT_EQ(total, 20u);  // conserved
}

TEST_F(TickTest, BudgetLeavesTheRestForTheNextTick) {
  for (std::int32_t i = 0; i < 600; ++i)
    state_.solver.dirty.insert({i % 16, i / 256, (i / 16) % 16});
  (void)tick();
  EXPECT_EQ(state_.solver.queued, 600u - 512u);
  (void)tick();
  EXPECT_EQ(state_.solver.queued, 0u);
}

}  // namespace
}  // namespace orrvik_server::fluid
