#include "core/detgen/noise.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "core/base/rng.h"
#include "tests/core/detgen/noise_model.h"
#include "tests/core/support/gen.h"

namespace orrvik_core::detgen::noise {
namespace {

using testing::bits;

using testing::model_simplex_3d;

TEST(Simplex, ConstantsAreTheGivenBits) {
  EXPECT_EQ(bits(kF2), 0x3EBB67AEu);  // not the correctly rounded (√3 − 1) / 2
  EXPECT_EQ(bits(kG2), 0x3E58658Cu);
  EXPECT_EQ(bits(kF3), 0x3EAAAAABu);
  EXPECT_EQ(bits(kG3), 0x3E2AAAABu);
  EXPECT_EQ(bits(kRadius3), 0x3F19999Au);
  EXPECT_EQ(bits(SIMPLEX_3D_LIMIT), 0x40720419u);
  EXPECT_EQ(bits(kCoordClamp), 0x4A800000u);
}

// Values derived outside this code base, by a separate model that rounds every operation to
// single precision.
TEST(Simplex, IndependentlyDerivedValues) {
  struct Case3 {
    std::uint64_t seed;
    float x, y, z;
    std::uint32_t expected;
  };
  const Case3 cases3[] = {
      {0, 0.5f, 0.25f, 0.125f, 0x3ea22412u},
      {1, 1.5f, -2.25f, 3.75f, 0x3ec2ff0cu},
      {42, -100.3f, 20.7f, 0.1f, 0xbea54e32u},
      {0xFFFFFFFFFFFFFFFFull, 1234.5f, -0.75f, 987.25f, 0xbca4ed24u},
      {7, -0.2f, -0.2f, -0.2f, 0xbf2df237u},
  };
  for (const auto& c : cases3) {
    EXPECT_EQ(bits(simplex_3d(c.seed, c.x, c.y, c.z)), c.expected) << c.seed;
  }
  struct Case2 {
    std::uint64_t seed;
    float x, y;
    std::uint32_t expected;
  };
  const Case2 cases2[] = {
      {0, 0.5f, 0.25f, 0x3edc1fa2u},
      {1, 1.5f, -2.25f, 0x3ecc7b20u},
      {42, -100.3f, 20.7f, 0x3c9f35c8u},
      {9, 3.3f, 3.3f, 0x3f12ca3bu},
  };
  for (const auto& c : cases2) {
    EXPECT_EQ(bits(simplex_2d(c.seed, c.x, c.y)), c.expected) << c.seed;
  }
}

TEST(Simplex, OriginIsZeroForEverySeed) {
  for (const std::uint64_t seed : {0ull, 1ull, 42ull, 0x9E3779B97F4A7C15ull, ~0ull}) {
    EXPECT_EQ(bits(simplex_3d(seed, 0, 0, 0)), 0u) << seed;
    EXPECT_EQ(bits(simplex_2d(seed, 0, 0)), 0u) << seed;
  }
}

TEST(Simplex, FarCoordinatesAreClampedAndNaNGivesNaN) {
  EXPECT_EQ(bits(simplex_3d(5, 1e9f, -3.5f, 2.0f)), bits(simplex_3d(5, 4194304.0f, -3.5f, 2.0f)));
  EXPECT_EQ(bits(simplex_3d(5, -1e30f, 0.5f, 0.0f)), bits(simplex_3d(5, -4194304.0f, 0.5f, 0.0f)));
  EXPECT_EQ(bits(simplex_2d(5, 1e9f, 7.25f)), bits(simplex_2d(5, 4194304.0f, 7.25f)));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(std::isnan(simplex_3d(1, nan, 0.0f, 0.0f)));
  EXPECT_TRUE(std::isnan(simplex_2d(1, 0.0f, nan)));
}

TEST(Simplex, EveryKernelVariantMatchesTheLiteralModel) {
  // Random points at several scales, including negative lattice coordinates and the clamp.
  std::mt19937_64 gen(12345);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  const float scales[] = {0.01f, 1.0f, 37.0f, 5000.0f, 3e6f};
  const auto variants = kernel_variants();
  ASSERT_EQ(variants.back(), "generic");
  for (const float scale : scales) {
    for (int round = 0; round < 40; ++round) {
      const std::uint64_t seed = gen();
      const Grid3 grid{7,
                       5,
                       3,
                       unit(gen) * scale,
                       unit(gen) * scale,
                       unit(gen) * scale,
                       std::fabs(unit(gen)) * scale + 0.001f};
      const NoiseParams one{1, 1.0f, 2.0f, 0.5f};
      for (const auto variant : variants) {
        std::vector<float> out(grid.count());
        ASSERT_TRUE(fill_3d_variant(variant, seed, grid, one, out));
        std::size_t i = 0;
        for (std::uint64_t c = 0; c < grid.nz; ++c) {
          for (std::uint64_t b = 0; b < grid.ny; ++b) {
            for (std::uint64_t a = 0; a < grid.nx; ++a, ++i) {
              const float x = static_cast<float>(a) * grid.step + grid.origin_x;
              const float y = static_cast<float>(b) * grid.step + grid.origin_y;
              const float z = static_cast<float>(c) * grid.step + grid.origin_z;
              // One octave: sum = 0 + v·1, divided by 1.
              const float expected = (0.0f + model_simplex_3d(seed, x, y, z) * 1.0f) / 1.0f;
              ASSERT_EQ(bits(out[i]), bits(expected))
                  << variant << " at " << x << "," << y << "," << z;
            }
          }
        }
      }
    }
  }
}

// A fill reads the gradients of the lattice points its samples reach from a table made per
// octave when there are few of them; every sample must keep the bits of the literal model.
// The grids straddle lattice coordinate -1/0 (where a coordinate's 32-bit pattern wraps),
// take several octaves, a negative and a zero frequency, stretches, and ranges that start
// mid-grid; the widest fall back to hashing per sample.
TEST(Fills, LatticeTablesKeepTheModelsBits) {
  struct Case {
    Grid3 grid;
    NoiseParams params;
    std::array<float, 3> stretch;
    std::uint64_t first;
  };
  const Case cases[] = {
      {{18, 18, 18, -17.0f, -9.0f, -1.0f, 1.0f}, {2, 0.035f, 2.0f, 0.5f}, {1, 1.5f, 1}, 0},
      {{18, 18, 18, 15.0f, 47.0f, -33.0f, 1.0f}, {1, 0.02f, 2.0f, 0.5f}, {1, 0.7f, 1}, 0},
      {{3, 3, 3, -1.0f, 0.0f, -1.0f, 1.0f / 3.0f}, {3, 0.9f, 2.0f, 0.5f}, {1, 1, 1}, 0},
      {{1, 40, 1, 2.0f, -20.0f, -3.0f, 1.0f}, {4, 0.11f, 2.0f, -0.5f}, {1, 1, 1}, 0},
      {{7, 5, 3, 0.5f, -0.25f, 0.125f, 0.3f}, {3, -0.7f, 2.0f, 0.5f}, {2, 0.5f, 3}, 11},
      {{6, 6, 6, -2.0f, 2.0f, -2.0f, 0.5f}, {2, 0.0f, 2.0f, 0.5f}, {1, 1, 1}, 5},
      {{16, 16, 16, 4194000.0f, -4194000.0f, 0.0f, 1.0f}, {5, 1.0f, 2.0f, 0.5f}, {1, 1, 1}, 0},
  };
  for (const Case& c : cases) {
    const Grid3& g = c.grid;
    std::vector<float> want(g.count());
    std::size_t i = 0;
    for (std::uint64_t z = 0; z < g.nz; ++z) {
      for (std::uint64_t y = 0; y < g.ny; ++y) {
        for (std::uint64_t x = 0; x < g.nx; ++x, ++i) {
          const float px = (static_cast<float>(x) * g.step + g.origin_x) / c.stretch[0];
          const float py = (static_cast<float>(y) * g.step + g.origin_y) / c.stretch[1];
          const float pz = (static_cast<float>(z) * g.step + g.origin_z) / c.stretch[2];
          float sum = 0.0f, amp = 1.0f, freq = c.params.frequency, total = 0.0f;
          std::uint64_t offset = 0;
          for (std::uint32_t o = 0; o < c.params.octaves; ++o) {
            const float v = model_simplex_3d(0x5EEDull ^ offset, px * freq, py * freq, pz * freq);
            sum = sum + v * amp;
            total = total + amp;
            offset += OCTAVE_SEED_STEP;
            amp = amp * c.params.gain;
            freq = freq * c.params.lacunarity;
          }
          want[i] = sum / total;
        }
      }
    }
    std::vector<float> got(static_cast<std::size_t>(g.count() - c.first));
    fill_3d_range(0x5EEDull, g, c.params, &c.stretch, c.first, got);
    for (std::size_t k = 0; k < got.size(); ++k) {
      ASSERT_EQ(bits(got[k]), bits(want[c.first + k])) << "sample " << c.first + k;
    }
  }
}

TEST(Simplex, StaysWithinTheOctaveLimit) {
  StreamRng rng(3, 0, 0, 0, "limit");
  for (int i = 0; i < 20000; ++i) {
    const float v = simplex_3d(rng.next_u64(), rng.next_f32() * 64 - 32, rng.next_f32() * 64 - 32,
                               rng.next_f32() * 64 - 32);
    ASSERT_LE(std::fabs(v), SIMPLEX_3D_LIMIT);
  }
}

TEST(Fractal, IndependentlyDerivedFourOctaveSamples) {
  const Grid3 grid{16, 16, 16, 100.5f, -20.25f, 3.0f, 1.0f};
  std::vector<float> out(4096);
  ASSERT_TRUE(fill_3d(42, grid, {4, 0.02f, 2.0f, 0.5f}, out).has_value());
  EXPECT_EQ(bits(out[0]), 0xbf01b319u);
  EXPECT_EQ(bits(out[5 + 16 * 7 + 256 * 9]), 0x3c8af0deu);
  EXPECT_EQ(bits(out[4095]), 0x3e8959a1u);
}

TEST(Fractal, OctaveSeedsStepByTheGoldenRatio) {
  // Octave o of a sum with seed s uses seed s ^ (o · OCTAVE_SEED_STEP): with seed 0 that is
  // 0, 0x9E3779B97F4A7C15, 0x3C6EF372FE94F82A, … Build the sum from single octaves.
  const std::uint64_t seeds[] = {0, 0x9E3779B97F4A7C15ull, 0x3C6EF372FE94F82Aull};
  const Grid3 grid{3, 2, 2, -1.25f, 0.5f, 7.0f, 0.75f};
  std::vector<float> sum(grid.count());
  ASSERT_TRUE(fill_3d(0, grid, {3, 0.5f, 2.0f, 0.5f}, sum).has_value());
  std::vector<float> octave[3];
  float freq = 0.5f;
  for (int o = 0; o < 3; ++o) {
    octave[o].resize(grid.count());
    ASSERT_TRUE(fill_3d(seeds[o], grid, {1, freq, 2.0f, 0.5f}, octave[o]).has_value());
    freq = freq * 2.0f;
  }
  for (std::size_t i = 0; i < sum.size(); ++i) {
    float s = 0.0f;
    s = s + octave[0][i] * 1.0f;
    s = s + octave[1][i] * 0.5f;
    s = s + octave[2][i] * 0.25f;
    EXPECT_EQ(bits(sum[i]), bits(s / 1.75f)) << i;
  }
}

TEST(Fractal, OctaveCountIsClampedToOneThroughSixteen) {
  const Grid3 grid{4, 4, 1, 3.5f, -2.0f, 1.0f, 2.5f};
  const auto fill = [&](std::uint32_t octaves) {
    std::vector<float> out(grid.count());
    EXPECT_TRUE(fill_3d(9, grid, {octaves, 0.1f, 2.0f, 0.5f}, out).has_value());
    return out;
  };
  EXPECT_EQ(fill(0), fill(1));
  EXPECT_EQ(fill(40), fill(16));
  EXPECT_NE(fill(15), fill(16));
}

TEST(Fills, AWrongLengthIsRefusedAndNothingIsWritten) {
  const Grid3 grid{16, 16, 16, 0, 0, 0, 1};
  std::vector<float> short_out(4095, 7.0f);
  const auto r = fill_3d(1, grid, {}, short_out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "buffer holds 4095 samples but the region needs 4096");
  for (const float v : short_out) ASSERT_EQ(v, 7.0f);

  const Grid2 plane{3, 2, 0, 0, 1, 1};
  std::vector<float> long_out(7, 7.0f);
  const auto r2 = fill_2d(1, plane, {}, long_out);
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().message(), "buffer holds 7 samples but the region needs 6");
  EXPECT_FALSE(fill_3d_stretched(1, grid, {}, {1, 2, 3}, short_out).has_value());

