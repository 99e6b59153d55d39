/*
 * Checks the 16-bit fluid word and the chunk layer that stores 4096 of them. A layer holds its
 * word array only while at least one block is wet: set creates the array, keeps wet_count in step
 * with each change and drops the array when the count returns to zero. A dry layer therefore has a
 * null wet() and compares equal to a new one.
 */
#include "core/fluid/layer.h"

#include <gtest/gtest.h>

#include <vector>

namespace orrvik_core::fluid::layer {
namespace {

constexpr Fluid kWater5 = make_word(1, 5);
constexpr Fluid kLava27 = make_word(2, 27);

TEST(FluidWord, WetAndValidFollowTheBits) {
  struct Case {
    Fluid word;
    bool wet;
    bool valid;
  };
  // In these cases a valid word is 0, or has an amount of 1 to 27 in the low five bits, an id of 1
  // to 15 in the next four, and nothing above. Being wet is a looser test: 0x003C is wet with its
  // amount of 28, yet not valid.
  const Case cases[] = {
      {0x0000, false, true},   // dry
      {0x0020, false, false},  // id 1, amount 0
      {0x001B, false, false},  // amount 27, id 0
      {0x003B, true, true},    // id 1, amount 27
      {0x003C, true, false},   // amount 28
      {0x0221, true, false},   // bit 9 set
      {0x1021, true, false},   // bit 12 counts as an id bit for wetness
      {0x01E1, true, true},    // id 15, amount 1
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_wet(c.word), c.wet) << c.word;
    EXPECT_EQ(is_valid(c.word), c.valid) << c.word;
  }
  EXPECT_EQ(amount_of(kLava27), 27u);
  EXPECT_EQ(id_bits(kLava27), 2u);
}

TEST(FluidLayer, SetAllocatesOnFirstWetWordAndDropsWithTheLast) {
  FluidLayer layer;
  // The result of set tells whether the stored word changed, so writing dry over dry answers false
  // and allocates nothing.
  EXPECT_FALSE(layer.set(1, 2, 3, 0));
  EXPECT_TRUE(layer.is_dry());
  EXPECT_EQ(layer.wet(), nullptr);

  EXPECT_TRUE(layer.set(1, 2, 3, kWater5));
  ASSERT_NE(layer.wet(), nullptr);
  EXPECT_EQ(layer.wet()->wet_count, 1u);
  EXPECT_EQ(layer.wet()->words.size(), kChunkBlocks);
  EXPECT_EQ(layer.get(1, 2, 3), kWater5);
  // The index is x + 16 * y + 256 * z in argument order, here 1 + 32 + 768 = 801.
  EXPECT_EQ(layer.at(1 + 16 * 2 + 256 * 3), kWater5);
  EXPECT_FALSE(layer.set(1, 2, 3, kWater5));

  // A wet word over a wet word keeps the count; a second block raises it.
  EXPECT_TRUE(layer.set(1, 2, 3, kLava27));
  EXPECT_EQ(layer.wet()->wet_count, 1u);
  EXPECT_TRUE(layer.set(15, 15, 15, kWater5));
  EXPECT_EQ(layer.wet()->wet_count, 2u);

  EXPECT_TRUE(layer.set(15, 15, 15, 0));
  EXPECT_EQ(layer.wet()->wet_count, 1u);
  EXPECT_TRUE(layer.set(1, 2, 3, 0));
  EXPECT_TRUE(layer.is_dry());
  EXPECT_EQ(layer.get(1, 2, 3), 0);
  EXPECT_EQ(layer, FluidLayer{});
}

TEST(FluidLayer, FromBlocksCountsWetWordsAndPadsOrTrims) {
  EXPECT_TRUE(FluidLayer::from_blocks({}).is_dry());
  EXPECT_TRUE(FluidLayer::from_blocks(std::vector<Fluid>(4096, 0)).is_dry());

  std::vector<Fluid> ten(10, 0);
  ten[7] = kWater5;
  const auto layer = FluidLayer::from_blocks(ten);
  ASSERT_NE(layer.wet(), nullptr);
  EXPECT_EQ(layer.wet()->wet_count, 1u);
  EXPECT_EQ(layer.at(7), kWater5);
  for (std::size_t i = 10; i < kChunkBlocks; ++i) ASSERT_EQ(layer.at(i), 0) << i;

  // Words past the chunk are ignored, even wet ones.
  std::vector<Fluid> long_list(5000, 0);
  // Index 4096 is the first one past the chunk.
  long_list[4096] = kWater5;
  EXPECT_TRUE(FluidLayer::from_blocks(long_list).is_dry());
}

TEST(FluidLayer, CopiesAreDeep) {
  FluidLayer a;
  a.set(0, 0, 0, kWater5);
  FluidLayer b = a;
  b.set(0, 0, 0, kLava27);
  EXPECT_EQ(a.get(0, 0, 0), kWater5);
  EXPECT_EQ(b.get(0, 0, 0), kLava27);
}

}  // namespace
}  // namespace orrvik_core::fluid::layer
