#include "core/detgen/noise_hand.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string_view>
#include <vector>

#include "core/detgen/noise.h"
#include "core/detgen/noise_avx2.h"
#include "core/detgen/noise_avx512.h"
#include "tests/core/support/gen.h"

namespace orrvik_core::detgen::noise::hand {
namespace hand_kernel_test {

using orrvik_core::testing::bits;

// The kernel exists only in x86-64 builds.
#if defined(__x86_64__)

/// Bit for bit, except that any NaN matches any NaN: an operation on two NaNs returns one of
/// them, which one by the operand order the compiler picks for a commutative add or multiply,
/// so no two builds of the scalar code itself promise a NaN's sign.
std::uint32_t canonical(float v) {
  return v != v ? 0x7FC00000u : bits(v);
}

/// A hand-written kernel, what it needs of the processor, and its entry points.
struct HandKernel {
  const char* name;
  bool (*runnable)();
  AddOctave* add_octave;
  AddOctavePair* add_octave_pair;
};

const HandKernel kKernels[] = {
    {"avx512",
     [] {
       __builtin_cpu_init();
       return __builtin_cpu_supports("avx512f") != 0;
     },
     avx512::add_octave, avx512::add_octave_pair},
    {"avx2",
     [] {
       __builtin_cpu_init();
       return __builtin_cpu_supports("avx2") != 0;
     },
     avx2::add_octave, avx2::add_octave_pair},
};

/// The lattice cell of a position, by the rule: clamped, skewed, floored (NaN floors to 0).
std::array<std::int32_t, 3> cell_of(float x, float y, float z) {
  using orrvik_core::testing::rule_clamp;
  using orrvik_core::testing::rule_floor;
  x = rule_clamp(x);
  y = rule_clamp(y);
  z = rule_clamp(z);
  const float s = ((x + y) + z) * kF3;
  return {rule_floor(x + s), rule_floor(y + s), rule_floor(z + s)};
}

/// The gradient index of a lattice point, by the rule's hash.
std::uint32_t gradient_of(std::uint64_t seed, std::int32_t i, std::int32_t j, std::int32_t k) {
  std::uint64_t h = seed ^ (std::uint64_t{static_cast<std::uint32_t>(i)} * kHashX) ^
                    (std::uint64_t{static_cast<std::uint32_t>(j)} * kHashY) ^
                    (std::uint64_t{static_cast<std::uint32_t>(k)} * kHashZ);
  h = (h ^ (h >> 29)) * kHashFinal;
  return static_cast<std::uint32_t>(h ^ (h >> 32)) & 15u;
}

/// A lattice table over every cell the positions (times `freq`) fall in, widened by `margin`
/// cells on each side so that two tables of one set can differ in layout.
struct OwnedTable {
  std::vector<std::int32_t> words;
  Table table;
};

OwnedTable table_for(std::uint64_t seed, const std::vector<float>& x, const std::vector<float>& y,
                     const std::vector<float>& z, float freq, std::int32_t margin) {
  std::array<std::int32_t, 3> lo{std::numeric_limits<std::int32_t>::max(),
                                 std::numeric_limits<std::int32_t>::max(),
                                 std::numeric_limits<std::int32_t>::max()};
  std::array<std::int32_t, 3> hi{std::numeric_limits<std::int32_t>::min(),
                                 std::numeric_limits<std::int32_t>::min(),
                                 std::numeric_limits<std::int32_t>::min()};
  for (std::size_t n = 0; n < x.size(); ++n) {
    const auto c = cell_of(x[n] * freq, y[n] * freq, z[n] * freq);
    for (int a = 0; a < 3; ++a) {
      lo[a] = std::min(lo[a], c[a]);
      hi[a] = std::max(hi[a], c[a]);
    }
  }
  std::array<std::int32_t, 3> size{};
  for (int a = 0; a < 3; ++a) {
    lo[a] -= margin;
    size[a] = hi[a] - lo[a] + 2 + margin;  // one point past the highest cell, plus the margin
  }
  EXPECT_LE(std::int64_t{size[0]} * size[1] * size[2], 1 << 20) << "the test's cells spread";
  OwnedTable t;
  t.words.assign(static_cast<std::size_t>(size[0]) * size[1] * size[2], 0);
  const std::int32_t ni = size[0];
  const std::int32_t nij = size[0] * size[1];
  for (std::int32_t c = 0; c + 1 < size[2]; ++c) {
    for (std::int32_t b = 0; b + 1 < size[1]; ++b) {
      for (std::int32_t a = 0; a + 1 < size[0]; ++a) {
        std::uint32_t word = 0;
        for (std::uint32_t corner = 0; corner < 8; ++corner) {
          const std::int32_t dx = static_cast<std::int32_t>(corner & 1u);
          const std::int32_t dy = static_cast<std::int32_t>((corner >> 1) & 1u);
          const std::int32_t dz = static_cast<std::int32_t>(corner >> 2);
          word |= gradient_of(seed, lo[0] + a + dx, lo[1] + b + dy, lo[2] + c + dz) << (4 * corner);
        }
        t.words[static_cast<std::size_t>(a + ni * b + nij * c)] = static_cast<std::int32_t>(word);
      }
    }
  }
  t.table = {t.words.data(), lo[0], lo[1], lo[2], ni, nij};
  return t;
}

/// A set of sample positions and the frequency they are taken at.
struct Positions {
  const char* what;
  std::vector<float> x, y, z;
  float freq;
};

std::vector<Positions> hostile_sets() {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float c = kCoordClamp;
  std::mt19937_64 gen(4949);
  std::uniform_real_distribution<float> wide(-20.0f, 20.0f);
  std::uniform_real_distribution<float> narrow(-2.0f, 2.0f);
  std::vector<Positions> sets;

  Positions ordinary{"ordinary", {}, {}, {}, 0.8f};
  const float special[] = {
      0.0f,   -0.0f, 1.0f, -1.0f, std::nextafter(1.0f, 0.0f), std::nextafter(-3.0f, 0.0f),
      1e-39f, 5.0f};
  for (const float v : special) {
    for (const float w : special) {
      ordinary.x.push_back(v);
      ordinary.y.push_back(w);
      ordinary.z.push_back(-v);
    }
  }
  // Lattice points themselves: (i, j, k) unskewed lies on a corner of its cell.
  for (std::int32_t i = -2; i <= 2; ++i) {
    const float t = static_cast<float>(i + 1 + (i - 1)) * kG3;
    ordinary.x.push_back(static_cast<float>(i) - t);
    ordinary.y.push_back(static_cast<float>(1) - t);
    ordinary.z.push_back(static_cast<float>(i - 1) - t);
  }
  while (ordinary.x.size() < 160) {
    ordinary.x.push_back(wide(gen));
    ordinary.y.push_back(wide(gen));
    ordinary.z.push_back(wide(gen));
  }
  Positions negative = ordinary;
  negative.what = "negative frequency";
  negative.freq = -1.3f;
  sets.push_back(ordinary);
  sets.push_back(negative);

  // At and past the clamp, one corner of the lattice at a time (a set across both would span
  // more cells than a table holds).
  for (const float sign : {1.0f, -1.0f}) {
    Positions clamp{sign > 0 ? "at +2^22" : "at -2^22", {}, {}, {}, 1.0f};
    const float near[] = {c - 1.0f, c - 0.5f, c, std::nextafter(c, inf), 2.0f * c, inf};
    for (const float a : near) {
      for (const float b : near) {
        for (const float d : {c - 3.0f, inf}) {
          clamp.x.push_back(sign * a);
          clamp.y.push_back(sign * b);
          clamp.z.push_back(sign * d);
        }
      }
    }
    // Repeated, in another order, to fill the longest run.
    for (std::size_t k = 0; clamp.x.size() < 160; k += 5) {
      const std::size_t from = k % 72;
      clamp.x.push_back(clamp.x[from]);
      clamp.y.push_back(clamp.y[from]);
      clamp.z.push_back(clamp.z[from]);
    }
    sets.push_back(clamp);
  }

  // NaN in any coordinate: the lattice floor takes 0, so those lanes read cell (0, 0, 0).
  Positions nans{"NaN", {}, {}, {}, 1.0f};
  while (nans.x.size() < 150) {
    const std::size_t n = nans.x.size();
    nans.x.push_back(n % 5 == 0 ? nan : narrow(gen));
    nans.y.push_back(n % 7 == 1 ? nan : narrow(gen));
    nans.z.push_back(n % 3 == 2 ? nan : narrow(gen));
  }
  sets.push_back(nans);
  return sets;
}

// Each kernel adds exactly `sum + v·amp` with v the scalar noise, for every lane of every
// vector and tail (and across its runs of samples), by either way of reading the cell words,
// alone and paired, whether or not the pair's two tables share a layout; lanes past the count
// are left alone.
TEST(HandNoiseKernel, GivesTheScalarBitsOnHostilePositions) {
  const std::uint64_t seed_a = 0x1234ABCDull;
  const std::uint64_t seed_b = 0x99887766ull;
  const float amp = 0.375f;
  bool ran = false;
  for (const HandKernel& kernel : kKernels) {
    if (!kernel.runnable()) continue;
    ran = true;
    for (const Positions& set : hostile_sets()) {
      const OwnedTable ta = table_for(seed_a, set.x, set.y, set.z, set.freq, 0);
      const OwnedTable tb_shared = table_for(seed_b, set.x, set.y, set.z, set.freq, 0);
      const OwnedTable tb_other = table_for(seed_b, set.x, set.y, set.z, set.freq, 2);
      for (const std::size_t n : {1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 129, 150}) {
        ASSERT_LE(n, set.x.size());
        // Exactly n long, so that a read or write past the count is out of bounds.
        const std::vector<float> x(set.x.begin(), set.x.begin() + static_cast<std::ptrdiff_t>(n));
        const std::vector<float> y(set.y.begin(), set.y.begin() + static_cast<std::ptrdiff_t>(n));
        const std::vector<float> z(set.z.begin(), set.z.begin() + static_cast<std::ptrdiff_t>(n));
        std::vector<float> start(n);
        for (std::size_t k = 0; k < n; ++k) start[k] = k % 4 == 0 ? -0.0f : 0.25f * k;
        std::vector<float> want_a(n);
        std::vector<float> want_b(n);
        for (std::size_t k = 0; k < n; ++k) {
          const float fx = x[k] * set.freq;
          const float fy = y[k] * set.freq;
          const float fz = z[k] * set.freq;
          want_a[k] = start[k] + simplex_3d(seed_a, fx, fy, fz) * amp;
          want_b[k] = start[k] + simplex_3d(seed_b, fx, fy, fz) * amp;
        }
        for (const WordLoad load : {WordLoad::scalar, WordLoad::gather}) {
          const auto check = [&](const std::vector<float>& got, const std::vector<float>& want,
                                 const char* how) {
            for (std::size_t k = 0; k < n; ++k) {
              ASSERT_EQ(canonical(got[k]), canonical(want[k]))
                  << set.what << ", " << how << ", " << n << " samples, lane " << k << " at "
                  << x[k] << "," << y[k] << "," << z[k] << " (" << kernel.name
                  << (load == WordLoad::gather ? ", gather)" : ", scalar loads)");
            }
          };
          std::vector<float> alone = start;
          kernel.add_octave(load, ta.table, set.freq, amp, x.data(), y.data(), z.data(), n,
                            alone.data());
          check(alone, want_a, "alone");
          alone = start;
          kernel.add_octave(load, tb_other.table, set.freq, amp, x.data(), y.data(), z.data(), n,
                            alone.data());
          check(alone, want_b, "alone, second seed");
          for (const OwnedTable* tb : {&tb_shared, &tb_other}) {
            std::vector<float> a = start;
            std::vector<float> b = start;
            kernel.add_octave_pair(load, ta.table, tb->table, set.freq, amp, x.data(), y.data(),
                                   z.data(), n, a.data(), b.data());
            const bool shared = tb == &tb_shared;
            check(a, want_a, shared ? "pair, shared layout, first" : "pair, own layouts, first");
            check(b, want_b, shared ? "pair, shared layout, second" : "pair, own layouts, second");
          }
        }
      }
    }
  }
  if (!ran) GTEST_SKIP() << "this processor has neither AVX-512F nor AVX2";
}

#endif  // defined(__x86_64__)

// On a processor with AVX-512 the fills offer both AVX-512 variants and take the gathering
// one; with AVX2 (x86-64-v3) they offer both AVX2 variants, and take the default one where
// there is no AVX-512. Listed, a variant is held to the generic bits by the variant tests.
TEST(HandNoiseKernel, IsAVariantWhereTheProcessorHasIt) {
  const auto variants = kernel_variants();
  const auto listed = [&](std::string_view name) {
    return std::find(variants.begin(), variants.end(), name) != variants.end();
  };
  EXPECT_EQ(listed("avx512"), listed("avx512-loads"));
  EXPECT_EQ(listed("avx2"), listed("avx2-gather"));
#if defined(__x86_64__) && !defined(__AVX__)
  __builtin_cpu_init();
  const bool v4 = __builtin_cpu_supports("x86-64-v4") != 0;
  const bool v3 = __builtin_cpu_supports("x86-64-v3") != 0;
  EXPECT_EQ(listed("avx512"), v4);
  EXPECT_EQ(listed("avx2"), v3);
  if (v4) {
    EXPECT_EQ(variants.front(), "avx512");
  } else if (v3) {
    EXPECT_EQ(variants.front(), "avx2");
  }
#endif
}

}  // namespace hand_kernel_test
}  // namespace orrvik_core::detgen::noise::hand
