#include "core/light/propagate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "tests/core/support/lit_world.h"

namespace orrvik_core::light::propagate {
namespace {

using testing::LitWorld;

constexpr MaterialId kStone = 2;
constexpr MaterialId kLamp = 3;   // a whole block: closed on every face
constexpr MaterialId kGlass = 4;  // clear, falloff 1
constexpr MaterialId kWater = 5;  // clear, falloff 2
constexpr MaterialId kMurk = 6;   // clear, falloff 3
constexpr MaterialId kTorch = 7;  // clear, emits

constexpr Light red(unsigned level) {
  return static_cast<Light>(level << 8);
}
constexpr Light sun(unsigned level) {
  return static_cast<Light>(level << 12);
}

class PropagateTest : public ::testing::Test {
 protected:
  PropagateTest() {
    world.hold({-1, -1, -1}, {1, 1, 1});
    world.emits[kLamp] = red(14);
    world.emits[kTorch] = red(10) | 0x005;  // red 10, blue 5
    world.clear = {kGlass, kWater, kMurk, kTorch};
    world.falloffs = {{kGlass, 1}, {kWater, 2}, {kMurk, 3}};
  }

  std::uint8_t red_at(const BlockPos& p) { return channel_level(world.light(p), kRed); }

  LitWorld world;
  Queue queue;
};

TEST(LightWord, ChannelsAreFourBitFieldsSunFirst) {
  EXPECT_EQ(channel_level(0x1234, kSun), 1);
  EXPECT_EQ(channel_level(0x1234, kRed), 2);
  EXPECT_EQ(channel_level(0x1234, kGreen), 3);
  EXPECT_EQ(channel_level(0x1234, kBlue), 4);
  EXPECT_EQ(with_channel(0x1234, kGreen, 0xF), 0x12F4);
  EXPECT_EQ(neighbour({INT32_MAX, 0, 0}, 1), (BlockPos{INT32_MIN, 0, 0}));
}

TEST(LightWord, RaisingTakesPerChannelTheLargerOfTheLevelAndWhatArrives) {
  // The rule channel by channel: the level lost is the falloff, at least 1; full sunlight
  // falling straight into a block without falloff keeps its 15.
  const auto by_channel = [](Light current, Light source, unsigned direction,
                             std::uint8_t falloff) {
    Light out = 0;
    for (std::uint8_t c = 0; c < 4; ++c) {
      const std::uint8_t level = channel_level(source, c);
      const int loss = falloff > 1 ? falloff : 1;
      int in = level > loss ? level - loss : 0;
      if (c == kSun && level == 15 && direction == kDown && falloff == 0) in = 15;
      out = with_channel(out, c,
                         static_cast<std::uint8_t>(std::max<int>(channel_level(current, c), in)));
    }
    return out;
  };
  // Every pair of levels in each channel, each direction and falloff...
  for (unsigned direction = 0; direction < 6; ++direction) {
    for (std::uint8_t falloff = 0; falloff < 16; ++falloff) {
      for (unsigned a = 0; a < 16; ++a) {
        for (unsigned b = 0; b < 16; ++b) {
          const auto current = static_cast<Light>(a * 0x1111u);
          const auto source = static_cast<Light>(b * 0x1111u);
          ASSERT_EQ(detail::raised(current, source, direction, falloff),
                    by_channel(current, source, direction, falloff))
              << a << " " << b << " " << direction << " " << int{falloff};
        }
      }
    }
  }
  // ...and words whose channels differ.
  std::uint32_t state = 1;
  for (int n = 0; n < 200'000; ++n) {
    state = state * 1664525u + 1013904223u;
    const auto current = static_cast<Light>(state >> 16);
    state = state * 1664525u + 1013904223u;
    const auto source = static_cast<Light>(state >> 16);
    const unsigned direction = (state >> 4) % 6;
    const auto falloff = static_cast<std::uint8_t>(state & 0xF);
    ASSERT_EQ(detail::raised(current, source, direction, falloff),
              by_channel(current, source, direction, falloff));
  }
}

TEST_F(PropagateTest, SeedingANonEmittingBlockDoesNothing) {
  seed_emission(world, {0, 0, 0}, queue);
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(world.writes, 0u);
}

TEST_F(PropagateTest, AClosedLampStillLightsItsNeighboursByTheirFalloff) {
  const BlockPos lamp{4, 4, 4};
  world.place(lamp, kLamp);
  world.place({5, 4, 4}, kGlass);  // falloff 1
  world.place({4, 5, 4}, kMurk);   // falloff 3
  world.place({4, 4, 5}, kStone);  // closed towards the lamp
  seed_emission(world, lamp, queue);

  EXPECT_EQ(world.light(lamp), red(14));
  EXPECT_EQ(red_at({3, 4, 4}), 13);
  EXPECT_EQ(red_at({5, 4, 4}), 13);
  EXPECT_EQ(red_at({4, 3, 4}), 13);
  EXPECT_EQ(red_at({4, 5, 4}), 11);
  EXPECT_EQ(red_at({4, 4, 3}), 13);
  EXPECT_EQ(red_at({4, 4, 5}), 0);
  EXPECT_EQ(queue, (Queue{lamp, {3, 4, 4}, {5, 4, 4}, {4, 3, 4}, {4, 5, 4}, {4, 4, 3}}));
}

TEST_F(PropagateTest, FullSunFallsThroughClearBlocksAndFadesSideways) {
  // A column at x = z = 0 from y = 15 down; water at y = 5.
  const BlockPos top{0, 15, 0};
  world.place({0, 5, 0}, kWater);
  world.place({0, 4, 0}, kStone);
  world.set_light(top, sun(15));
  queue.push_back(top);
  flood(world, queue);

  for (std::int32_t y = 6; y <= 15; ++y)
    EXPECT_EQ(channel_level(world.light({0, y, 0}), kSun), 15) << y;
  EXPECT_EQ(channel_level(world.light({0, 5, 0}), kSun), 13);
  EXPECT_EQ(channel_level(world.light({0, 4, 0}), kSun), 0);
  EXPECT_EQ(channel_level(world.light({1, 15, 0}), kSun), 14);
  EXPECT_EQ(channel_level(world.light({3, 15, 0}), kSun), 12);
  // Light that once left the column fades by at least one per block, also downwards: below
  // the stone it arrives around the side, 14, 13, 12, 11, 10.
  EXPECT_EQ(channel_level(world.light({1, 5, 0}), kSun), 13);
  EXPECT_EQ(channel_level(world.light({0, 3, 0}), kSun), 10);
}

TEST_F(PropagateTest, ASlabPassesLightThroughItsOpenFacesOnly) {
  // Cells of the bottom layer filled: open on every face but −y.
  const BlockPos slab{0, 1, 0};
  world.place(slab, block::Partial{kStone, 0x1C0E07});
  ASSERT_EQ(world.faces(slab), 59);
  world.set_light(slab, red(10));
  queue.push_back(slab);
  flood(world, queue);
  EXPECT_EQ(red_at({0, 2, 0}), 9);
  EXPECT_EQ(red_at({1, 1, 0}), 9);
  EXPECT_EQ(red_at({0, 0, 0}), 7);  // around the side, not through the floor
}

TEST_F(PropagateTest, FloodSkipsDarkPositionsAndUnheldChunks) {
  queue.push_back({0, 0, 0});  // dark: ignored
  flood(world, queue);
  EXPECT_EQ(world.writes, 0u);

  // A light at the edge of the held box does not reach past it.
  const BlockPos edge{31, 0, 0};
  world.set_light(edge, red(5));
  queue.push_back(edge);
  flood(world, queue);
  EXPECT_EQ(red_at({30, 0, 0}), 4);
  EXPECT_EQ(world.faces({32, 0, 0}), std::nullopt);
  EXPECT_EQ(world.light({32, 0, 0}), 0);
}

TEST_F(PropagateTest, TheStrongerOfTwoSourcesWinsAndAWeakerOneNeverLowers) {
  world.set_light({0, 0, 0}, red(10));
  world.set_light({4, 0, 0}, red(6));
  queue = {{0, 0, 0}, {4, 0, 0}};
  flood(world, queue);
  EXPECT_EQ(red_at({2, 0, 0}), 8);
  EXPECT_EQ(red_at({3, 0, 0}), 7);

  world.set_light({2, 1, 0}, red(1));  // a weaker arrival later
  const std::size_t writes = world.writes;
  queue = {{2, 1, 0}};
  flood(world, queue);
  EXPECT_EQ(red_at({2, 0, 0}), 8);
  EXPECT_EQ(world.writes, writes);
}

TEST_F(PropagateTest, RemoveKeepsLightWithAnotherSourceAndClearsTheRest) {
  // start had red 8; its +x neighbour holds red 9 (a torch's), its −x neighbour red 7
  // which itself lit red 6 further on.
  const BlockPos start{0, 0, 0};
  world.set_light({1, 0, 0}, red(9) | 0x003);
  world.set_light({-1, 0, 0}, red(7) | 0x030);
  world.set_light({-2, 0, 0}, red(6));
  Queue refill;
  remove(world, start, kRed, 8, refill);

  EXPECT_EQ(world.light({1, 0, 0}), red(9) | 0x003);
  EXPECT_EQ(world.light({-1, 0, 0}), 0x030);  // red cleared, green kept
  EXPECT_EQ(world.light({-2, 0, 0}), 0);
  EXPECT_EQ(refill, (Queue{{1, 0, 0}}));
}

TEST_F(PropagateTest, RemovingSunClearsAFallingColumn) {
  const BlockPos top{0, 15, 0};
  world.set_light(top, sun(15));
  queue.push_back(top);
  flood(world, queue);
  world.set_light(top, 0);
  Queue refill;
  remove(world, top, kSun, 15, refill);
  flood(world, refill);
  EXPECT_TRUE(world.lit_blocks().empty());
}

// The rule a red lamp's light follows in open air: 14 at the lamp, one less per block of
// taxicab distance, nothing from 14 blocks away.
TEST_F(PropagateTest, ALampLightsAcrossAChunkBorderAndLeavesNothingWhenRemoved) {
  const BlockPos lamp{0, 4, 4};  // the chunk border lies between x = -1 and x = 0
  world.place(lamp, kLamp);
  seed_emission(world, lamp, queue);
  flood(world, queue);

  std::size_t lit = 0;
  for (const auto& [chunk, held] : world.chunks) {
    for (std::uint32_t i = 0; i < kChunkBlocks; ++i) {
      const BlockPos p = chunk.block_at(BlockPos::from_local_index(i));
      const int d = std::abs(p.x - lamp.x) + std::abs(p.y - lamp.y) + std::abs(p.z - lamp.z);
      const int expected = std::max(0, 14 - d);
      ASSERT_EQ(world.light(p), red(expected)) << p.x << "," << p.y << "," << p.z;
      lit += expected > 0 ? 1 : 0;
    }
  }
  EXPECT_EQ(red_at({-13, 4, 4}), 1);
  EXPECT_GT(lit, 1000u);

  // Removing it: the block's own light becomes its new emission (none), the red channel that
  // dropped is removed, then whatever else is lit floods back.
  world.place(lamp, material::kAir);
  world.set_light(lamp, world.emission(lamp));
  Queue refill;
  remove(world, lamp, kRed, 14, refill);
  seed_emission(world, lamp, refill);
  flood(world, refill);
  EXPECT_TRUE(world.lit_blocks().empty());
}

TEST_F(PropagateTest, RemovingOneOfTwoLightsRefillsFromTheOther) {
  world.place({-6, 0, 0}, kTorch);
  world.place({6, 0, 0}, kTorch);
  seed_emission(world, {-6, 0, 0}, queue);
  seed_emission(world, {6, 0, 0}, queue);
  flood(world, queue);

  world.place({-6, 0, 0}, material::kAir);
  const Light before = world.light({-6, 0, 0});
  world.set_light({-6, 0, 0}, 0);
  Queue refill;
  for (const std::uint8_t c : {kSun, kRed, kGreen, kBlue}) {
    if (channel_level(before, c) != 0)
      remove(world, {-6, 0, 0}, c, channel_level(before, c), refill);
  }
  flood(world, refill);

  // The same as lighting the right torch alone.
  LitWorld only_right;
  only_right.emits = world.emits;
  only_right.clear = world.clear;
  only_right.hold({-1, -1, -1}, {1, 1, 1});
  only_right.place({6, 0, 0}, kTorch);
  Queue q;
  seed_emission(only_right, {6, 0, 0}, q);
  flood(only_right, q);
  EXPECT_EQ(world.lit_blocks(), only_right.lit_blocks());
}

TEST(Region, WalksEveryPositionOnceXFastest) {
  const Region r{{-1, 0, 5}, {0, 1, 5}};
  std::vector<BlockPos> seen;
  for (const BlockPos& p : r.blocks()) seen.push_back(p);
  EXPECT_EQ(seen, (std::vector<BlockPos>{{-1, 0, 5}, {0, 0, 5}, {-1, 1, 5}, {0, 1, 5}}));

  const Region chunk{{16, 0, 0}, {31, 15, 15}};
  std::size_t n = 0;
  for (const BlockPos& p : chunk.blocks()) {
    EXPECT_EQ(p.local_index(), n);
    ++n;
  }
  EXPECT_EQ(n, 4096u);

  const Region empty{{1, 0, 0}, {0, 0, 0}};
  EXPECT_EQ(empty.blocks().begin(), std::default_sentinel);
  const Region edge{{INT32_MAX, INT32_MAX, INT32_MAX}, {INT32_MAX, INT32_MAX, INT32_MAX}};
  n = 0;
  for ([[maybe_unused]] const BlockPos& p : edge.blocks()) ++n;
  EXPECT_EQ(n, 1u);
}

}  // namespace
}  // namespace orrvik_core::light::propagate
