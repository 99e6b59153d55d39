/*
 * Checks the label hash and the keyed random streams against fixed numbers, then checks the
 * bounded, bool and float draws against raw next_u64 outputs. A stream is built from a seed, three
 * coordinates and a label, and equal inputs give equal streams, so a copy or a second stream
 * serves as the reference. Comparing whole streams after a draw shows how many steps it took as
 * well as what it returned.
 */
#include "core/base/rng.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>

namespace orrvik_core::detgen {
namespace {

TEST(LabelHash, IsFnv1a64OfTheBytes) {
  // With no bytes to mix in, the hash stays at the FNV offset basis; the static_assert also needs
  // the function to work at compile time.
  static_assert(label_hash("") == 0xcbf29ce484222325ull);
  EXPECT_EQ(label_hash(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(label_hash(labels::kScatter), 0x4a94c51b5f6a6081ull);
  EXPECT_EQ(label_hash("abc"), 0xe71fa2190541574bull);
}

TEST(StreamRng, ReferenceVector) {
  // Position (-1, 0, 2) also pins the zero-extension of negative coordinates: a
  // sign-extended -1 would give other state words.
  StreamRng rng(1, -1, 0, 2, "abc");
  EXPECT_EQ(rng.state(),
            (std::array<std::uint64_t, 4>{0x1f117795a293831cull, 0x5623055f755587b6ull,
                                          0x42567b0acccc08f2ull, 0xded548af5b0775c5ull}));
  EXPECT_EQ(rng.next_u64(), 0x419045121392767cull);

  StreamRng floats(1, -1, 0, 2, "abc");
  // Bits are compared, not values within a tolerance, so a result off by the last place fails.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(floats.next_f32()),
            std::bit_cast<std::uint32_t>(0.25610763f));
  EXPECT_EQ(std::bit_cast<std::uint32_t>(floats.next_f32()),
            std::bit_cast<std::uint32_t>(0.35184443f));

  // The first output, 0x4190..., is about 0.2561 of 2^64; times 27 that is 6.91, so the answer is
  // 6.
  StreamRng bounded(1, -1, 0, 2, "abc");
  EXPECT_EQ(bounded.below(27), 6u);
}

TEST(StreamRng, FromKeyIsSplitMix64) {
  // The first four outputs of SplitMix64 started at 0.
  EXPECT_EQ(StreamRng::from_key(0).state(),
            (std::array<std::uint64_t, 4>{0xe220a8397b1dcdafull, 0x6e789e6aa1b965f4ull,
                                          0x06c45d188009454full, 0xf88bb8a8724c81ecull}));
}

TEST(StreamRng, EveryPartOfTheKeyGivesAnotherStream) {
  struct Pos {
    std::int32_t x, y, z;
  };
  const StreamRng base(7, Pos{1, 2, 3}, "a");
  EXPECT_EQ(base, StreamRng(7, 1, 2, 3, "a"));
  EXPECT_NE(base, StreamRng(8, 1, 2, 3, "a"));
  EXPECT_NE(base, StreamRng(7, 0, 2, 3, "a"));
  EXPECT_NE(base, StreamRng(7, 1, 0, 3, "a"));
  EXPECT_NE(base, StreamRng(7, 1, 2, 0, "a"));
  EXPECT_NE(base, StreamRng(7, 1, 2, 3, "b"));
  EXPECT_NE(base, StreamRng(7, 1, 2, 3, ""));
}

TEST(StreamRng, BelowZeroAndOneTakeNoStepAndOneStep) {
  const StreamRng start(3, 0, 0, 0, "x");
  StreamRng rng = start;
  EXPECT_EQ(rng.below(0), 0u);
  EXPECT_EQ(rng, start);

  StreamRng stepped = start;
  stepped.next_u64();
  EXPECT_EQ(rng.below(1), 0u);
  EXPECT_EQ(rng, stepped);
}

TEST(StreamRng, RejectedDrawConsumesItsStep) {
  // For n = 2^63 + 1 every output whose product's low word is under 2^63 - 1 is
  // rejected: find a key whose first output is, and check the answer comes from the second.
  const std::uint64_t n = (1ull << 63) + 1;
  // This is 2^64 mod n, so nearly half of all outputs are rejected and the search ends soon.
  const std::uint64_t threshold = (1ull << 63) - 1;
  for (std::uint64_t seed = 0;; ++seed) {
    StreamRng raw(seed, 0, 0, 0, "reject");
    StreamRng rng = raw;
    const std::uint64_t first = raw.next_u64();
    if (static_cast<std::uint64_t>(first * n) >= threshold) continue;
    const std::uint64_t second = raw.next_u64();
    // The second output must be accepted, so that below() takes exactly the two steps raw took.
    if (static_cast<std::uint64_t>(second * n) < threshold) continue;
    const auto product = static_cast<unsigned __int128>(second) * n;
    EXPECT_EQ(rng.below(n), static_cast<std::uint64_t>(product >> 64)) << "seed " << seed;
    EXPECT_EQ(rng, raw);
    break;
  }
}

TEST(StreamRng, BoolAndFloatComeFromTheTopBitsOfOneStep) {
  StreamRng a(11, 4, 5, 6, labels::kDigCrumble);
  StreamRng b = a;
  for (int i = 0; i < 64; ++i) {
    const std::uint64_t v = b.next_u64();
    EXPECT_EQ(a.next_bool(), (v >> 63) == 1);
    // The shift by 40 leaves 24 bits, which a float holds exactly; the largest result, 16777215 /
    // 16777216, is still under 1.
    const std::uint64_t w = b.next_u64();
    const float f = a.next_f32();
    EXPECT_EQ(f, static_cast<float>(w >> 40) / 16777216.0f);
    EXPECT_LT(f, 1.0f);
  }
}

}  // namespace
}  // namespace orrvik_core::detgen