  std::vector<float> none;
  EXPECT_TRUE(fill_3d(1, Grid3{0, 5, 5, 0, 0, 0, 1}, {}, none).has_value());
}

// Every sample of a stretched fill over `grid` equals the fill at its own position.
void stretched_samples_match(const Grid3& grid) {
  const NoiseParams p{2, 0.3f, 2.0f, 0.5f};
  const std::array<float, 3> stretch{2.0f, 4.0f, 0.5f};
  std::vector<float> stretched(grid.count());
  ASSERT_TRUE(fill_3d_stretched(77, grid, p, stretch, stretched).has_value());
  std::size_t i = 0;
  for (std::uint64_t c = 0; c < grid.nz; ++c) {
    for (std::uint64_t b = 0; b < grid.ny; ++b) {
      for (std::uint64_t a = 0; a < grid.nx; ++a, ++i) {
        const float x = (static_cast<float>(a) * grid.step + grid.origin_x) / stretch[0];
        const float y = (static_cast<float>(b) * grid.step + grid.origin_y) / stretch[1];
        const float z = (static_cast<float>(c) * grid.step + grid.origin_z) / stretch[2];
        std::vector<float> one(1);
        ASSERT_TRUE(fill_3d(77, Grid3{1, 1, 1, x, y, z, 1.0f}, p, one).has_value());
        EXPECT_EQ(bits(stretched[i]), bits(one[0]));
      }
    }
  }
}

// Small grids take their positions from per-axis tables, wide ones (here 70 across) form
// each sample's own; both must give every sample's position exactly.
TEST(Fills, StretchDividesThePositionBeforeTheFrequency) {
  for (const Grid3& grid :
       {Grid3{5, 3, 2, -7.0f, 2.0f, 11.0f, 1.5f}, Grid3{70, 2, 2, -7.3f, 2.0f, 11.0f, 0.7f}}) {
    stretched_samples_match(grid);
  }
}

TEST(Fills, TwoDimensionalFillMatchesSingleSamples) {
  const Grid2 grid{9, 4, -3.0f, 100.0f, 16.0f, 16.0f};
  const NoiseParams p{3, 0.01f, 2.0f, 0.5f};
  std::vector<float> out(grid.count());
  ASSERT_TRUE(fill_2d(5, grid, p, out).has_value());
  for (const auto variant : kernel_variants()) {
    std::vector<float> again(grid.count());
    ASSERT_TRUE(fill_2d_variant(variant, 5, grid, p, again));
    EXPECT_EQ(again, out) << variant;
  }
  // Sample (a, b) is the fractal sum at (a·16 − 3, b·16 + 100).
  const std::uint64_t seeds[] = {5, 5 ^ 0x9E3779B97F4A7C15ull, 5 ^ 0x3C6EF372FE94F82Aull};
  for (std::uint64_t b = 0; b < grid.height; ++b) {
    for (std::uint64_t a = 0; a < grid.width; ++a) {
      const float x = static_cast<float>(a) * 16.0f + -3.0f;
      const float y = static_cast<float>(b) * 16.0f + 100.0f;
      float sum = 0.0f, amp = 1.0f, freq = 0.01f, total = 0.0f;
      for (const std::uint64_t s : seeds) {
        sum = sum + simplex_2d(s, x * freq, y * freq) * amp;
        total = total + amp;
        amp = amp * 0.5f;
        freq = freq * 2.0f;
      }
      EXPECT_EQ(bits(out[a + grid.width * b]), bits(sum / total));
    }
  }
}

TEST(Fills, ARangeKeepsTheGridsOwnPositions) {
  const Grid3 grid{11, 7, 5, 1000.3f, -50.1f, 7.7f, 0.37f};
  const NoiseParams p{2, 0.9f, 2.0f, 0.5f};
  std::vector<float> whole(grid.count());
  ASSERT_TRUE(fill_3d(8, grid, p, whole).has_value());
  for (const std::uint64_t first : {0ull, 1ull, 10ull, 11ull, 200ull, 384ull}) {
    std::vector<float> part(static_cast<std::size_t>(grid.count() - first));
    fill_3d_range(8, grid, p, nullptr, first, part);
    for (std::size_t i = 0; i < part.size(); ++i) ASSERT_EQ(bits(part[i]), bits(whole[first + i]));
  }
}

// The bound of one octave contains every value simplex_3d takes in the box, up to rounding:
// the bound forms 0.6 − (dx² + dy² + dz²) where the noise forms ((0.6 − dx²) − dy²) − dz², so
// the two can differ in the last bits (the density bound's margin covers that).
constexpr float kRounding = 1e-6f;

/// How far past a fractal bound a fill value may lie: the margin every caller adds to a
/// noise bound before trusting it (2^-12 of the larger end, plus 1e-6), far more than the
/// few units in the last place the bound's falloff can round the other way. None for an
/// infinite bound (a sum of amplitudes of 0).
float caller_margin(const Interval& b) {
  const float m = std::max(std::fabs(b.low), std::fabs(b.high)) * 0x1p-12f + 1e-6f;
  return std::isfinite(m) ? m : 0.0f;
}

TEST(Bounds, SimplexBoundsContainEverySample) {
  StreamRng rng(11, 0, 0, 0, "bounds");
  for (int round = 0; round < 300; ++round) {
    const std::uint64_t seed = rng.next_u64();
    const float x0 = rng.next_f32() * 20 - 10;
    const float y0 = rng.next_f32() * 20 - 10;
    const float z0 = rng.next_f32() * 20 - 10;
    const float w = rng.next_f32() * 1.5f;
    const auto bound = simplex_3d_bounds(seed, x0, x0 + w, y0 + w, y0, z0, z0 + w);
    if (!bound) continue;
    ASSERT_LE(bound->low, bound->high);
    for (int i = 0; i < 200; ++i) {
      const float v = simplex_3d(seed, x0 + rng.next_f32() * w, y0 + rng.next_f32() * w,
                                 z0 + rng.next_f32() * w);
      ASSERT_GE(v, bound->low - kRounding);
      ASSERT_LE(v, bound->high + kRounding);
    }
  }
}

// Two noises filled in one pass give each the bits of its own fill: with every kernel
// variant, stretched and not, over grids small enough to hash every corner and large enough
// to read lattice tables, and over ranges that start and end inside rows.
TEST(FractalFill, PairedFillsGiveTheBitsOfSingleFills) {
  std::mt19937_64 gen(4242);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  const std::array<float, 3> stretch{1.0f, 0.7f, 1.3f};
  const Grid3 grids[] = {{3, 3, 3, 5.0f, -2.0f, 7.0f, 0.33333334f},
                         {18, 18, 18, -17.0f, 63.0f, 31.0f, 1.0f},
                         {40, 9, 30, -1e5f, 2.5f, 3e4f, 0.5f}};
  for (const Grid3& grid : grids) {
    for (int round = 0; round < 6; ++round) {
      const std::uint64_t seed_a = gen();
      const std::uint64_t seed_b = gen();
      const NoiseParams params{static_cast<std::uint32_t>(1 + round % 3),
                               0.02f + 0.05f * std::fabs(unit(gen)), 2.0f, 0.5f};
      for (const std::array<float, 3>* s : {static_cast<const std::array<float, 3>*>(nullptr),
                                            &stretch}) {
        std::vector<float> a(grid.count());
        std::vector<float> b(grid.count());
        std::vector<float> alone_a(grid.count());
        std::vector<float> alone_b(grid.count());
        fill_3d_range(seed_a, grid, params, s, 0, alone_a);
        fill_3d_range(seed_b, grid, params, s, 0, alone_b);
        for (const auto variant : kernel_variants()) {
          ASSERT_TRUE(fill_3d_pair_variant(variant, seed_a, seed_b, grid, params, s, a, b));
          for (std::size_t i = 0; i < a.size(); ++i) {
            ASSERT_EQ(bits(a[i]), bits(alone_a[i])) << variant << " sample " << i;
            ASSERT_EQ(bits(b[i]), bits(alone_b[i])) << variant << " sample " << i;
          }
        }
        // A range of the grid, as a tile of an evaluation takes it.
        const std::uint64_t first = grid.count() / 3 + 1;
        const std::size_t len = static_cast<std::size_t>(grid.count() / 2);
        std::vector<float> ra(len);
        std::vector<float> rb(len + 5);  // longer than needed: the rest stays as it is
        rb.back() = 123.0f;
        fill_3d_range_pair(seed_a, seed_b, grid, params, s, first, ra, rb);
        for (std::size_t i = 0; i < len; ++i) {
          ASSERT_EQ(bits(ra[i]), bits(alone_a[first + i])) << "range sample " << i;
          ASSERT_EQ(bits(rb[i]), bits(alone_b[first + i])) << "range sample " << i;
        }
        EXPECT_EQ(rb.back(), 123.0f);
      }
    }
  }
  std::vector<float> out(4);
  EXPECT_FALSE(fill_3d_pair_variant("no such variant", 1, 2, {2, 2, 1, 0, 0, 0, 1}, {}, nullptr,
                                    out, out));
  EXPECT_FALSE(fill_3d_pair_variant("generic", 1, 2, {2, 2, 2, 0, 0, 0, 1}, {}, nullptr, out, out));
}

// Every kernel variant gives the generic kernel's bits where positions are hostile: NaN and
// infinite origins and stretches, positions across the coordinate clamp, just off integers,
// a negative frequency or gain, one octave and sixteen (whose high octaves hash while the low
// ones read tables), and grids whose sample counts leave every kind of vector tail. A zero
// stretch once made one end of an axis NaN (0 / 0), which dropped out of the lattice table's
// extent while that sample still read the table.
// A NaN result matches any NaN: which of two NaN operands an add or multiply returns follows
// the operand order the compiler picks, which no build promises.
TEST(FractalFill, EveryVariantGivesTheGenericBitsOnHostilePositions) {
  const auto canonical = [](float v) { return v != v ? 0x7FC00000u : bits(v); };
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float below = std::nextafter(3.0f, 0.0f);
  const float above = std::nextafter(-5.0f, 0.0f);
  const Grid3 grids[] = {
      {1, 1, 1, 0.5f, -0.25f, 7.0f, 1.0f},
      {15, 1, 1, -3.0f, 2.0f, 1.0f, 0.37f},
      {16, 1, 1, -3.0f, 2.0f, 1.0f, 0.37f},
      {17, 1, 1, -3.0f, 2.0f, 1.0f, 0.37f},
      {129, 1, 1, 11.0f, -6.5f, 0.0f, 0.125f},
      {43, 3, 1, -0.0f, 0.0f, -0.0f, 0.25f},
      {9, 3, 2, -8.0f, 63.0f, 31.0f, 1.0f},
      {6, 5, 4, below, above, -below, 1.0f},
      {7, 3, 2, below, below, below, std::nextafter(1.0f, 2.0f)},
      {17, 3, 2, kCoordClamp - 9.0f, -kCoordClamp - 2.0f, kCoordClamp, 1.0f},
      {6, 6, 6, kCoordClamp - 2.0f, -kCoordClamp - 1.0f, kCoordClamp - 2.0f, 0.5f},
      {5, 4, 3, inf, -inf, 0.0f, 1.0f},
      {5, 4, 3, inf, inf, inf, 0.0f},
      {4, 4, 4, nan, 0.0f, 0.0f, 1.0f},
      {7, 2, 2, -inf, nan, inf, 0.5f},
      {9, 2, 2, 1.0f, 2.0f, 3.0f, inf},
      {5, 4, 3, 1e-39f, -1e-39f, 0.0f, 1e-40f},
  };
  const NoiseParams params[] = {{1, 1.0f, 2.0f, 0.5f},
                                {16, 0.01f, 2.0f, 0.5f},
                                {3, -0.37f, 2.0f, 0.5f},
                                {4, 1.0f / 64.0f, 2.0f, 0.5f},
                                {2, 0.7f, 1.0f, -1.5f}};
  // (Ordinary stretches are the paired-fill test's.)
  const std::array<float, 3> stretches[] = {{0.0f, 1.0f, 1.0f}, {inf, nan, 2.0f}};
  const auto variants = kernel_variants();
  for (const Grid3& grid : grids) {
    for (const NoiseParams& p : params) {
      std::vector<float> want(grid.count());
      ASSERT_TRUE(fill_3d_variant("generic", 77, grid, p, want));
      std::vector<const std::array<float, 3>*> stretch_list{nullptr};
      for (const auto& s : stretches) stretch_list.push_back(&s);
      for (const auto* s : stretch_list) {
        std::vector<float> want_a(grid.count());
        std::vector<float> want_b(grid.count());
        ASSERT_TRUE(fill_3d_pair_variant("generic", 77, 78, grid, p, s, want_a, want_b));
        for (const auto variant : variants) {
          std::vector<float> a(grid.count());
          std::vector<float> b(grid.count());
          ASSERT_TRUE(fill_3d_pair_variant(variant, 77, 78, grid, p, s, a, b));
          for (std::size_t i = 0; i < a.size(); ++i) {
            ASSERT_EQ(canonical(a[i]), canonical(want_a[i])) << variant << " pair sample " << i;
            ASSERT_EQ(canonical(b[i]), canonical(want_b[i])) << variant << " pair sample " << i;
          }
        }
      }
      for (const auto variant : variants) {
        std::vector<float> out(grid.count());
        ASSERT_TRUE(fill_3d_variant(variant, 77, grid, p, out));
        for (std::size_t i = 0; i < out.size(); ++i) {
          ASSERT_EQ(canonical(out[i]), canonical(want[i]))
              << variant << " sample " << i << " of " << grid.nx << "x" << grid.ny << "x" << grid.nz
              << " at " << grid.origin_x << " octaves " << p.octaves;
        }
      }
    }
  }
}

TEST(Bounds, AWideBoxHasNoSimplexBoundAndFallsBackToTheLimit) {
  // Five lattice steps on every axis: 125 cells.
  EXPECT_FALSE(simplex_3d_bounds(1, 0.0f, 4.5f, 0.0f, 4.5f, 0.0f, 4.5f).has_value());
  const Interval b =
      fractal_3d_bounds(1, {1, 1.0f, 2.0f, 0.5f}, 0.0f, 4.5f, 0.0f, 4.5f, 0.0f, 4.5f);
  EXPECT_EQ(b.low, -SIMPLEX_3D_LIMIT);
  EXPECT_EQ(b.high, SIMPLEX_3D_LIMIT);
  // A point box where one ordering can occur: one cell's interval times 32, clamped.
  const auto point = simplex_3d_bounds(1, 0.3f, 0.3f, 0.2f, 0.2f, 0.1f, 0.1f);
  ASSERT_TRUE(point.has_value());
  const float v = simplex_3d(1, 0.3f, 0.2f, 0.1f);
  EXPECT_LE(point->low - kRounding, v);
  EXPECT_GE(point->high + kRounding, v);
  EXPECT_LT(point->high - point->low, 1e-4f);
}

TEST(Bounds, FractalBoundsContainTheFill) {
  StreamRng rng(12, 0, 0, 0, "fractal");
  for (int round = 0; round < 100; ++round) {
    const NoiseParams p{1 + static_cast<std::uint32_t>(rng.below(5)), 0.01f + rng.next_f32() * 0.2f,
                        1.5f + rng.next_f32(), rng.next_f32() * 2.0f - 1.0f};
    const Grid3 grid{4,
                     4,
                     4,
                     rng.next_f32() * 200 - 100,
                     rng.next_f32() * 200 - 100,
                     rng.next_f32() * 200 - 100,
                     1.0f};
    const std::uint64_t seed = rng.next_u64();
    std::vector<float> out(grid.count());
    ASSERT_TRUE(fill_3d(seed, grid, p, out).has_value());
    const Interval b = fractal_3d_bounds(seed, p, grid.origin_x, grid.origin_x + 3, grid.origin_y,
                                         grid.origin_y + 3, grid.origin_z, grid.origin_z + 3);
    for (const float v : out) {
      ASSERT_GE(v, b.low - caller_margin(b)) << "gain " << p.gain;
      ASSERT_LE(v, b.high + caller_margin(b)) << "gain " << p.gain;
    }
  }
}

// With a negative gain some octaves weigh negatively: their ends swap, and a negative total
// turns the division around. Taken as the bare sum of ends, the bound would come out narrower
// than the noise (and could even be inverted).
TEST(Bounds, NegativeGainStillBoundsTheNoise) {
  const NoiseParams p{2, 1.0f, 2.0f, -1.0f};  // amplitudes 1, -1: total 0
  const NoiseParams q{3, 1.0f, 2.0f, -0.5f};  // amplitudes 1, -0.5, 0.25
  for (const NoiseParams& params : {p, q}) {
    const Interval b = fractal_3d_bounds(3, params, 0.1f, 0.2f, 0.1f, 0.2f, 0.1f, 0.2f);
    EXPECT_FALSE(b.low > b.high);
    std::vector<float> out(8);
    ASSERT_TRUE(fill_3d(3, Grid3{2, 2, 2, 0.1f, 0.1f, 0.1f, 0.1f}, params, out).has_value());
    for (const float v : out) {
      if (std::isnan(v)) continue;
      EXPECT_GE(v, b.low - caller_margin(b));
      EXPECT_LE(v, b.high + caller_margin(b));
    }
  }
}

// Every value a fill gives at a box's corners, on its faces, inside it and on the lattice
// features the noise turns on (lattice points, where all four corners coincide, and the faces
// between a cell's simplices, where two offsets tie) lies within the bound of the box widened
// by the callers' margin. Frequencies are powers of two, so the features land exactly on the
// positions given. The largest overshoot seen is checked to stay a few units in the last
// place, far inside the margin.
TEST(Bounds, EveryFillValueLiesWithinTheBoundOfItsBox) {
  StreamRng rng(13, 0, 0, 0, "bound property");
  const float frequencies[] = {1.0f, 0.5f, 0.125f, 2.0f, 0.03125f};
  const auto value_at = [](std::uint64_t seed, const NoiseParams& p, float x, float y, float z) {
    std::vector<float> out(1);
    EXPECT_TRUE(fill_3d(seed, Grid3{1, 1, 1, x, y, z, 1.0f}, p, out).has_value());
    return out[0];
  };
  float overshoot = 0.0f;
  for (int round = 0; round < 400; ++round) {
    const std::uint64_t seed = rng.next_u64();
    const NoiseParams p{1 + static_cast<std::uint32_t>(rng.below(4)),
                        frequencies[rng.below(std::size(frequencies))], 2.0f,
                        rng.next_f32() * 1.6f - 0.6f};
    // Centres near 0 and far out (where a position's last bit is a large share of a cell),
    // widths from a point to a few cells: on the narrow boxes the bound is tight, so a value
    // rounded the other way than the bound shows.
    const float reach = round % 5 == 0 ? 1e5f : 200.0f;
    const float lo[3] = {(rng.next_f32() * 2 - 1) * reach, (rng.next_f32() * 2 - 1) * reach,
                         (rng.next_f32() * 2 - 1) * reach};
    const float widths[] = {0.0f, 1e-4f, 0.01f, 3.0f};
    const float width = widths[round % std::size(widths)];
    float hi[3];
    for (int a = 0; a < 3; ++a) hi[a] = lo[a] + rng.next_f32() * width / p.frequency;
    const Interval b = fractal_3d_bounds(seed, p, lo[0], hi[0], lo[1], hi[1], lo[2], hi[2]);
    ASSERT_LE(b.low, b.high);
    const auto inside = [&](float v, int a) { return std::clamp(v, lo[a], hi[a]); };
    const auto check = [&](float x, float y, float z) {
      const float v = value_at(seed, p, inside(x, 0), inside(y, 1), inside(z, 2));
      const float m = caller_margin(b);
      ASSERT_GE(v, b.low - m) << "round " << round << " at " << x << ", " << y << ", " << z;
      ASSERT_LE(v, b.high + m) << "round " << round << " at " << x << ", " << y << ", " << z;
      overshoot = std::max({overshoot, b.low - v, v - b.high});
    };
    for (int corner = 0; corner < 8; ++corner) {
      check(corner & 1 ? hi[0] : lo[0], corner & 2 ? hi[1] : lo[1], corner & 4 ? hi[2] : lo[2]);
    }
    for (int i = 0; i < 24; ++i) {
      const float u[3] = {rng.next_f32(), rng.next_f32(), rng.next_f32()};
      const auto at = [&](int a) { return lo[a] + u[a] * (hi[a] - lo[a]); };
      check(at(0), at(1), at(2));
      const int face = i % 3;  // one axis held at an end of the box
      check(face == 0 ? hi[0] : at(0), face == 1 ? lo[1] : at(1), face == 2 ? hi[2] : at(2));
    }
    // The first octave's lattice near a random point of the box: its lattice point and
    // points on its ties x0 = y0, y0 = z0, x0 = z0 and x0 = y0 = z0.
    for (int i = 0; i < 6; ++i) {
      const float f = p.frequency;
      const float px = (lo[0] + rng.next_f32() * (hi[0] - lo[0])) * f;
      const float py = (lo[1] + rng.next_f32() * (hi[1] - lo[1])) * f;
      const float pz = (lo[2] + rng.next_f32() * (hi[2] - lo[2])) * f;
      const float sk = ((px + py) + pz) * kF3;
      const auto ci = static_cast<std::int32_t>(std::floor(px + sk));
      const auto cj = static_cast<std::int32_t>(std::floor(py + sk));
      const auto ck = static_cast<std::int32_t>(std::floor(pz + sk));
      const float t = static_cast<float>(ci + cj + ck) * kG3;
      const float ox = static_cast<float>(ci) - t;
      const float oy = static_cast<float>(cj) - t;
      const float oz = static_cast<float>(ck) - t;
      const float d = rng.next_f32() * 0.5f;
      const float e = rng.next_f32() * 0.5f;
      const float points[][3] = {{ox, oy, oz},
                                 {ox + d, oy + d, oz + e},
                                 {ox + e, oy + d, oz + d},
                                 {ox + d, oy + e, oz + d},
                                 {ox + d, oy + d, oz + d}};
      for (const auto& q : points) check(q[0] / f, q[1] / f, q[2] / f);
    }
  }
  EXPECT_LE(overshoot, 16 * 0x1p-22f);
}

}  // namespace
}  // namespace orrvik_core::detgen::noise
