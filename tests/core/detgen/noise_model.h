// Literal models of the noise written straight from its rules, for the tests to hold the
// engine's fills to bit for bit: branches where the rules have cases, gradient tables, one
// sample at a time. The fills are branch-free, tabled and vectorised; they must agree.
#pragma once

#include <array>
#include <cstdint>

#include "core/detgen/noise.h"
#include "tests/core/support/gen.h"

namespace orrvik_core::testing {

// The last shift folds the high half of the product into the low bits. Those are the bits the
// callers mask to pick a gradient, and a multiply alone carries nothing downwards into them.
inline std::uint64_t model_lattice_hash(std::uint64_t h) {
  h = (h ^ (h >> 29)) * detgen::noise::kHashFinal;
  return h ^ (h >> 32);
}

// Going through uint32 zero-extends a negative coordinate: -1 becomes 0xFFFFFFFF, not sixty-four
// ones. Sign extension would give other hashes for every negative lattice point. The product wraps
// modulo 2^64.
inline std::uint64_t model_axis(std::int32_t c, std::uint64_t multiplier) {
  return std::uint64_t{static_cast<std::uint32_t>(c)} * multiplier;
}

// Skews the point onto a square lattice, finds its cell, then adds the falloff-weighted gradients
// of the three corners of the triangle it lies in. The grouping of each float expression is part
// of the result: a regrouping that is equal on paper can change the last bit.
inline float model_simplex_2d(std::uint64_t seed, float x, float y) {
  using namespace detgen::noise;
  static constexpr int kGrad[8][2] = {{1, 1}, {-1, 1}, {1, -1}, {-1, -1},
                                      {1, 0}, {-1, 0}, {0, 1},  {0, -1}};
  x = rule_clamp(x);
  y = rule_clamp(y);
  const float s = (x + y) * kF2;
  const std::int32_t i = rule_floor(x + s);
  const std::int32_t j = rule_floor(y + s);
  // The sum is formed unsigned so that it wraps, where signed overflow would be undefined.
  const float t = static_cast<float>(static_cast<std::int32_t>(static_cast<std::uint32_t>(i) +
                                                               static_cast<std::uint32_t>(j))) *
                  kG2;
  const float x0 = x - (static_cast<float>(i) - t);
  const float y0 = y - (static_cast<float>(j) - t);
  // The larger offset is stepped first, and a tie steps y. For (0.5, 0.25) the cell is (0, 0) and
  // x0 > y0, so the middle corner is (1, 0).
  const int i1 = x0 > y0 ? 1 : 0;
  const int j1 = x0 > y0 ? 0 : 1;
  const auto corner = [&](int ci, int cj, float dx, float dy) {
    const float a = (kRadius2 - dx * dx) - dy * dy;
    // Past the radius `a` is negative, and its fourth power would turn positive again, so the
    // corner has to be cut off here. A NaN fails this comparison and carries on into the result.
    if (a <= 0.0f) return 0.0f;
    const auto at = [](std::int32_t base, int step) {
      return static_cast<std::int32_t>(static_cast<std::uint32_t>(base) +
                                       static_cast<std::uint32_t>(step));
    };
    const std::uint64_t h =
        model_lattice_hash(seed ^ model_axis(at(i, ci), kHashX) ^ model_axis(at(j, cj), kHashY));
    const int* g = kGrad[h & 7];
    return (static_cast<float>(g[1]) * dy + static_cast<float>(g[0]) * dx) * ((a * a) * (a * a));
  };
  const float e0 = corner(0, 0, x0, y0);
  // A step along one lattice axis moves the unskewed corner back by kG2 on both axes, so the
  // middle corner adds it once and the far corner, two steps away, twice.
  const float e1 =
      corner(i1, j1, (x0 - static_cast<float>(i1)) + kG2, (y0 - static_cast<float>(j1)) + kG2);
  const float e2 = corner(1, 1, (x0 + -1.0f) + kG2x2, (y0 + -1.0f) + kG2x2);
  return ((e0 + e1) + e2) * kScale2;
}

inline float model_simplex_3d(std::uint64_t seed, float x, float y, float z) {
  using namespace detgen::noise;
  // Twelve distinct edge directions, with four of them repeated to fill sixteen rows so that a
  // 4-bit mask can index the table. Row order decides which gradient a hash selects.
  static constexpr int kGrad[16][3] = {{1, 1, 0}, {-1, 1, 0}, {1, -1, 0}, {-1, -1, 0},
                                       {1, 0, 1}, {-1, 0, 1}, {1, 0, -1}, {-1, 0, -1},
                                       {0, 1, 1}, {0, -1, 1}, {0, 1, -1}, {0, -1, -1},
                                       {1, 1, 0}, {0, -1, 1}, {-1, 1, 0}, {0, -1, -1}};
  x = rule_clamp(x);
  y = rule_clamp(y);
  z = rule_clamp(z);
  const float s = ((x + y) + z) * kF3;
  const std::int32_t i = rule_floor(x + s), j = rule_floor(y + s), k = rule_floor(z + s);
  const float t = static_cast<float>(i + j + k) * kG3;
  const float x0 = x - (static_cast<float>(i) - t);
  const float y0 = y - (static_cast<float>(j) - t);
  const float z0 = z - (static_cast<float>(k) - t);
  int c1[3], c2[3];
  const auto set = [](int(&c)[3], int a, int b, int d) { c[0] = a, c[1] = b, c[2] = d; };
  // Ranks the offsets: c1 steps along the largest, c2 along the two largest. Offsets 0.5, 0.25,
  // 0.125 give (1, 0, 0) then (1, 1, 0). On ties x goes before y and z, and y before z, which is
  // why this half uses >= and the other <.
  if (x0 >= y0) {
    if (y0 >= z0)
      set(c1, 1, 0, 0), set(c2, 1, 1, 0);
    else if (x0 >= z0)
      set(c1, 1, 0, 0), set(c2, 1, 0, 1);
    else
      set(c1, 0, 0, 1), set(c2, 1, 0, 1);
  } else {
    if (y0 < z0)
      set(c1, 0, 0, 1), set(c2, 0, 1, 1);
    else if (x0 < z0)
      set(c1, 0, 1, 0), set(c2, 0, 1, 1);
    else
      set(c1, 0, 1, 0), set(c2, 1, 1, 0);
  }
  const auto corner = [&](const int(&c)[3], float dx, float dy, float dz) {
    const float a = ((kRadius3 - dx * dx) - dy * dy) - dz * dz;
    if (a <= 0.0f) return 0.0f;
    const std::uint64_t h =
        model_lattice_hash(seed ^ model_axis(i + c[0], kHashX) ^ model_axis(j + c[1], kHashY) ^
                           model_axis(k + c[2], kHashZ));
    const int* g = kGrad[h & 15];
    const float dot = (static_cast<float>(g[0]) * dx + static_cast<float>(g[1]) * dy) +
                      static_cast<float>(g[2]) * dz;
    return dot * ((a * a) * (a * a));
  };
  const int c0[3] = {0, 0, 0};
  const int c3[3] = {1, 1, 1};
  const auto f = [](int v) { return static_cast<float>(v); };
  const float e0 = corner(c0, x0, y0, z0);
  // Corners one, two and three steps from the cell's origin add kG3 once, twice and three times.
  const float e1 = corner(c1, (x0 - f(c1[0])) + kG3, (y0 - f(c1[1])) + kG3, (z0 - f(c1[2])) + kG3);
  const float e2 =
      corner(c2, (x0 - f(c2[0])) + kG3x2, (y0 - f(c2[1])) + kG3x2, (z0 - f(c2[2])) + kG3x2);
  const float e3 = corner(c3, (x0 + -1.0f) + kG3x3, (y0 + -1.0f) + kG3x3, (z0 + -1.0f) + kG3x3);
  return (((e0 + e1) + e2) + e3) * kScale3;
}

/// The fractal sum at one position, each coordinate multiplied by the octave's frequency:
/// 2D when `p` holds two coordinates.
template <std::size_t N>
float model_fractal(std::uint64_t seed, const detgen::noise::NoiseParams& params,
                    const std::array<float, N>& p) {
  static_assert(N == 2 || N == 3);
  // Zero octaves count as one, so the loop runs at least once and `total` does not stay at 0.
  const std::uint32_t n = params.octaves == 0 ? 1 : (params.octaves > 16 ? 16 : params.octaves);
  float sum = 0.0f;
  float total = 0.0f;
  float amp = 1.0f;
  float freq = params.frequency;
  std::uint64_t offset = 0;
  for (std::uint32_t o = 0; o < n; ++o) {
    float v;
    if constexpr (N == 2) {
      v = model_simplex_2d(seed ^ offset, p[0] * freq, p[1] * freq);
    } else {
      v = model_simplex_3d(seed ^ offset, p[0] * freq, p[1] * freq, p[2] * freq);
    }
    sum = sum + v * amp;
    total = total + amp;
    offset = offset + detgen::noise::OCTAVE_SEED_STEP;
    // Amplitude and frequency are built up by repeated multiplication, rounding at each octave;
    // computing them as powers could give different bits.
    amp = amp * params.gain;
    freq = freq * params.lacunarity;
  }
  // Dividing by the summed amplitudes makes this a weighted mean: three octaves at gain 0.5 divide
  // by 1.75. A negative gain can cancel the total, as two octaves at gain -1 do, and the result is
  // then infinite or NaN.
  return sum / total;
}

}  // namespace orrvik_core::testing
