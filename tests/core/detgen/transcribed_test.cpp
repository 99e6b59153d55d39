// The generation functions given in exact order, each against a plain transcription of its
// rules over random inputs, bit for bit: the noise fills (every kernel variant), the density
// programs' evaluation (pruned, tiled, with kept results) and bounds, and the map operations.
// The pinned region hashes cover one region; a fast path can meet them by luck there and
// still drift elsewhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/base/rng.h"
#include "core/detgen/density.h"
#include "core/detgen/map.h"
#include "core/detgen/noise.h"
#include "tests/core/detgen/noise_model.h"
#include "tests/core/support/gen.h"

namespace orrvik_core::detgen {
namespace {

using noise::Grid2;
using noise::Grid3;
using noise::NoiseParams;
using testing::bits;
using testing::kInf;
using testing::kNaN;
using testing::model_fractal;

/// Equal bits, or both NaN (which NaN an operation returns is not promised).
bool same(float a, float b) {
  // NaN is the only value unequal to itself, so the first half holds only when both are NaN.
  // Comparing bits instead of using == makes -0.0 and 0.0 differ, so a lost sign of zero fails the
  // tests.
  return (a != a && b != b) || bits(a) == bits(b);
}

/// A float from `rng` in [-reach, reach).
float within(StreamRng& rng, float reach) {
  return (rng.next_f32() * 2.0f - 1.0f) * reach;
}

// Octaves run from 0 to `most_octaves` inclusive, so empty noise is drawn too. The draws sit in a
// braced list, which C++ evaluates left to right; as plain function arguments their order would be
// open and the cases could differ between compilers.
NoiseParams random_params(StreamRng& rng, std::uint32_t most_octaves) {
  const float frequencies[] = {1.0f / 64.0f, 0.02f, 0.1f, 0.37f, 1.0f, -0.3f};
  return {static_cast<std::uint32_t>(rng.below(most_octaves + 1)),
          frequencies[rng.below(std::size(frequencies))], 1.5f + rng.next_f32(),
          rng.next_f32() * 1.5f - 0.5f};
}

// ---- noise ----

TEST(NoiseTranscribed, FillsGiveTheModelsBitsOverRandomGrids) {
  // Each input of this test comes from this one generator, so adding, dropping or reordering a
  // draw changes all the cases after it.
  StreamRng rng(102, 1, 0, 0, "noise fills");
  // The larger reaches make float spacing matter. Just above 4194304 neighbouring floats lie 0.5
  // apart, so a step of 0.33333334 no longer lands where exact arithmetic would put it, and the
  // fills must round the same way as the model.
  const float reaches[] = {3.0f, 200.0f, 5e4f, 4.2e6f};
  const float steps[] = {1.0f, 0.5f, 0.33333334f, 1.7f, 16.0f};
  for (int round = 0; round < 60; ++round) {
    const std::uint64_t seed = rng.next_u64();
    // Every fourth round allows up to 16 octaves, the others up to 4. The reach cycles with the
    // same period, so the 16-octave rounds are those with reach 3.
    const NoiseParams p = random_params(rng, round % 4 == 0 ? 16 : 4);
    const float reach = reaches[round % std::size(reaches)];
    const float step = steps[rng.below(std::size(steps))];
    // Up to 20 a side, so that both the tabled and the hashing paths and every vector tail
    // are met.
    const Grid3 g{1 + rng.below(20),
                  1 + rng.below(9),
                  1 + rng.below(5),
                  within(rng, reach),
                  within(rng, reach),
                  within(rng, reach),
                  step};
    // Each stretch lies between 0.5 and 2.5, so the divisions by it below never meet zero.
    const std::array<float, 3> stretch{0.5f + rng.next_f32() * 2, 0.5f + rng.next_f32() * 2,
                                       0.5f + rng.next_f32() * 2};
    std::vector<float> plain(g.count());
    std::vector<float> stretched(g.count());
    // One running index over the three loops fixes the expected layout: x varies fastest, then y,
    // then z.
    std::size_t i = 0;
    for (std::uint64_t c = 0; c < g.nz; ++c) {
      for (std::uint64_t b = 0; b < g.ny; ++b) {
        for (std::uint64_t a = 0; a < g.nx; ++a, ++i) {
          // The position is index times step, then plus the origin, each operation rounded to
          // float. Stepping along by repeated addition, or fusing the two operations, would give
          // other bits.
          const std::array<float, 3> at{static_cast<float>(a) * g.step + g.origin_x,
                                        static_cast<float>(b) * g.step + g.origin_y,
                                        static_cast<float>(c) * g.step + g.origin_z};
          plain[i] = model_fractal(seed, p, at);
          // The stretch divides the finished world position, not the step or the origin, since
          // rounding would differ if those were divided first.
          stretched[i] = model_fractal(
              seed, p,
              std::array<float, 3>{at[0] / stretch[0], at[1] / stretch[1], at[2] / stretch[2]});
        }
      }
    }
    std::vector<float> out(g.count());
    ASSERT_TRUE(noise::fill_3d(seed, g, p, out).has_value());
    for (std::size_t k = 0; k < out.size(); ++k) {
      ASSERT_TRUE(same(out[k], plain[k])) << "round " << round << " sample " << k;
    }
    ASSERT_TRUE(noise::fill_3d_stretched(seed, g, p, stretch, out).has_value());
    for (std::size_t k = 0; k < out.size(); ++k) {
      ASSERT_TRUE(same(out[k], stretched[k])) << "round " << round << " stretched sample " << k;
    }
    // Each listed variant must accept the call and give the same bits as the model, not merely
    // agree with the other variants. The variant's own value is printed on failure, to tell which
    // one drifted.
    for (const auto variant : noise::kernel_variants()) {
      ASSERT_TRUE(noise::fill_3d_variant(variant, seed, g, p, out));
      for (std::size_t k = 0; k < out.size(); ++k) {
        ASSERT_TRUE(same(out[k], plain[k])) << variant << " round " << round << " sample " << k;
      }
    }

    // Unlike the 3D grid, this one draws a separate step for each axis, so a fill that mixed up
    // the two would be caught.
    const Grid2 g2{1 + rng.below(40),
                   1 + rng.below(6),
                   within(rng, reach),
                   within(rng, reach),
                   steps[rng.below(std::size(steps))],
                   steps[rng.below(std::size(steps))]};
    std::vector<float> want2(g2.count());
    for (std::uint64_t b = 0, k = 0; b < g2.height; ++b) {
      for (std::uint64_t a = 0; a < g2.width; ++a, ++k) {
        want2[k] =
            model_fractal(seed, p,
                          std::array<float, 2>{static_cast<float>(a) * g2.step_x + g2.origin_x,
                                               static_cast<float>(b) * g2.step_y + g2.origin_y});
      }
    }
    std::vector<float> out2(g2.count());
    ASSERT_TRUE(noise::fill_2d(seed, g2, p, out2).has_value());
    for (std::size_t k = 0; k < out2.size(); ++k) {
      ASSERT_TRUE(same(out2[k], want2[k])) << "2D round " << round << " sample " << k;
    }
    for (const auto variant : noise::kernel_variants()) {
      ASSERT_TRUE(noise::fill_2d_variant(variant, seed, g2, p, out2));
      for (std::size_t k = 0; k < out2.size(); ++k) {
        ASSERT_TRUE(same(out2[k], want2[k])) << variant << " 2D round " << round << " " << k;
      }
    }
  }
}

TEST(NoiseTranscribed, SingleSamplesGiveTheModelsBits) {
  StreamRng rng(102, 2, 0, 0, "simplex");
  const float reaches[] = {1.0f, 30.0f, 1e5f, 5e6f};
  // The seed is new for every sample, so the seed's part in the result is varied along with the
  // position. The reach cycles through its four values.
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t seed = rng.next_u64();
    const float r = reaches[i % std::size(reaches)];
    const float x = within(rng, r);
    const float y = within(rng, r);
    const float z = within(rng, r);
    ASSERT_EQ(bits(noise::simplex_2d(seed, x, y)), bits(testing::model_simplex_2d(seed, x, y)))
        << x << ", " << y;
    ASSERT_EQ(bits(noise::simplex_3d(seed, x, y, z)),
              bits(testing::model_simplex_3d(seed, x, y, z)))
        << x << ", " << y << ", " << z;
  }
  // Ties of the corner choice: x0 = y0 (2D), and every pair of offsets equal (3D).
  for (const float v : {0.0f, 0.25f, -0.75f, 1.5f, 100.125f, -4194304.0f}) {
    // `bits` is compared directly here, without the allowance for NaN that `same` makes, so a NaN
    // would have to match bit for bit.
    ASSERT_EQ(bits(noise::simplex_2d(9, v, v)), bits(testing::model_simplex_2d(9, v, v)));
    ASSERT_EQ(bits(noise::simplex_3d(9, v, v, v)), bits(testing::model_simplex_3d(9, v, v, v)));
    // Only x and y are tied here: none of the values of v is 0.5, so z always differs from them.
    // This meets the partial ties that the line above can't.
    ASSERT_EQ(bits(noise::simplex_3d(9, v, v, 0.5f)),
              bits(testing::model_simplex_3d(9, v, v, 0.5f)));
  }
}

// ---- maps ----

/// floor(f) as the map's rule takes it: truncation saturating at the 32-bit ends (NaN gives
/// 0), then one less when the truncation lies above f.
std::int32_t map_floor(float f) {
  std::int32_t t;
  // The three special cases come before the cast because converting a NaN or an out-of-range float
  // to an integer is undefined in C++.
  if (f != f) {
    t = 0;
  } else if (f >= 2147483648.0f) {
    t = 2147483647;
  } else if (f < -2147483648.0f) {
    // -2147483648 is itself a float and fits the type, so only values strictly below it saturate.
    // It is written as a subtraction because 2147483648 alone doesn't fit a 32-bit int.
    t = -2147483647 - 1;
  } else {
    t = static_cast<std::int32_t>(f);
  }
  // The cast truncates towards zero, so negative fractions come out one too high: -1.5 gives -1,
  // which lies above -1.5, and becomes -2. Whole values such as -2.0 stay. The second condition
  // keeps a saturated lowest value from overflowing on the subtraction.
  if (static_cast<float>(t) > f && t != -2147483647 - 1) t = t - 1;
  return t;
}

// A block coordinate in units of map samples: the exact position and the sample at or below it.
// Their difference is the blend weight in `map_sample`.
struct SampleSpace {
  float f;
  std::int32_t floor;
};
/// The difference is taken in 64 bits: the engine's sound form of "a 32-bit difference",
/// which wrapped would read the opposite edge of the map.
SampleSpace map_space(std::int32_t c, std::int32_t origin, std::uint32_t scale) {
  // With origin -5 and scale 4, block 10 gives 15 / 4 = 3.75 and floor 3, while block -7 gives -2
  // / 4 = -0.5 and floor -1, one sample before the map's edge.
  const float f = static_cast<float>(std::int64_t{c} - origin) / static_cast<float>(scale);
  return {f, map_floor(f)};
}

// Holds an index to the map, so reads beyond an edge repeat the edge sample. The index is 64 bits
// wide so that callers can add 1 to a floor of 2147483647 without overflow. The side must be at
// least 1.
std::size_t map_index(std::int64_t i, std::uint32_t side) {
  return static_cast<std::size_t>(i < 0 ? 0 : (i > side - 1 ? side - 1 : i));
}

// Blends the four samples around the point, first along x in both rows, then along z. With p00 =
// 0, p01 = 10 and tx = 0.75 the first row gives 7.5. Outside the map both indices of an axis clamp
// to the same edge sample, so a finite edge value carries on outwards.
float map_sample(const map::Map& m, std::int32_t x, std::int32_t z) {
  const SampleSpace fx = map_space(x, m.origin_x, m.scale);
  const SampleSpace fz = map_space(z, m.origin_z, m.scale);
  const float tx = fx.f - static_cast<float>(fx.floor);
  const float tz = fz.f - static_cast<float>(fz.floor);
  const std::size_t x0 = map_index(fx.floor, m.side);
  const std::size_t x1 = map_index(std::int64_t{fx.floor} + 1, m.side);
  const std::size_t z0 = map_index(fz.floor, m.side);
  const std::size_t z1 = map_index(std::int64_t{fz.floor} + 1, m.side);
  const float p00 = m.samples[z0 * m.side + x0];
  const float p01 = m.samples[z0 * m.side + x1];
  const float p10 = m.samples[z1 * m.side + x0];
  const float p11 = m.samples[z1 * m.side + x1];
  // The blend must stay in the form start plus weight times difference. Weighting the two ends
  // separately is equal on paper but rounds differently. Two equal infinities give NaN here, which
  // `same` accepts if the engine also gives NaN.
  const float a0 = p00 + tx * (p01 - p00);
  const float a1 = p10 + tx * (p11 - p10);
  return a0 + tz * (a1 - a0);
}

// A NaN on one side yields the other side; only two NaNs give NaN. On a tie the first argument is
// kept, so the order of the arguments decides between 0.0 and -0.0.
float skip_nan_min(float s, float o) {
  return s != s ? o : (o != o ? s : (o < s ? o : s));
}
float skip_nan_max(float s, float o) {
  return s != s ? o : (o != o ? s : (o > s ? o : s));
}

// The lowest and highest sample that any read within the rectangle could touch. The corners may
// come in either order, as they are sorted for each axis first.
noise::Interval map_range(const map::Map& m, std::int32_t xa, std::int32_t xb, std::int32_t za,
                          std::int32_t zb) {
  const std::int32_t fxl = map_space(std::min(xa, xb), m.origin_x, m.scale).floor;
  const std::int32_t fxh = map_space(std::max(xa, xb), m.origin_x, m.scale).floor;
  const std::int32_t fzl = map_space(std::min(za, zb), m.origin_z, m.scale).floor;
  const std::int32_t fzh = map_space(std::max(za, zb), m.origin_z, m.scale).floor;
  const std::size_t i0 = map_index(fxl, m.side);
  // The high end takes one sample more because `map_sample` also reads the neighbour after the
  // floor.
  const std::size_t i1 = map_index(std::int64_t{fxh} + 1, m.side);
  const std::size_t j0 = map_index(fzl, m.side);
  const std::size_t j1 = map_index(std::int64_t{fzh} + 1, m.side);
  // The inverted interval is the neutral start: the first number folded in replaces both ends. If
  // every sample is NaN, it comes back unchanged.
  noise::Interval r{kInf, -kInf};
  const auto fold = [&r](float s) {
    r.low = skip_nan_min(r.low, s);
    r.high = skip_nan_max(r.high, s);
  };
  // Past 4096 samples the range of the whole map is the answer, which may be wider than the
  // window's own. A 64 by 64 window is still scanned exactly; 65 by 64 is 4160 samples and is not.
  // The limit is part of the expected bits, so it can't be changed here alone.
  if ((i1 - i0 + 1) * (j1 - j0 + 1) > 4096) {
    for (const float s : m.samples) fold(s);
    return r;
  }
  // The first of two equal values is kept by the fold, so the scan order decides which sign of
  // zero survives.
  for (std::size_t j = j0; j <= j1; ++j) {
    for (std::size_t i = i0; i <= i1; ++i) fold(m.samples[j * m.side + i]);
  }
  return r;
}

// A box blur in two passes, along rows and then down columns, with edge samples repeated. With
// radius 1 the row 3, 6, 9 becomes (3+3+6)/3 = 4, 18/3 = 6 and (6+9+9)/3 = 8.
std::vector<float> map_blur(const map::Map& m, std::uint32_t radius) {
  const auto side = static_cast<std::int64_t>(m.side);
  const auto r = static_cast<std::int64_t>(radius);
  const float d = static_cast<float>(2 * r + 1);
  std::vector<float> across(m.samples.size());
  std::vector<float> out(m.samples.size());
  const auto at = [side](std::int64_t v) { return v < 0 ? 0 : (v > side - 1 ? side - 1 : v); };
  for (std::int64_t j = 0; j < side; ++j) {
    for (std::int64_t i = 0; i < side; ++i) {
      float s = 0.0f;
      // Each window is summed afresh from its low end. A running sum that adds one sample and
      // drops another would be quicker but would collect different rounding, and one NaN or
      // infinity would spoil the rest of the row.
      for (std::int64_t k = -r; k <= r; ++k) s = s + m.samples[j * side + at(i + k)];
      across[j * side + i] = s / d;
    }
  }
  for (std::int64_t j = 0; j < side; ++j) {
    for (std::int64_t i = 0; i < side; ++i) {
      float s = 0.0f;
      // The second pass reads the rows already blurred, each divided by the window's width, and
      // divides once more. Summing the full square and dividing once would round differently.
      for (std::int64_t k = -r; k <= r; ++k) s = s + across[at(j + k) * side + i];
      out[j * side + i] = s / d;
    }
  }
  return out;
}

// Builds a map with a side of 1 to `most_side`, a scale of 1 to 7 and origins from -1000 to 1000.
// A side of 1 is worth having, as all four reads of a blend then land on the same sample.
map::Map random_map(StreamRng& rng, std::uint32_t most_side) {
  const auto side = static_cast<std::uint32_t>(1 + rng.below(most_side));
  const auto scale = static_cast<std::uint32_t>(1 + rng.below(7));
  const auto origin = [&] { return static_cast<std::int32_t>(rng.below(2001)) - 1000; };
  map::Map m = map::Map::create(side, scale, origin(), origin()).value();
  for (float& s : m.samples) {
    const std::uint64_t kind = rng.below(40);
    // About one sample in forty is NaN and one in forty infinite, so the rules for skipping and
    // carrying them are met in ordinary rounds.
    s = kind == 0 ? kNaN : (kind == 1 ? kInf : within(rng, 100.0f));
  }
  return m;
}

TEST(MapTranscribed, ReadsGiveTheRulesBitsOverRandomMaps) {
  StreamRng rng(102, 3, 0, 0, "map reads");
  for (int round = 0; round < 200; ++round) {
    // Only the larger maps of every tenth round can pass the 4096-sample limit in `map_range`: a
    // side of 24 has 576 samples at most.
    const map::Map m = random_map(rng, round % 10 == 0 ? 200 : 24);
    // The extra 40 lets `near` reach 20 blocks beyond the map on either side. With side 10 and
    // scale 3 the span is 70, so points run from origin - 20 to origin + 49 and the edge clamping
    // is tested too.
    const std::int64_t span = std::int64_t{m.side} * m.scale + 40;
    const auto near = [&](std::int32_t origin) {
      return static_cast<std::int32_t>(
          origin - 20 + static_cast<std::int64_t>(rng.below(static_cast<std::uint64_t>(span))));
    };
    for (int i = 0; i < 50; ++i) {
      const std::int32_t x = near(m.origin_x);
      const std::int32_t z = near(m.origin_z);
      ASSERT_TRUE(same(m.sample(x, z), map_sample(m, x, z))) << round << ": " << x << ", " << z;
    }
    // The pairs are left unsorted on purpose of coverage: `range_over` has to give the same answer
    // whichever corner comes first.
    const std::int32_t xa = near(m.origin_x);
    const std::int32_t xb = near(m.origin_x);
    const std::int32_t za = near(m.origin_z);
    const std::int32_t zb = near(m.origin_z);
    const noise::Interval got = m.range_over(xa, xb, za, zb);
    const noise::Interval want = map_range(m, xa, xb, za, zb);
    // Exact bits can be asked for here because the fold skips NaN, so neither end is ever NaN.
    ASSERT_EQ(bits(got.low), bits(want.low)) << round;
    ASSERT_EQ(bits(got.high), bits(want.high)) << round;
    // Picks a chunk within four of the one near the map's origin, so the 16 by 16 block may lie on
    // the map, across its edge or wholly outside.
    const auto cx = static_cast<std::int32_t>(rng.below(9)) - 4 + m.origin_x / 16;
    const auto cz = static_cast<std::int32_t>(rng.below(9)) - 4 + m.origin_z / 16;
    const auto heights = m.heightmap(cx, cz);
    for (std::int32_t r = 0; r < 16; ++r) {
      for (std::int32_t c = 0; c < 16; ++c) {
        // Heights are stored row by row along z. The floor goes through `map_floor`, so a NaN
        // sample gives height 0 and an infinite one saturates.
        ASSERT_EQ(heights[r * 16 + c], map_floor(map_sample(m, cx * 16 + c, cz * 16 + r))) << round;
      }
    }
  }
}

TEST(MapTranscribed, RewritesGiveTheRulesBitsOverRandomMaps) {
  StreamRng rng(102, 4, 0, 0, "map rewrites");
  for (int round = 0; round < 120; ++round) {
    map::Map m = random_map(rng, round % 10 == 0 ? 150 : 40);
    // The expected values are worked out from this copy, as the operation under test overwrites
    // `m` in place.
    const map::Map before = m;
    const auto expect = [&](const std::vector<float>& want, const char* what) {
      for (std::size_t k = 0; k < want.size(); ++k) {
        ASSERT_TRUE(same(m.samples[k], want[k])) << what << " round " << round << " at " << k;
      }
    };
    std::vector<float> want = before.samples;
    // Remainders 4 and 5 both fall to the default, so noise gets two rounds in six and each other
    // rewrite one.
    switch (round % 6) {
      case 0: {
        const auto radius = static_cast<std::uint32_t>(rng.below(m.side));
        // Radius 0 must leave the map untouched. Running `map_blur` for it would add each sample
        // to 0.0, which turns -0.0 into 0.0.
        want = radius == 0 ? before.samples : map_blur(before, radius);
        ASSERT_TRUE(m.blur(radius).has_value());
        expect(want, "blur");
        break;
      }
      case 1: {
        const float by = within(rng, 10.0f);
        for (float& s : want) s = s + by;
        m.offset(by);
        expect(want, "offset");
        const float times = within(rng, 3.0f);
        // The scaling works on the samples already offset, in `want` as in `m`, so the two steps
        // must stay in this order.
        for (float& s : want) s = s * times;
        m.scale_by(times);
        expect(want, "scale");
        break;
      }
      case 2: {
        const float a = within(rng, 50.0f);
        const float b = within(rng, 50.0f);
        const float low = std::min(a, b);
        const float high = std::max(a, b);
        for (float& s : want) {
          // Both comparisons are false for NaN, so a NaN sample passes through unchanged. With low
          // -5 and high 10, a sample of 12 stays 12 in the first step and becomes 10 in the
          // second.
          const float u = low > s ? low : s;
          s = high < u ? high : u;
        }
        ASSERT_TRUE(m.clamp(low, high).has_value());
        expect(want, "clamp");
        break;
      }
      case 3: {
        // The other map shares only the side; its scale and origin are its own. The samples are
        // paired by index, not by world position, and these differences would show if that
        // changed.
        map::Map other =
            map::Map::create(m.side, 1 + static_cast<std::uint32_t>(rng.below(5)), 7, -7).value();
        for (float& s : other.samples) s = rng.below(30) == 0 ? kNaN : within(rng, 100.0f);
        const auto how = static_cast<map::CombineMode>(rng.below(4));
        for (std::size_t k = 0; k < want.size(); ++k) {
          const float s = want[k];
          const float o = other.samples[k];
          // Add and Mul carry a NaN from either map into the result, while Min and Max take the
          // other map's number. The last branch stands for Max, so a further mode would need its
          // own case here.
          want[k] = how == map::CombineMode::Add   ? s + o
                    : how == map::CombineMode::Mul ? s * o
                    : how == map::CombineMode::Min ? skip_nan_min(s, o)
                                                   : skip_nan_max(s, o);
        }
        ASSERT_TRUE(m.combine(other, how).has_value());
        expect(want, "combine");
        break;
      }
      default: {
        const std::uint64_t seed = rng.next_u64();
        const NoiseParams p = random_params(rng, 5);
        const float amplitude = within(rng, 40.0f);
        for (std::uint32_t j = 0; j < m.side; ++j) {
          for (std::uint32_t i = 0; i < m.side; ++i) {
            const auto scale = static_cast<float>(m.scale);
            const std::array<float, 2> at{
                static_cast<float>(i) * scale + static_cast<float>(m.origin_x),
                static_cast<float>(j) * scale + static_cast<float>(m.origin_z)};
            // The noise replaces the old samples and does not add to them. The amplitude
            // multiplies the finished sum of octaves.
            want[j * m.side + i] = model_fractal(seed, p, at) * amplitude;
          }
        }
        m.noise(seed, p, amplitude);
        expect(want, "noise");
        break;
      }
    }
  }
}

// ---- density programs ----

/// One sample of a program, operation by operation as the rules state them, from scratch:
/// no plan, no reuse, no tiles, no bounds.
class SampleInterpreter {
 public:
  SampleInterpreter(std::uint64_t seed, const Grid3& grid) : seed_(seed), grid_(grid) {}

