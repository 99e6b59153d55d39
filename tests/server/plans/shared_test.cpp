// The plan service: capturing boxes of the lent world, stored plans through the world
// database, the answers without a world, and stamps handed to the stamping queue.
#include "server/plans/shared.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/base/log.h"
#include "core/world/block.h"
#include "tests/server/lease/lease_fixture.h"

namespace orrvik_server::plans {
namespace {

using orrvik_core::BlockPos;
using orrvik_core::BlockValue;
using orrvik_core::ChunkPos;
using orrvik_core::kAllCells;
using orrvik_core::plan::Plan;
using orrvik_core::plan::PlanCell;
namespace plan_error = orrvik_core::plan::plan_error;

// Checks the plan service against a small world the fixture builds and then lends. Tests fill
// chunks and blocks first, call lend() to put the world in the slot the service reads, and then
// capture, store or stamp through plans_. Captures and stored plans go through the lent world, so
// both need the lease filled; stamps go to the queue in stamps_ and work without it. The helper
// below flattens a plan's cells into a vector, so that a test can compare contents and order at
// once.
std::vector<PlanCell> plan_cells(const Plan& plan) {
  std::vector<PlanCell> out;
  for (const PlanCell& c : plan.cells()) out.push_back(c);
  return out;
}

/// The lease tests' world and lease, with a plan service over the lease's slot.
class PlansTest : public lease::testing::LeaseTest {
 protected:
  // The base set-up comes first because registry_ and lease_ are used right after it.
  void SetUp() override {
    LeaseTest::SetUp();
    stamps_ = std::make_shared<Stamps>(std::make_shared<const Names>(Names::of(registry_)));
    plans_ = std::make_unique<Shared>(lease_.lent_world, stamps_);
  }

