// The stamping queue: job limit, pacing by write units, plan and schematic writes, refusals
// by the edit queue and the order of jobs.
#include "server/plans/stamps.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/base/log.h"
#include "core/world/block.h"

namespace orrvik_server::plans {
namespace {

using orrvik_core::BlockPos;
using orrvik_core::kAllCells;
using orrvik_core::MaterialId;
using orrvik_core::SubNodePos;
using orrvik_core::detgen::StampBlock;
using orrvik_core::proto::Edit;

constexpr MaterialId kStone = 2;
constexpr MaterialId kDirt = 3;
constexpr MaterialId kSlab = 4;  // whole: written only in its own shape, the bottom layer
constexpr std::uint32_t kSlabShape = 0x1FF;

/// An edit queue that records what it takes, refuses once `room` writes are held, and
/// throws on every write when `explode` is set.
class RecordingEdits final : public EditQueue {
 public:
  bool queue_seed(std::string_view domain, const Edit& edit) override {
    // As the endpoint does: a whole material in another mask than its shape is refused.
    const auto* partial = std::get_if<Edit::Partial>(&edit.value);
    if (partial != nullptr && partial->material == kSlab && partial->mask != kSlabShape)
      return false;
    if (std::holds_alternative<Edit::SubNode>(edit.value) &&
        std::get<Edit::SubNode>(edit.value).material == kSlab)
      return false;
    return take(domain, Write{edit});
  }
  bool queue_merge(std::string_view domain, BlockPos at, MaterialId material,
                   std::uint32_t mask) override {
    return take(domain, Write{Merge{at, material, mask}});
  }
  std::optional<std::uint32_t> whole_shape(MaterialId material) const override {
    if (material == kSlab) return kSlabShape;
    return std::nullopt;
  }

  std::vector<std::pair<std::string, Write>> taken;
  std::size_t room = std::numeric_limits<std::size_t>::max();
  bool explode = false;