  // Runs the postfix program on a stack: leaves push a value, unary operations change the top,
  // binary ones replace two values by one. Const 2, Const 3, Sub leaves 2 - 3 = -1. The program
  // must be well formed, since nothing guards against an empty stack; the tests pass only programs
  // that `compile` has accepted.
  float run(std::span<const density::Op> ops, std::uint64_t a, std::uint64_t b,
            std::uint64_t c) const {
    const float x = static_cast<float>(a) * grid_.step + grid_.origin_x;
    const float y = static_cast<float>(b) * grid_.step + grid_.origin_y;
    const float z = static_cast<float>(c) * grid_.step + grid_.origin_z;
    // The ground plane's point under the sample: y = f32(0)·step + 0.
    const float plane_y = 0.0f * grid_.step + 0.0f;
    std::vector<float> st;
    for (const density::Op& op : ops) {
      std::visit(
          [&](const auto& k) {
            using K = std::decay_t<decltype(k)>;
            using density::Op;
            if constexpr (std::is_same_v<K, Op::Const>) {
              st.push_back(k.value);
            } else if constexpr (std::is_same_v<K, Op::Coord>) {
              st.push_back(k.axis == 0 ? x : (k.axis == 1 ? y : z));
            } else if constexpr (std::is_same_v<K, Op::Noise>) {
              const std::uint64_t s = seed_ ^ k.stream;
              const bool unit =
                  k.stretch[0] == 1.0f && k.stretch[1] == 1.0f && k.stretch[2] == 1.0f;
              float v = unit
                            ? model_fractal(s, k.params, std::array<float, 3>{x, y, z})
                            : model_fractal(s, k.params,
                                            std::array<float, 3>{x / k.stretch[0], y / k.stretch[1],
                                                                 z / k.stretch[2]});
              // An amplitude within the tolerance of 1 is not multiplied in at all, which shows in
              // the bits for a value such as 1.0000001. The negated comparison sends a NaN
              // amplitude to the multiplication.
              if (!(std::fabs(k.amplitude - 1.0f) <= density::kTolerance)) v = v * k.amplitude;
              st.push_back(v);
            } else if constexpr (std::is_same_v<K, Op::Noise2>) {
              // Plane noise is 3D noise sampled at a fixed height, so it is the same for all y of
              // a column. Here the amplitude is multiplied in even when close to 1.
              st.push_back(
                  model_fractal(seed_ ^ k.stream, k.params, std::array<float, 3>{x, plane_y, z}) *
                  k.amplitude);
            } else if constexpr (std::is_same_v<K, Op::Contour>) {
              const std::uint64_t s = seed_ ^ k.stream;
              // Index times step is kept apart from the origin because the half-block shift is
              // added to the origin first. Shifting the finished position instead would round
              // differently far from zero.
              const float fa = static_cast<float>(a) * grid_.step;
              const float fc = static_cast<float>(c) * grid_.step;
              const auto at = [&](float ox, float oz) {
                return model_fractal(s, k.params, std::array<float, 3>{fa + ox, plane_y, fc + oz});
              };
              const float n = at(grid_.origin_x, grid_.origin_z);
              const float xp = at(grid_.origin_x + 0.5f, grid_.origin_z);
              const float xm = at(grid_.origin_x - 0.5f, grid_.origin_z);
              const float zp = at(grid_.origin_x, grid_.origin_z + 0.5f);
              const float zm = at(grid_.origin_x, grid_.origin_z - 0.5f);
              // The two samples lie one block apart, half to each side, so their difference is
              // already the slope per block and needs no division.
              const float gx = xp - xm;
              const float gz = zp - zm;
              const float g = std::sqrt(gx * gx + gz * gz);
              float dist = density::kContourCap;
              // Estimates the distance to the noise's zero line as value over slope. With n = 0.2
              // and slopes 0.3 and 0.4, g is 0.5 and the distance 0.4, if that is under the cap. A
              // flat spot or a NaN slope fails the comparison and keeps the cap; a NaN quotient
              // gives the cap as well.
              if (g > density::kTolerance) {
                const float q = std::fabs(n) / g;
                dist = q != q ? density::kContourCap : std::min(q, density::kContourCap);
              }
              // The sign is put on after the cap, so signed contours run from minus the cap to
              // plus the cap, the interval that the bounds use.
              if (k.is_signed && n < 0.0f) dist = -dist;
              st.push_back(dist);
            } else if constexpr (std::is_same_v<K, Op::Map>) {
              st.push_back(map_sample(*k.map, map_floor(x), map_floor(z)));
            } else if constexpr (std::is_same_v<K, Op::Abs>) {
              st.back() = std::fabs(st.back());
            } else if constexpr (std::is_same_v<K, Op::Clamp>) {
              const float v = st.back();
              // The low end is applied first and the high end last, so the high end wins when they
              // are crossed: low 5 and high -5 give -5 for any number. NaN fails both comparisons
              // and stays.
              const float u = k.low > v ? k.low : v;
              st.back() = k.high < u ? k.high : u;
            } else {
              // The right operand was pushed last and so comes off first. Swapping the two would
              // turn round Sub and Div and change which zero Min and Max return.
              const float bv = st.back();
              st.pop_back();
              const float av = st.back();
              float r;
              if constexpr (std::is_same_v<K, Op::Add>) {
                r = av + bv;
              } else if constexpr (std::is_same_v<K, Op::Sub>) {
                r = av - bv;
              } else if constexpr (std::is_same_v<K, Op::Mul>) {
                r = av * bv;
              } else if constexpr (std::is_same_v<K, Op::Div>) {
                r = av / bv;
              } else if constexpr (std::is_same_v<K, Op::Min>) {
                // A NaN operand yields the other one. On a tie the right operand is returned, so
                // the minimum of 0.0 and -0.0 is -0.0 while the opposite order gives 0.0.
                r = bv != bv ? av : (av != av ? bv : (av < bv ? av : bv));
              } else {
                // Makes a new kind of operation fail to compile here instead of being quietly
                // evaluated as a maximum.
                static_assert(std::is_same_v<K, Op::Max>);
                r = bv != bv ? av : (av != av ? bv : (av > bv ? av : bv));
              }
              st.back() = r;
            }
          },
          op.kind);
    }
    return st.back();
  }

