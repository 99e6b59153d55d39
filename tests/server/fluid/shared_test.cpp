/*
 * Checks two adapters: `Shared` reads and writes fluid through a lock around `Ponds`, and `Edits`
 * turns block names into material ids and passes the edits on to a queue. Both report failure
 * through neutral return values: 0, false or no value. One lock test throws while the write guard
 * is held to see what a poisoned lock answers, and the edit test compares what a recording queue
 * was given.
 */
#include "server/fluid/shared.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/base/log.h"
#include "tests/server/fluid/fluid_fixture.h"

namespace orrvik_server::fluid {
namespace {

using orrvik_core::proto::Edit;
using testing::kOil;
using testing::kWater;
using testing::make_word;
using testing::two_fluids;

SharedPonds shared_ponds() {
  // The placeholder is registered after the two fluids and so gets id 3, which the id lookup test
  // relies on.
  Fluids fluids = two_fluids();
  (void)fluids.register_placeholder("t:old");
  return std::make_shared<orrvik_core::PoisonableRw<Ponds>>(Ponds(fluids, {}));
}

void poison(const SharedPonds& ponds) {
  try {
    // The exception destroys this guard while the stack unwinds, and that is what poisons the
    // lock; a plain return would release it normally. The catch below keeps the exception out of
    // the calling test.
    auto held = ponds->write();
    ASSERT_TRUE(held.has_value());
    throw std::runtime_error("writer fails");
  } catch (const std::runtime_error&) {
  }
}

TEST(FluidAccess, ReadsCreateNoStateWritesDo) {
  const SharedPonds ponds = shared_ponds();
  Shared access(ponds);
  EXPECT_EQ(access.fluid_at("overworld", {1, 2, 3}), 0);
  // The read guard is a temporary that ends with the statement, so the lock is free again before
  // the write that follows.
  EXPECT_TRUE((*ponds->read())->domains.empty());
  EXPECT_FALSE(access.set_fluid_at("overworld", {1, 2, 3}, 0));  // dry on dry
  // The write changed no cell, yet it made the domain.
  EXPECT_EQ((*ponds->read())->wet_domains(), std::vector<std::string>{"overworld"});
  EXPECT_TRUE(access.set_fluid_at("overworld", {1, 2, 3}, make_word(kOil, 4)));
  EXPECT_EQ(access.fluid_at("overworld", {1, 2, 3}), make_word(kOil, 4));
  EXPECT_EQ(access.fluid_at("nether", {1, 2, 3}), 0);
}

TEST(FluidAccess, FluidIdMatchesNamesExactlyPlaceholdersIncluded) {
  Shared access(shared_ponds());
  EXPECT_EQ(access.fluid_id("t:water"), kWater);
  EXPECT_EQ(access.fluid_id("t:old"), FluidId{3});
  EXPECT_EQ(access.fluid_id("T:Water"), std::nullopt);
  EXPECT_EQ(access.fluid_id(""), std::nullopt);
}

TEST(FluidAccess, PoisonedLockAnswersNeutrally) {
  const SharedPonds ponds = shared_ponds();
  Shared access(ponds);
  // A word is stored before the poisoning, so the 0 read afterwards comes from the lock and not
  // from an empty domain.
  ASSERT_TRUE(access.set_fluid_at("overworld", {0, 0, 0}, make_word(kWater, 5)));
  poison(ponds);
  orrvik_core::log::Capture log;
  EXPECT_EQ(access.fluid_at("overworld", {0, 0, 0}), 0);
  EXPECT_FALSE(access.set_fluid_at("overworld", {0, 0, 0}, make_word(kWater, 6)));
  EXPECT_EQ(access.fluid_id("t:water"), std::nullopt);
  // The refusals are silent: callers learn of the poisoned lock from the answers alone.
  EXPECT_TRUE(log.lines().empty());
}

/// An edit queue that records what it is given and refuses when told to.
class RecordingQueue final : public plans::EditQueue {
 public:
  // The edit is recorded before the answer is given, so a refused edit appears in `seeds` as well.
  bool queue_seed(std::string_view domain, const Edit& edit) override {
    seeds.emplace_back(std::string(domain), edit);
    return accept;
  }
  // The loose arguments are packed into a `Partial`, so merges can be compared as `Edit` values
  // just like seeds.
  bool queue_merge(std::string_view domain, BlockPos at, MaterialId material,
                   std::uint32_t mask) override {
    merges.emplace_back(std::string(domain),
                        Edit{orrvik_core::proto::edit::Partial{at, material, mask}});
    return accept;
  }
  std::optional<std::uint32_t> whole_shape(MaterialId) const override { return std::nullopt; }

  std::vector<std::pair<std::string, Edit>> seeds;
  std::vector<std::pair<std::string, Edit>> merges;
  bool accept = true;
};

TEST(WorldEdits, KnownNamesAreQueuedInTheirFormUnknownOnesAreNot) {
  auto queue = std::make_shared<RecordingQueue>();
  Edits edits(queue, {{"t:stone", 2}, {"t:slab", 4}});
  const BlockPos at{1, -2, 3};
  EXPECT_TRUE(edits.set_block("overworld", at, "t:stone"));
  EXPECT_TRUE(edits.set_partial("nether", at, "t:slab", 0x1FF));
  EXPECT_TRUE(edits.merge_partial("overworld", at, "t:slab", 0x7));
  using orrvik_core::proto::edit::Block;
  using orrvik_core::proto::edit::Partial;
  // `set_block` and `set_partial` both arrive as seeds, in call order, while a merge takes its own
  // path. Domain, position and mask pass through unchanged.
  EXPECT_EQ(queue->seeds, (std::vector<std::pair<std::string, Edit>>{
                              {"overworld", Edit{Block{at, 2}}},
                              {"nether", Edit{Partial{at, 4, 0x1FF}}},
                          }));
  EXPECT_EQ(queue->merges, (std::vector<std::pair<std::string, Edit>>{
                               {"overworld", Edit{Partial{at, 4, 0x7}}},
                           }));

  orrvik_core::log::Capture log;
  EXPECT_FALSE(edits.set_block("overworld", at, "T:stone"));
  EXPECT_FALSE(edits.merge_partial("overworld", at, "t:nothing", 1));
  EXPECT_EQ(log.count("a mod asked to place a block nothing registered"), 2u);
  EXPECT_TRUE(log.contains("block=T:stone"));
  // The sizes have not grown, so an unknown name is turned away before the queue is asked.
  EXPECT_EQ(queue->seeds.size(), 2u);
  EXPECT_EQ(queue->merges.size(), 1u);

  queue->accept = false;  // a full or poisoned queue
  // The name is known here, so the false is the queue's own answer handed back.
  EXPECT_FALSE(edits.set_block("overworld", at, "t:stone"));
}

}  // namespace
}  // namespace orrvik_server::fluid
