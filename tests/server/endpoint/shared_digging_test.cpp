/*
 * Exercises the life of a player's dig in the endpoint's shared state, and the hardness and yields
 * around it. `set_dig` picks the target, each `advance_dig` is one tick that may release cells,
 * and `dig_progress` reports how far it got. The ticks needed follow from hardness, filled share
 * and tool speed, rounded up. `yield_of` turns dug units into drops, carrying fractions from call
 * to call unless `set_dig_drops` has set an override for the dig. A dig needs a player with a body
 * and a tool.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/base/log.h"
#include "server/endpoint/shared.h"
#include "tests/server/support/endpoint.h"

namespace orrvik_server::transport::endpoint {
namespace {

using testing::basic_setup;
using testing::kDirt;
using testing::kStone;
using testing::make_shared_state;
using testing::player;

// Holds one online player, `p`, whose setup lets "demo:chisel" dig stone at rate 4. Tests that
// need other rates or no default tool build a state of their own.
class Digging : public ::testing::Test {
 protected:
  Digging() {
    auto setup = basic_setup();
    setup.tool_speeds["demo:chisel"][kStone] = 4.0f;
    shared = make_shared_state(std::move(setup));
    shared->add_player(p, {});
  }
  float progress() const {
    const auto message = shared->dig_progress(p);
    // -1 stands for "no dig"; it lies outside the 0 to 1 that a real dig reports, so the two
    // cannot be confused.
    return message ? std::get<ServerMessage::DigProgress>(message->value).progress : -1.0f;
  }
  // Call it only while `p` is online and digging; neither the player's entry nor the dig is
  // checked before it is dereferenced.
  const orrvik_core::dig::Dig& dig() const { return *shared->bodies()->map.at(p).dig; }

  std::shared_ptr<Shared> shared;
  PlayerUuid p = player(1);
};

TEST_F(Digging, ProgressRunsFromZeroToOneByTheDigsArithmetic) {
  shared->select_tool(p, "demo:chisel");  // brush "subnode", 4.0 on stone
  shared->set_dig(p, SubNodePos{3, 4, 5});
  EXPECT_EQ(progress(), 0.0f);
  // 1.0 s at rate 4: ceil(1.0 × 20 / 4) = 5 ticks for 1 cell.
  std::vector<float> seen;
  std::vector<DigStep> steps;
  // Six ticks for a dig of five: the extra one shows that progress stops at 1.0 and that the cell
  // is not released twice.
  for (int tick = 0; tick < 6; ++tick) {
    const auto step = shared->advance_dig(p, 1, kStone, 1.0f);
    ASSERT_TRUE(step.has_value());
    steps.push_back(*step);
    seen.push_back(progress());
  }
  EXPECT_EQ(seen, (std::vector<float>{0.2f, 0.4f, 0.6f, 0.8f, 1.0f, 1.0f}));
  EXPECT_EQ(dig().ticks_needed, 5u);
  // One cell comes loose on the fifth tick: `began` and `finished` together, once.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(steps[i], (DigStep{0, false, false})) << i;
  EXPECT_EQ(steps[4], (DigStep{1, true, true}));
  // The second field, `finished`, stays true once the dig is done, while the third, `began`, is
  // true only on the tick that releases the first cell.
  EXPECT_EQ(steps[5], (DigStep{0, true, false}));
}

TEST_F(Digging, BlockBrushScalesByTheFilledShare) {
  shared->set_dig(p, SubNodePos{0, 0, 0});  // the default tool: rate 1, brush "block"
  // 9 of 27 cells at 1.5 s: 1.5 × 9/27 × 20 = 10 ticks (the full block takes 30).
  const auto first = shared->advance_dig(p, 9, kDirt, 1.5f);
  EXPECT_EQ(dig().ticks_needed, 10u);
  // After one tick 9 × 1 / 10 rounds down to 0, so nothing comes loose and the dig has not begun.
  EXPECT_EQ(*first, (DigStep{0, false, false}));
  const auto second = shared->advance_dig(p, 9, kDirt, 1.5f);
  EXPECT_EQ(*second, (DigStep{1, false, true}));  // 9 × 2 / 10 = 1
  const auto third = shared->advance_dig(p, 9, kDirt, 1.5f);
  // By now 9 × 3 / 10 = 2 cells are loose in total, but `began` was already spent on the second
  // tick.
  EXPECT_EQ(third->began, false);
}

TEST_F(Digging, FastAndZeroRatesFinishInOneTick) {
  for (const MaterialId m : {kStone, kDirt}) {
    auto setup = basic_setup();
    setup.tool_speeds["demo:hand"][kStone] = 0.0f;    // an infinite quotient
    setup.tool_speeds["demo:hand"][kDirt] = 1000.0f;  // a quotient under 1
    auto fresh = make_shared_state(std::move(setup));
    fresh->add_player(p, {});
    fresh->set_dig(p, SubNodePos{0, 0, 0});
    // Stone divides by a speed of 0 and dirt gives 1.0 × 20 / 1000 = 0.02, which rounds up to 1.
    // Both need a single tick, so all 27 cells come loose at once and the dig begins and finishes
    // together.
    EXPECT_EQ(fresh->advance_dig(p, 27, m, 1.0f), (DigStep{27, true, true})) << m;
  }
}

TEST_F(Digging, RetargetingKeepsOrRestarts) {
  shared->select_tool(p, "demo:chisel");
  shared->set_dig(p, SubNodePos{3, 3, 3});
  (void)shared->advance_dig(p, 1, kStone, 1.0f);
  // Gives the dig an override, so that the checks below can see whether a retarget kept or dropped
  // it.
  shared->set_dig_drops(p, std::vector<std::pair<std::string, std::uint32_t>>{{"demo:dirt", 27}});
  shared->set_dig(p, SubNodePos{3, 3, 3});  // same target and brush: nothing changes
  EXPECT_EQ(dig().ticks_done, 1u);
  EXPECT_TRUE(shared->bodies()->map.at(p).yield.drops.has_value());

  shared->set_dig(p, SubNodePos{4, 3, 3});  // another cell: restarts, and the yield resets
  EXPECT_EQ(dig().ticks_done, 0u);
  EXPECT_EQ(dig().target, (SubNodePos{4, 3, 3}));
  EXPECT_FALSE(shared->bodies()->map.at(p).yield.drops.has_value());

  // Under "whole", any cell of the same block keeps the progress, whatever the tool.
  shared->make_dig_whole(p);
  (void)shared->advance_dig(p, 27, kStone, 1.0f);
  shared->select_tool(p, "demo:hand");  // ends the dig
  EXPECT_FALSE(shared->dig_progress(p).has_value());
  shared->set_dig(p, SubNodePos{-1, 0, 0});
  shared->make_dig_whole(p);
  (void)shared->advance_dig(p, 27, kStone, 1.0f);
  // Needs division that rounds down: cutting -1 / 3 and -2 / 3 towards zero would put those cells
  // in block 0 and restart the dig.
  for (const SubNodePos same : {SubNodePos{-2, 0, 0}, SubNodePos{-3, 2, 1}}) {
    shared->set_dig(p, same);  // cells -1, -2 and -3 lie in block -1
    EXPECT_EQ(dig().ticks_done, 1u);
    EXPECT_EQ(dig().mode, orrvik_core::dig::kModeWhole);
  }
  shared->set_dig(p, SubNodePos{0, 0, 0});  // block 0: restarts with the tool's brush
  EXPECT_EQ(dig().ticks_done, 0u);
  EXPECT_EQ(dig().mode, orrvik_core::dig::kModeBlock);

  shared->set_dig(p, std::nullopt);
  EXPECT_FALSE(shared->dig_progress(p).has_value());
  EXPECT_FALSE(shared->advance_dig(p, 1, kStone, 1.0f).has_value());
}

TEST_F(Digging, WithoutAToolThereIsNoDig) {
  auto setup = basic_setup();
  // The player has selected no tool either, so there is nothing to fall back on and `set_dig`
  // starts no dig.
  setup.default_tool.reset();
  auto bare = make_shared_state(std::move(setup));
  bare->add_player(p, {});
  bare->set_dig(p, SubNodePos{0, 0, 0});
  EXPECT_FALSE(bare->dig_progress(p).has_value());
  EXPECT_TRUE(bare->digs_in_progress().empty());
  // Nobody online: nothing at all.
  shared->set_dig(player(7), SubNodePos{0, 0, 0});
  // The fixture's setup does have a default tool, so here it is the missing body alone that
  // prevents the dig.
  EXPECT_FALSE(shared->advance_dig(player(7), 1, kStone, 1).has_value());
}

TEST_F(Digging, DigsInProgressInPlayerOrder) {
  // Joins after `p` but is listed first, so the order comes from the player ids and not from who
  // joined or started earlier.
  shared->add_player(player(0), {});
  shared->set_dig(p, SubNodePos{1, 1, 1});
  shared->set_dig(player(0), SubNodePos{2, 2, 2});
  (void)shared->advance_dig(p, 1, kStone, 100.0f);
  // The last field is true for the dig that was never advanced and false for the one that has had
  // a tick.
  EXPECT_EQ(shared->digs_in_progress(), (std::vector<DigInProgress>{{player(0), {2, 2, 2}, 0, true},
                                                                    {p, {1, 1, 1}, 0, false}}));
}

TEST_F(Digging, YieldsCarryFractionsAndOverrides) {
  shared->set_dig(p, SubNodePos{0, 0, 0});
  // 9 units of dirt per full block: one cell pays 9/27, so the third call earns 1.
  const std::vector<Stack> one_dirt{Stack::of(kDirt, 1)};
  // `would_yield` only previews. If it carried its 9/27 as well, the second `yield_of` below would
  // already reach 27/27 and pay.
  EXPECT_TRUE(shared->would_yield(p, one_dirt).empty());
  EXPECT_TRUE(shared->yield_of(p, one_dirt).empty());
  EXPECT_TRUE(shared->yield_of(p, one_dirt).empty());
  // The two calls above carried 18/27; this preview adds 9/27 to reach a whole unit but leaves it
  // for the next `yield_of` to pay.
  EXPECT_EQ(shared->would_yield(p, one_dirt), (std::vector<Stack>{Stack::of(kDirt, 1)}));
  EXPECT_EQ(shared->yield_of(p, one_dirt), (std::vector<Stack>{Stack::of(kDirt, 1)}));
  // Without rules a material drops itself.
  EXPECT_EQ(shared->yield_of(p, {Stack::of(kStone, 4)}),
            (std::vector<Stack>{Stack::of(kStone, 4)}));
  // Nobody online: the input comes back.
  EXPECT_EQ(shared->yield_of(player(9), one_dirt), one_dirt);

  orrvik_core::log::Capture log;
  // Both names are unknown and left out, which leaves an override that is present but empty. That
  // is not the same as no override: the dig then drops nothing.
  shared->set_dig_drops(
      p, std::vector<std::pair<std::string, std::uint32_t>>{{"demo:gold", 27}, {"demo:gems", 27}});
  EXPECT_EQ(log.count("a dig hook's `drops` names a block nobody registered; left out"), 2u);
  EXPECT_TRUE(log.contains("block=demo:gold"));
  EXPECT_TRUE(shared->yield_of(p, {Stack::of(kStone, 27)}).empty());  // an empty override
  // Replaces the empty override. The dug material no longer matters: a full block of 27 dirt units
  // pays 54 stone.
  shared->set_dig_drops(p, std::vector<std::pair<std::string, std::uint32_t>>{{"demo:stone", 54}});
  EXPECT_EQ(shared->yield_of(p, {Stack::of(kDirt, 27)}),
            (std::vector<Stack>{Stack::of(kStone, 54)}));
  // Removes the override, so stone drops itself again.
  shared->set_dig_drops(p, std::nullopt);
  EXPECT_EQ(shared->yield_of(p, {Stack::of(kStone, 2)}),
            (std::vector<Stack>{Stack::of(kStone, 2)}));
}

TEST(BlockHardness, ByForm) {
  auto setup = basic_setup();
  setup.hardness[7] = {0.0f, 1.0f};
  // NaN compares false with everything, so a plain "less than the minimum" test would let it
  // through; it must end at the same 0.0001 as a hardness of 0.
  setup.hardness[8] = {NAN, -1.0f};
  auto shared = make_shared_state(std::move(setup));
  using orrvik_core::BlockView;
  EXPECT_EQ(shared->block_hardness_of(BlockView(BlockView::Full{0})), 0.0f);
  EXPECT_EQ(shared->block_hardness_of(BlockView(BlockView::Full{kStone})), 1.5f);
  // One filled cell is as hard as a full block of dirt; the share of filled cells counts in the
  // dig's ticks, not here.
  EXPECT_EQ(shared->block_hardness_of(BlockView(BlockView::Partial{kDirt, 1})), 0.5f);
  EXPECT_EQ(shared->block_hardness_of(BlockView(BlockView::Full{99})), 0.75f);  // no entry
  EXPECT_EQ(shared->block_hardness_of(BlockView(BlockView::Full{7})), 0.0001f);
  EXPECT_EQ(shared->block_hardness_of(BlockView(BlockView::Full{8})), 0.0001f);

  orrvik_core::CellMaterials air{};
  // With no filled cell both sums of the mixed formula are 0, and the answer is the plain 0 of
  // air, not 0.0001 or NaN.
  EXPECT_EQ(shared->block_hardness_of(BlockView(BlockView::Mixed{air})), 0.0f);
  // Stone (1.5, dominance 2) and dirt (0.5, dominance 1), one cell each, air elsewhere:
  // (2 + 1) / (2/1.5 + 1/0.5).
  orrvik_core::CellMaterials mixed{};
  mixed[0] = kStone;
  mixed[5] = kDirt;
  // Comes to 3 / (1.333 + 2) = 0.9, a harmonic mean weighted by dominance; the ordinary weighted
  // mean would be 3.5 / 3 = 1.17. It is worked out in floats because EXPECT_EQ compares exactly.
  const float expected = 3.0f / (2.0f / 1.5f + 1.0f / 0.5f);
  EXPECT_EQ(shared->block_hardness_of(BlockView(BlockView::Mixed{mixed})), expected);
}

}  // namespace
}  // namespace orrvik_server::transport::endpoint
