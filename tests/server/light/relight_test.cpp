/*
 * Runs whole lighting events, a chunk load or a block edit, and checks both the resulting light
 * words and the set of chunks reported as changed. A word holds four levels of four bits, sun
 * highest, then red, green and blue, so 0xE000 is sun 14. Blocks set with put() or chunk() alone
 * change no light until a later light() or edit() works on them. The last test calls the roofing
 * step by itself.
 */
#include <gtest/gtest.h>

#include "tests/server/light/light_fixture.h"

namespace orrvik_server::light {
namespace {

using testing::BlockValue;
using testing::kGlass;
using testing::kRedLamp;
using testing::kSmoky;
using testing::kSun;
using testing::LightTest;

const LightLayer kDark{LightLayer::Uniform{0}};
const LightLayer kFullSun{LightLayer::Uniform{kSun}};

TEST_F(LightTest, LoneAirChunkIsUniformFullSun) {
  chunk({0, 0, 0}, 0);
  EXPECT_EQ(light({0, 0, 0}), (Touched{{0, 0, 0}}));
  EXPECT_EQ(layer({0, 0, 0}), kFullSun);
  EXPECT_EQ(lighting_.solid_chunks, 0u);
}

TEST_F(LightTest, BlockInFullSunShadesTheColumnBelowToFourteenUntilRemoved) {
  chunk({0, 0, 0}, 0);
  (void)light({0, 0, 0});
  const BlockPos top{8, 15, 8};
  EXPECT_EQ(edit(top, BlockValue::Full{stone_}), (Touched{{0, 0, 0}}));
  EXPECT_EQ(lighting_.at(top), 0);
  for (std::int32_t y = 0; y < 15; ++y) {
    // The block cuts off the direct sun, but the columns beside it still hold 15, and a step
    // sideways costs one: 14 at every height.
    EXPECT_EQ(lighting_.at({8, y, 8}), 0xE000) << y;
  }
  EXPECT_EQ(lighting_.at({7, 3, 8}), kSun);

  EXPECT_EQ(edit(top, BlockValue::Full{0}), (Touched{{0, 0, 0}}));
  EXPECT_EQ(lighting_.at(top), kSun);
  EXPECT_EQ(lighting_.at({8, 0, 8}), kSun);
  EXPECT_EQ(layer({0, 0, 0}), kFullSun);  // compacted again
  // Writing the same block again changes no light.
  EXPECT_TRUE(edit(top, BlockValue::Full{0}).empty());
}

TEST_F(LightTest, LampLightCrossesIntoTheNeighbourChunkAndBothAreReported) {
  chunk({0, 0, 0}, 0);
  chunk({1, 0, 0}, 0);
  (void)light({0, 0, 0});
  (void)light({1, 0, 0});
  const BlockPos lamp{15, 8, 8};
  // Red from x = 15 fades out before x = 30, so it stays within chunk x = 1, which ends at 31.
  EXPECT_EQ(edit(lamp, BlockValue::Full{kRedLamp}), (Touched{{0, 0, 0}, {1, 0, 0}}));
  EXPECT_EQ(lighting_.at(lamp), 0x0F00 | 0);  // a whole lamp is opaque to the sky
  EXPECT_EQ(lighting_.at({16, 8, 8}), kSun | 0x0E00);
  EXPECT_EQ(lighting_.at({18, 8, 8}), kSun | 0x0C00);
  EXPECT_EQ(edit(lamp, BlockValue::Full{0}), (Touched{{0, 0, 0}, {1, 0, 0}}));
  EXPECT_EQ(lighting_.at({16, 8, 8}), kSun);
  EXPECT_EQ(layer({1, 0, 0}), kFullSun);
}

TEST_F(LightTest, LampInTheDarkFadesByOnePerBlockAndByTheFalloffThroughSmokyGlass) {
  chunk({0, 0, 0}, 0);
  chunk({0, 1, 0}, stone_);
  // The chunk below is resident but has no light yet, so there is nothing to take from it and it
  // is not reported.
  EXPECT_EQ(light({0, 1, 0}), (Touched{{0, 1, 0}}));  // solid: the shortcut
  EXPECT_EQ(lighting_.solid_chunks, 1u);
  (void)light({0, 0, 0});
  EXPECT_EQ(layer({0, 0, 0}), kDark) << "no sky under a stone chunk";

  put({7, 8, 8}, BlockValue::Full{kSmoky});
  (void)edit({8, 8, 8}, BlockValue::Full{kRedLamp});
  EXPECT_EQ(lighting_.at({8, 8, 8}), 0x0F00);
  EXPECT_EQ(lighting_.at({9, 8, 8}), 0x0E00);
  EXPECT_EQ(lighting_.at({10, 8, 8}), 0x0D00);
  // The falloff replaces the usual loss of one instead of adding to it, which would give 11 here.
  EXPECT_EQ(lighting_.at({7, 8, 8}), 0x0C00);  // 15 less the falloff 3
  EXPECT_EQ(lighting_.at({6, 8, 8}), 0x0B00);

  (void)edit({8, 8, 8}, BlockValue::Full{0});
  EXPECT_EQ(layer({0, 0, 0}), kDark);
}

TEST_F(LightTest, SolidChunkArrivingAboveTakesTheSkyFromTheChunkBelow) {
  chunk({0, 0, 0}, 0);
  (void)light({0, 0, 0});
  ASSERT_EQ(layer({0, 0, 0}), kFullSun);
  chunk({0, 1, 0}, stone_);
  // The lower chunk was lit under an open sky, so the arriving roof must take that sun back and
  // report both chunks.
  EXPECT_EQ(light({0, 1, 0}), (Touched{{0, 0, 0}, {0, 1, 0}}));
  EXPECT_EQ(layer({0, 1, 0}), kDark);
  EXPECT_EQ(layer({0, 0, 0}), kDark);
}

TEST_F(LightTest, GlassAirAndMixedChunksAreLitTheFullWay) {
  chunk({0, 0, 0}, kGlass);
  (void)light({0, 0, 0});
  EXPECT_EQ(lighting_.solid_chunks, 0u);
  EXPECT_EQ(layer({0, 0, 0}), kFullSun);  // sun passes straight down through clear glass

  chunk({2, 0, 0}, stone_);
  // One air block inside the stone rules out the shortcut for a chunk of a single solid material,
  // yet no light reaches it.
  put({40, 3, 3}, BlockValue::Full{0});
  (void)light({2, 0, 0});
  EXPECT_EQ(lighting_.solid_chunks, 0u);
  EXPECT_EQ(layer({2, 0, 0}), kDark);
}

TEST_F(LightTest, RoofOverAChunkWithoutLightChangesNothing) {
  chunk({0, 1, 0}, stone_);
  // The entry already in the set must survive: roofing may add to the caller's set but not clear
  // it.
  Touched touched{{5, 5, 5}};
  lighting_.roof_over_below("overworld", world(), {0, 1, 0}, touched, dry_);
  EXPECT_EQ(touched, (Touched{{5, 5, 5}}));
  EXPECT_TRUE(lighting_.layers.empty());
}

}  // namespace
}  // namespace orrvik_server::light
