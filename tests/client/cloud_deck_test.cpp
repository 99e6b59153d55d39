// The cloud pass's numbers without a GPU: quality words, cube sizes, the occupancy squares,
// the reduced target, the shade strength and the cloud map's bookkeeping.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>

#include "client/render/cloud_deck.h"
#include "client/render/cloud_occupancy.h"
#include "client/render/clouds.h"

namespace cloud_deck_test {

namespace clouds = client::render::clouds;
namespace occupancy = client::render::cloud_occupancy;
using clouds::Quality;
using orrvik_core::atmosphere::CloudLayer;
using orrvik_core::atmosphere::CloudMap;

CloudLayer layer_of(float cell, std::uint8_t detail) {
  CloudLayer l;
  l.cell = cell;
  l.detail = detail;
  return l;
}

// A pass without a device, with a layer of cell 8 at `quality`.
clouds::GpuPass deck_at(Quality quality) {
  // The default Gpu holds no device, yet prepare still fills the block, the shade and the
  // placements, which is all these tests read. Layer and quality are plain fields, so a test may
  // change them between two calls of prepare.
  clouds::GpuPass pass(client::render::Gpu{}, std::nullopt);
  pass.layer = layer_of(8, 1);
  pass.quality = quality;
  return pass;
}

clouds::FrameInputs frame(std::uint32_t width, std::uint32_t height, std::uint8_t lighting = 1) {
  clouds::FrameInputs in;
  in.width = width;
  in.height = height;
  in.lighting = lighting;
  // The expected view[0] derives from this angle: 0.001 at full size, 0.002 when the target is
  // halved and one of its pixels spans two of the frame's.
  in.pixel_angle = 0.001f;
  return in;
}

TEST(CloudQuality, ReadsTheSevenWordsAndWritesBackTheFour) {
  // Three qualities have two spellings each: coarse and low, medium and normal, fine and high.
  // Only the second set of checks fixes which one is written back.
  const std::pair<const char*, Quality> cases[] = {
      {"off", Quality::Off},       {"coarse", Quality::Low}, {"low", Quality::Low},
      {"medium", Quality::Medium}, {"normal", Quality::Medium}, {"fine", Quality::High},
      {"high", Quality::High}};
  for (const auto& [word, quality] : cases) {
    EXPECT_EQ(clouds::quality_from_name(word), quality) << word;
  }
  EXPECT_EQ(clouds::quality_name(Quality::Low), "low");
  EXPECT_EQ(clouds::quality_name(Quality::Medium), "medium");
  EXPECT_EQ(clouds::quality_name(Quality::High), "high");
  EXPECT_EQ(clouds::quality_name(Quality::Off), "off");
  // Matching is case-sensitive, and an unknown word gives no value rather than a default.
  EXPECT_FALSE(clouds::quality_from_name("Fine"));
  EXPECT_FALSE(clouds::quality_from_name("ultra"));
}

TEST(CloudCubes, FollowTheQualityAndTheDetail) {
  const std::optional<CloudLayer> l = layer_of(8, 4);
  // With cell 8 the large cube is twice the cell at Low, the cell itself at Medium and half of it
  // at High. Off and a missing layer both give 0.
  EXPECT_EQ(clouds::cubes_of(l, Quality::Low).large, 16);
  EXPECT_EQ(clouds::cubes_of(l, Quality::Medium).large, 8);
  EXPECT_EQ(clouds::cubes_of(l, Quality::High).large, 4);
  EXPECT_EQ(clouds::cubes_of(l, Quality::High).small, 1);
  EXPECT_EQ(clouds::cubes_of(l, Quality::Off).large, 0);
  EXPECT_EQ(clouds::cubes_of(std::nullopt, Quality::High).large, 0);
  // The smallest cell still gives a cube of at least one block and half a block.
  const std::optional<CloudLayer> tiny = layer_of(1, 4);
  // Half of cell 1 would be 0.5, so the large cube is raised to 1.
  EXPECT_EQ(clouds::cubes_of(tiny, Quality::High).large, 1);
  EXPECT_EQ(clouds::cubes_of(tiny, Quality::High).small, 0.5f);
}

TEST(CloudOccupancy, SquaresCoverTheReachWithinTheirCaps) {
  // A reach of 3000 either way is 375 cells of 16 across, which fits in 448. With cells of 4 it
  // would be 1500, so the side stops at 512.
  EXPECT_EQ(occupancy::place(3000, 16, 0.001f).side, 448u);
  EXPECT_EQ(occupancy::place(3000, 4, 0.001f).side, 512u);
  EXPECT_EQ(occupancy::place(0, 4, 0.001f).side, 128u);  // round-down(64) + 64
  // 1 / (9 × 0.001) = 111 cells: at most 2 × 111 + 8 a side for the finer levels.
  const occupancy::Placement p = occupancy::place(3000, 4, 0.001f);
  EXPECT_EQ(p.max_side, 230u);
  // The sides halve from 512 (512, 256, 128, 64, 32, 16), and the first two are cut to the 230
  // found above.
  EXPECT_EQ(p.sides, (std::array<std::uint32_t, 6>{230, 230, 128, 64, 32, 16}));
  // The squares lie side by side from column 1, each starting where the one before ends: 1 + 230 =
  // 231, 231 + 230 = 461, 461 + 128 = 589. The last ends at 685 + 16 = 701, the width, and the
  // tallest gives the height.
  EXPECT_EQ(p.columns, (std::array<std::uint32_t, 6>{1, 231, 461, 589, 653, 685}));
  EXPECT_EQ(p.width, 701u);
  EXPECT_EQ(p.height, 230u);
  // A vanishing pixel angle caps the finer levels at 504 + 8 rather than overflowing.
  EXPECT_EQ(occupancy::place(3000, 4, 0).max_side, 512u);
}

TEST(CloudPrepare, TheReducedTargetFollowsQualityAndFrame) {
  auto medium = deck_at(Quality::Medium);
  // Odd sizes round up so the last column and row stay covered: 1001 / 2 gives 501 and 601 / 2
  // gives 301. Low divides by four, giving 251 and 151.
  medium.prepare({}, frame(1001, 601));
  ASSERT_TRUE(medium.half_size());
  EXPECT_EQ(*medium.half_size(), (std::array<std::uint32_t, 2>{501, 301}));
  EXPECT_EQ(medium.block().stars[3], 0);
  EXPECT_FLOAT_EQ(medium.block().view[0], 0.002f);

  auto low = deck_at(Quality::Low);
  low.prepare({}, frame(1001, 601));
  EXPECT_EQ(*low.half_size(), (std::array<std::uint32_t, 2>{251, 151}));
  // An empty frame drops the target made just before. stars[3] stays 0, so it follows the quality
  // and not whether a target exists.
  low.prepare({}, frame(0, 0));
  EXPECT_FALSE(low.half_size());
  EXPECT_EQ(low.block().stars[3], 0);

  auto high = deck_at(Quality::High);
  // High draws at the frame's own size: no reduced target, stars[3] set and the pixel angle left
  // as it was.
  high.prepare({}, frame(1001, 601));
  EXPECT_FALSE(high.half_size());
  EXPECT_EQ(high.block().stars[3], 1);
  EXPECT_FLOAT_EQ(high.block().view[0], 0.001f);

  auto off = deck_at(Quality::Off);
  off.prepare({}, frame(1001, 601));
  EXPECT_FALSE(off.half_size());
  EXPECT_EQ(off.block().stars[3], 1);
  EXPECT_EQ(off.block().colour[3], 0);  // nothing to march
  EXPECT_EQ(off.block().occupancy, (clouds::Vec4{0, 0, 0, 0}));
}

TEST(CloudPrepare, ShadeStrengthNeedsADeckAndALightingMode) {
  struct Case {
    Quality quality;
    std::uint8_t lighting;
    float strength;
  };
  // Either a lighting mode of 0 or quality Off is enough to bring the strength to 0. Modes 1 and 2
  // give the same 0.85.
  for (const Case& c : {Case{Quality::Low, 0, 0}, Case{Quality::Low, 1, 0.85f},
                        Case{Quality::High, 2, 0.85f}, Case{Quality::Off, 2, 0}}) {
    auto pass = deck_at(c.quality);
    pass.prepare({}, frame(64, 64, c.lighting));
    EXPECT_EQ(pass.shade().strength, c.strength) << int(c.lighting);
  }
}

TEST(CloudPrepare, ThePlacementsFollowTheCamera) {
  auto pass = deck_at(Quality::Low);
  pass.layer->base = 300;
  clouds::FrameInputs in = frame(64, 64);
  // A negative, fractional x tells rounding down from cutting towards zero: -5000.5 / 16 is
  // -312.53, which must become cell -313 and not -312.
  in.camera = {-5000.5, 70, 3000};
  pass.prepare({}, in);
  const auto& b = pass.block();
  // floor((x − 2048) / 16) × 16
  EXPECT_EQ(b.shadow, (clouds::Vec4{-7056, 944, 4096, 0}));
  // The shadow corner relative to the camera: -7056 + 5000.5 = -2055.5 and 944 - 3000 = -2056.
  // Then one over the 4096 width, and the layer's base above the camera, 300 - 70 = 230.
  EXPECT_EQ(pass.shade().placement, (clouds::Vec4{-2055.5f, -2056, 1.0f / 4096, 230}));
  // The camera's base cell on the cube-16 grid; the side for reach 3000.
  EXPECT_EQ(b.occupancy[0], -313);
  EXPECT_EQ(b.occupancy[1], 187);
  EXPECT_EQ(b.occupancy[2], 448);
  // The texture grew to hold the squares, and never shrinks.
  const auto grown = pass.occupancy();
  EXPECT_GE(grown.width, pass.placement().width);
  pass.quality = Quality::Off;
  pass.prepare({}, in);
  EXPECT_EQ(pass.occupancy().width, grown.width);
  EXPECT_EQ(pass.occupancy().height, grown.height);
}

TEST(CloudMapOnDeck, TheSameMapChangesNothingAndNoneZeroesTheBlock) {
  auto pass = deck_at(Quality::Low);
  auto map = std::make_shared<CloudMap>();
  map->origin_x = -64;
  map->origin_z = 32;
  map->cell = 16;
  map->size = 4;
  // Bytes stand for fractions of 255: 51 is 0.2, 204 is 0.8 and 102 is 0.4. The block reports the
  // highest cell of the 4 by 4 map, so a single raised cell is enough to show up.
  map->cover.assign(16, 51);
  map->cover[5] = 204;
  map->darkness.assign(16, 0);
  map->altocumulus.assign(16, 0);
  map->altocumulus[2] = 102;
  pass.state.emplace();
  // Differs from the map's 0.8, so genera[3] shows which source was used: the map while one is
  // set, this state once it is gone.
  pass.state->cover = 0.1f;
  pass.state->stratocumulus = 0.3f;
  pass.set_map({}, map);
  pass.prepare({}, frame(64, 64));
  EXPECT_EQ(pass.block().map, (clouds::Vec4{-64, 32, 16, 4}));
  EXPECT_FLOAT_EQ(pass.block().genera[3], 0.8f);
  EXPECT_FLOAT_EQ(pass.block().genera_reach[0], 0.3f);  // the state's; the map has no list
  EXPECT_FLOAT_EQ(pass.block().genera_reach[1], 0.4f);
  EXPECT_EQ(pass.block().genera_reach[2], 0);

  // Copied because prepare writes into the same block again. The memcmp below covers all its
  // bytes, so a change in any field is noticed.
  const auto before = pass.block();
  pass.set_map({}, map);
  pass.prepare({}, frame(64, 64));
  EXPECT_EQ(pass.map(), map);
  EXPECT_EQ(std::memcmp(&before, &pass.block(), sizeof before), 0);

  pass.set_map({}, nullptr);
  pass.prepare({}, frame(64, 64));
  EXPECT_EQ(pass.map(), nullptr);
  EXPECT_EQ(pass.block().map, (clouds::Vec4{0, 0, 0, 0}));
  EXPECT_FLOAT_EQ(pass.block().genera[3], 0.1f);
}

}  // namespace cloud_deck_test