  // Shared with the service, so a test can look at the same queue that plans_ fills.
  std::shared_ptr<Stamps> stamps_;
  std::unique_ptr<Shared> plans_;
};

TEST_F(PlansTest, CornersInAnyOrderCaptureTheSameBox) {
  // The box crosses z = 0, so it needs two chunks: z -3 lies in chunk -1 and z 2 in chunk 0, while
  // y 64 to 70 lies in chunk 4.
  chunk({0, 4, -1}, 0);
  chunk({0, 4, 0}, 0);
  put({0, 64, -3}, BlockValue::Full{stone_});
  put({5, 70, 2}, BlockValue::Full{dirt_});
  put({2, 66, -1}, BlockValue::Partial{stone_, 0b111});
  lend();
  const auto a = plans_->capture("overworld", {5, 70, -3}, {0, 64, 2});
  const auto b = plans_->capture("overworld", {0, 64, -3}, {5, 70, 2});
  ASSERT_TRUE(a.has_value()) << a.error().message();
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*a, *b);
  // Both corners count: 5 - 0 + 1 = 6, 70 - 64 + 1 = 7 and 2 - (-3) + 1 = 6.
  EXPECT_EQ(a->size, (std::array<std::uint16_t, 3>{6, 7, 6}));
  // Positions are relative to the lowest corner (0, 64, -3), so the block at (2, 66, -1) becomes
  // (2, 2, 2). The fourth number indexes names, where stone comes first because its block is met
  // first.
  EXPECT_EQ(plan_cells(*a),
            (std::vector<PlanCell>{
                {0, 0, 0, 0, kAllCells}, {2, 2, 2, 0, 0b111}, {5, 6, 5, 1, kAllCells}}));
  EXPECT_EQ(a->names, (std::vector<std::string>{"t:stone", "t:dirt"}));
}

TEST_F(PlansTest, ASideLongerThanSixtyFourIsRefusedBeforeAnythingIsRead) {
  chunk({0, 0, 0}, stone_);
  // Air chunks up to x = 63: they add no entries, but must be loaded or the longest allowed row
  // would be refused for another reason.
  for (std::int32_t x = 1; x < 4; ++x) chunk({x, 0, 0}, 0);
  lend();
  const auto longest = plans_->capture("overworld", {0, 0, 0}, {63, 0, 0});
  ASSERT_TRUE(longest.has_value()) << longest.error().message();
  EXPECT_EQ(longest->size, (std::array<std::uint16_t, 3>{64, 1, 1}));
  EXPECT_EQ(longest->entries.size(), 16u);  // the stone chunk's row

  const std::int32_t lo = std::numeric_limits<std::int32_t>::min();
  const std::int32_t hi = std::numeric_limits<std::int32_t>::max();
  struct Case {
    BlockPos first, second;
    std::string axis;
    std::uint32_t length;
  };
  // In the second case y is too long as well, at 71, yet x is the axis reported. In the last, the
  // extent of 4,294,967,296 does not fit the 32-bit length, so it is reported as the largest value
  // that does.
  for (const Case& c : std::vector<Case>{
           {{0, 0, 0}, {0, 64, 0}, "y", 65},             // unloaded chunks not read
           {{0, 0, 0}, {64, -70, 0}, "x", 65},           // x named first
           {{0, 0, 5}, {0, 0, -60}, "z", 66},            // corners reversed
           {{lo, 0, 0}, {hi, 0, 0}, "x", 0xFFFF'FFFFu},  // 2^32 saturates
       }) {
    const auto refused = plans_->capture("overworld", c.first, c.second);
    ASSERT_FALSE(refused.has_value());
    const auto* too_big = refused.error().get<plan_error::TooBig>();
    ASSERT_NE(too_big, nullptr) << refused.error().message();
    EXPECT_EQ(too_big->axis, c.axis);
    EXPECT_EQ(too_big->length, c.length);
    EXPECT_EQ(refused.error().code(), 0);
  }
}

TEST_F(PlansTest, BlocksBecomeOneEntryPerMaterial) {
  chunk({0, 0, 0}, 0);
  constexpr std::uint32_t kThirteen = (1u << 13) - 1;
  put({1, 0, 0}, BlockValue::Partial{stone_, kThirteen});
  orrvik_core::CellMaterials stone_first{};
  orrvik_core::CellMaterials dirt_first{};
  for (std::uint32_t i = 0; i < 27; ++i) {
    // The test for 0 and 5 comes before the odd test, so cell 5 is stone although it is odd. Dirt
    // keeps the other 12 odd cells, and the remaining cells are air.
    stone_first[i] = i == 0 || i == 5 ? stone_ : i % 2 == 1 ? dirt_ : 0;
    dirt_first[i] = i == 4 ? stone_ : i > 1 ? dirt_ : 0;
  }
  put({2, 0, 0}, BlockValue::Mixed{stone_first});
  put({3, 0, 0}, BlockValue::Mixed{dirt_first});
  lend();
  const auto plan = plans_->capture("overworld", {0, 0, 0}, {4, 0, 0});  // (0,0,0), (4,0,0) air
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  std::uint32_t odd = 0;
  for (std::uint32_t i = 1; i < 27; i += 2) odd |= 1u << i;
  // The dirt of the second mixed block: 27 cells less the air in 0 and 1 and the stone in 4, which
  // leaves 24.
  const std::uint32_t from_two = kAllCells & ~0b11u & ~(1u << 4);
  // Within a block, entries follow the lowest cell of each material. In block 3 dirt starts at
  // cell 2 and stone at cell 4, so palette index 1 comes before 0; the palette itself keeps the
  // order set by the earlier blocks.
  EXPECT_EQ(plan_cells(*plan), (std::vector<PlanCell>{
                                   {1, 0, 0, 0, kThirteen},
                                   {2, 0, 0, 0, 0b100001},
                                   {2, 0, 0, 1, odd & ~(1u << 5)},
                                   {3, 0, 0, 1, from_two},
                                   {3, 0, 0, 0, 1u << 4},
                               }));
  EXPECT_EQ(plan->names, (std::vector<std::string>{"t:stone", "t:dirt"}));
}

TEST_F(PlansTest, OnlyAirGivesAnEmptyPlanOfTheBoxSize) {
  chunk({0, 0, 0}, 0);
  lend();
  const auto plan = plans_->capture("overworld", {3, 2, 1}, {1, 5, 4});
  ASSERT_TRUE(plan.has_value());
  // The corners are mixed per axis: the box runs from (1, 2, 1) to (3, 5, 4).
  EXPECT_EQ(plan->size, (std::array<std::uint16_t, 3>{3, 4, 4}));
  EXPECT_TRUE(plan->entries.empty());
  EXPECT_TRUE(plan->names.empty());
}

TEST_F(PlansTest, AMaterialWithoutANameIsRecordedAsUnknown) {
  chunk({0, 0, 0}, dirt_);
  // This index leaves out dirt, the material the chunk is made of. The service must be rebuilt
  // afterwards, since the one from SetUp was given the old names.
  stamps_ =
      std::make_shared<Stamps>(std::make_shared<const Names>(Names::Index{{"t:stone", stone_}}));
  plans_ = std::make_unique<Shared>(lease_.lent_world, stamps_);
  lend();
  const auto plan = plans_->capture("overworld", {0, 0, 0}, {0, 0, 0});
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->names, (std::vector<std::string>{"engine:unknown"}));
}

TEST_F(PlansTest, AnUnloadedChunkRefusesAtItsFirstBlock) {
  chunk({0, 0, 0}, stone_);
  // The same chunk position in another domain, to show that residency is looked up per domain.
  chunk({0, 0, 0}, 0, "elsewhere");
  lend();
  // z outermost, then y, then x: the first block outside chunk (0, 0, 0) is (16, 14, 3).
  const auto refused = plans_->capture("overworld", {14, 14, 3}, {17, 15, 4});
  ASSERT_FALSE(refused.has_value());
  const auto* missing = refused.error().get<plan_error::NotLoaded>();
  ASSERT_NE(missing, nullptr) << refused.error().message();
  EXPECT_EQ(missing->position, (std::array<std::int32_t, 3>{16, 14, 3}));
  EXPECT_EQ(refused.error().code(), 5);

  // A domain without resident chunks refuses at the box's first block.
  const auto nowhere = plans_->capture("the_nether", {2, 3, 4}, {1, 1, 1});
  ASSERT_FALSE(nowhere.has_value());
  ASSERT_NE(nowhere.error().get<plan_error::NotLoaded>(), nullptr);
  EXPECT_EQ(nowhere.error().get<plan_error::NotLoaded>()->position,
            (std::array<std::int32_t, 3>{1, 1, 1}));
  EXPECT_TRUE(plans_->capture("elsewhere", {0, 0, 0}, {1, 1, 1}).has_value());
}

TEST_F(PlansTest, AFullBoxStopsAtTheEntryLimit) {
  // Neighbouring chunks alternate between stone and dirt. The second layer in z keeps block z = 16
  // loaded, so the larger box fails on its entry count and not on a missing chunk.
  for (std::int32_t x = 0; x < 4; ++x)
    for (std::int32_t y = 0; y < 4; ++y)
      for (std::int32_t z = 0; z < 2; ++z) chunk({x, y, z}, (x + y + z) % 2 == 0 ? stone_ : dirt_);
  lend();
  const auto exact = plans_->capture("overworld", {0, 0, 0}, {63, 63, 15});  // 65,536 blocks
  ASSERT_TRUE(exact.has_value()) << exact.error().message();
  EXPECT_EQ(exact->entries.size(), orrvik_core::plan::kMaxEntries);
  // One more layer adds 64 × 64 = 4,096 blocks to a plan already at the limit. No side is longer
  // than 64, so the size check does not answer first.
  const auto refused = plans_->capture("overworld", {0, 0, 0}, {63, 63, 16});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is<plan_error::TooManyBlocks>());
}

