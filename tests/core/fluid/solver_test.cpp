/*
 * Checks the bookkeeping of the fluid solver and the transfer of cells between two blocks. A
 * Solver keeps a set of dirty positions, filled by touch, and sets of positions deferred to a
 * tick, which take_due hands over once that tick has come. The two stores are independent.
 * transfer works on a world, moves cells from one block to another and appends to the caller's
 * lists of flows and washed blocks.
 */
#include "core/fluid/solver.h"

#include <gtest/gtest.h>

#include "tests/core/support/fluid_world.h"

namespace orrvik_core::fluid::solver {
namespace {

using testing::FluidWorld;

TEST(Tunings, UniformFillsEverySlotAndFlag) {
  const Tuning slow{20, 3, 4, false};
  const auto t = Tunings::uniform(slow);
  for (std::size_t i = 0; i < kTuningSlots; ++i) {
    EXPECT_EQ(t.tunings[i], slow);
    EXPECT_EQ(t.configured[i], 1);
  }
  EXPECT_EQ(kDefaultTuning, (Tuning{14, 0, 1, true}));
}

TEST(Solver, TouchAddsTheBlockAndItsFaceNeighboursOnce) {
  Solver s;
  s.touch({0, 0, 0});
  // The touched block and its six face neighbours make 7 positions. The second touch adds 7 more,
  // of which {0, 0, 0} and {1, 0, 0} are already present: 7 + 7 - 2 = 12.
  EXPECT_EQ(s.dirty,
            (std::set<BlockPos>{
                {-1, 0, 0}, {0, -1, 0}, {0, 0, -1}, {0, 0, 0}, {0, 0, 1}, {0, 1, 0}, {1, 0, 0}}));
  s.touch({1, 0, 0});  // shares two positions with the first touch
  EXPECT_EQ(s.dirty.size(), 12u);
  s.touch({1, 0, 0});
  EXPECT_EQ(s.dirty.size(), 12u);

  Solver edge;
  edge.touch({INT32_MAX, 0, 0});  // the step past the limit wraps instead of overflowing
  EXPECT_TRUE(edge.dirty.contains({INT32_MIN, 0, 0}));
}

TEST(Solver, DeferCountsEachTickAndPositionOnce) {
  Solver s;
  s.defer(5, {1, 2, 3});
  s.defer(5, {1, 2, 3});
  EXPECT_EQ(s.deferred_count, 1u);
  s.defer(6, {1, 2, 3});
  EXPECT_EQ(s.deferred_count, 2u);
}

TEST(Solver, TakeDueAnswersDueSetsInTickOrderAndKeepsLaterOnes) {
  Solver s;
  EXPECT_TRUE(s.take_due(10).empty());

  // Deferred out of order on purpose: the answer must be sorted by tick, with one set per tick.
  // Ticks 9 and 10 are due at 10, which takes three of the four positions, so deferred_count falls
  // to 1.
  s.defer(11, {9, 9, 9});
  s.defer(10, {2, 0, 0});
  s.defer(9, {1, 0, 0});
  s.defer(9, {0, 0, 0});
  s.dirty.insert({7, 7, 7});
  const auto due = s.take_due(10);
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due[0], (std::set<BlockPos>{{0, 0, 0}, {1, 0, 0}}));
  EXPECT_EQ(due[1], (std::set<BlockPos>{{2, 0, 0}}));
  EXPECT_EQ(s.deferred_count, 1u);
  ASSERT_EQ(s.deferred.size(), 1u);
  EXPECT_EQ(s.deferred.begin()->first, 11u);
  EXPECT_EQ(s.dirty.size(), 1u);

  // At the highest tick everything is due. A bound computed as now + 1 would wrap to 0 here and
  // find nothing.
  EXPECT_EQ(s.take_due(UINT64_MAX).size(), 1u);
  EXPECT_EQ(s.deferred_count, 0u);
}

class TransferTest : public ::testing::Test {
 protected:
  void put(const BlockPos& p, FluidId id, std::uint32_t cells) {
    world.set_fluid(p, make_word(id, cells));
  }
  void move(const BlockPos& from, const BlockPos& into, FluidId id, std::uint32_t amount,
            bool wash = true) {
    transfer(world, from, into, id, amount, wash, flows, washed);
  }