 private:
  std::uint64_t seed_;
  Grid3 grid_;
};

/// The bound of a program as the rules state it. The noise bounds and a map's range are
/// their own functions, held to their rules above and in the bound tests.
noise::Interval transcribed_density_bounds(std::span<const density::Op> ops, std::uint64_t seed,
                                           const Grid3& g) {
  using density::Op;
  using noise::Interval;
  // The span of sample positions along one axis. Five samples from -3 at step 0.5 end at 4 * 0.5 -
  // 3 = -1, giving -3 to -1. An empty axis counts as a single point, and sorting the ends allows
  // for a negative step.
  const auto axis = [](std::uint64_t n, float o, float step) {
    const float end = static_cast<float>(n == 0 ? 0 : n - 1) * step + o;
    float lo = std::min(o, end);
    float hi = std::max(o, end);
    if (lo != lo) lo = o;
    if (hi != hi) hi = o;
    return Interval{lo, hi};
  };
  const Interval bx = axis(g.nx, g.origin_x, g.step);
  const Interval by = axis(g.ny, g.origin_y, g.step);
  const Interval bz = axis(g.nz, g.origin_z, g.step);
  // A negative amplitude swaps the ends, hence the sorting: -1 to 2 times -3 gives 3 and -6, so -6
  // to 3.
  const auto scaled = [](Interval v, float amplitude) {
    const float l = v.low * amplitude;
    const float h = v.high * amplitude;
    float lo = std::min(l, h);
    float hi = std::max(l, h);
    if (lo != lo) lo = l;
    if (hi != hi) hi = l;
    return Interval{lo, hi};
  };
  const auto smallest = [](std::array<float, 4> p) {
    // The search compares with <, so a NaN in first place stays the answer while one further on is
    // passed over. The order in which the four products are listed is therefore part of the
    // result.
    return *std::min_element(p.begin(), p.end());
  };
  const auto largest = [](std::array<float, 4> p) { return *std::max_element(p.begin(), p.end()); };
  std::vector<Interval> st;
  for (const Op& op : ops) {
    std::visit(
        [&](const auto& k) {
          using K = std::decay_t<decltype(k)>;
          if constexpr (std::is_same_v<K, Op::Const>) {
            st.push_back({k.value, k.value});
          } else if constexpr (std::is_same_v<K, Op::Coord>) {
            st.push_back(k.axis == 0 ? bx : (k.axis == 1 ? by : bz));
          } else if constexpr (std::is_same_v<K, Op::Noise>) {
            // The box is moved into the noise's own space by dividing its ends by the stretch, as
            // the samples are. This relies on positive stretches, which keep low below high.
            const auto& s = k.stretch;
            st.push_back(scaled(noise::fractal_3d_bounds(
                                    seed ^ k.stream, k.params, bx.low / s[0], bx.high / s[0],
                                    by.low / s[1], by.high / s[1], bz.low / s[2], bz.high / s[2]),
                                k.amplitude));
          } else if constexpr (std::is_same_v<K, Op::Noise2>) {
            st.push_back(scaled(noise::fractal_3d_bounds(seed ^ k.stream, k.params, bx.low, bx.high,
                                                         0.0f, 0.0f, bz.low, bz.high),
                                k.amplitude));
          } else if constexpr (std::is_same_v<K, Op::Contour>) {
            // The contour's interval comes from its cap alone and ignores the box, since the
            // distance is always cut to it.
            st.push_back({k.is_signed ? -density::kContourCap : 0.0f, density::kContourCap});
          } else if constexpr (std::is_same_v<K, Op::Map>) {
            st.push_back(k.map->range_over(map_floor(bx.low), map_floor(bx.high), map_floor(bz.low),
                                           map_floor(bz.high)));
          } else if constexpr (std::is_same_v<K, Op::Abs>) {
            const Interval v = st.back();
            const float al = std::fabs(v.low);
            const float ah = std::fabs(v.high);
            // An interval that contains zero has zero as its smallest magnitude: -3 to 2 becomes 0
            // to 3. Otherwise the nearer end is smallest: -5 to -2 becomes 2 to 5.
            st.back() = {(v.low <= 0.0f && v.high >= 0.0f) ? 0.0f : std::min(al, ah),
                         std::max(al, ah)};
          } else if constexpr (std::is_same_v<K, Op::Clamp>) {
            const Interval v = st.back();
            st.back() = {std::min(k.high, std::max(k.low, v.low)),
                         std::min(k.high, std::max(k.low, v.high))};
          } else {
            const Interval b = st.back();
            st.pop_back();
            const Interval a = st.back();
            Interval r;
            if constexpr (std::is_same_v<K, Op::Add>) {
              r = {a.low + b.low, a.high + b.high};
            } else if constexpr (std::is_same_v<K, Op::Sub>) {
              // The difference is lowest when the left side is lowest and the right side highest:
              // 1 to 2 minus 3 to 5 is -4 to -1.
              r = {a.low - b.high, a.high - b.low};
            } else if constexpr (std::is_same_v<K, Op::Mul>) {
              // With mixed signs any pair of ends can be the extreme, so all four are tried: -2 to
              // 3 times -4 to 5 gives 8, -10, -12 and 15, so -12 to 15.
              const std::array<float, 4> p{a.low * b.low, a.low * b.high, a.high * b.low,
                                           a.high * b.high};
              r = {smallest(p), largest(p)};
            } else if constexpr (std::is_same_v<K, Op::Div>) {
              // A divisor that can be zero leaves the quotient without limit, so both ends become
              // infinite.
              if (b.low <= 0.0f && b.high >= 0.0f) {
                r = {-kInf, kInf};
              } else {
                // The division goes through reciprocals, rounding twice, and must stay so to match
                // bit for bit. For 2 to 4 over 2 to 8 the reciprocals are 0.5 and 0.125, the
                // products 1, 0.25, 2 and 0.5, and the result 0.25 to 2.
                const float rl = 1.0f / b.low;
                const float rh = 1.0f / b.high;
                const std::array<float, 4> p{a.low * rl, a.low * rh, a.high * rl, a.high * rh};
                r = {smallest(p), largest(p)};
              }
            } else if constexpr (std::is_same_v<K, Op::Min>) {
              r = {std::min(a.low, b.low), std::min(a.high, b.high)};
            } else {
              r = {std::max(a.low, b.low), std::max(a.high, b.high)};
            }
            st.back() = r;
          }
        },
        op.kind);
  }
  const Interval top = st.back();
  float largest_end = std::max(std::fabs(top.low), std::fabs(top.high));
  if (largest_end != largest_end) largest_end = std::fabs(top.low);
  // The margin moves both ends outward by a share of the larger magnitude plus a constant, which
  // remains when both ends are zero. It is added once for the whole program, not at each
  // operation.
  const float margin = largest_end * density::kMarginFactor + density::kMarginFloor;
  return {top.low - margin, top.high + margin};
}

/// Random programs in the terrain's image: a ground of plane noise and height, 3D noises
/// (drawn from a small pool, so that some repeat and some share their shape as a pair),
/// contours, a map, and every operator, nested a few deep.
class RandomProgram {
 public:
  RandomProgram(StreamRng& rng, std::shared_ptr<const map::Map> map)
      : rng_(rng), map_(std::move(map)) {
    const std::array<float, 3> squashed{1.0f, 0.7f, 1.0f};
    // The third and fourth noises differ only in their stream, which makes them the pair of equal
    // shape. The last has an amplitude just off 1, to meet the tolerance rule in
    // `SampleInterpreter::run`.
    noises_ = {density::Op::Noise{1.0f, {1, 1, 1}, {2, 0.05f, 2.0f, 0.5f}, 11},
               density::Op::Noise{4.0f, {1, 1.5f, 1}, {3, 0.02f, 2.0f, 0.5f}, 12},
               density::Op::Noise{1.0f, squashed, {1, 0.04f, 2.0f, 0.5f}, 13},
               density::Op::Noise{1.0f, squashed, {1, 0.04f, 2.0f, 0.5f}, 14},
               density::Op::Noise{1.0000001f, {1, 1, 1}, {2, 0.3f, 1.8f, 0.6f}, 15}};
  }

