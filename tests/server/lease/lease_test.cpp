// The world lease: building it, lending and reclaiming the World, the fatal invariant
// violations, the shared path allowance and the conversion of positions to blocks.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "server/fluid/ponds.h"
#include "server/endpoint/fatal.h"
#include "tests/server/lease/lease_fixture.h"

namespace orrvik_server::lease::testing {
namespace {

using orrvik_core::path::PathRefusal;
using orrvik_core::sight::LineOfSight;

// The list {5, 3, 5, 1} comes out as 1, 3, 5, 5: ordered, with the repeated 5 kept. The handle
// checks compare pointers, so they prove shared state and not merely equal contents.
TEST(LeaseBuild, WithTerrainSortsKeepingDuplicatesAndClonesShareHandles) {
  auto ponds = std::make_shared<orrvik_core::PoisonableRw<fluid::Ponds>>();
  Lease lease = Lease().with_terrain({5, 3, 5, 1}, ponds);
  EXPECT_EQ(*lease.passable_ids, (std::vector<MaterialId>{1, 3, 5, 5}));
  EXPECT_EQ(lease.ponds, ponds);
  EXPECT_EQ(lease.path_allowance->load(), kPathAllowance);
  EXPECT_FALSE(lease.players);

  // Both handles point at the lease's own slot and counter, so a charge made through one is seen
  // through the other and through the lease.
  const Shared a = lease.shared();
  const Shared b = lease.shared();
  EXPECT_EQ(a.lent_world, lease.lent_world);
  EXPECT_EQ(b.path_allowance, lease.path_allowance);
  EXPECT_EQ(a.passable_ids, b.passable_ids);

  // A new list replaces the old one; a clone made before keeps the list it was given.
  const auto before = lease.passable_ids;
  // with_terrain consumes the lease it is called on, so the result has to be assigned back. It
  // must install a new list rather than edit the old one, because earlier handles still point
  // there.
  lease = std::move(lease).with_terrain({9}, nullptr);
  EXPECT_EQ(*lease.passable_ids, std::vector<MaterialId>{9});
  EXPECT_EQ(a.passable_ids, before);
  EXPECT_FALSE(lease.ponds);
}

// Coordinates round down, not toward zero: -0.5 lies in block -1 and -16.001 in block -17, where a
// plain integer cast would give 0 and -16. One NaN or infinite coordinate is enough to yield no
// block.
TEST(LeaseBlockOf, ConvertsLikeABodyTransform) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const double nan = std::nan("");
  struct Case {
    std::array<double, 3> at;
    std::optional<BlockPos> block;
  };
  const Case cases[] = {
      {{-0.5, 64.0, 15.999}, BlockPos{-1, 64, 15}},
      {{0.0, 0.0, 0.0}, BlockPos{0, 0, 0}},
      {{-16.0, -16.001, 31.9999}, BlockPos{-16, -17, 31}},
      {{0.0, nan, 0.0}, std::nullopt},
      {{kInf, 0.0, 0.0}, std::nullopt},
      {{0.0, 0.0, -kInf}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(block_of(c.at[0], c.at[1], c.at[2]), c.block) << c.at[0] << "," << c.at[1];
  }
  // Far beyond the i32 range the block saturates instead of wrapping back into range.
  const auto far = block_of(1e30, -1e30, 0.0);
  ASSERT_TRUE(far);
  EXPECT_EQ(far->x, std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(far->y, std::numeric_limits<std::int32_t>::min());
}

// The counter is unsigned, so charging 501 against the remaining 380 must stop at 0; a plain
// subtraction would wrap to 4294967175 and hand out a huge allowance.
TEST(LeaseAllowance, ChargesSaturateAtZero) {
  std::atomic<std::uint32_t> allowance{500};
  charge_allowance(allowance, 0);
  EXPECT_EQ(allowance.load(), 500u);
  charge_allowance(allowance, 120);
  EXPECT_EQ(allowance.load(), 380u);
  charge_allowance(allowance, 501);
  EXPECT_EQ(allowance.load(), 0u);
  // The charge is a 64-bit number and may exceed what the counter can hold; an empty allowance
  // still stays at 0.
  charge_allowance(allowance, std::uint64_t{1} << 40);
  EXPECT_EQ(allowance.load(), 0u);
}

TEST_F(LeaseTest, LendAndReclaimMoveTheWorldThroughTheSlot) {
  chunk({0, 0, 0}, stone_);
  lend();
  // The guard from lock() is a temporary that ends with this statement, so the slot is free again
  // when block_at runs next.
  EXPECT_TRUE(lease_.lent_world->lock().value()->has_value());
  EXPECT_EQ(block_reading(shared_->block_at("overworld", {1, 1, 1})),
            std::pair(stone_, std::uint32_t{0x7FFFFFF}));
  reclaim();
  EXPECT_FALSE(lease_.lent_world->lock().value()->has_value());
  EXPECT_NE(world().resident("overworld", {0, 0, 0}), nullptr);
}

// Nothing is lent here, so the fixture still holds its World and TearDown does not repeat the
// failing reclaim.
TEST_F(LeaseTest, ReclaimingAnEmptySlotStopsTheSimulation) {
  try {
    (void)lease_.reclaim();
    FAIL() << "reclaim of an empty slot returned";
  } catch (const sim::Fatal& fatal) {
    EXPECT_STREQ(fatal.what(), "the world was lent and did not come back");
  }
}

TEST_F(LeaseTest, APoisonedSlotStopsLendAndReclaimAndReadsAsNoWorld) {
  lend();
  // A query failing while it holds the slot poisons it.
  try {
    // The guard lives inside the try block so that the exception unwinds through it, which is what
    // poisons the slot. Declared outside, it would be released normally later.
    auto held = lease_.lent_world->lock();
    ASSERT_TRUE(held);
    throw std::runtime_error("query failed");
  } catch (const std::runtime_error&) {
  }
  // Readers report a poisoned slot as an ordinary missing World, while lend and reclaim below
  // throw Fatal.
  EXPECT_TRUE(std::holds_alternative<orrvik_core::sight::reading::NoWorld>(
      shared_->block_at("overworld", {0, 0, 0})));
  EXPECT_EQ(shared_->line_of_sight("overworld", {0, 0, 0}, {1, 1, 1}), LineOfSight::NoWorld);
  EXPECT_EQ(shared_->find_path("overworld", {0, 0, 0}, {2, 0, 0}, {}).error(),
            PathRefusal::NoWorld);
  // Each call gets its own try block, since the throw from lend would otherwise skip reclaim.
  for (const auto step : {0, 1}) {
    try {
      // The fixture's World was moved away by the first lend, so this attempt needs a newly opened
      // one.
      if (step == 0) lease_.lend(open_resident());
      if (step == 1) (void)lease_.reclaim();
      FAIL() << "a poisoned lease was used";
    } catch (const sim::Fatal& fatal) {
      EXPECT_STREQ(fatal.what(), "the world lease is poisoned");
    }
  }
  // The World stays in the poisoned slot; give the fixture another one to close.
  world_.emplace(open_resident());
}

TEST_F(LeaseTest, EveryWorldQueryAnswersNoWorldOutsideALend) {
  stone_floor(0);
  const PlayerUuid player = uuid_of(1);
  // The first add_player call rebuilds both the lease and shared_, so handles taken earlier would
  // not know the players. The second facing value, -0.25, is a quarter turn down.
  add_player(player, {0, 4, 0}, {1.5f, 0.0f, 1.5f}, {0.0f, -0.25f});
  // Nothing lent: the World is with the test.
  EXPECT_EQ(shared_->line_of_sight("overworld", {0.5, 64.5, 0.5}, {3.5, 64.5, 0.5}),
            LineOfSight::NoWorld);
  EXPECT_TRUE(std::holds_alternative<orrvik_core::sight::reading::NoWorld>(
      shared_->block_at("overworld", {0, 63, 0})));
  EXPECT_FALSE(shared_->surface_at("overworld", 0, 0, 70, 20, false, false));
  EXPECT_FALSE(shared_->looking_at(player));
  // The same route succeeds after the lend below, so this refusal comes from the absent World and
  // not from the terrain.
  EXPECT_EQ(shared_->find_path("overworld", {0.5, 64, 0.5}, {3.5, 64, 0.5}, {}).error(),
            PathRefusal::NoWorld);
  EXPECT_FALSE(shared_->steer("overworld", {0.5, 64, 0.5}, {3.5, 64, 0.5}, 2));
  // The look direction needs only the players' bodies.
  const auto gaze = shared_->gaze(player);
  ASSERT_TRUE(gaze);
  EXPECT_EQ(gaze->domain, "overworld");
  EXPECT_FLOAT_EQ(gaze->direction[1], -1.0f);

  // Only the lend changes between the two halves of the test; terrain, player and query points
  // stay the same.
  lend();
  EXPECT_EQ(shared_->line_of_sight("overworld", {0.5, 64.5, 0.5}, {3.5, 64.5, 0.5}),
            LineOfSight::Clear);
  EXPECT_TRUE(shared_->looking_at(player));
  EXPECT_TRUE(shared_->find_path("overworld", {0.5, 64, 0.5}, {3.5, 64, 0.5}, {}));
}

}  // namespace
}  // namespace orrvik_server::lease::testing