TEST_F(PlansTest, StoredPlansBelongToTheirMod) {
  chunk({0, 0, 0}, stone_);
  lend();
  const auto plan = plans_->capture("overworld", {0, 0, 0}, {1, 2, 0});
  ASSERT_TRUE(plan.has_value());
  EXPECT_TRUE(plans_->names("builder").empty());
  // The result tells whether a plan was removed, so an unknown name gives false.
  EXPECT_FALSE(plans_->forget("builder", "never saved"));
  EXPECT_EQ(plans_->load("builder", "tower"), std::nullopt);

  ASSERT_TRUE(plans_->save("builder", "tower", *plan));
  ASSERT_TRUE(plans_->save("builder", "hut", Plan{{1, 1, 1}, {}, {}}));
  // The same name under another mod must survive both the replacement and the removal below.
  ASSERT_TRUE(plans_->save("other", "tower", Plan{{2, 2, 2}, {}, {}}));
  // Names come back sorted: the hut was saved after the tower.
  EXPECT_EQ(plans_->names("builder"), (std::vector<std::string>{"hut", "tower"}));
  EXPECT_EQ(plans_->load("builder", "tower"), plan);
  ASSERT_TRUE(plans_->save("builder", "tower", Plan{{3, 3, 3}, {}, {}}));  // replaced
  EXPECT_EQ(plans_->load("builder", "tower")->size, (std::array<std::uint16_t, 3>{3, 3, 3}));

  EXPECT_TRUE(plans_->forget("builder", "tower"));
  EXPECT_FALSE(plans_->forget("builder", "tower"));
  EXPECT_EQ(plans_->names("builder"), (std::vector<std::string>{"hut"}));
  EXPECT_EQ(plans_->names("other"), (std::vector<std::string>{"tower"}));
}