  std::vector<density::Op> make(int depth) {
    std::vector<density::Op> ops;
    add(ops, depth);
    return ops;
  }

 private:
  // Appends code that leaves exactly one value on the stack, operands before their operator, so
  // any two results can be joined by a binary operation. At depth 0 only picks 0 to 6 are
  // possible, all of them leaves, which ends the recursion.
  void add(std::vector<density::Op>& ops, int depth) {
    using density::Op;
    const std::uint64_t pick = depth <= 0 ? rng_.below(7) : rng_.below(17);
    switch (pick) {
      case 0:
        // One constant in six is -0.0, which shows up any place where a sign of zero is dropped.
        ops.push_back(Op::Const{rng_.below(6) == 0 ? -0.0f : within(rng_, 60.0f)});
        return;
      case 1:
      case 2:
        ops.push_back(Op::Coord{static_cast<std::uint8_t>(rng_.below(3))});
        return;
      case 3:
        ops.push_back(noises_[rng_.below(noises_.size())]);
        return;
      case 4:
        ops.push_back(Op::Noise2{within(rng_, 20.0f), {2, 0.01f, 2.0f, 0.5f}, 21 + rng_.below(2)});
        return;
      case 5:
        ops.push_back(rng_.below(3) == 0
                          ? Op{Op::Contour{rng_.below(2) == 0, {1, 0.03f, 2.0f, 0.5f}, 31}}
                          : Op{Op::Map{map_}});
        return;
      case 6:
        ops.push_back(Op::Coord{1});
        return;
      case 7:
        add(ops, depth - 1);
        ops.push_back(Op::Abs{});
        return;
      case 8: {
        add(ops, depth - 1);
        const float a = within(rng_, 30.0f);
        const float b = within(rng_, 30.0f);
        // Now and then a clamp whose low lies above its high.
        ops.push_back(rng_.below(8) == 0 ? Op::Clamp{std::max(a, b), std::min(a, b)}
                                         : Op::Clamp{std::min(a, b), std::max(a, b)});
        return;
      }
      default: {
        add(ops, depth - 1);
        add(ops, depth - 1);
        // Min and Max are listed twice, so each is drawn a quarter of the time and the four
        // arithmetic operators an eighth each.
        const Op binary[] = {Op::Add{}, Op::Sub{}, Op::Mul{}, Op::Div{},
                             Op::Min{}, Op::Max{}, Op::Min{}, Op::Max{}};
        ops.push_back(binary[rng_.below(std::size(binary))]);
        return;
      }
    }
  }

