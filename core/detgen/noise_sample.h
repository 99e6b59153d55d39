// The per-sample simplex functions and the octaves of a fractal sum, shared by the fills
// (noise.cpp) and the noise bounds (noise_bound.cpp). The per-sample functions are
// branch-free (corner choices are selects) so that a fill's inner loop over a batch of
// positions vectorises; vectorising keeps every sample's operations and their order, so the
// bits do not change.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>

#include "core/detgen/noise.h"
#include "core/world/coords.h"

// The wider variants of the batch kernels and of the bound passes exist only in a build for
// the baseline instruction set: a build for a newer processor (-march=native, say) already
// vectorises as wide as it may run, and its inlined helpers could not be taken into a
// variant compiled for another set of instructions.
#if defined(__x86_64__) && !defined(__AVX__)
#define ORRVIK_NOISE_VARIANTS 1
#else
#define ORRVIK_NOISE_VARIANTS 0
#endif

namespace orrvik_core::detgen::noise::detail {

// The functions are `static`: with internal linkage, as they had while they lived in
// noise.cpp, GCC makes the same inlining choices in the batch kernels (with external linkage
// the x86-64-v3 fill ran 1.8 % more instructions). `#pragma once` keeps a unity batch from
// seeing them twice.

// The gradients by index, 8 in 2D and 16 in 3D, with components −1, 0 or 1:
//   2D: (1, 1), (−1, 1), (1, −1), (−1, −1), (1, 0), (−1, 0), (0, 1), (0, −1)
//   3D: (1, 1, 0), (−1, 1, 0), (1, −1, 0), (−1, −1, 0), (1, 0, 1), (−1, 0, 1), (1, 0, −1),
//       (−1, 0, −1), (0, 1, 1), (0, −1, 1), (0, 1, −1), (0, −1, −1), (1, 1, 0), (0, −1, 1),
//       (−1, 1, 0), (0, −1, −1)
// A fill takes each component's product with an offset from the index's bits rather than from
// a table: a table read per lane would keep the loops from vectorising.

// The per-sample functions choose between floats with integer masks, not with `?:`: GCC
// would otherwise branch around floating-point arithmetic (which it may not speculate while
// floating-point exceptions count), and a loop with branches does not vectorise.

/// All ones when `c`, else zero.
static inline std::uint32_t mask_of(bool c) {
  return 0u - static_cast<std::uint32_t>(c);
}

/// `yes` when the mask is all ones, `no` when it is zero.
static inline float choose(std::uint32_t mask, float yes, float no) {
  return std::bit_cast<float>((std::bit_cast<std::uint32_t>(yes) & mask) |
                              (std::bit_cast<std::uint32_t>(no) & ~mask));
}

/// Clamps to ±2^22; a NaN passes unchanged.
static inline float clamp_coord(float v) {
  const float low = choose(mask_of(v < -kCoordClamp), -kCoordClamp, v);
  return choose(mask_of(v > kCoordClamp), kCoordClamp, low);
}

/// floor(v) for |v| below 2^24, which is all a clamped coordinate plus its skew can reach;
/// NaN gives 0.
static inline std::int32_t lattice_floor(float v) {
  const float finite = choose(mask_of(v == v), v, 0.0f);
  const auto t = static_cast<std::int32_t>(finite);
  return t - static_cast<std::int32_t>(static_cast<float>(t) > finite);
}

/// One axis's part of a lattice hash: the coordinate's 32-bit pattern zero-extended (so -1
/// is 0x00000000FFFFFFFF), times the axis multiplier, wrapping.
static inline std::uint64_t axis_term(std::int32_t c, std::uint64_t multiplier) {
  return static_cast<std::uint64_t>(static_cast<std::uint32_t>(c)) * multiplier;
}

/// The gradient index of a lattice point whose axis terms, XORed into the seed, give `h`.
static inline std::uint32_t gradient_index(std::uint64_t h, std::uint32_t mask) {
  h = (h ^ (h >> 29)) * kHashFinal;
  return static_cast<std::uint32_t>(h ^ (h >> 32)) & mask;
}

/// g·d for a gradient component g of −1, 0 or 1 given as "non-zero" and "negative" bits:
/// exactly the IEEE product for a finite d, the sign of a zero included (0·d keeps d's sign).
static inline float times_unit(float d, std::uint32_t nonzero, std::uint32_t negative) {
  const auto bits = std::bit_cast<std::uint32_t>(d);
  const std::uint32_t sign = bits & 0x80000000u;
  const std::uint32_t keep = 0u - nonzero;
  return std::bit_cast<float>(((bits ^ (negative << 31)) & keep) | (sign & ~keep));
}

/// +0 when a ≤ 0, else `term`: a NaN `a` keeps the (NaN) term.
static inline float unless_at_most_zero(float a, float term) {
  return choose(mask_of(a <= 0.0f), 0.0f, term);
}

/// One gradient component as its "non-zero" and "negative" bits.
struct Unit {
  std::uint32_t nonzero;
  std::uint32_t negative;
};

static inline std::array<Unit, 2> gradient_2d(std::uint32_t g) {
  const std::uint32_t b0 = g & 1u;
  const std::uint32_t b1 = (g >> 1) & 1u;
  const auto below4 = static_cast<std::uint32_t>(g < 4);
  return {{{static_cast<std::uint32_t>(g < 6), b0},
           {below4 | static_cast<std::uint32_t>(g >= 6), below4 != 0 ? b1 : b0}}};
}

[[gnu::always_inline]] static inline std::array<Unit, 3> gradient_3d(std::uint32_t g) {
  const std::uint32_t b0 = g & 1u;
  const std::uint32_t b1 = (g >> 1) & 1u;
  const auto below4 = static_cast<std::uint32_t>(g < 4);
  const auto below8 = static_cast<std::uint32_t>(g < 8);
  const auto from12 = static_cast<std::uint32_t>(g >= 12);
  return {{{below8 | (from12 & (b0 ^ 1u)), below8 != 0 ? b0 : b1},
           {below4 | (below8 ^ 1u), below4 != 0 ? b1 : b0},
           {((below4 | from12) ^ 1u) | (from12 & b0), b1}}};
}

[[gnu::always_inline]] static inline float times(const Unit& u, float d) {
  return times_unit(d, u.nonzero, u.negative);
}

static inline float corner_2d(std::uint64_t h, float dx, float dy) {
  const float a = (kRadius2 - dx * dx) - dy * dy;
  const auto g = gradient_2d(gradient_index(h, 7));
  const float term = (times(g[1], dy) + times(g[0], dx)) * ((a * a) * (a * a));
  return unless_at_most_zero(a, term);
}

/// One 3D corner's term for gradient index `gi` (0 to 15).
[[gnu::always_inline]] static inline float corner_3d_g(std::uint32_t gi, float dx, float dy,
                                                       float dz) {
  const float a = ((kRadius3 - dx * dx) - dy * dy) - dz * dz;
  const auto g = gradient_3d(gi);
  const float term = ((times(g[0], dx) + times(g[1], dy)) + times(g[2], dz)) * ((a * a) * (a * a));
  return unless_at_most_zero(a, term);
}

/// `a` when `bit` is 0, `b` when it is 1, without a branch.
static inline std::uint64_t pick(std::uint64_t a, std::uint64_t b, std::int32_t bit) {
  return a ^ ((a ^ b) & (0 - static_cast<std::uint64_t>(bit)));
}

[[gnu::always_inline]] static inline float simplex_2d_at(std::uint64_t seed, float x, float y) {
  x = clamp_coord(x);
  y = clamp_coord(y);
  const float s = (x + y) * kF2;
  const std::int32_t i = lattice_floor(x + s);
  const std::int32_t j = lattice_floor(y + s);
  const float t = static_cast<float>(wrapping_add(i, j)) * kG2;
  const float x0 = x - (static_cast<float>(i) - t);
  const float y0 = y - (static_cast<float>(j) - t);
  const std::int32_t i1 = static_cast<std::int32_t>(x0 > y0);  // ties take (0, 1)
  const std::int32_t j1 = i1 ^ 1;
  const float x1 = (x0 - static_cast<float>(i1)) + kG2;
  const float y1 = (y0 - static_cast<float>(j1)) + kG2;
  const float x2 = (x0 + -1.0f) + kG2x2;
  const float y2 = (y0 + -1.0f) + kG2x2;

  const std::uint64_t hx0 = axis_term(i, kHashX);
  const std::uint64_t hx1 = axis_term(wrapping_add(i, 1), kHashX);
  const std::uint64_t hy0 = axis_term(j, kHashY);
  const std::uint64_t hy1 = axis_term(wrapping_add(j, 1), kHashY);
  const float e0 = corner_2d(seed ^ hx0 ^ hy0, x0, y0);
  const float e1 = corner_2d(seed ^ pick(hx0, hx1, i1) ^ pick(hy0, hy1, j1), x1, y1);
  const float e2 = corner_2d(seed ^ hx1 ^ hy1, x2, y2);
  return ((e0 + e1) + e2) * kScale2;
}

/// The lattice cell of a 3D sample: its lower lattice corner (i, j, k), the offsets of the
/// sample from it and the two middle corners of its simplex.
struct Simplex3 {
  std::int32_t i, j, k;
  float x0, y0, z0;
  std::int32_t i1, j1, k1, i2, j2, k2;
};

[[gnu::always_inline]] static inline Simplex3 locate_3d(float x, float y, float z) {
  x = clamp_coord(x);
  y = clamp_coord(y);
  z = clamp_coord(z);
  const float s = ((x + y) + z) * kF3;
  Simplex3 c;
  c.i = lattice_floor(x + s);
  c.j = lattice_floor(y + s);
  c.k = lattice_floor(z + s);
  const float t = static_cast<float>(wrapping_add(wrapping_add(c.i, c.j), c.k)) * kG3;
  c.x0 = x - (static_cast<float>(c.i) - t);
  c.y0 = y - (static_cast<float>(c.j) - t);
  c.z0 = z - (static_cast<float>(c.k) - t);

  // The six rows of the corner table as bit logic (x0 ≥ y0, y0 ≥ z0, x0 ≥ z0). With a NaN
  // offset every comparison is false and the sample is NaN whichever corners are taken.
  const auto xy = static_cast<std::int32_t>(c.x0 >= c.y0);
  const auto yz = static_cast<std::int32_t>(c.y0 >= c.z0);
  const auto xz = static_cast<std::int32_t>(c.x0 >= c.z0);
  c.i1 = xy & (yz | xz);
  c.j1 = (xy ^ 1) & yz;
  c.k1 = (yz ^ 1) & ((xy & xz) ^ 1);
  c.i2 = xy | (yz & xz);
  c.j2 = (xy ^ 1) | yz;
  c.k2 = (yz ^ 1) | ((xy | xz) ^ 1);
  return c;
}

/// The noise of a located sample from the gradient indices of its four corners.
[[gnu::always_inline]] static inline float simplex_3d_sum(const Simplex3& c, std::uint32_t g0,
                                                          std::uint32_t g1, std::uint32_t g2,
                                                          std::uint32_t g3) {
  const float e0 = corner_3d_g(g0, c.x0, c.y0, c.z0);
  const float e1 =
      corner_3d_g(g1, (c.x0 - static_cast<float>(c.i1)) + kG3,
                  (c.y0 - static_cast<float>(c.j1)) + kG3, (c.z0 - static_cast<float>(c.k1)) + kG3);
  const float e2 = corner_3d_g(g2, (c.x0 - static_cast<float>(c.i2)) + kG3x2,
                               (c.y0 - static_cast<float>(c.j2)) + kG3x2,
                               (c.z0 - static_cast<float>(c.k2)) + kG3x2);
  const float e3 =
      corner_3d_g(g3, (c.x0 + -1.0f) + kG3x3, (c.y0 + -1.0f) + kG3x3, (c.z0 + -1.0f) + kG3x3);
  return (((e0 + e1) + e2) + e3) * kScale3;
}

[[gnu::always_inline]] static inline float simplex_3d_at(std::uint64_t seed, float x, float y,
                                                         float z) {
  const Simplex3 c = locate_3d(x, y, z);
  const std::uint64_t hx0 = axis_term(c.i, kHashX);
  const std::uint64_t hx1 = axis_term(wrapping_add(c.i, 1), kHashX);
  const std::uint64_t hy0 = axis_term(c.j, kHashY);
  const std::uint64_t hy1 = axis_term(wrapping_add(c.j, 1), kHashY);
  const std::uint64_t hz0 = axis_term(c.k, kHashZ);
  const std::uint64_t hz1 = axis_term(wrapping_add(c.k, 1), kHashZ);
  return simplex_3d_sum(
      c, gradient_index(seed ^ hx0 ^ hy0 ^ hz0, 15),
      gradient_index(seed ^ pick(hx0, hx1, c.i1) ^ pick(hy0, hy1, c.j1) ^ pick(hz0, hz1, c.k1), 15),
      gradient_index(seed ^ pick(hx0, hx1, c.i2) ^ pick(hy0, hy1, c.j2) ^ pick(hz0, hz1, c.k2), 15),
      gradient_index(seed ^ hx1 ^ hy1 ^ hz1, 15));
}

/// The octaves of a fractal sum: per octave its seed, amplitude and frequency, and the sum
/// of the amplitudes, each advanced exactly as the sum advances them.
struct Octaves {
  std::uint32_t count = 0;
  std::uint64_t seed[kMaxOctaves]{};
  float amp[kMaxOctaves]{};
  float freq[kMaxOctaves]{};
  float total = 0;

  Octaves(std::uint64_t base_seed, const NoiseParams& params) {
    count = std::clamp<std::uint32_t>(params.octaves, 1, kMaxOctaves);
    std::uint64_t offset = 0;
    float a = 1.0f;
    float f = params.frequency;
    for (std::uint32_t o = 0; o < count; ++o) {
      seed[o] = base_seed ^ offset;
      amp[o] = a;
      freq[o] = f;
      total = total + a;
      offset += OCTAVE_SEED_STEP;
      a = a * params.gain;
      f = f * params.lacunarity;
    }
  }
};

static inline float min_of(float a, float b) {
  return b < a ? b : a;
}
static inline float max_of(float a, float b) {
  return a < b ? b : a;
}

}  // namespace orrvik_core::detgen::noise::detail
