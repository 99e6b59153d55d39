/*
 * Checks that a world gives each fluid name a lasting world id and translates fluid layers between
 * session ids and those world ids. Each test opens the fixture's world, usually reconciles it with
 * a registry built from a list of names, then reads the resulting table or translation or passes
 * layers through it. Tests about reopening close the first database by ending its scope, so the
 * second open works from what was stored.
 */
#include "core/persist/fluidmap.h"

#include <gtest/gtest.h>

#include "tests/core/persist/world_fixture.h"

namespace orrvik_core::persist {
namespace {

using fluid::layer::FluidLayer;

class FluidMapTest : public testing::WorldFixture {
 protected:
  /// A fluid registry holding `names` in order.
  static fluid::Fluids fluids_of(const std::vector<std::string>& names) {
    fluid::Fluids fluids;
    // Ids follow list position, counted from 1 because 0 means no fluid: the first name gets 1,
    // the second 2.
    for (const auto& name : names) {
      fluid::Registered entry;
      entry.name = name;
      EXPECT_TRUE(fluids.register_fluid(entry).has_value());
    }
    return fluids;
  }

  /// Opens the world and reconciles it with `names`.
  WorldDb open_with(const std::vector<std::string>& names, fluid::Fluids* out = nullptr) {
    auto db = open_ok();
    fluid::Fluids fluids = fluids_of(names);
    auto done = db.reconcile_fluids(fluids);
    EXPECT_TRUE(done.has_value()) << (done ? "" : format_error_chain(done.error()));
    // Copied only after reconciling, so the caller also sees the placeholders that reconciling
    // registered.
    if (out != nullptr) *out = fluids;
    return db;
  }
};

FluidLayer fluid_layer_of(std::initializer_list<std::pair<std::size_t, fluid::Fluid>> words) {
  // The index is a position among the layer's 4096 blocks and must stay below 4096. Blocks not
  // listed stay 0, which is dry.
  std::vector<fluid::Fluid> all(4096, 0);
  for (const auto& [i, w] : words) all[i] = w;
  return FluidLayer::from_blocks(all);
}

TEST_F(FluidMapTest, WorldIdsStayWhenTheRegistrationOrderChanges) {
  {
    auto db = open_with({"m:water", "m:lava"});
    EXPECT_EQ(db.fluid_table().by_name,
              (std::map<std::string, std::uint8_t>{{"m:lava", 2}, {"m:water", 1}}));
    EXPECT_EQ(db.fluid_translation()->to_world[1], 1);
    EXPECT_EQ(db.fluid_translation()->to_world[2], 2);
  }
  // Lava is now runtime 1 but keeps stored world id 2, so the two tables must cross over instead
  // of mapping ids to themselves.
  auto db = open_with({"m:lava", "m:water"});
  const auto& t = *db.fluid_translation();
  EXPECT_EQ(t.to_world[1], 2);  // runtime 1 is lava
  EXPECT_EQ(t.to_world[2], 1);
  EXPECT_EQ(t.to_runtime[1], 2);
  EXPECT_EQ(t.to_runtime[2], 1);
  // Entry 0 serves both for no fluid and for an id without a counterpart.
  EXPECT_EQ(t.to_world[3], 0);
  EXPECT_EQ(t.to_world[0], 0);
}

TEST_F(FluidMapTest, VanishedFluidsBecomePlaceholders) {
  { auto db = open_with({"m:water", "m:oil", "x:tar"}); }  // tar is world id 3
  fluid::Fluids fluids;
  auto db = open_with({"m:water"}, &fluids);
  // Placeholders in byte order of their names, after the mod fluids.
  EXPECT_EQ(fluids.id_of("m:oil"), 2);
  EXPECT_EQ(fluids.id_of("x:tar"), 3);
  EXPECT_TRUE(fluids.is_placeholder(3));
  // Tar keeps world id 3, so blocks stored under that id still mean tar while its mod is absent.
  EXPECT_EQ(db.fluid_translation()->to_world[3], 3);
}

TEST_F(FluidMapTest, SixteenthFluidNameIsRefused) {
  std::vector<std::string> names;
  // Fifteen names use up world ids 1 to 15, the whole four-bit range apart from 0.
  for (int i = 0; i < 15; ++i) names.push_back("m:f" + std::to_string(i));
  { auto db = open_with(names); }
  auto db = open_ok();
  // The session has only one fluid, but the fifteen absent names still hold their ids, so nothing
  // is left for this one.
  fluid::Fluids fluids = fluids_of({"m:new"});
  auto refused = db.reconcile_fluids(fluids);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is<world_error::Fluids>());
  EXPECT_EQ(format_error_chain(refused.error()),
            "fluid id mapping failed\ncaused by: this world has already used all 15 fluid ids, so "
            "`m:new` cannot be given one. Fluid ids are four bits and a world's history shares "
            "them with the current mod set; an id already in use cannot be reassigned without "
            "changing what stored chunks mean.");
  // A refused reconcile leaves no partial translation behind.
  EXPECT_FALSE(db.fluid_translation().has_value());
}

TEST_F(FluidMapTest, WordRule) {
  auto db = open_with({"m:water", "m:lava"});
  const ChunkPos pos{1, -2, 3};
  const FluidLayer wet = fluid_layer_of({{0, fluid::make_word(1, 27)},
                                         {1, fluid::make_word(2, 30)},  // amount capped at 27
                                         {2, fluid::make_word(5, 0)},   // no amount: dry
                                         {3, 4}});                      // no id: dry
  const FluidLayer expected =
      fluid_layer_of({{0, fluid::make_word(1, 27)}, {1, fluid::make_word(2, 27)}});
  // Block 2 names id 5, which the table lacks, yet the call succeeds: a word with no amount
  // becomes dry instead of being refused for its id.
  EXPECT_EQ(*db.to_world_ids(pos, wet), expected);
  EXPECT_TRUE(db.to_world_ids(pos, FluidLayer())->is_dry());
  EXPECT_TRUE(db.to_world_ids(pos, fluid_layer_of({{7, fluid::make_word(3, 0)}}))->is_dry());

  // The same id 3 with an amount of 5 is real fluid, so it is an error and not silently dried out.
  auto unmapped = db.to_world_ids(pos, fluid_layer_of({{9, fluid::make_word(3, 5)}}));
  ASSERT_FALSE(unmapped.has_value());
  EXPECT_TRUE(unmapped.error().is<world_error::FluidId>());
  EXPECT_EQ(format_error_chain(unmapped.error()),
            "fluid for chunk at (1, -2, 3)\ncaused by: session fluid id 3 has no counterpart in "
            "this world's fluid table");

  // The free function reports only the inner error; the chunk position seen above is added by
  // to_world_ids.
  auto loading = translate_fluid_layer(fluid_layer_of({{0, fluid::make_word(9, 1)}}),
                                       db.fluid_translation()->to_runtime, kWorldDirection);
  ASSERT_FALSE(loading.has_value());
  EXPECT_EQ(loading.error().message(),
            "world fluid id 9 has no counterpart in this world's fluid table");
}

TEST_F(FluidMapTest, BeforeReconcilingIdsPassUnchanged) {
  auto db = open_ok();
  const FluidLayer layer =
      fluid_layer_of({{0, fluid::make_word(15, 3)}, {5, fluid::make_word(7, 1)}});
  // Neither 15 nor 7 has a row in this world, and without a translation they are not refused
  // either.
  EXPECT_EQ(*db.to_world_ids({0, 0, 0}, layer), layer);
}

}  // namespace
}  // namespace orrvik_core::persist