  // Held by reference: the programs and the test's own grids and seeds draw from the same
  // sequence, and the generator must outlive this object.
  StreamRng& rng_;
  std::shared_ptr<const map::Map> map_;
  std::vector<density::Op> noises_;
};

TEST(DensityTranscribed, EvaluationAndBoundsGiveTheRulesBitsOverRandomPrograms) {
  StreamRng rng(102, 5, 0, 0, "density");
  map::Map field = random_map(rng, 30);
  // The scale and origin are set by hand so that the map lies around the sampled grids, from -60
  // to at most 60 on both axes, and programs read its inside as well as its edges. This has to
  // happen before the map is shared as const.
  field.scale = 4;
  field.origin_x = -60;
  field.origin_z = -60;
  const auto shared = std::make_shared<const map::Map>(field);
  RandomProgram maker(rng, shared);
  const float steps[] = {1.0f, 0.5f, 0.33333334f, 2.0f};
  int programs = 0;
  std::uint64_t pruned = 0;  // operations and samples the fast paths passed over
  for (int round = 0; round < 80; ++round) {
    const auto ops = maker.make(1 + static_cast<int>(rng.below(5)));
    auto compiled = density::Density::compile(ops);
    if (!compiled) continue;  // deeper than 16: not this test's concern
    ++programs;
    const density::Density& d = *compiled;
    const std::uint64_t seed = rng.next_u64();
    // From a few samples to a chunk's corner grid and beyond it, around the ground.
    const Grid3 g{1 + rng.below(round % 8 == 0 ? 40 : 18),
                  1 + rng.below(18),
                  1 + rng.below(round % 8 == 0 ? 2 : 18),
                  within(rng, 80.0f),
                  within(rng, 60.0f),
                  within(rng, 80.0f),
                  steps[rng.below(std::size(steps))]};
    // The reference gets the source operations, not the compiled program, so it shares none of the
    // compiler's choices.
    const SampleInterpreter one(seed, g);
    std::vector<float> want(g.count());
    for (std::uint64_t c = 0, i = 0; c < g.nz; ++c) {
      for (std::uint64_t b = 0; b < g.ny; ++b) {
        for (std::uint64_t a = 0; a < g.nx; ++a, ++i) want[i] = one.run(ops, a, b, c);
      }
    }
    // As generation runs it (pruning the tiles, keeping results across programs), with every
    // tile pruned, in tiles of a few rows, and with nothing decided by bounds.
    for (int config = 0; config < 4; ++config) {
      // Each configuration starts with fresh scratch, so nothing kept under one setting can affect
      // the next.
      density::Scratch scratch;
      scratch.keep_noise = config < 2;
      if (config == 1) scratch.prune_from = 1;
      // Room for three rows of x samples in every stack and memo slot. With 10 samples a row,
      // depth 3 and one memo slot that is 3 * 10 * 4 = 120 floats.
      if (config == 2) scratch.tile_floats = 3 * g.nx * (d.max_depth() + d.memo_slots());
      if (config == 3) scratch.prune = false;
      std::vector<float> got(g.count());
      // The second pass runs with the scratch left by the first, so whatever it still holds must
      // not change a single bit.
      for (int twice = 0; twice < 2; ++twice) {
        ASSERT_TRUE(d.evaluate_with(seed, g, got, scratch).has_value());
        for (std::size_t i = 0; i < got.size(); ++i) {
          ASSERT_TRUE(same(got[i], want[i]))
              << "round " << round << " config " << config << " sample " << i << ": " << got[i]
              << " against " << want[i];
        }
      }
      // Totalled over all rounds for the check at the end, which fails if the fast paths never
      // took effect and the comparisons above proved nothing about them.
      pruned += scratch.pruned_ops + scratch.row_pruned;
    }
    const noise::Interval bound = transcribed_density_bounds(ops, seed, g);
    density::BoundsCache cache;
    // Three calls: without a cache, with an empty one, and with the same one again, so a cached
    // answer is held to the same bits as a computed one.
    for (const noise::Interval got :
         {d.bounds(seed, g), d.bounds(seed, g, &cache), d.bounds(seed, g, &cache)}) {
      ASSERT_TRUE(same(got.low, bound.low))
          << "round " << round << ": " << got.low << " against " << bound.low;
      ASSERT_TRUE(same(got.high, bound.high))
          << "round " << round << ": " << got.high << " against " << bound.high;
    }
  }
  // Guards against the test emptying itself out: if most programs stopped compiling, the loop
  // would skip them without a failure.
  EXPECT_GT(programs, 60);
  EXPECT_GT(pruned, 0u);
}

// A map filled from a program holds, at each of its points, the program's value there on the
// plane asked for.
TEST(DensityTranscribed, MapFillGivesTheProgramsBitsAtTheMapsPoints) {
  StreamRng rng(102, 6, 0, 0, "map fill");
  const auto shared = std::make_shared<const map::Map>(random_map(rng, 20));
  RandomProgram maker(rng, shared);
  for (int round = 0; round < 30; ++round) {
    const auto ops = maker.make(1 + static_cast<int>(rng.below(4)));
    auto compiled = density::Density::compile(ops);
    if (!compiled) continue;
    // The target starts with random samples, not zeros, so a point that the fill missed would show
    // up. It is separate from the shared map that the programs read.
    map::Map m = random_map(rng, 24);
    const std::uint64_t seed = rng.next_u64();
    const float y = within(rng, 60.0f);
    ASSERT_TRUE(m.fill(*compiled, y, seed).has_value());
    // The map seen as a grid one sample high: its scale is the step and its origin the corner. Row
    // 0 gives 0 * step + y, so each sample lies on the plane asked for.
    const SampleInterpreter one(seed,
                                Grid3{m.side, 1, m.side, static_cast<float>(m.origin_x), y,
                                      static_cast<float>(m.origin_z), static_cast<float>(m.scale)});
    for (std::uint32_t j = 0; j < m.side; ++j) {
      for (std::uint32_t i = 0; i < m.side; ++i) {
        ASSERT_TRUE(same(m.samples[i + m.side * j], one.run(ops, i, 0, j)))
            << "round " << round << " at " << i << ", " << j;
      }
    }
  }
}

}  // namespace
}  // namespace orrvik_core::detgen