 private:
  bool take(std::string_view domain, Write write) {
    if (explode) throw std::runtime_error("edit queue failed");
    if (taken.size() >= room) return false;
    taken.emplace_back(std::string(domain), std::move(write));
    return true;
  }
};

std::shared_ptr<const Names> test_names() {
  return std::make_shared<const Names>(Names::Index{{"engine:air", 0},
                                                    {"engine:unknown", 1},
                                                    {"t:stone", kStone},
                                                    {"t:dirt", kDirt},
                                                    {"t:slab", kSlab}});
}

/// A plan of `sx` × `sy` × `sz` whole stone blocks.
orrvik_core::plan::Plan stone_box(std::uint16_t sx, std::uint16_t sy, std::uint16_t sz) {
  orrvik_core::plan::Plan plan;
  plan.size = {sx, sy, sz};
  for (std::uint16_t z = 0; z < sz; ++z)
    for (std::uint16_t y = 0; y < sy; ++y)
      for (std::uint16_t x = 0; x < sx; ++x) EXPECT_TRUE(plan.set(x, y, z, "t:stone", kAllCells));
  return plan;
}

Source plan_source(orrvik_core::plan::Plan plan) {
  return Source{Source::Plan{std::move(plan), {}}};
}
Source schematic_source(std::vector<StampBlock> blocks) {
  return Source{Source::Schematic{std::move(blocks)}};
}

Write seed(Edit::Block e) {
  return Write{Edit{e}};
}
Write seed(Edit::SubNode e) {
  return Write{Edit{e}};
}
Write seed(Edit::Partial e) {
  return Write{Edit{e}};
}

std::vector<Write> writes_of(const RecordingEdits& edits) {
  std::vector<Write> out;
  for (const auto& [domain, write] : edits.taken) out.push_back(write);
  return out;
}

/// Single-cell seeds of `material` for the cells of `mask` in `block`, in cell order.
std::vector<Write> cell_seeds(BlockPos block, MaterialId material, std::uint32_t mask) {
  std::vector<Write> out;
  for (std::uint32_t i = 0; i < 27; ++i) {
    if (((mask >> i) & 1u) != 0) {
      const SubNodePos cell{3 * block.x + static_cast<std::int32_t>(i % 3),
                            3 * block.y + static_cast<std::int32_t>(i / 3 % 3),
                            3 * block.z + static_cast<std::int32_t>(i / 9)};
      out.push_back(seed(Edit::SubNode{cell, material}));
    }
  }
  return out;
}

class StampsTest : public ::testing::Test {
 protected:
  Stamps stamps_{test_names()};
  RecordingEdits edits_;
};

TEST_F(StampsTest, QueueHoldsEightJobsAndTakesAnotherOnceOneIsDone) {
  for (int i = 0; i < 8; ++i)
    ASSERT_TRUE(stamps_.enqueue("overworld", {}, plan_source(stone_box(1, 1, 1))));
  EXPECT_EQ(stamps_.waiting(), 8u);
  EXPECT_FALSE(stamps_.enqueue("overworld", {}, plan_source(stone_box(1, 1, 1))));
  EXPECT_EQ(stamps_.waiting(), 8u);

  edits_.room = 1;  // the first job's one block, then refusals
  EXPECT_EQ(stamps_.pump(edits_), 1u);
  EXPECT_EQ(stamps_.waiting(), 7u);
  EXPECT_TRUE(stamps_.enqueue("overworld", {}, plan_source(stone_box(1, 1, 1))));
}

TEST_F(StampsTest, ThousandWholeBlocksTakeFourCalls) {
  orrvik_core::log::Capture log;
  const BlockPos anchor{-5, 60, 7};
  ASSERT_TRUE(stamps_.enqueue("overworld", anchor, plan_source(stone_box(10, 10, 10))));
  for (const std::uint64_t expected : {256u, 256u, 256u}) {
    EXPECT_EQ(stamps_.pump(edits_), expected);
    EXPECT_EQ(log.count("a stamp is fully queued"), 0u);
  }
  EXPECT_EQ(stamps_.pump(edits_), 232u);
  EXPECT_TRUE(log.contains("a stamp is fully queued domain=overworld blocks=1000"));
  EXPECT_EQ(stamps_.waiting(), 0u);
  EXPECT_EQ(stamps_.pump(edits_), 0u);

  ASSERT_EQ(edits_.taken.size(), 1000u);
  EXPECT_EQ(edits_.taken.front().first, "overworld");
  EXPECT_EQ(edits_.taken.front().second, seed(Edit::Block{anchor, kStone}));
  EXPECT_EQ(edits_.taken[1].second, seed(Edit::Block{{-4, 60, 7}, kStone}));   // x first
  EXPECT_EQ(edits_.taken[10].second, seed(Edit::Block{{-5, 61, 7}, kStone}));  // then y
  EXPECT_EQ(edits_.taken.back().second, seed(Edit::Block{{4, 69, 16}, kStone}));
}

TEST_F(StampsTest, SecondMaterialOfAPlanBlockIsWrittenCellByCell) {
  constexpr std::uint32_t kStoneCells = 0b1011;
  constexpr std::uint32_t kDirtCells = 0b100 | (1u << 26);
  orrvik_core::plan::Plan plan;
  plan.size = {1, 1, 1};
  ASSERT_TRUE(plan.set(0, 0, 0, "t:stone", kStoneCells));
  ASSERT_TRUE(plan.set(0, 0, 0, "t:dirt", kDirtCells));
  const BlockPos anchor{-1, 0, 2};
  ASSERT_TRUE(stamps_.enqueue("overworld", anchor, plan_source(std::move(plan))));

  EXPECT_EQ(stamps_.pump(edits_), 3u);
  std::vector<Write> expected{seed(Edit::Partial{anchor, kStone, kStoneCells})};
  for (const Write& w : cell_seeds(anchor, kDirt, kDirtCells)) expected.push_back(w);
  EXPECT_EQ(writes_of(edits_), expected);
  // Cell 26 of block (-1, 0, 2) is cell (-1, 2, 8): below zero the cells stay in their block.
  EXPECT_EQ(edits_.taken.back().second, seed(Edit::SubNode{{-1, 2, 8}, kDirt}));
}

TEST_F(StampsTest, PlanEntriesThatCannotBeWrittenAreSkipped) {
  orrvik_core::log::Capture log;
  orrvik_core::plan::Plan plan;
  plan.size = {4, 1, 1};
  ASSERT_TRUE(plan.set(0, 0, 0, "t:gone", kAllCells));  // nothing registers it
  ASSERT_TRUE(plan.set(1, 0, 0, "t:stone", kAllCells));
  ASSERT_TRUE(plan.set(2, 0, 0, "t:stone", 0b11));
  ASSERT_TRUE(plan.set(2, 0, 0, "t:slab", 0b100));  // whole, into a block already written
  plan.entries.push_back({3, 7, kAllCells});        // a palette index outside the palette
  plan.entries.push_back({3, 1, 1u << 27});         // no cell among the low 27 bits
  ASSERT_TRUE(stamps_.enqueue("overworld", {0, std::numeric_limits<std::int32_t>::max() - 0, 0},
                              plan_source(plan)));
  // An anchor whose sum leaves the i32 range skips the entries that would wrap.
  ASSERT_TRUE(stamps_.enqueue("overworld", {std::numeric_limits<std::int32_t>::max() - 1, 0, 0},
                              plan_source(plan)));

  EXPECT_EQ(stamps_.pump(edits_), 2u + 1u);
  EXPECT_EQ(stamps_.waiting(), 0u);
  const std::int32_t top = std::numeric_limits<std::int32_t>::max();
  EXPECT_EQ(writes_of(edits_), (std::vector<Write>{
                                   seed(Edit::Block{{1, top, 0}, kStone}),
                                   seed(Edit::Partial{{2, top, 0}, kStone, 0b11}),
                                   seed(Edit::Block{{top, 0, 0}, kStone}),
                               }));
  EXPECT_EQ(log.count("a stamped plan names a material nothing registered material=t:gone"), 2u);
  EXPECT_EQ(log.count("a stamped plan names part of a whole material"), 1u);
}

// A whole material in a mask that is not its shape (a plan captured under another mod
// set) would be refused at every call: it is skipped with one warning, and neither the
// entries behind it nor the jobs behind it wait.
TEST_F(StampsTest, AWholeMaterialOutOfItsShapeIsSkippedOnce) {
  orrvik_core::log::Capture log;
  orrvik_core::plan::Plan plan;
  plan.size = {3, 1, 1};
  ASSERT_TRUE(plan.set(0, 0, 0, "t:slab", 0b1));  // not the slab's shape
  ASSERT_TRUE(plan.set(1, 0, 0, "t:slab", kSlabShape));
  ASSERT_TRUE(plan.set(2, 0, 0, "t:stone", kAllCells));
  ASSERT_TRUE(stamps_.enqueue("a", {}, plan_source(plan)));
  ASSERT_TRUE(stamps_.enqueue("b", {}, plan_source(stone_box(1, 1, 1))));
  EXPECT_EQ(stamps_.pump(edits_), 3u);
  EXPECT_EQ(stamps_.waiting(), 0u);
  EXPECT_EQ(writes_of(edits_), (std::vector<Write>{
                                   seed(Edit::Partial{{1, 0, 0}, kSlab, kSlabShape}),
                                   seed(Edit::Block{{2, 0, 0}, kStone}),
                                   seed(Edit::Block{{0, 0, 0}, kStone}),
                               }));
  EXPECT_EQ(log.count("a stamped plan holds a whole material in a shape that is not its own"), 1u);
  EXPECT_EQ(stamps_.pump(edits_), 0u);
  EXPECT_EQ(log.lines().size(), 3u);  // the warning and the two jobs done, nothing more
}

TEST_F(StampsTest, SchematicBlocksBecomeSeedsOrMerges) {
  const BlockPos anchor{10, -20, 30};
  const std::int32_t top = std::numeric_limits<std::int32_t>::max();
  struct Case {
    const char* name;
    StampBlock block;
    std::vector<Write> writes;  // empty: skipped
    const char* log;            // expected log text, or null
  };
  const std::vector<Case> cases{
      {"full stone",
       {1, 2, 3, kStone, kAllCells},
       {seed(Edit::Block{{11, -18, 33}, kStone})},
       nullptr},
      {"full air clears",
       {0, 0, 0, 0, kAllCells | (1u << 30)},
       {seed(Edit::Block{anchor, 0})},
       nullptr},
      {"partial air clears its cells", {0, 0, 0, 0, 0b101}, cell_seeds(anchor, 0, 0b101), nullptr},
      {"partial stone merges",
       {0, 1, 0, kStone, 0b111000},
       {Write{Merge{{10, -19, 30}, kStone, 0b111000}}},
       nullptr},
      {"no cell", {0, 0, 0, kStone, 1u << 27}, {}, nullptr},
      {"unregistered",
       {0, 0, 0, 99, kAllCells},
       {},
       "a stamped schematic names a material nothing registered material=99"},
      {"part of a whole material",
       {0, 0, 0, kSlab, 0b1},
       {},
       "a stamped schematic names part of a whole material; a whole material is written as its own "
       "shape, with a full mask (Sub-Node Contract §7.5) material=4 x=10 y=-20 z=30"},
      {"overflowing offset", {top, 0, 0, kStone, kAllCells}, {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orrvik_core::log::Capture log;
    std::vector<Write> out{seed(Edit::Block{})};  // cleared first
    const bool writes = schematic_writes(c.block, anchor, *test_names(), edits_, out);
    EXPECT_EQ(writes, !c.writes.empty());
    EXPECT_EQ(out, c.writes);
    if (c.log != nullptr) {
      EXPECT_TRUE(log.contains(c.log)) << ::testing::PrintToString(log.lines());
    }
  }
  EXPECT_EQ((Write{Merge{anchor, kStone, 0b111000}}.cost()), 3u);
}

TEST_F(StampsTest, AMergeWaitsWhenTheBudgetLeftIsTooSmall) {
  std::vector<StampBlock> blocks;
  for (std::int32_t i = 0; i < 246; ++i) blocks.push_back({i, 0, 0, kStone, kAllCells});
  blocks.push_back({0, 1, 0, kStone, (1u << 20) - 1});  // 20 cells
  ASSERT_TRUE(stamps_.enqueue("overworld", {}, schematic_source(std::move(blocks))));
  EXPECT_EQ(stamps_.pump(edits_), 246u);  // 10 units left: the merge waits
  EXPECT_EQ(stamps_.waiting(), 1u);
  EXPECT_EQ(stamps_.pump(edits_), 20u);
  EXPECT_EQ(stamps_.waiting(), 0u);
  EXPECT_EQ(edits_.taken.back().second, (Write{Merge{{0, 1, 0}, kStone, (1u << 20) - 1}}));
}

TEST_F(StampsTest, ARefusedWriteLeavesItsEntryForTheNextCall) {
  orrvik_core::plan::Plan plan;
  plan.size = {2, 1, 1};
  ASSERT_TRUE(plan.set(0, 0, 0, "t:stone", kAllCells));
  ASSERT_TRUE(plan.set(1, 0, 0, "t:stone", 0b1));
  ASSERT_TRUE(plan.set(1, 0, 0, "t:dirt", 0b110));  // two single-cell seeds
  ASSERT_TRUE(stamps_.enqueue("overworld", {}, plan_source(std::move(plan))));

  edits_.room = 0;  // full: nothing moves
  EXPECT_EQ(stamps_.pump(edits_), 0u);
  edits_.room = 3;  // the whole block, the partial stone, one dirt cell: then refused
  EXPECT_EQ(stamps_.pump(edits_), 3u);
  EXPECT_EQ(stamps_.waiting(), 1u);
  edits_.taken.clear();
  edits_.room = std::numeric_limits<std::size_t>::max();
  // The dirt entry starts again from its first cell; the stone entry stays done.
  EXPECT_EQ(stamps_.pump(edits_), 2u);
  EXPECT_EQ(writes_of(edits_), cell_seeds({1, 0, 0}, kDirt, 0b110));
  EXPECT_EQ(stamps_.waiting(), 0u);
}

TEST_F(StampsTest, JobsAreWrittenStrictlyInOrder) {
  ASSERT_TRUE(stamps_.enqueue("a", {}, plan_source(stone_box(300, 1, 1))));
  ASSERT_TRUE(stamps_.enqueue("b", {0, 5, 0}, schematic_source({{0, 0, 0, kDirt, kAllCells}})));
  EXPECT_EQ(stamps_.pump(edits_), 256u);
  for (const auto& [domain, write] : edits_.taken) EXPECT_EQ(domain, "a");
  EXPECT_EQ(stamps_.pump(edits_), 45u);  // the first job's last 44, then the second starts
  EXPECT_EQ(edits_.taken[299].first, "a");
  EXPECT_EQ(edits_.taken[300],
            (std::pair<std::string, Write>{"b", seed(Edit::Block{{0, 5, 0}, kDirt})}));
  EXPECT_EQ(stamps_.waiting(), 0u);
}

TEST_F(StampsTest, NothingQueuedWritesNothingAndLogsNothing) {
  orrvik_core::log::Capture log;
  EXPECT_EQ(stamps_.pump(edits_), 0u);
  ASSERT_TRUE(stamps_.enqueue("overworld", {}, schematic_source({})));
  EXPECT_EQ(stamps_.pump(edits_), 0u);  // an empty stamp is simply done
  EXPECT_EQ(stamps_.waiting(), 0u);
  EXPECT_TRUE(edits_.taken.empty());
}

TEST_F(StampsTest, AFailureInsideThePumpPoisonsTheQueue) {
  ASSERT_TRUE(stamps_.enqueue("overworld", {}, plan_source(stone_box(2, 1, 1))));
  edits_.explode = true;
  EXPECT_THROW(stamps_.pump(edits_), std::runtime_error);
  edits_.explode = false;
  EXPECT_EQ(stamps_.waiting(), 0u);
  EXPECT_FALSE(stamps_.enqueue("overworld", {}, plan_source(stone_box(1, 1, 1))));
  EXPECT_EQ(stamps_.pump(edits_), 0u);
  EXPECT_TRUE(edits_.taken.empty());
}

TEST(PlanNames, AnIdReachedByTwoNamesIsNamedByTheLast) {
  const Names names(Names::Index{{"a:first", 5}, {"b:second", 5}, {"c:other", 6}});
  ASSERT_NE(names.name_of(5), nullptr);
  EXPECT_EQ(*names.name_of(5), "b:second");
  EXPECT_EQ(names.name_of(7), nullptr);
  EXPECT_EQ(names.id_of("a:first"), MaterialId{5});
  EXPECT_EQ(names.id_of("A:first"), std::nullopt);

  orrvik_core::material::Registry registry;
  ASSERT_TRUE(registry.register_name("t:stone"));
  const Names from_registry = Names::of(registry);
  EXPECT_EQ(from_registry.id_of("t:stone"), MaterialId{2});
  EXPECT_EQ(*from_registry.name_of(0), "engine:air");
}

}  // namespace
}  // namespace orrvik_server::plans