  FluidWorld world;
  // Both lists grow over all the moves of one test, since transfer appends and does not clear
  // them.
  std::vector<Flow> flows;
  std::vector<BlockPos> washed;
  const BlockPos a{15, 0, 0};
  const BlockPos b{16, 0, 0};  // across a chunk border from `a`
};

TEST_F(TransferTest, MovesCellsAndRecordsSourceThenTarget) {
  put(a, 2, 10);
  move(a, b, 2, 4);
  EXPECT_EQ(world.fluid(a), make_word(2, 6));
  EXPECT_EQ(world.fluid(b), make_word(2, 4));  // a dry block takes the given id
  EXPECT_EQ(flows,
            (std::vector<Flow>{{a, make_word(2, 10), make_word(2, 6)}, {b, 0, make_word(2, 4)}}));
  EXPECT_EQ(world.total_cells(), 10u);
}

TEST_F(TransferTest, MovingEverythingLeavesTheSourceDry) {
  put(a, 3, 7);
  move(a, b, 3, 7);
  EXPECT_EQ(world.fluid(a), 0);
  EXPECT_EQ(world.fluid(b), make_word(3, 7));
  EXPECT_FALSE(world.layers.contains(a.chunk()));  // the dried chunk holds nothing
}

TEST_F(TransferTest, OverflowBeyondTwentySevenCellsIsLost) {
  put(a, 1, 5);
  put(b, 1, 25);
  // 25 + 5 = 30 is cut to 27, yet the source still gives up all 5, so 3 cells vanish from the
  // world.
  move(a, b, 1, 5);
  EXPECT_EQ(world.fluid(a), 0);
  EXPECT_EQ(world.fluid(b), make_word(1, 27));
  EXPECT_EQ(world.total_cells(), 27u);
}

TEST_F(TransferTest, TheReceivingBlockTakesTheGivenId) {
  put(a, 4, 3);
  put(b, 5, 2);
  move(a, b, 4, 3);
  // The 2 cells of fluid 5 already there are kept in the sum, 2 + 3 = 5, but now count as fluid 4.
  EXPECT_EQ(world.fluid(b), make_word(4, 5));
}

TEST_F(TransferTest, NeverMovesMoreThanTheSourceHolds) {
  struct Case {
    const char* name;
    Fluid source;
    std::uint32_t amount;
    Fluid source_after;
    Fluid target_after;
  };
  const Case cases[] = {
      {"asks for more than held", make_word(1, 3), 9, 0, make_word(1, 3)},
      {"dry source", 0, 4, 0, 0},
  };
  for (const auto& c : cases) {
    FluidWorld w;
    w.set_fluid(a, c.source);
    std::vector<Flow> f;
    transfer(w, a, b, 1, c.amount, false, f, washed);
    EXPECT_EQ(w.fluid(a), c.source_after) << c.name;
    EXPECT_EQ(w.fluid(b), c.target_after) << c.name;
    ASSERT_EQ(f.size(), 2u) << c.name;
    EXPECT_EQ(f[0], (Flow{a, c.source, c.source_after})) << c.name;
    EXPECT_EQ(f[1], (Flow{b, 0, c.target_after})) << c.name;
  }

  // A block moving into itself neither loses nor gains.
  put(a, 1, 10);
  // The target has to be read after the source is written: 10 - 4 = 6, then 6 + 4 = 10. Read
  // beforehand, it would end at 14.
  move(a, a, 1, 4);
  EXPECT_EQ(world.fluid(a), make_word(1, 10));
  EXPECT_EQ(flows, (std::vector<Flow>{{a, make_word(1, 10), make_word(1, 10)},
                                      {a, make_word(1, 10), make_word(1, 10)}}));
}

TEST_F(TransferTest, WashedBlocksAreListedOnceAndOnlyWhenTheFluidWashes) {
  world.washable.insert(b);
  put(a, 1, 20);
  move(a, b, 1, 2, /*wash=*/false);
  EXPECT_TRUE(washed.empty());
  move(a, b, 1, 2);
  move(a, b, 1, 2);
  EXPECT_EQ(washed, std::vector<BlockPos>{b});
  // Three moves with two flows each; the repeated wash adds no second entry to washed, but its
  // flows are still recorded.
  EXPECT_EQ(flows.size(), 6u);
}

}  // namespace
}  // namespace orrvik_core::fluid::solver
