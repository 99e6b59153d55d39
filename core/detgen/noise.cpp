// Simplex noise and its fractal fills. The per-sample functions are branch-free (corner
// choices are selects) so that a fill's inner loop over a batch of positions vectorises;
// vectorising keeps every sample's operations and their order, so the bits do not change.
#include "core/detgen/noise.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "core/detgen/noise_avx2.h"
#include "core/detgen/noise_avx512.h"
#include "core/world/coords.h"

namespace orrvik_core::detgen::noise {

namespace {

// The gradients by index, 8 in 2D and 16 in 3D, with components −1, 0 or 1:
//   2D: (1, 1), (−1, 1), (1, −1), (−1, −1), (1, 0), (−1, 0), (0, 1), (0, −1)
//   3D: (1, 1, 0), (−1, 1, 0), (1, −1, 0), (−1, −1, 0), (1, 0, 1), (−1, 0, 1), (1, 0, −1),
//       (−1, 0, −1), (0, 1, 1), (0, −1, 1), (0, 1, −1), (0, −1, −1), (1, 1, 0), (0, −1, 1),
//       (−1, 1, 0), (0, −1, −1)
// A fill takes each component's product with an offset from the index's bits rather than from
// a table: a table read per lane would keep the loops from vectorising.

/// Samples evaluated together by a fill; small enough to stay in the first-level cache.
constexpr std::size_t kBatch = 128;

std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
  std::uint64_t p = 0;
  if (__builtin_mul_overflow(a, b, &p)) return std::numeric_limits<std::uint64_t>::max();
  return p;
}

// The per-sample functions choose between floats with integer masks, not with `?:`: GCC
// would otherwise branch around floating-point arithmetic (which it may not speculate while
// floating-point exceptions count), and a loop with branches does not vectorise.

/// All ones when `c`, else zero.
inline std::uint32_t mask_of(bool c) {
  return 0u - static_cast<std::uint32_t>(c);
}

/// `yes` when the mask is all ones, `no` when it is zero.
inline float choose(std::uint32_t mask, float yes, float no) {
  return std::bit_cast<float>((std::bit_cast<std::uint32_t>(yes) & mask) |
                              (std::bit_cast<std::uint32_t>(no) & ~mask));
}

/// Clamps to ±2^22; a NaN passes unchanged.
inline float clamp_coord(float v) {
  const float low = choose(mask_of(v < -kCoordClamp), -kCoordClamp, v);
  return choose(mask_of(v > kCoordClamp), kCoordClamp, low);
}

/// floor(v) for |v| below 2^24, which is all a clamped coordinate plus its skew can reach;
/// NaN gives 0.
inline std::int32_t lattice_floor(float v) {
  const float finite = choose(mask_of(v == v), v, 0.0f);
  const auto t = static_cast<std::int32_t>(finite);
  return t - static_cast<std::int32_t>(static_cast<float>(t) > finite);
}

/// One axis's part of a lattice hash: the coordinate's 32-bit pattern zero-extended (so -1
/// is 0x00000000FFFFFFFF), times the axis multiplier, wrapping.
inline std::uint64_t axis_term(std::int32_t c, std::uint64_t multiplier) {
  return static_cast<std::uint64_t>(static_cast<std::uint32_t>(c)) * multiplier;
}

/// The gradient index of a lattice point whose axis terms, XORed into the seed, give `h`.
inline std::uint32_t gradient_index(std::uint64_t h, std::uint32_t mask) {
  h = (h ^ (h >> 29)) * kHashFinal;
  return static_cast<std::uint32_t>(h ^ (h >> 32)) & mask;
}

/// g·d for a gradient component g of −1, 0 or 1 given as "non-zero" and "negative" bits:
/// exactly the IEEE product for a finite d, the sign of a zero included (0·d keeps d's sign).
inline float times_unit(float d, std::uint32_t nonzero, std::uint32_t negative) {
  const auto bits = std::bit_cast<std::uint32_t>(d);
  const std::uint32_t sign = bits & 0x80000000u;
  const std::uint32_t keep = 0u - nonzero;
  return std::bit_cast<float>(((bits ^ (negative << 31)) & keep) | (sign & ~keep));
}

/// +0 when a ≤ 0, else `term`: a NaN `a` keeps the (NaN) term.
inline float unless_at_most_zero(float a, float term) {
  return choose(mask_of(a <= 0.0f), 0.0f, term);
}

/// One gradient component as its "non-zero" and "negative" bits.
struct Unit {
  std::uint32_t nonzero;
  std::uint32_t negative;
};

inline std::array<Unit, 2> gradient_2d(std::uint32_t g) {
  const std::uint32_t b0 = g & 1u;
  const std::uint32_t b1 = (g >> 1) & 1u;
  const auto below4 = static_cast<std::uint32_t>(g < 4);
  return {{{static_cast<std::uint32_t>(g < 6), b0},
           {below4 | static_cast<std::uint32_t>(g >= 6), below4 != 0 ? b1 : b0}}};
}

[[gnu::always_inline]] inline std::array<Unit, 3> gradient_3d(std::uint32_t g) {
  const std::uint32_t b0 = g & 1u;
  const std::uint32_t b1 = (g >> 1) & 1u;
  const auto below4 = static_cast<std::uint32_t>(g < 4);
  const auto below8 = static_cast<std::uint32_t>(g < 8);
  const auto from12 = static_cast<std::uint32_t>(g >= 12);
  return {{{below8 | (from12 & (b0 ^ 1u)), below8 != 0 ? b0 : b1},
           {below4 | (below8 ^ 1u), below4 != 0 ? b1 : b0},
           {((below4 | from12) ^ 1u) | (from12 & b0), b1}}};
}

[[gnu::always_inline]] inline float times(const Unit& u, float d) {
  return times_unit(d, u.nonzero, u.negative);
}

inline float corner_2d(std::uint64_t h, float dx, float dy) {
  const float a = (kRadius2 - dx * dx) - dy * dy;
  const auto g = gradient_2d(gradient_index(h, 7));
  const float term = (times(g[1], dy) + times(g[0], dx)) * ((a * a) * (a * a));
  return unless_at_most_zero(a, term);
}

/// One 3D corner's term for gradient index `gi` (0 to 15).
[[gnu::always_inline]] inline float corner_3d_g(std::uint32_t gi, float dx, float dy, float dz) {
  const float a = ((kRadius3 - dx * dx) - dy * dy) - dz * dz;
  const auto g = gradient_3d(gi);
  const float term = ((times(g[0], dx) + times(g[1], dy)) + times(g[2], dz)) * ((a * a) * (a * a));
  return unless_at_most_zero(a, term);
}

/// `a` when `bit` is 0, `b` when it is 1, without a branch.
inline std::uint64_t pick(std::uint64_t a, std::uint64_t b, std::int32_t bit) {
  return a ^ ((a ^ b) & (0 - static_cast<std::uint64_t>(bit)));
}

[[gnu::always_inline]] inline float simplex_2d_at(std::uint64_t seed, float x, float y) {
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

[[gnu::always_inline]] inline Simplex3 locate_3d(float x, float y, float z) {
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
[[gnu::always_inline]] inline float simplex_3d_sum(const Simplex3& c, std::uint32_t g0,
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

[[gnu::always_inline]] inline float simplex_3d_at(std::uint64_t seed, float x, float y, float z) {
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

/// The gradient indices of every lattice cell a fill's samples can reach in one octave,
/// worked out once before the batches: the cell whose lower corner is point (i0 + a, j0 + b,
/// k0 + c) at a + ni·b + nij·c, its eight corners' indices in one word, corner (x, y, z)
/// (each 0 or 1) in bits 4·(x + 2y + 4z) up. A sample then reads its cell's word instead of
/// hashing its four corners.
struct LatticeTable {
  const std::int32_t* gradients = nullptr;  // null: the octave hashes per sample
  std::int32_t i0 = 0, j0 = 0, k0 = 0;
  std::int32_t ni = 0, nij = 0;
};

/// As `simplex_3d_at`, the corners' gradients read from `table`, which holds the sample's
/// lattice cell.
[[gnu::always_inline]] inline float simplex_3d_tabled_at(const LatticeTable& table,
                                                         const Simplex3& c) {
  const std::int32_t base =
      (c.i - table.i0) + table.ni * (c.j - table.j0) + table.nij * (c.k - table.k0);
  const auto word = static_cast<std::uint32_t>(table.gradients[base]);
  const auto corner = [word](std::int32_t x, std::int32_t y, std::int32_t z) {
    return (word >> static_cast<std::uint32_t>(4 * (x + 2 * y + 4 * z))) & 15u;
  };
  return simplex_3d_sum(c, word & 15u, corner(c.i1, c.j1, c.k1), corner(c.i2, c.j2, c.k2),
                        word >> 28);
}
[[gnu::always_inline]] inline float simplex_3d_tabled(const LatticeTable& table, float x, float y,
                                                      float z) {
  return simplex_3d_tabled_at(table, locate_3d(x, y, z));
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

/// Walks the grid indices (a, b, c) of consecutive output samples.
struct Cursor3 {
  std::uint64_t a = 0, b = 0, c = 0;
  const Grid3& grid;

  Cursor3(const Grid3& g, std::uint64_t first) : grid(g) {
    a = first % g.nx;
    const std::uint64_t row = first / g.nx;
    b = row % g.ny;
    c = row / g.ny;
  }
  void next() {
    if (++a < grid.nx) return;
    a = 0;
    if (++b < grid.ny) return;
    b = 0;
    ++c;
  }
  /// `run` steps of `next` that stay in the row: at most nx − a.
  void along_row(std::uint64_t run) {
    a += run;
    if (a < grid.nx) return;
    a = 0;
    if (++b < grid.ny) return;
    b = 0;
    ++c;
  }
};

/// The positions of one batch of samples.
struct Positions {
  float x[kBatch];
  float y[kBatch];
  float z[kBatch];
};

/// The lattice tables of a fill's octaves, one per octave (a null one hashes).
using LatticeTables = std::array<LatticeTable, kMaxOctaves>;

/// Adds one tabled octave of 3D noise over a batch to `sum` (or two noises' octaves to
/// `sum_a` and `sum_b`, over the same cells): the loop over the scalar functions, which the
/// compiler vectorises for each instruction set.
struct LoopTabled {
  [[gnu::always_inline]] static void add(const LatticeTable& t, float freq, float amp,
                                         const Positions& p, std::size_t n, float* sum) {
    for (std::size_t k = 0; k < n; ++k) {
      const float v = simplex_3d_tabled(t, p.x[k] * freq, p.y[k] * freq, p.z[k] * freq);
      sum[k] = sum[k] + v * amp;
    }
  }
  [[gnu::always_inline]] static void add_pair(const LatticeTable& a, const LatticeTable& b,
                                              float freq, float amp, const Positions& p,
                                              std::size_t n, float* sum_a, float* sum_b) {
    for (std::size_t k = 0; k < n; ++k) {
      const Simplex3 c = locate_3d(p.x[k] * freq, p.y[k] * freq, p.z[k] * freq);
      sum_a[k] = sum_a[k] + simplex_3d_tabled_at(a, c) * amp;
      sum_b[k] = sum_b[k] + simplex_3d_tabled_at(b, c) * amp;
    }
  }
};

/// Adds one octave of 3D noise over a batch to `sum`, its corners' gradients read from
/// `table` when there is one (by `Tabled`), else hashed.
template <class Tabled>
[[gnu::always_inline]] inline void add_octave_3d(const LatticeTable* table, std::uint64_t seed,
                                                 float freq, float amp, const Positions& p,
                                                 std::size_t n, float* sum) {
  if (table != nullptr) {
    Tabled::add(*table, freq, amp, p, n, sum);
    return;
  }
  for (std::size_t k = 0; k < n; ++k) {
    const float v = simplex_3d_at(seed, p.x[k] * freq, p.y[k] * freq, p.z[k] * freq);
    sum[k] = sum[k] + v * amp;
  }
}

/// The fractal sum of a batch of positions in 2 or 3 dimensions; a 3D sum reads the
/// gradients of an octave with a lattice table from it.
template <int Dims, class Tabled = LoopTabled>
[[gnu::always_inline]] inline void sum_body(const Octaves& octaves, const LatticeTables* tables,
                                            const Positions& p, std::size_t n, float* out) {
  float sum[kBatch];
  for (std::size_t k = 0; k < n; ++k) sum[k] = 0.0f;
  for (std::uint32_t o = 0; o < octaves.count; ++o) {
    const std::uint64_t seed = octaves.seed[o];
    const float amp = octaves.amp[o];
    const float freq = octaves.freq[o];
    if constexpr (Dims == 3) {
      const bool tabled = tables != nullptr && (*tables)[o].gradients != nullptr;
      add_octave_3d<Tabled>(tabled ? &(*tables)[o] : nullptr, seed, freq, amp, p, n, sum);
    } else {
      for (std::size_t k = 0; k < n; ++k) {
        const float v = simplex_2d_at(seed, p.x[k] * freq, p.y[k] * freq);
        sum[k] = sum[k] + v * amp;
      }
    }
  }
  const float total = octaves.total;
  for (std::size_t k = 0; k < n; ++k) out[k] = sum[k] / total;
}

/// The fractal sums of two 3D noises whose parameters are the same (only the octaves'
/// seeds differ) over one batch, each exactly as `sum_body` gives it alone.
template <class Tabled = LoopTabled>
[[gnu::always_inline]] inline void sum_pair_body(const Octaves& a, const LatticeTables* ta,
                                                 const Octaves& b, const LatticeTables* tb,
                                                 const Positions& p, std::size_t n, float* out_a,
                                                 float* out_b) {
  float sum_a[kBatch];
  float sum_b[kBatch];
  for (std::size_t k = 0; k < n; ++k) {
    sum_a[k] = 0.0f;
    sum_b[k] = 0.0f;
  }
  const auto table_of = [](const LatticeTables* t, std::uint32_t o) -> const LatticeTable* {
    return t != nullptr && (*t)[o].gradients != nullptr ? &(*t)[o] : nullptr;
  };
  for (std::uint32_t o = 0; o < a.count; ++o) {
    const float amp = a.amp[o];
    const float freq = a.freq[o];
    const LatticeTable* table_a = table_of(ta, o);
    const LatticeTable* table_b = table_of(tb, o);
    if (table_a != nullptr && table_b != nullptr) {
      Tabled::add_pair(*table_a, *table_b, freq, amp, p, n, sum_a, sum_b);
      continue;
    }
    // Without both tables each noise takes its own loop, as alone (a choice per sample
    // would keep the loop from vectorising).
    add_octave_3d<Tabled>(table_a, a.seed[o], freq, amp, p, n, sum_a);
    add_octave_3d<Tabled>(table_b, b.seed[o], freq, amp, p, n, sum_b);
  }
  const float total = a.total;
  for (std::size_t k = 0; k < n; ++k) {
    out_a[k] = sum_a[k] / total;
    out_b[k] = sum_b[k] / total;
  }
}

// The batch kernels, compiled once per instruction set. Vector width is all that differs:
// IEEE single-precision operations give the same bits in every unit, and no variant may
// contract a product and a sum (the whole build has -ffp-contract=off). The wider variants
// exist only in a build for the baseline instruction set: a build for a newer processor
// (-march=native, say) already vectorises as wide as it may run, and its inlined helpers
// could not be taken into a variant compiled for another set of instructions.
#if defined(__x86_64__) && !defined(__AVX__)
#define ORRVIK_NOISE_VARIANTS 1
#else
#define ORRVIK_NOISE_VARIANTS 0
#endif
using SumFn = void (*)(const Octaves&, const LatticeTables*, const Positions&, std::size_t, float*);
using PairFn = void (*)(const Octaves&, const LatticeTables*, const Octaves&, const LatticeTables*,
                        const Positions&, std::size_t, float*, float*);

struct Kernel {
  std::string_view name;
  SumFn sum_3d;
  SumFn sum_2d;
  PairFn sum_3d_pair;
};

void sum_3d_pair_generic(const Octaves& a, const LatticeTables* ta, const Octaves& b,
                         const LatticeTables* tb, const Positions& p, std::size_t n, float* out_a,
                         float* out_b) {
  sum_pair_body(a, ta, b, tb, p, n, out_a, out_b);
}

void sum_3d_generic(const Octaves& o, const LatticeTables* t, const Positions& p, std::size_t n,
                    float* out) {
  sum_body<3>(o, t, p, n, out);
}
void sum_2d_generic(const Octaves& o, const LatticeTables* t, const Positions& p, std::size_t n,
                    float* out) {
  sum_body<2>(o, t, p, n, out);
}

#if ORRVIK_NOISE_VARIANTS
// The hand-written kernels for the tabled octaves (noise_avx512.cpp, noise_avx2.cpp); the
// hashed octaves and 2D stay the compiler's loops for the same instruction set.
template <hand::WordLoad kLoad, auto kAdd, auto kAddPair>
struct HandTabled {
  static hand::Table table_of(const LatticeTable& t) {
    return {t.gradients, t.i0, t.j0, t.k0, t.ni, t.nij};
  }
  static void add(const LatticeTable& t, float freq, float amp, const Positions& p, std::size_t n,
                  float* sum) {
    kAdd(kLoad, table_of(t), freq, amp, p.x, p.y, p.z, n, sum);
  }
  static void add_pair(const LatticeTable& a, const LatticeTable& b, float freq, float amp,
                       const Positions& p, std::size_t n, float* sum_a, float* sum_b) {
    kAddPair(kLoad, table_of(a), table_of(b), freq, amp, p.x, p.y, p.z, n, sum_a, sum_b);
  }
};
// AVX-512: its lanes read their cell words with one gather: even on AMD processors, whose
// gathers are slow alone, the fills ran faster with it than with sixteen scalar loads
// (bench_noise), which stay a variant to measure other processors by.
template <hand::WordLoad kLoad>
using Avx512Tabled = HandTabled<kLoad, avx512::add_octave, avx512::add_octave_pair>;
// AVX2, for processors without AVX-512: its lanes read their cell words with scalar loads,
// in a pass of their own between locating the samples and working out the corners. On Zen 3
// that ran as fast as one gather a vector and a little faster in the paired fills
// (bench_noise); before the passes were split, the gather was much the faster, the loads
// then waiting on the arithmetic just before them. The gather stays a variant.
template <hand::WordLoad kLoad>
using Avx2Tabled = HandTabled<kLoad, avx2::add_octave, avx2::add_octave_pair>;

template <class Tabled = LoopTabled>
[[gnu::target("arch=x86-64-v3")]] void sum_3d_v3(const Octaves& o, const LatticeTables* t,
                                                 const Positions& p, std::size_t n, float* out) {
  sum_body<3, Tabled>(o, t, p, n, out);
}
[[gnu::target("arch=x86-64-v3")]] void sum_2d_v3(const Octaves& o, const LatticeTables* t,
                                                 const Positions& p, std::size_t n, float* out) {
  sum_body<2>(o, t, p, n, out);
}
template <class Tabled = LoopTabled>
[[gnu::target("arch=x86-64-v3")]] void sum_3d_pair_v3(const Octaves& a, const LatticeTables* ta,
                                                      const Octaves& b, const LatticeTables* tb,
                                                      const Positions& p, std::size_t n,
                                                      float* out_a, float* out_b) {
  sum_pair_body<Tabled>(a, ta, b, tb, p, n, out_a, out_b);
}
template <class Tabled = LoopTabled>
[[gnu::target("arch=x86-64-v4")]] void sum_3d_v4(const Octaves& o, const LatticeTables* t,
                                                 const Positions& p, std::size_t n, float* out) {
  sum_body<3, Tabled>(o, t, p, n, out);
}
[[gnu::target("arch=x86-64-v4")]] void sum_2d_v4(const Octaves& o, const LatticeTables* t,
                                                 const Positions& p, std::size_t n, float* out) {
  sum_body<2>(o, t, p, n, out);
}
template <class Tabled = LoopTabled>
[[gnu::target("arch=x86-64-v4")]] void sum_3d_pair_v4(const Octaves& a, const LatticeTables* ta,
                                                      const Octaves& b, const LatticeTables* tb,
                                                      const Positions& p, std::size_t n,
                                                      float* out_a, float* out_b) {
  sum_pair_body<Tabled>(a, ta, b, tb, p, n, out_a, out_b);
}
#endif

/// The kernels this processor runs, best first; "generic" (the build's own target) is last.
std::vector<Kernel> runnable_kernels() {
  std::vector<Kernel> kernels;
#if ORRVIK_NOISE_VARIANTS
  __builtin_cpu_init();
  using hand::WordLoad;
  if (__builtin_cpu_supports("x86-64-v4")) {
    kernels.push_back({"avx512", sum_3d_v4<Avx512Tabled<WordLoad::gather>>, sum_2d_v4,
                       sum_3d_pair_v4<Avx512Tabled<WordLoad::gather>>});
    kernels.push_back({"avx512-loads", sum_3d_v4<Avx512Tabled<WordLoad::scalar>>, sum_2d_v4,
                       sum_3d_pair_v4<Avx512Tabled<WordLoad::scalar>>});
    kernels.push_back({"x86-64-v4", sum_3d_v4<>, sum_2d_v4, sum_3d_pair_v4<>});
  }
  if (__builtin_cpu_supports("x86-64-v3")) {
    kernels.push_back({"avx2", sum_3d_v3<Avx2Tabled<WordLoad::scalar>>, sum_2d_v3,
                       sum_3d_pair_v3<Avx2Tabled<WordLoad::scalar>>});
    kernels.push_back({"avx2-gather", sum_3d_v3<Avx2Tabled<WordLoad::gather>>, sum_2d_v3,
                       sum_3d_pair_v3<Avx2Tabled<WordLoad::gather>>});
    kernels.push_back({"x86-64-v3", sum_3d_v3<>, sum_2d_v3, sum_3d_pair_v3<>});
  }
#endif
  kernels.push_back({"generic", sum_3d_generic, sum_2d_generic, sum_3d_pair_generic});
  return kernels;
}

const std::vector<Kernel>& kernels() {
  static const std::vector<Kernel> list = runnable_kernels();
  return list;
}

const Kernel* kernel_named(std::string_view name) {
  for (const Kernel& k : kernels()) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

inline float min_of(float a, float b) {
  return b < a ? b : a;
}
inline float max_of(float a, float b) {
  return a < b ? b : a;
}

/// min and max as bit selects: a `?:` on floats keeps the bound passes from vectorising.
[[gnu::always_inline]] inline float lesser(float a, float b) {
  return choose(mask_of(b < a), b, a);
}
[[gnu::always_inline]] inline float greater(float a, float b) {
  return choose(mask_of(a < b), b, a);
}

/// A box's ends on the three axes, already scaled and clamped.
struct BoundBox {
  float xl, xh, yl, yh, zl, zh;
};

/// The lattice cells one octave's bound examines, in structure-of-arrays form so that the
/// passes over them vectorise: per cell its lower corner's offset (float(i) − t, as
/// `locate_3d` forms it), its eight corners' gradient indices and, once worked out, each
/// corner's term bound. Corner q is (x, y, z) = kCornerOf[q]: the lower corner, the three
/// middle corners one step along an axis, the three two steps along, and the far one.
struct BoundCells {
  std::size_t n = 0;
  alignas(64) float ox[kMaxBoundCells];
  alignas(64) float oy[kMaxBoundCells];
  alignas(64) float oz[kMaxBoundCells];
  alignas(64) std::uint32_t g[8][kMaxBoundCells];
  alignas(64) float lo[8][kMaxBoundCells];
  alignas(64) float hi[8][kMaxBoundCells];
  alignas(64) float cell_lo[kMaxBoundCells];
  alignas(64) float cell_hi[kMaxBoundCells];

  /// The cells the passes run over, in whole vectors of eight: lanes past `n` hold what an
  /// earlier bound left there (or zero), are worked out to no purpose and never read, and
  /// the vectorised loops take no scalar tail.
  std::size_t lanes() const { return (n + 7) & ~std::size_t{7}; }
};
static_assert(kMaxBoundCells % 8 == 0, "the bound passes run over whole vectors of eight");
constexpr std::int32_t kCornerOf[8][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1},
                                          {1, 1, 0}, {1, 0, 1}, {0, 1, 1}, {1, 1, 1}};

/// The lowest and highest d·d for d in [l, h].
[[gnu::always_inline]] inline float square_low(float l, float h) {
  return choose(mask_of(l >= 0.0f), l * l, choose(mask_of(h <= 0.0f), h * h, 0.0f));
}
[[gnu::always_inline]] inline float square_high(float l, float h) {
  return greater(l * l, h * h);
}

/// The ends of g·d for d in [l, h], g a gradient component.
[[gnu::always_inline]] inline void axis_ends(const Unit& u, float l, float h, float& lo,
                                             float& hi) {
  const float p = times(u, l);
  const float q = times(u, h);
  lo = lesser(p, q);
  hi = greater(p, q);
}

/// Bounds corner Q's term over every cell: the offsets formed exactly as `simplex_3d_sum`
/// forms them and every step monotone in them. Branch-free, so the loop vectorises over the
/// cells.
template <int Q>
[[gnu::always_inline]] inline void corner_pass(const BoundBox& b, BoundCells& c) {
  constexpr std::int32_t cx = kCornerOf[Q][0];
  constexpr std::int32_t cy = kCornerOf[Q][1];
  constexpr std::int32_t cz = kCornerOf[Q][2];
  constexpr int steps = cx + cy + cz;
  const float plus = steps == 1 ? kG3 : (steps == 2 ? kG3x2 : kG3x3);
  const auto shift = [plus](float d, std::int32_t minus) {
    if constexpr (steps == 0) return d;
    return (d - static_cast<float>(minus)) + plus;
  };
  const std::size_t lanes = c.lanes();
  for (std::size_t n = 0; n < lanes; ++n) {
    const float xl = shift(b.xl - c.ox[n], cx);
    const float xh = shift(b.xh - c.ox[n], cx);
    const float yl = shift(b.yl - c.oy[n], cy);
    const float yh = shift(b.yh - c.oy[n], cy);
    const float zl = shift(b.zl - c.oz[n], cz);
    const float zh = shift(b.zh - c.oz[n], cz);
    // The falloff's ends from the sums of the squares' ends, 0.6 − ((x² + y²) + z²): not
    // the noise's own ((0.6 − x²) − y²) − z², so each end can lie a few units in the last
    // place inside the float values; the callers' margins are far wider.
    const float a_high =
        kRadius3 - ((square_low(xl, xh) + square_low(yl, yh)) + square_low(zl, zh));
    const float a_low = greater(
        kRadius3 - ((square_high(xl, xh) + square_high(yl, yh)) + square_high(zl, zh)), 0.0f);
    const float p_max = (a_high * a_high) * (a_high * a_high);
    const float p_min = (a_low * a_low) * (a_low * a_low);
    const auto g = gradient_3d(c.g[Q][n]);
    float gxl, gxh, gyl, gyh, gzl, gzh;
    axis_ends(g[0], xl, xh, gxl, gxh);
    axis_ends(g[1], yl, yh, gyl, gyh);
    axis_ends(g[2], zl, zh, gzl, gzh);
    const float dot_low = (gxl + gyl) + gzl;
    const float dot_high = (gxh + gyh) + gzh;
    const float t0 = p_min * dot_low;
    const float t1 = p_min * dot_high;
    const float t2 = p_max * dot_low;
    const float t3 = p_max * dot_high;
    // Where a cannot exceed 0 the term is 0 throughout.
    const std::uint32_t reaches = mask_of(a_high > 0.0f);
    c.lo[Q][n] = choose(reaches, lesser(lesser(t0, t1), lesser(t2, t3)), 0.0f);
    c.hi[Q][n] = choose(reaches, greater(greater(t0, t1), greater(t2, t3)), 0.0f);
  }
}

/// The bound of one octave over the cells, before the scale: per cell the union over the
/// corner orderings that can occur in the box (the six rows of `locate_3d`'s table, each
/// with its two middle corners), then the union over the cells. False when no ordering can
/// occur anywhere.
[[gnu::always_inline]] inline bool bound_cells(const BoundBox& b, BoundCells& c, Interval& out) {
  corner_pass<0>(b, c);
  corner_pass<1>(b, c);
  corner_pass<2>(b, c);
  corner_pass<3>(b, c);
  corner_pass<4>(b, c);
  corner_pass<5>(b, c);
  corner_pass<6>(b, c);
  corner_pass<7>(b, c);
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const std::size_t lanes = c.lanes();
  for (std::size_t n = 0; n < lanes; ++n) {
    const float xl = b.xl - c.ox[n];
    const float xh = b.xh - c.ox[n];
    const float yl = b.yl - c.oy[n];
    const float yh = b.yh - c.oy[n];
    const float zl = b.zl - c.oz[n];
    const float zh = b.zh - c.oz[n];
    // Whether x0 ≥ y0 (and so on) can hold somewhere in the cell's part of the box, and
    // whether x0 < y0 can.
    const std::uint32_t xy = mask_of(xh >= yl);
    const std::uint32_t yx = mask_of(yh > xl);
    const std::uint32_t yz = mask_of(yh >= zl);
    const std::uint32_t zy = mask_of(zh > yl);
    const std::uint32_t xz = mask_of(xh >= zl);
    const std::uint32_t zx = mask_of(zh > xl);
    const float l0 = c.lo[0][n];
    const float h0 = c.hi[0][n];
    const float l3 = c.lo[7][n];
    const float h3 = c.hi[7][n];
    float low = kInf;
    float high = -kInf;
    const auto take = [&](std::uint32_t can, int first, int second) {
      const float l = ((l0 + c.lo[first][n]) + c.lo[second][n]) + l3;
      const float h = ((h0 + c.hi[first][n]) + c.hi[second][n]) + h3;
      low = choose(can, lesser(low, l), low);
      high = choose(can, greater(high, h), high);
    };
    take(xy & yz, 1, 4);
    take(xy & zy & xz, 1, 5);
    take(xy & zy & zx, 3, 5);
    take(yx & zy, 3, 6);
    take(yx & yz & zx, 2, 6);
    take(yx & yz & xz, 2, 4);
    c.cell_lo[n] = low;
    c.cell_hi[n] = high;
  }
  // A cell where no ordering can occur holds (+inf, −inf) and changes nothing.
  float low = kInf;
  float high = -kInf;
  for (std::size_t n = 0; n < c.n; ++n) {
    low = c.cell_lo[n] < low ? c.cell_lo[n] : low;
    high = c.cell_hi[n] > high ? c.cell_hi[n] : high;
  }
  out = {low, high};
  return low <= high;
}

using BoundCellsFn = bool (*)(const BoundBox&, BoundCells&, Interval&);

bool bound_cells_generic(const BoundBox& b, BoundCells& c, Interval& out) {
  return bound_cells(b, c, out);
}
#if ORRVIK_NOISE_VARIANTS
[[gnu::target("arch=x86-64-v3")]] bool bound_cells_v3(const BoundBox& b, BoundCells& c,
                                                      Interval& out) {
  return bound_cells(b, c, out);
}
[[gnu::target("arch=x86-64-v4")]] bool bound_cells_v4(const BoundBox& b, BoundCells& c,
                                                      Interval& out) {
  return bound_cells(b, c, out);
}
#endif

/// The widest `bound_cells` this processor runs (every one gives the same bits).
BoundCellsFn bound_cells_best() {
#if ORRVIK_NOISE_VARIANTS
  __builtin_cpu_init();
  if (__builtin_cpu_supports("x86-64-v4")) return bound_cells_v4;
  if (__builtin_cpu_supports("x86-64-v3")) return bound_cells_v3;
#endif
  return bound_cells_generic;
}

}  // namespace

std::uint64_t Grid3::count() const {
  return saturating_product(saturating_product(nx, ny), nz);
}

std::uint64_t Grid2::count() const {
  return saturating_product(width, height);
}

std::string BufferSizeMismatch::message() const {
  return fmt::format("buffer holds {} samples but the region needs {}", given, needed);
}

float simplex_2d(std::uint64_t seed, float x, float y) {
  return simplex_2d_at(seed, x, y);
}

float simplex_3d(std::uint64_t seed, float x, float y, float z) {
  return simplex_3d_at(seed, x, y, z);
}

namespace {

/// The lowest and highest position a fill takes on one axis: samples 0 and n − 1, formed
/// as the fill forms them (each step is monotone, so the ends bound every sample between).
Interval axis_extent(std::uint64_t n, float origin, float step, const std::array<float, 3>* stretch,
                     std::size_t axis) {
  float a = static_cast<float>(std::uint64_t{0}) * step + origin;
  float b = static_cast<float>(n - 1) * step + origin;
  if (stretch != nullptr) {
    a = a / (*stretch)[axis];
    b = b / (*stretch)[axis];
  }
  // A NaN end (0 / 0 under a zero stretch) would drop out of the min and max, and the table
  // would miss the samples whose NaN floors to cell 0: such an axis takes no table.
  if (a != a) return {a, a};
  if (b != b) return {b, b};
  return {min_of(a, b), max_of(a, b)};
}

/// The most gradients one fill's lattice tables hold together, and the most lattice points
/// a table spans along x.
constexpr std::size_t kMaxLatticePoints = 16384;
constexpr std::size_t kMaxTableAxis = 256;

/// Works out the lattice tables of the octaves whose samples reach no more lattice points
/// than the fill has samples (a table costs a hash per point, a sample four per octave).
/// False when no octave takes one. The tables live in per-thread memory until the next fill.
bool lattice_tables(const Octaves& octaves, const Grid3& grid, const std::array<float, 3>* stretch,
                    std::size_t samples, LatticeTables& tables, std::size_t slot = 0) {
  thread_local std::array<std::vector<std::int32_t>, 2> memories;
  std::vector<std::int32_t>& memory = memories[slot];
  const Interval ex = axis_extent(grid.nx, grid.origin_x, grid.step, stretch, 0);
  const Interval ey = axis_extent(grid.ny, grid.origin_y, grid.step, stretch, 1);
  const Interval ez = axis_extent(grid.nz, grid.origin_z, grid.step, stretch, 2);
  struct Box {
    std::int32_t i0, j0, k0, ni, nj, nk;
  };
  std::array<Box, kMaxOctaves> boxes{};
  std::array<bool, kMaxOctaves> taken{};
  std::size_t total = 0;
  for (std::uint32_t o = 0; o < octaves.count; ++o) {
    const float f = octaves.freq[o];
    // The scaled and clamped ends, as `locate_3d` forms them: a product with a negative
    // frequency swaps the ends.
    const auto scaled = [f](const Interval& e) {
      const float a = clamp_coord(e.low * f);
      const float b = clamp_coord(e.high * f);
      return Interval{min_of(a, b), max_of(a, b)};
    };
    const Interval x = scaled(ex);
    const Interval y = scaled(ey);
    const Interval z = scaled(ez);
    const bool finite = x.low == x.low && x.high == x.high && y.low == y.low && y.high == y.high &&
                        z.low == z.low && z.high == z.high;
    if (!finite) continue;
    const float s_lo = ((x.low + y.low) + z.low) * kF3;
    const float s_hi = ((x.high + y.high) + z.high) * kF3;
    Box b{lattice_floor(x.low + s_lo),
          lattice_floor(y.low + s_lo),
          lattice_floor(z.low + s_lo),
          0,
          0,
          0};
    // Each axis reaches from its lowest lower corner to one past its highest.
    const auto extent = [](std::int32_t lo, std::int32_t hi) {
      return static_cast<std::uint64_t>(static_cast<std::int64_t>(hi) - lo) + 2;
    };
    const std::uint64_t ni = extent(b.i0, lattice_floor(x.high + s_hi));
    const std::uint64_t nj = extent(b.j0, lattice_floor(y.high + s_hi));
    const std::uint64_t nk = extent(b.k0, lattice_floor(z.high + s_hi));
    if (ni > kMaxTableAxis || nj > kMaxLatticePoints || nk > kMaxLatticePoints) continue;
    const std::uint64_t points = ni * nj * nk;
    if (points > samples || total + points > kMaxLatticePoints) continue;
    b.ni = static_cast<std::int32_t>(ni);
    b.nj = static_cast<std::int32_t>(nj);
    b.nk = static_cast<std::int32_t>(nk);
    boxes[o] = b;
    taken[o] = true;
    total += points;
  }
  if (total == 0) return false;
  if (memory.size() < total) memory.resize(total);
  std::int32_t* next = memory.data();
  for (std::uint32_t o = 0; o < octaves.count; ++o) {
    tables[o] = {};
    if (!taken[o]) continue;
    const Box& b = boxes[o];
    const std::uint64_t seed = octaves.seed[o];
    // Each axis's hash terms once; a point XORs its three into the seed.
    std::array<std::uint64_t, kMaxTableAxis> hx;
    for (std::int32_t a = 0; a < b.ni; ++a) hx[a] = axis_term(b.i0 + a, kHashX);
    std::int32_t* to = next;
    for (std::int32_t c = 0; c < b.nk; ++c) {
      const std::uint64_t hz = seed ^ axis_term(b.k0 + c, kHashZ);
      for (std::int32_t r = 0; r < b.nj; ++r) {
        const std::uint64_t hyz = hz ^ axis_term(b.j0 + r, kHashY);
        for (std::int32_t a = 0; a < b.ni; ++a) {
          to[a] = static_cast<std::int32_t>(gradient_index(hyz ^ hx[a], 15));
        }
        to += b.ni;
      }
    }
    // Each cell's word in place of its lower corner's index, in ascending order: a cell reads
    // only points at or after its own, none of which has been replaced yet. Points on the
    // last plane of an axis are no cell's lower corner and keep their index.
    const std::int32_t ni = b.ni;
    const std::int32_t nij = b.ni * b.nj;
    for (std::int32_t c = 0; c + 1 < b.nk; ++c) {
      for (std::int32_t r = 0; r + 1 < b.nj; ++r) {
        std::int32_t* row = next + ni * r + nij * c;
        for (std::int32_t a = 0; a + 1 < ni; ++a) {
          const std::int32_t* g = row + a;
          std::uint32_t word = 0;
          for (std::uint32_t k = 0; k < 8; ++k) {
            const std::int32_t at = static_cast<std::int32_t>(k & 1u) +
                                    ni * static_cast<std::int32_t>((k >> 1) & 1u) +
                                    nij * static_cast<std::int32_t>(k >> 2);
            word |= static_cast<std::uint32_t>(g[at]) << (4 * k);
          }
          row[a] = static_cast<std::int32_t>(word);
        }
      }
    }
    tables[o] = {next, b.i0, b.j0, b.k0, ni, nij};
    next = to;
  }
  return true;
}

/// Calls `sum(p, n, done)` for each batch of the positions of samples `first` to
/// `first + count - 1` of `grid` (each divided by `stretch` when given), `done` the samples
/// before the batch.
template <class Sum>
void each_batch_3d(const Grid3& grid, const std::array<float, 3>* stretch, std::uint64_t first,
                   std::size_t count, Sum&& sum) {
  Cursor3 at(grid, first);
  Positions p;
  // A grid no wider than kAxisTable on any axis (a chunk's, a block's cells, a column) takes
  // each axis's positions from a table made once, by the same operations in the same order.
  constexpr std::uint64_t kAxisTable = 64;
  const bool tabled = grid.nx <= kAxisTable && grid.ny <= kAxisTable && grid.nz <= kAxisTable;
  std::array<std::array<float, kAxisTable>, 3> axes;
  if (tabled) {
    const std::uint64_t sizes[3] = {grid.nx, grid.ny, grid.nz};
    const float origins[3] = {grid.origin_x, grid.origin_y, grid.origin_z};
    for (std::size_t axis = 0; axis < 3; ++axis) {
      for (std::uint64_t i = 0; i < sizes[axis]; ++i) {
        const float v = static_cast<float>(i) * grid.step + origins[axis];
        axes[axis][i] = stretch != nullptr ? v / (*stretch)[axis] : v;
      }
    }
  }
  for (std::size_t done = 0; done < count;) {
    const std::size_t n = std::min(kBatch, count - done);
    if (tabled) {
      // A run of samples along a row copies the x table and repeats one y and one z.
      for (std::size_t k = 0; k < n;) {
        const auto run = static_cast<std::size_t>(std::min<std::uint64_t>(n - k, grid.nx - at.a));
        const float* xs = axes[0].data() + at.a;
        const float y = axes[1][at.b];
        const float z = axes[2][at.c];
        for (std::size_t r = 0; r < run; ++r) {
          p.x[k + r] = xs[r];
          p.y[k + r] = y;
          p.z[k + r] = z;
        }
        k += run;
        at.along_row(run);
      }
      sum(p, n, done);
      done += n;
      continue;
    }
    for (std::size_t k = 0; k < n; ++k, at.next()) {
      p.x[k] = static_cast<float>(at.a) * grid.step + grid.origin_x;
      p.y[k] = static_cast<float>(at.b) * grid.step + grid.origin_y;
      p.z[k] = static_cast<float>(at.c) * grid.step + grid.origin_z;
    }
    if (stretch != nullptr) {
      for (std::size_t k = 0; k < n; ++k) {
        p.x[k] = p.x[k] / (*stretch)[0];
        p.y[k] = p.y[k] / (*stretch)[1];
        p.z[k] = p.z[k] / (*stretch)[2];
      }
    }
    sum(p, n, done);
    done += n;
  }
}

void fill_3d_with(const Kernel& kernel, std::uint64_t seed, const Grid3& grid,
                  const NoiseParams& params, const std::array<float, 3>* stretch,
                  std::uint64_t first, std::span<float> out) {
  if (out.empty()) return;
  const Octaves octaves(seed, params);
  LatticeTables tables;
  const LatticeTables* tables_ptr =
      lattice_tables(octaves, grid, stretch, out.size(), tables) ? &tables : nullptr;
  each_batch_3d(grid, stretch, first, out.size(),
                [&](const Positions& p, std::size_t n, std::size_t done) {
                  kernel.sum_3d(octaves, tables_ptr, p, n, out.data() + done);
                });
}

void fill_3d_pair_with(const Kernel& kernel, std::uint64_t seed_a, std::uint64_t seed_b,
                       const Grid3& grid, const NoiseParams& params,
                       const std::array<float, 3>* stretch, std::uint64_t first,
                       std::span<float> out_a, std::span<float> out_b) {
  if (out_a.empty()) return;
  const Octaves a(seed_a, params);
  const Octaves b(seed_b, params);
  LatticeTables tables_a;
  LatticeTables tables_b;
  const LatticeTables* ta =
      lattice_tables(a, grid, stretch, out_a.size(), tables_a, 0) ? &tables_a : nullptr;
  const LatticeTables* tb =
      lattice_tables(b, grid, stretch, out_a.size(), tables_b, 1) ? &tables_b : nullptr;
  each_batch_3d(grid, stretch, first, out_a.size(),
                [&](const Positions& p, std::size_t n, std::size_t done) {
                  kernel.sum_3d_pair(a, ta, b, tb, p, n, out_a.data() + done, out_b.data() + done);
                });
}

void fill_2d_with(const Kernel& kernel, std::uint64_t seed, const Grid2& grid,
                  const NoiseParams& params, std::span<float> out) {
  if (out.empty()) return;
  const Octaves octaves(seed, params);
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  Positions p;
  for (std::size_t done = 0; done < out.size();) {
    const std::size_t n = std::min(kBatch, out.size() - done);
    for (std::size_t k = 0; k < n; ++k) {
      p.x[k] = static_cast<float>(a) * grid.step_x + grid.origin_x;
      p.y[k] = static_cast<float>(b) * grid.step_y + grid.origin_y;
      if (++a == grid.width) {
        a = 0;
        ++b;
      }
    }
    kernel.sum_2d(octaves, nullptr, p, n, out.data() + done);
    done += n;
  }
}

std::expected<void, BufferSizeMismatch> sized(std::uint64_t count, std::span<float> out) {
  if (out.size() != count) return std::unexpected(BufferSizeMismatch(out.size(), count));
  return {};
}

}  // namespace

void fill_3d_range(std::uint64_t seed, const Grid3& grid, const NoiseParams& params,
                   const std::array<float, 3>* stretch, std::uint64_t first, std::span<float> out) {
  fill_3d_with(kernels().front(), seed, grid, params, stretch, first, out);
}

void fill_3d_range_pair(std::uint64_t seed_a, std::uint64_t seed_b, const Grid3& grid,
                        const NoiseParams& params, const std::array<float, 3>* stretch,
                        std::uint64_t first, std::span<float> out_a, std::span<float> out_b) {
  fill_3d_pair_with(kernels().front(), seed_a, seed_b, grid, params, stretch, first, out_a,
                    out_b.first(out_a.size()));
}

bool fill_3d_pair_variant(std::string_view variant, std::uint64_t seed_a, std::uint64_t seed_b,
                          const Grid3& grid, const NoiseParams& params,
                          const std::array<float, 3>* stretch, std::span<float> out_a,
                          std::span<float> out_b) {
  const Kernel* kernel = kernel_named(variant);
  if (kernel == nullptr || out_a.size() != grid.count() || out_b.size() != grid.count()) {
    return false;
  }
  fill_3d_pair_with(*kernel, seed_a, seed_b, grid, params, stretch, 0, out_a, out_b);
  return true;
}

std::expected<void, BufferSizeMismatch> fill_3d(std::uint64_t seed, const Grid3& grid,
                                                const NoiseParams& params, std::span<float> out) {
  ORRVIK_TRY(sized(grid.count(), out));
  fill_3d_with(kernels().front(), seed, grid, params, nullptr, 0, out);
  return {};
}

std::expected<void, BufferSizeMismatch> fill_3d_stretched(std::uint64_t seed, const Grid3& grid,
                                                          const NoiseParams& params,
                                                          const std::array<float, 3>& stretch,
                                                          std::span<float> out) {
  ORRVIK_TRY(sized(grid.count(), out));
  fill_3d_with(kernels().front(), seed, grid, params, &stretch, 0, out);
  return {};
}

std::expected<void, BufferSizeMismatch> fill_2d(std::uint64_t seed, const Grid2& grid,
                                                const NoiseParams& params, std::span<float> out) {
  ORRVIK_TRY(sized(grid.count(), out));
  fill_2d_with(kernels().front(), seed, grid, params, out);
  return {};
}

std::vector<std::string_view> kernel_variants() {
  std::vector<std::string_view> names;
  for (const Kernel& k : kernels()) names.push_back(k.name);
  return names;
}

bool fill_3d_variant(std::string_view variant, std::uint64_t seed, const Grid3& grid,
                     const NoiseParams& params, std::span<float> out) {
  const Kernel* kernel = kernel_named(variant);
  if (kernel == nullptr || out.size() != grid.count()) return false;
  fill_3d_with(*kernel, seed, grid, params, nullptr, 0, out);
  return true;
}

bool fill_2d_variant(std::string_view variant, std::uint64_t seed, const Grid2& grid,
                     const NoiseParams& params, std::span<float> out) {
  const Kernel* kernel = kernel_named(variant);
  if (kernel == nullptr || out.size() != grid.count()) return false;
  fill_2d_with(*kernel, seed, grid, params, out);
  return true;
}

std::optional<Interval> simplex_3d_bounds(std::uint64_t seed, float x0, float x1, float y0,
                                          float y1, float z0, float z1) {
  const auto ordered = [](float a, float b) {
    if (b < a) std::swap(a, b);
    return Interval{clamp_coord(a), clamp_coord(b)};
  };
  const Interval bx = ordered(x0, x1);
  const Interval by = ordered(y0, y1);
  const Interval bz = ordered(z0, z1);
  // A NaN end bounds nothing.
  if (!(bx.low == bx.low && bx.high == bx.high && by.low == by.low && by.high == by.high &&
        bz.low == bz.low && bz.high == bz.high)) {
    return std::nullopt;
  }
  const float s_lo = ((bx.low + by.low) + bz.low) * kF3;
  const float s_hi = ((bx.high + by.high) + bz.high) * kF3;
  const std::int32_t i_lo = lattice_floor(bx.low + s_lo);
  const std::int32_t i_hi = lattice_floor(bx.high + s_hi);
  const std::int32_t j_lo = lattice_floor(by.low + s_lo);
  const std::int32_t j_hi = lattice_floor(by.high + s_hi);
  const std::int32_t k_lo = lattice_floor(bz.low + s_lo);
  const std::int32_t k_hi = lattice_floor(bz.high + s_hi);
  if (i_hi < i_lo || j_hi < j_lo || k_hi < k_lo) return std::nullopt;
  // Each size is below 2^25, so the product of two cannot overflow once each is checked.
  const std::int64_t si = std::int64_t{i_hi} - i_lo + 1;
  const std::int64_t sj = std::int64_t{j_hi} - j_lo + 1;
  const std::int64_t sk = std::int64_t{k_hi} - k_lo + 1;
  constexpr auto kMax = static_cast<std::int64_t>(kMaxBoundCells);
  if (si > kMax || sj > kMax || si * sj > kMax || si * sj * sk > kMax) return std::nullopt;

  // The gradient index of every lattice point the cells' corners reach, hashed once: a
  // point is a corner of up to eight cells. At most 4·(kMaxBoundCells + 1) points (a row
  // of 64 cells is the most).
  const auto pi = static_cast<std::int32_t>(si + 1);
  const auto pj = static_cast<std::int32_t>(sj + 1);
  const auto pk = static_cast<std::int32_t>(sk + 1);
  std::array<std::uint64_t, kMaxBoundCells + 1> hx;
  std::array<std::uint64_t, kMaxBoundCells + 1> hy;
  std::array<std::uint32_t, 4 * (kMaxBoundCells + 1)> points;
  for (std::int32_t a = 0; a < pi; ++a) hx[a] = axis_term(wrapping_add(i_lo, a), kHashX);
  for (std::int32_t b = 0; b < pj; ++b) hy[b] = axis_term(wrapping_add(j_lo, b), kHashY);
  for (std::int32_t c = 0, at = 0; c < pk; ++c) {
    const std::uint64_t hz = seed ^ axis_term(wrapping_add(k_lo, c), kHashZ);
    for (std::int32_t b = 0; b < pj; ++b) {
      const std::uint64_t hyz = hz ^ hy[b];
      for (std::int32_t a = 0; a < pi; ++a) points[at++] = gradient_index(hyz ^ hx[a], 15);
    }
  }
  std::int32_t offset[8];
  for (int q = 0; q < 8; ++q) {
    offset[q] = kCornerOf[q][0] + pi * (kCornerOf[q][1] + pj * kCornerOf[q][2]);
  }

  // The cells x outermost and z innermost: where cell intervals tie, +0 against −0, the
  // first one met stays.
  thread_local BoundCells cells;
  cells.n = 0;
  for (std::int32_t a = 0; a < pi - 1; ++a) {
    const std::int32_t i = i_lo + a;
    for (std::int32_t b = 0; b < pj - 1; ++b) {
      const std::int32_t j = j_lo + b;
      for (std::int32_t c = 0; c < pk - 1; ++c) {
        const std::int32_t k = k_lo + c;
        const std::size_t n = cells.n++;
        const float t = static_cast<float>(wrapping_add(wrapping_add(i, j), k)) * kG3;
        cells.ox[n] = static_cast<float>(i) - t;
        cells.oy[n] = static_cast<float>(j) - t;
        cells.oz[n] = static_cast<float>(k) - t;
        const std::int32_t base = a + pi * (b + pj * c);
        for (int q = 0; q < 8; ++q) cells.g[q][n] = points[base + offset[q]];
      }
    }
  }
  static const BoundCellsFn bound = bound_cells_best();
  Interval v;
  if (!bound({bx.low, bx.high, by.low, by.high, bz.low, bz.high}, cells, v)) return std::nullopt;
  return Interval{max_of(v.low * kScale3, -SIMPLEX_3D_LIMIT),
                  min_of(v.high * kScale3, SIMPLEX_3D_LIMIT)};
}

Interval fractal_3d_bounds(std::uint64_t seed, const NoiseParams& params, float x0, float x1,
                           float y0, float y1, float z0, float z1) {
  const Octaves octaves(seed, params);
  float lo = 0.0f;
  float hi = 0.0f;
  for (std::uint32_t o = 0; o < octaves.count; ++o) {
    const float f = octaves.freq[o];
    const auto scaled = [f](float a, float b) {
      return Interval{min_of(a * f, b * f), max_of(a * f, b * f)};
    };
    const Interval sx = scaled(x0, x1);
    const Interval sy = scaled(y0, y1);
    const Interval sz = scaled(z0, z1);
    const Interval v =
        simplex_3d_bounds(octaves.seed[o], sx.low, sx.high, sy.low, sy.high, sz.low, sz.high)
            .value_or(Interval{-SIMPLEX_3D_LIMIT, SIMPLEX_3D_LIMIT});
    float l = v.low * octaves.amp[o];
    float h = v.high * octaves.amp[o];
    // A negative gain makes some amplitudes negative; the octave's ends then swap, or the
    // bound would be narrower than the values.
    if (octaves.amp[o] < 0.0f) std::swap(l, h);
    lo = lo + l;
    hi = hi + h;
  }
  const float low = lo / octaves.total;
  const float high = hi / octaves.total;
  // A negative sum of amplitudes turns the division around.
  if (octaves.total < 0.0f) return {high, low};
  return {low, high};
}

}  // namespace orrvik_core::detgen::noise
