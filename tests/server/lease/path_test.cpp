// Route finding and steering over the lent World: the A* search's routes, limits and
// charges to the tick's allowance, and the steering step with its jump.
#include <gtest/gtest.h>

#include "tests/server/lease/lease_fixture.h"

namespace orrvik_server::lease::testing {
namespace {

using orrvik_core::path::PathOptions;
using orrvik_core::path::PathRefusal;

using Route = std::vector<BlockPos>;

// Ground at y = 64 over a stone floor (y = 63).
class PathTest : public LeaseTest {
 protected:
  std::uint32_t allowance() const { return lease_.path_allowance->load(); }
};

TEST_F(PathTest, FlatGroundGivesTheStraightRouteAtThreeExpansions) {
  stone_floor(0);
  lend();
  const auto route = shared_->find_path("overworld", {0.5, 64, 0.5}, {3.5, 64, 0.5}, {});
  ASSERT_TRUE(route);
  EXPECT_EQ(*route, (Route{{0, 64, 0}, {1, 64, 0}, {2, 64, 0}, {3, 64, 0}}));
  EXPECT_EQ(allowance(), kPathAllowance - 3);
}

TEST_F(PathTest, OneBlockRoutesAndRefusalsBeforeTheSearchCostNothing) {
  stone_floor(0);
  lend();
  // Inside the stone floor, start and goal in one block: no terrain is looked at.
  const auto same = shared_->find_path("overworld", {2.2, 60.1, 2.2}, {2.8, 60.9, 2.9}, {});
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, (Route{{2, 60, 2}}));
  // 193 blocks apart on x; a goal inside stone; a non-finite end; beyond the search limit.
  EXPECT_EQ(shared_->find_path("overworld", {0.5, 64, 0.5}, {193.5, 64, 0.5}, {}).error(),
            PathRefusal::Unreachable);
  EXPECT_EQ(shared_->find_path("overworld", {0.5, 64, 0.5}, {3.5, 62, 0.5}, {}).error(),
            PathRefusal::Unreachable);
  EXPECT_EQ(shared_->find_path("overworld", {0.5, 64, 0.5}, {3.5, std::nan(""), 0.5}, {}).error(),
            PathRefusal::Unreachable);
  EXPECT_EQ(shared_->find_path("overworld", {60000.5, 64, 0.5}, {59999.5, 64, 0.5}, {}).error(),
            PathRefusal::Unreachable);
  // A domain without resident chunks has no standable goal.
  EXPECT_EQ(shared_->find_path("nether", {0.5, 64, 0.5}, {3.5, 64, 0.5}, {}).error(),
            PathRefusal::Unreachable);
  EXPECT_EQ(allowance(), kPathAllowance);
}

TEST_F(PathTest, AStartThatIsNotStandableStillSearches) {
  stone_floor(0);
  lend();
  // Floating two blocks above the ground: the first step drops onto it.
  const auto route = shared_->find_path("overworld", {0.5, 66, 0.5}, {2.5, 64, 0.5}, {});
  ASSERT_TRUE(route);
  EXPECT_EQ(*route, (Route{{0, 66, 0}, {1, 64, 0}, {2, 64, 0}}));
}

TEST_F(PathTest, ALedgeTwoBlocksUpNeedsTheClimbAndHeadRoom) {
  stone_floor(1);
  put({1, 64, 0}, orrvik_core::block::Full{stone_});
  put({1, 65, 0}, orrvik_core::block::Full{stone_});

  lend();
  const std::array<double, 3> from{0.5, 64, 0.5};
  const std::array<double, 3> ledge{1.5, 66, 0.5};
  // The ledge is one column, so only a climb of two reaches it. The budget covers the
  // whole ground, so a failure is the open set running dry.
  PathOptions walk;
  walk.budget = 5000;
  EXPECT_EQ(shared_->find_path("overworld", from, ledge, walk).error(), PathRefusal::Unreachable);
  PathOptions climb = walk;
  climb.step_up = 2;
  const auto route = shared_->find_path("overworld", from, ledge, climb);
  ASSERT_TRUE(route);
  EXPECT_EQ(*route, (Route{{0, 64, 0}, {1, 66, 0}}));

  // A ceiling above the walker's head (height 2) wherever it could climb from.
  reclaim();
  for (const BlockPos ceiling :
       {BlockPos{0, 66, 0}, BlockPos{2, 66, 0}, BlockPos{1, 66, 1}, BlockPos{1, 66, -1}}) {
    put(ceiling, orrvik_core::block::Full{stone_});
  }
  lend();
  EXPECT_EQ(shared_->find_path("overworld", from, ledge, climb).error(), PathRefusal::Unreachable);
}

TEST_F(PathTest, SearchesShareTheTicksAllowance) {
  stone_floor(1);
  // A pillar whose top is standable but two blocks above the ground: never reached.
  put({5, 64, 5}, orrvik_core::block::Full{stone_});
  put({5, 65, 5}, orrvik_core::block::Full{stone_});
  const std::array<double, 3> from{0.5, 64, 0.5};
  const std::array<double, 3> pillar{5.5, 66, 5.5};
  lend();

  lease_.path_allowance->store(500);
  EXPECT_EQ(shared_->find_path("overworld", from, pillar, {}).error(), PathRefusal::Budget);
  EXPECT_EQ(allowance(), 0u);  // charged 501 of 500
  EXPECT_EQ(shared_->find_path("overworld", from, {3.5, 64, 0.5}, {}).error(), PathRefusal::Budget);
  EXPECT_EQ(allowance(), 0u);
  lease_.refill_allowance();
  EXPECT_EQ(allowance(), kPathAllowance);
  EXPECT_TRUE(shared_->find_path("overworld", from, {3.5, 64, 0.5}, {}));

  // A budget of 0 means 2000: it runs out and is charged 2001.
  lease_.path_allowance->store(100000);
  EXPECT_EQ(shared_->find_path("overworld", from, pillar, {}).error(), PathRefusal::Budget);
  EXPECT_EQ(allowance(), 100000u - 2001u);
  // A small budget of its own is honoured.
  lease_.path_allowance->store(100000);
  PathOptions small;
  small.budget = 30;
  EXPECT_EQ(shared_->find_path("overworld", from, pillar, small).error(), PathRefusal::Budget);
  EXPECT_EQ(allowance(), 100000u - 31u);
}

TEST_F(PathTest, LargeBudgetsAreCappedAtTenThousand) {
  stone_floor(3);  // 112 × 112 blocks of ground
  put({5, 64, 5}, orrvik_core::block::Full{stone_});
  put({5, 65, 5}, orrvik_core::block::Full{stone_});
  lend();
  lease_.path_allowance->store(100000);
  PathOptions big;
  big.budget = 50000;
  EXPECT_EQ(shared_->find_path("overworld", {0.5, 64, 0.5}, {5.5, 66, 5.5}, big).error(),
            PathRefusal::Budget);
  EXPECT_EQ(allowance(), 100000u - 10001u);
}

TEST_F(PathTest, HugeClimbAndDropOptionsStillAnswer) {
  stone_floor(0);
  lend();
  PathOptions wild;
  wild.step_up = std::numeric_limits<std::int32_t>::max();
  wild.max_drop = std::numeric_limits<std::int32_t>::min();
  wild.height = -5;
  const auto route = shared_->find_path("overworld", {0.5, 64, 0.5}, {2.5, 64, 0.5}, wild);
  ASSERT_TRUE(route);
  EXPECT_EQ(route->size(), 3u);
}

TEST_F(PathTest, SteeringArrivesWalksAndJumps) {
  stone_floor(1);
  put({2, 64, 0}, orrvik_core::block::Full{stone_});               // a whole block: jump
  put({0, 64, 2}, orrvik_core::block::Partial{stone_, 0x1c0e07});  // a bottom slab: step
  put({-2, 65, 0}, orrvik_core::block::Full{stone_});              // hangs at head height
  lend();

  // Within 0.6 blocks horizontally; the height difference does not count.
  const auto here = shared_->steer("overworld", {0.5, 64, 0.5}, {0.9, 70, 0.8}, 2);
  ASSERT_TRUE(here);
  EXPECT_TRUE(here->arrived);
  EXPECT_FALSE(here->jump);
  EXPECT_EQ(here->walk, (std::array<float, 2>{0, 0}));

  struct Case {
    const char* name;
    std::array<double, 3> at;
    std::array<double, 3> target;
    bool jump;
  };
  const Case cases[] = {
      {"whole block ahead", {1.7, 64, 0.5}, {5.5, 64, 0.5}, true},
      {"slab ahead", {0.5, 64, 1.7}, {0.5, 64, 5.5}, false},
      {"block at head height", {-0.7, 64, 0.5}, {-5.5, 64, 0.5}, false},
      {"open ground", {0.5, 64, 0.5}, {0.5, 64, -5.5}, false},
  };
  for (const Case& c : cases) {
    const auto step = shared_->steer("overworld", c.at, c.target, 2);
    ASSERT_TRUE(step) << c.name;
    EXPECT_FALSE(step->arrived) << c.name;
    EXPECT_EQ(step->jump, c.jump) << c.name;
  }
  const auto walk = shared_->steer("overworld", {0.5, 64, 0.5}, {3.5, 64, 4.5}, 2);
  ASSERT_TRUE(walk);
  EXPECT_FLOAT_EQ(walk->walk[0], 0.6f);
  EXPECT_FLOAT_EQ(walk->walk[1], 0.8f);

  // No resident chunks in the domain: the direction, never a jump.
  const auto elsewhere = shared_->steer("nether", {1.7, 64, 0.5}, {5.5, 64, 0.5}, 2);
  ASSERT_TRUE(elsewhere);
  EXPECT_FALSE(elsewhere->jump);
  EXPECT_FLOAT_EQ(elsewhere->walk[0], 1.0f);
}

}  // namespace
}  // namespace orrvik_server::lease::testing
