/*
 * Pins how a square grid of float samples is created, read, scanned and rewritten. The tests build
 * a grid with Map::create, which refuses bad sizes, set its samples directly where known contents
 * are needed, and compare results exactly, often by bit pattern, so rounding and the order of
 * operations count. Samples lie row by row with x fastest, so column x of row z is at x + side *
 * z. Tests that rewrite samples also follow the revision counter, which starts at 0.
 */
#include "core/detgen/map.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "core/detgen/density.h"
#include "core/detgen/noise.h"
#include "tests/core/support/gen.h"

namespace orrvik_core::detgen::map {
namespace {

using testing::bits;
using testing::kInf;
using testing::kNaN;

// Each sample holds its own index, so a value read back tells its place: in a side of 32, 37 is
// column 5 of row 1. A float holds these whole numbers exactly, even at the largest side, where
// the last index is 1048575.
Map ramp(std::uint32_t side, std::uint32_t scale, std::int32_t ox, std::int32_t oz) {
  Map m = Map::create(side, scale, ox, oz).value();
  for (std::size_t i = 0; i < m.samples.size(); ++i) m.samples[i] = static_cast<float>(i);
  return m;
}

TEST(MapCreate, RefusalsComeSideFirst) {
  const auto texts = [](std::uint32_t side, std::uint32_t scale) {
    const auto m = Map::create(side, scale, 0, 0);
    return m ? std::string("made") : m.error().message();
  };
  EXPECT_EQ(texts(0, 1), "a map may be 1 to 1024 samples a side, not 0");
  // Both arguments are out of range here, so getting the side's message shows that the side is
  // checked before the scale.
  EXPECT_EQ(texts(1025, 0), "a map may be 1 to 1024 samples a side, not 1025");
  EXPECT_EQ(texts(4, 0), "a map's scale must be at least one block a sample");
  EXPECT_EQ(texts(1024, 1), "made");
  const Map m = Map::create(3, 2, -5, 7).value();
  EXPECT_EQ(m.samples, std::vector<float>(9, 0.0f));
  EXPECT_EQ(m.revision, 0u);
  EXPECT_TRUE(m.holds_together());
  // The chunk reaches past this small map; columns outside it read the edge samples, so they floor
  // to 0 as well.
  const auto heights = m.heightmap(-1, 2);
  for (const std::int32_t h : heights) EXPECT_EQ(h, 0);
  EXPECT_EQ(m.range_over(-100, 100, -100, 100), (noise::Interval{0.0f, 0.0f}));
}

TEST(MapSample, InterpolatesAlongXThenZ) {
  // Samples stand 16 blocks apart, at x 100, 116, 132 and z -50, -34, -18; the first three values
  // below are the row at z -50.
  Map m = Map::create(3, 16, 100, -50).value();
  m.samples = {1.0f, 5.0f, -2.0f, 3.0f, 0.5f, 8.0f, 7.0f, 7.0f, 7.0f};
  EXPECT_EQ(m.sample(100, -50), 1.0f);
  EXPECT_EQ(m.sample(108, -50), 1.0f + 0.5f * (5.0f - 1.0f));
  // x 3/16 of the way along, z 5/16.
  const float tx = 3.0f / 16.0f, tz = 5.0f / 16.0f;
  // x 119 is 19 blocks in, so column 1 and 3/16; z -45 is 5 blocks in, so row 0 and 5/16. The two
  // rows are interpolated along x first and then joined along z; the other order could round to
  // different bits.
  const float a0 = 5.0f + tx * (-2.0f - 5.0f);
  const float a1 = 0.5f + tx * (8.0f - 0.5f);
  EXPECT_EQ(bits(m.sample(119, -45)), bits(a0 + tz * (a1 - a0)));
  // Far west: the west column, still interpolated along z; beyond a corner: the corner.
  EXPECT_EQ(m.sample(-1'000'000, -50 + 8), 1.0f + 0.5f * (3.0f - 1.0f));
  EXPECT_EQ(m.sample(2'000'000'000, 2'000'000'000), 7.0f);
  // The far south-west corner: x − origin_x does not fit 32 bits, and wrapped it would read
  // the east edge; the difference is taken in 64 bits, so the field stays at the west edge.
  EXPECT_EQ(m.sample(-2'147'483'647 - 1, -2'147'483'647 - 1), 1.0f);
  // The largest x clamps to the east column, whose sample in row 0 is -2.
  EXPECT_EQ(m.sample(2'147'483'647, -50), -2.0f);
}

TEST(MapSample, ASideOfOneIsEverywhereItsSample) {
  Map m = Map::create(1, 5, 0, 0).value();
  m.samples[0] = 2.5f;
  // With one sample, both neighbours on each axis are that sample, so the interpolation adds a
  // multiple of 2.5 - 2.5 = 0.
  EXPECT_EQ(m.sample(-77, 1234), 2.5f);
  m.samples[0] = kInf;
  EXPECT_TRUE(std::isnan(m.sample(3, 3)));  // ∞ − ∞ in the interpolation
}

TEST(MapHeightmap, FloorsPerColumnInChunkOrder) {
  Map m = Map::create(1, 1, 0, 0).value();
  // The rule is a floor, not a truncation, so -0.1 gives -1. NaN becomes 0, and values outside the
  // 32-bit range stop at its ends.
  const std::pair<float, std::int32_t> cases[] = {
      {2.9f, 2}, {-0.1f, -1}, {kNaN, 0}, {3e9f, 2147483647}, {-3e9f, -2147483647 - 1}};
  for (const auto& [v, h] : cases) {
    m.samples[0] = v;
    EXPECT_EQ(m.heightmap(4, -4)[0], h) << v;
  }
  // The map covers -16 to 15 on both axes, so the chunk below reads columns 0 to 15 of rows 16 to
  // 31. Its first height is therefore 32 * 16 = 512.
  const Map r = ramp(32, 1, -16, -16);
  const auto heights = r.heightmap(-1, 0);  // columns x -16..-1, z 0..15
  for (std::int32_t z = 0; z < 16; ++z) {
    for (std::int32_t x = 0; x < 16; ++x) {
      EXPECT_EQ(heights[x + 16 * z], static_cast<std::int32_t>(x + 32 * (z + 16)));
    }
  }
}

TEST(MapRange, ScansTheRectangleOrTheWholeMap) {
  // The ramp runs from 0 to 39999, so the high end tells a whole-map answer from a scanned one: 65
  // * 64 = 4160 samples give the whole map, 64 * 64 = 4096 are scanned. The second query also
  // gives its ends high first.
  Map m = ramp(200, 3, 0, 0);
  // floor(0/3) = 0 to floor(189/3) + 1 = 64: 65 columns by 64 rows gives the whole map.
  EXPECT_EQ(m.range_over(0, 189, 0, 186), (noise::Interval{0.0f, 39999.0f}));
  // 64 by 64 scans only the rectangle, whose highest sample is (63, 63).
  EXPECT_EQ(m.range_over(186, 0, 186, 0), (noise::Interval{0.0f, 63.0f + 200.0f * 63.0f}));
  // NaN samples are skipped; only NaN gives (+inf, -inf).
  Map n = Map::create(2, 1, 0, 0).value();
  // Even a one-block query takes the next column and row for interpolation, so all four samples of
  // this 2 by 2 map count.
  n.samples = {kNaN, 4.0f, -1.0f, kNaN};
  EXPECT_EQ(n.range_over(0, 0, 0, 0), (noise::Interval{-1.0f, 4.0f}));
  n.samples = {kNaN, kNaN, kNaN, kNaN};
  EXPECT_EQ(n.range_over(0, 0, 0, 0), (noise::Interval{kInf, -kInf}));
}

TEST(MapOps, EveryRewriteRaisesTheRevision) {
  Map m = ramp(4, 1, 0, 0);
  // Sample 3 starts as 3, becomes 4.5 here and 9 after the doubling, with one revision for each
  // call.
  m.offset(1.5f);
  EXPECT_EQ(m.samples[3], 4.5f);
  m.scale_by(2.0f);
  EXPECT_EQ(m.samples[3], 9.0f);
  EXPECT_EQ(m.revision, 2u);
  // Equal bounds are accepted; only min above max, or NaN, is refused.
  ASSERT_TRUE(m.clamp(1, 1).has_value());
  EXPECT_EQ(m.samples, std::vector<float>(16, 1.0f));
  EXPECT_EQ(m.revision, 3u);
  ASSERT_TRUE(m.blur(0).has_value());
  EXPECT_EQ(m.revision, 3u);  // radius 0 changes nothing
  // The other map has a different scale and origin, which combining ignores: samples are paired by
  // index.
  ASSERT_TRUE(m.combine(ramp(4, 9, 50, 50), CombineMode::Add).has_value());
  EXPECT_EQ(m.revision, 4u);
}

TEST(MapOps, ClampRefusesReversedOrNaNBoundsAndKeepsNaNSamples) {
  Map m = ramp(2, 1, 0, 0);
  m.samples[1] = kNaN;
  const auto reversed = m.clamp(5, 1);
  ASSERT_FALSE(reversed.has_value());
  EXPECT_EQ(reversed.error().message(), "min > max, or either was NaN. min = 5.0, max = 1.0");
  // NaN compares false with everything, so a bare min > max test would let these bounds through.
  EXPECT_EQ(m.clamp(kNaN, 1.5f).error().message(),
            "min > max, or either was NaN. min = NaN, max = 1.5");
  // Neither refused clamp counted as a rewrite.
  EXPECT_EQ(m.revision, 0u);
  ASSERT_TRUE(m.clamp(0.5f, 2.5f).has_value());
  EXPECT_EQ(m.samples[0], 0.5f);
  EXPECT_TRUE(std::isnan(m.samples[1]));
  EXPECT_EQ(m.samples[3], 2.5f);
}

TEST(MapOps, CombineMatchesSidesOnlyAndSkipsNaNForMinAndMax) {
  Map a = Map::create(256, 1, 0, 0).value();
  const Map b = Map::create(128, 1, 0, 0).value();
  EXPECT_EQ(a.combine(b, CombineMode::Max).error().message(),
            "maps must match to combine: 256 x 256 against 128 x 128");
  EXPECT_EQ(a.revision, 0u);

  Map s = Map::create(1, 1, 0, 0).value();
  Map o = Map::create(1, 7, 3, 3).value();
  // Both samples are set afresh on every call, so no result leaks into the next case although
  // combine writes into s.
  const auto combined = [&](float sv, float ov, CombineMode how) {
    s.samples[0] = sv;
    o.samples[0] = ov;
    EXPECT_TRUE(s.combine(o, how).has_value());
    return s.samples[0];
  };
  // Min and Max pass over a NaN on either side and give NaN only when both are; Add lets a single
  // NaN through.
  EXPECT_EQ(combined(kNaN, 3.0f, CombineMode::Min), 3.0f);
  EXPECT_EQ(combined(3.0f, kNaN, CombineMode::Max), 3.0f);
  EXPECT_TRUE(std::isnan(combined(kNaN, kNaN, CombineMode::Min)));
  EXPECT_TRUE(std::isnan(combined(kNaN, 3.0f, CombineMode::Add)));
  EXPECT_EQ(combined(2.0f, 3.0f, CombineMode::Mul), 6.0f);
  EXPECT_EQ(combined(2.0f, -3.0f, CombineMode::Min), -3.0f);
}

TEST(MapBlur, SeparablePassesWithEdgeRepeats) {
  Map m = Map::create(4, 1, 0, 0).value();
  // The radius must stay below the side, so a map of one sample refuses even radius 1.
  EXPECT_EQ(m.blur(4).error().message(), "a blur radius of 4 is wider than a map 4 samples across");
  EXPECT_EQ(m.revision, 0u);
  Map single = Map::create(1, 1, 0, 0).value();
  EXPECT_FALSE(single.blur(1).has_value());

  Map r = ramp(5, 1, 0, 0);
  const std::vector<float> before = r.samples;
  ASSERT_TRUE(r.blur(4).has_value());  // radius side − 1 is accepted
  EXPECT_EQ(r.revision, 1u);
  // Reference: each pass sums k = −r..r in order over clamped indices and divides by 2r + 1.
  const auto pass = [](const std::vector<float>& in, std::int32_t side, std::int32_t radius,
                       bool along_x) {
    std::vector<float> out(in.size());
    // The divisor stays the same at the edges because repeated edge samples count in full. With
    // side 5 and radius 4, the first sample of row 0 sums 0 five times and then 1, 2, 3, 4, giving
    // 10 / 9.
    const float d = static_cast<float>(2 * radius + 1);
    for (std::int32_t j = 0; j < side; ++j) {
      for (std::int32_t i = 0; i < side; ++i) {
        float s = 0.0f;
        for (std::int32_t k = -radius; k <= radius; ++k) {
          const std::int32_t t =
              along_x ? std::clamp(i + k, 0, side - 1) : std::clamp(j + k, 0, side - 1);
          // Every window is summed afresh from low k to high, since float addition depends on
          // order; a running sum could end in other bits.
          s = s + (along_x ? in[j * side + t] : in[t * side + i]);
        }
        out[j * side + i] = s / d;
      }
    }
    return out;
  };
  const auto expected = pass(pass(before, 5, 4, true), 5, 4, false);
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(bits(r.samples[i]), bits(expected[i]));

  Map big = ramp(37, 1, 0, 0);
  // Whole numbers sum exactly in the first pass, so sines are used to make those sums round and
  // expose a different order of addition.
  for (float& v : big.samples) v = std::sin(v) * 100.0f;
  const auto big_before = big.samples;
  ASSERT_TRUE(big.blur(8).has_value());
  const auto big_expected = pass(pass(big_before, 37, 8, true), 37, 8, false);
  for (std::size_t i = 0; i < big_expected.size(); ++i) {
    ASSERT_EQ(bits(big.samples[i]), bits(big_expected[i]));
  }
}

TEST(MapNoise, SamplesTheWorldPointsOfTheGrid) {
  Map a = Map::create(4, 8, 16, -8).value();
  Map b = Map::create(4, 8, 32, -8).value();  // shares columns 2 and 3 of `a`
  const noise::NoiseParams p{3, 0.01f, 2.0f, 0.5f};
  a.noise(5, p, 3.0f);
  b.noise(5, p, 3.0f);
  EXPECT_EQ(a.revision, 1u);
  for (std::size_t j = 0; j < 4; ++j) {
    // Map a has x 16, 24, 32, 40 and map b has 32, 40, 48, 56. Equal bits at 32 and 40 show that
    // noise depends on the world position, not on the index in the map.
    EXPECT_EQ(bits(a.samples[j * 4 + 2]), bits(b.samples[j * 4 + 0]));
    EXPECT_EQ(bits(a.samples[j * 4 + 3]), bits(b.samples[j * 4 + 1]));
  }
  // The last argument of Map::noise is a plain factor, applied after the noise is computed, so
  // multiplying a bare fill by 3 must give the same bits.
  std::vector<float> plain(16);
  ASSERT_TRUE(noise::fill_2d(5, noise::Grid2{4, 4, 16.0f, -8.0f, 8.0f, 8.0f}, p, plain));
  for (std::size_t k = 0; k < 16; ++k) EXPECT_EQ(bits(a.samples[k]), bits(plain[k] * 3.0f));
}

TEST(MapFill, FromADensityAtTheMapsOwnPoints) {
  using density::Density;
  using density::Op;
  Map m = Map::create(4, 16, 0, 0).value();
  const Density x = Density::compile({Op::Coord{0}}).value();
  ASSERT_TRUE(m.fill(x, 0.0f, 1).has_value());
  for (std::size_t j = 0; j < 4; ++j) {
    EXPECT_EQ(std::vector<float>(m.samples.begin() + j * 4, m.samples.begin() + j * 4 + 4),
              (std::vector<float>{0, 16, 32, 48}));
  }
  const Density y = Density::compile({Op::Coord{1}}).value();
  // A map has no height of its own: the density's y is the second argument, the same for every
  // sample.
  ASSERT_TRUE(m.fill(y, 7.5f, 1).has_value());
  EXPECT_EQ(m.samples, std::vector<float>(16, 7.5f));
  const Density n = Density::compile({Op::Noise{1, {1, 1, 1}, {2, 0.1f, 2, 0.5f}, 3}}).value();
  ASSERT_TRUE(m.fill(n, 2.0f, 9).has_value());
  const auto first = m.samples;
  ASSERT_TRUE(m.fill(n, 2.0f, 9).has_value());
  EXPECT_EQ(m.samples, first);
  // All four fills count, including the repeat that left the samples unchanged.
  EXPECT_EQ(m.revision, 4u);

  // A map that does not hold its samples fails the evaluation and keeps them.
  Map broken = Map::create(2, 1, 0, 0).value();
  broken.samples.pop_back();
  const auto failed = broken.fill(y, 1.0f, 1);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "buffer holds 3 samples but the region needs 4");
  EXPECT_EQ(broken.samples, std::vector<float>(3, 0.0f));
  // A failed fill still raises the revision, unlike a refused clamp, combine or blur.
  EXPECT_EQ(broken.revision, 1u);
}

}  // namespace
}  // namespace orrvik_core::detgen::map