TEST_F(PlansTest, AFailedSaveIsLoggedAndAnsweredFalse) {
  lend();
  orrvik_core::log::Capture log;
  // A box of no extent cannot be stored (it could never be read back).
  EXPECT_FALSE(plans_->save("builder", "flat\nline", Plan{{0, 1, 1}, {}, {}}));
  // The line break in the plan's name is logged as the text \x0a, so one failure stays one log
  // line.
  ASSERT_EQ(log.count("could not save plan `flat\\x0aline` for mod `builder`: "), 1u)
      << ::testing::PrintToString(log.lines());
  EXPECT_TRUE(log.contains("error could not save plan"));
  EXPECT_TRUE(plans_->names("builder").empty());
}

TEST_F(PlansTest, WithoutAWorldEveryOperationAnswersNoWorld) {
  // Run for an empty lease and again for a poisoned one; both must give the same answers.
  const auto expect_no_world = [this] {
    const auto captured = plans_->capture("overworld", {0, 0, 0}, {1000, 0, 0});
    ASSERT_FALSE(captured.has_value());
    EXPECT_TRUE(captured.error().is<plan_error::NoWorld>());  // before the size is looked at
    EXPECT_EQ(captured.error().code(), 4);
    EXPECT_FALSE(plans_->save("builder", "tower", Plan{{1, 1, 1}, {}, {}}));
    EXPECT_EQ(plans_->load("builder", "tower"), std::nullopt);
    EXPECT_TRUE(plans_->names("builder").empty());
    EXPECT_FALSE(plans_->forget("builder", "tower"));
  };
  // Stored directly through the world, so a plan really exists and the empty answers cannot come
  // from an empty database.
  ASSERT_TRUE(world().save_plan("builder", "tower", Plan{{1, 1, 1}, {}, {}}));
  // Drains the call this save recorded; otherwise the check at the end of the test would find it.
  calls(world());
  expect_no_world();  // the lease is empty

  // A poisoned slot: a holder of the lent world failed.
  auto slot = std::make_shared<lease::WorldSlot>();
  {
    // The inner scope releases this lock before the slot is locked again below.
    auto held = slot->lock();
    ASSERT_TRUE(held.has_value());
    (*held)->emplace(std::move(*world_));
    world_.reset();
  }
  // The exception leaves while the slot is held, and that poisons it.
  EXPECT_THROW(
      {
        auto held = slot->lock();
        throw std::runtime_error("a holder failed");
      },
      std::runtime_error);
  plans_ = std::make_unique<Shared>(slot, stamps_);
  expect_no_world();
  // Stamps never touch the world lease.
  EXPECT_TRUE(plans_->stamp("overworld", {}, Plan{{1, 1, 1}, {}, {}}));

  // An ordinary lock no longer yields the world, so it is taken out this way and moved back into
  // the fixture, where its recorded calls can be read.
  auto back = slot->lock_even_poisoned();
  world_.emplace(std::move(**back));
  EXPECT_TRUE(calls(world()).empty());  // the database was never asked
}

TEST_F(PlansTest, StampsAreQueuedUntilTheQueueIsFull) {
  Plan plan{{1, 1, 1}, {}, {}};
  ASSERT_TRUE(plan.set(0, 0, 0, "t:stone", kAllCells));
  // Plans and schematics share one limit: four rounds of two fill all eight places. Nothing pumps
  // the queue here, so none becomes free.
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(plans_->stamp("overworld", {0, 0, i}, plan));
    EXPECT_TRUE(plans_->stamp_schematic("overworld", {1, 0, i}, {{0, 0, 0, dirt_, kAllCells}}));
  }
  EXPECT_FALSE(plans_->stamp("overworld", {}, plan));
  // Even a schematic without blocks needs a place in the queue.
  EXPECT_FALSE(plans_->stamp_schematic("overworld", {}, {}));
  // The two refused stamps left no trace in the count.
  EXPECT_EQ(stamps_->waiting(), 8u);
}

}  // namespace
}  // namespace orrvik_server::plans
