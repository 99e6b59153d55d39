// One tabled octave of 3D simplex, eight samples a vector, written with AVX2 intrinsics.
// The compiler's own vectorisation of the scalar loop moves lanes between vector and general
// registers (the cell word, the corner choice) and decodes each gradient component by a chain
// of compares and blends. Here the corner choice stays in vector masks, and a component comes
// from one byte shuffle: the shuffle's sixteen-entry table holds, per gradient index, the top
// byte of the float 2·g (0x40, 0xC0 or 0), and the other three bytes of each lane index past
// the table so that they read zero.
//
// Bit for bit the scalar functions in noise.cpp, line by line:
// - every float operation is one add, sub, mul or div of the same operands in the same order
//   (no fused multiply-add: this file is compiled with -ffp-contract=off, see CMakeLists.txt),
//   but for the gradient products below;
// - `times_unit(d, g)` is the product 2g·d halved: for a finite d, 2g·d is 2·(g·d) exactly
//   (a doubling rounds nothing, and the product with +0 has d's sign, as `times_unit` gives
//   it), a sum of doubled terms is the double of their sum exactly (rounding commutes with a
//   power of two short of overflow, subnormal sums being exact), and halving that double
//   gives the scalar's dot product back exactly. A NaN d differs (NaN here, ±0 in the scalar
//   for a zero component) only where the corner's falloff is NaN too, so the corner is NaN
//   either way; which NaN is not promised, as no two builds of the scalar code promise it;
// - comparisons take the ordered predicates C++ has (a NaN compares false), "not ≤" the
//   unordered one, so a NaN keeps its term as `unless_at_most_zero` keeps it;
// - the selects of `choose` and `lattice_floor` stay bit operations; the instructions' min
//   and max, whose operand order decides NaNs and zeros, serve only the clamp, where they
//   are the scalar's select exactly (see there); `d − float(bit)` subtracts +0 or 1 as the
//   scalar does;
// - conversions truncate (`static_cast<std::int32_t>`) and round to nearest (`float(int)`),
//   as the scalar casts do; the lattice floor has already made every value fit.
#include "core/detgen/noise_avx2.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "core/detgen/noise.h"

#if defined(__clang__)
#pragma clang fp contract(off)
#endif

// Each helper is inlined into the entry points, which carry the instruction set.
#define ORRVIK_AVX2 [[gnu::target("avx2"), gnu::always_inline]] inline

namespace orrvik_core::detgen::noise::avx2 {

using hand::Table;
using hand::WordLoad;

namespace {

/// Per axis and gradient index, the top byte of the float 2·g for the component g.
constexpr auto kDoubledBytes = hand::component_table<std::uint8_t>(0x40, 0xC0, 0x00);

/// The sample's position in its cell, as `locate_3d` gives it.
struct Located {
  __m256 x0, y0, z0;
  __m256i i, j, k;
};

/// The cell's two middle corners, as `locate_3d` gives them from the offsets. Of the corner
/// bits, three are kept negated (`n…`), as the mask logic gives them.
struct Corners {
  __m256i i1, j1, nk1, i2, nj2, nk2;
};

/// The constants, loaded once per call.
struct Constants {
  __m256 clamp, neg_clamp, f3, g3, g3x2, g3x3, radius, scale, one, minus_one, half;
  __m256i nibble, past_table;
  __m256i count20, count16, count12, count8, count4;
  __m256i doubled[3];
};

ORRVIK_AVX2 Constants constants() {
  Constants c;
  c.clamp = _mm256_set1_ps(kCoordClamp);
  c.neg_clamp = _mm256_set1_ps(-kCoordClamp);
  c.f3 = _mm256_set1_ps(kF3);
  c.g3 = _mm256_set1_ps(kG3);
  c.g3x2 = _mm256_set1_ps(kG3x2);
  c.g3x3 = _mm256_set1_ps(kG3x3);
  c.radius = _mm256_set1_ps(kRadius3);
  c.scale = _mm256_set1_ps(kScale3);
  c.one = _mm256_set1_ps(1.0f);
  c.minus_one = _mm256_set1_ps(-1.0f);
  c.half = _mm256_set1_ps(0.5f);
  c.nibble = _mm256_set1_epi32(0x0F000000);
  c.past_table = _mm256_set1_epi32(0x00808080);
  c.count20 = _mm256_set1_epi32(20);
  c.count16 = _mm256_set1_epi32(16);
  c.count12 = _mm256_set1_epi32(12);
  c.count8 = _mm256_set1_epi32(8);
  c.count4 = _mm256_set1_epi32(4);
  for (int axis = 0; axis < 3; ++axis) {
    const __m128i table =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(kDoubledBytes[axis].data()));
    c.doubled[axis] = _mm256_broadcastsi128_si256(table);
  }
  return c;
}

ORRVIK_AVX2 __m256 as_float(__m256i v) {
  return _mm256_castsi256_ps(v);
}
ORRVIK_AVX2 __m256i as_int(__m256 v) {
  return _mm256_castps_si256(v);
}

/// `clamp_coord`. The instructions' max and min are selects with a fixed operand order,
/// first > second ? first : second and first < second ? first : second, so with the bound
/// first they are the scalar's ordered compares: a NaN (second) passes, and no zero is near.
ORRVIK_AVX2 __m256 clamp_coord(const Constants& c, __m256 v) {
  return _mm256_min_ps(c.clamp, _mm256_max_ps(c.neg_clamp, v));
}

/// `lattice_floor`: NaN lanes become +0 before the conversion, as `choose` makes them.
ORRVIK_AVX2 __m256i lattice_floor(__m256 v) {
  const __m256 finite = _mm256_and_ps(v, _mm256_cmp_ps(v, v, _CMP_EQ_OQ));
  const __m256i t = _mm256_cvttps_epi32(finite);
  // The mask is −1 where the truncation rounded up.
  const __m256 above = _mm256_cmp_ps(_mm256_cvtepi32_ps(t), finite, _CMP_GT_OQ);
  return _mm256_add_epi32(t, as_int(above));
}

/// `locate_3d` of positions already multiplied by the frequency.
ORRVIK_AVX2 Located locate(const Constants& c, __m256 x, __m256 y, __m256 z) {
  x = clamp_coord(c, x);
  y = clamp_coord(c, y);
  z = clamp_coord(c, z);
  const __m256 s = _mm256_mul_ps(_mm256_add_ps(_mm256_add_ps(x, y), z), c.f3);
  Located l;
  l.i = lattice_floor(_mm256_add_ps(x, s));
  l.j = lattice_floor(_mm256_add_ps(y, s));
  l.k = lattice_floor(_mm256_add_ps(z, s));
  const __m256 t =
      _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_add_epi32(l.i, l.j), l.k)), c.g3);
  l.x0 = _mm256_sub_ps(x, _mm256_sub_ps(_mm256_cvtepi32_ps(l.i), t));
  l.y0 = _mm256_sub_ps(y, _mm256_sub_ps(_mm256_cvtepi32_ps(l.j), t));
  l.z0 = _mm256_sub_ps(z, _mm256_sub_ps(_mm256_cvtepi32_ps(l.k), t));
  return l;
}

/// The middle corners of offsets (x0, y0, z0), by `locate_3d`'s corner table.
ORRVIK_AVX2 Corners corners(__m256 x0, __m256 y0, __m256 z0) {
  const __m256i xy = as_int(_mm256_cmp_ps(x0, y0, _CMP_GE_OQ));
  const __m256i yz = as_int(_mm256_cmp_ps(y0, z0, _CMP_GE_OQ));
  const __m256i xz = as_int(_mm256_cmp_ps(x0, z0, _CMP_GE_OQ));
  // The corner table as mask logic; k1, j2 and k2 are the complements of what is kept.
  Corners m;
  m.i1 = _mm256_and_si256(xy, _mm256_or_si256(yz, xz));
  m.j1 = _mm256_andnot_si256(xy, yz);
  m.nk1 = _mm256_or_si256(yz, _mm256_and_si256(xy, xz));
  m.i2 = _mm256_or_si256(xy, _mm256_and_si256(yz, xz));
  m.nj2 = _mm256_andnot_si256(yz, xy);
  m.nk2 = _mm256_and_si256(yz, _mm256_or_si256(xy, xz));
  return m;
}

/// The index of each lane's cell in `table`; lanes outside `active` take cell 0, which every
/// table has, so that no read strays.
ORRVIK_AVX2 __m256i cell_index(const Table& table, const Located& l, __m256i active) {
  const __m256i a = _mm256_sub_epi32(l.i, _mm256_set1_epi32(table.i0));
  const __m256i b = _mm256_sub_epi32(l.j, _mm256_set1_epi32(table.j0));
  const __m256i c = _mm256_sub_epi32(l.k, _mm256_set1_epi32(table.k0));
  const __m256i base =
      _mm256_add_epi32(_mm256_add_epi32(a, _mm256_mullo_epi32(_mm256_set1_epi32(table.ni), b)),
                       _mm256_mullo_epi32(_mm256_set1_epi32(table.nij), c));
  return _mm256_and_si256(active, base);
}

/// The shuffle index of a corner whose gradient index `placed` holds in bits 24-27 (the
/// bits above are the next corner's, the bits below another's): that nibble in the top byte,
/// and the three bytes below set to index past the table.
ORRVIK_AVX2 __m256i shuffle_index(const Constants& c, __m256i placed) {
  return _mm256_or_si256(_mm256_and_si256(placed, c.nibble), c.past_table);
}

/// `corner_3d_g` for the gradient whose shuffle index is `at`.
ORRVIK_AVX2 __m256 corner(const Constants& c, __m256i at, __m256 dx, __m256 dy, __m256 dz) {
  const __m256 a = _mm256_sub_ps(
      _mm256_sub_ps(_mm256_sub_ps(c.radius, _mm256_mul_ps(dx, dx)), _mm256_mul_ps(dy, dy)),
      _mm256_mul_ps(dz, dz));
  const __m256 gx = as_float(_mm256_shuffle_epi8(c.doubled[0], at));
  const __m256 gy = as_float(_mm256_shuffle_epi8(c.doubled[1], at));
  const __m256 gz = as_float(_mm256_shuffle_epi8(c.doubled[2], at));
  // Twice the scalar's dot product, exactly; halved, exactly it (see the top of the file).
  const __m256 twice = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(gx, dx), _mm256_mul_ps(gy, dy)),
                                     _mm256_mul_ps(gz, dz));
  const __m256 dot = _mm256_mul_ps(twice, c.half);
  const __m256 a2 = _mm256_mul_ps(a, a);
  const __m256 term = _mm256_mul_ps(dot, _mm256_mul_ps(a2, a2));
  // `unless_at_most_zero`: +0 where a ≤ 0; a NaN a keeps the term.
  return _mm256_and_ps(_mm256_cmp_ps(a, _mm256_setzero_ps(), _CMP_NLE_UQ), term);
}

/// `(d − float(bit)) + plus` per lane, the bit given as a mask: the subtrahend is +0 or 1.
ORRVIK_AVX2 __m256 step_off(const Constants& c, __m256 d, __m256i bit, __m256 plus) {
  return _mm256_add_ps(_mm256_sub_ps(d, _mm256_and_ps(as_float(bit), c.one)), plus);
}
/// As `step_off` with the bit's complement given.
ORRVIK_AVX2 __m256 step_off_not(const Constants& c, __m256 d, __m256i not_bit, __m256 plus) {
  return _mm256_add_ps(_mm256_sub_ps(d, _mm256_andnot_ps(as_float(not_bit), c.one)), plus);
}

/// `simplex_3d_tabled_at` for offsets `l` (x0, y0, z0) and middle corners `m`, their cell
/// words already read: the noise of each lane.
ORRVIK_AVX2 __m256 simplex(const Constants& c, const Located& l, const Corners& m, __m256i word) {
  // Corner (x, y, z)'s index lies at bit 4·(x + 2y + 4z); a left shift by 24 less that brings
  // it to bits 24-27. The first middle corner has one of its bits set, the second two (the
  // corner table gives no other), so one term per bit, or per clear bit, makes the count.
  const __m256i count1 = _mm256_or_si256(
      _mm256_or_si256(_mm256_and_si256(m.i1, c.count20), _mm256_and_si256(m.j1, c.count16)),
      _mm256_andnot_si256(m.nk1, c.count8));
  const __m256i count2 =
      _mm256_or_si256(_mm256_and_si256(m.nj2, c.count4), _mm256_and_si256(m.nk2, c.count12));
  const __m256i at0 = shuffle_index(c, _mm256_slli_epi32(word, 24));
  const __m256i at1 = shuffle_index(c, _mm256_sllv_epi32(word, count1));
  const __m256i at2 = shuffle_index(c, _mm256_sllv_epi32(word, count2));
  const __m256i at3 = shuffle_index(c, _mm256_srli_epi32(word, 4));
  const __m256 e0 = corner(c, at0, l.x0, l.y0, l.z0);
  const __m256 e1 = corner(c, at1, step_off(c, l.x0, m.i1, c.g3), step_off(c, l.y0, m.j1, c.g3),
                           step_off_not(c, l.z0, m.nk1, c.g3));
  const __m256 e2 =
      corner(c, at2, step_off(c, l.x0, m.i2, c.g3x2), step_off_not(c, l.y0, m.nj2, c.g3x2),
             step_off_not(c, l.z0, m.nk2, c.g3x2));
  const __m256 e3 = corner(c, at3, _mm256_add_ps(_mm256_add_ps(l.x0, c.minus_one), c.g3x3),
                           _mm256_add_ps(_mm256_add_ps(l.y0, c.minus_one), c.g3x3),
                           _mm256_add_ps(_mm256_add_ps(l.z0, c.minus_one), c.g3x3));
  return _mm256_mul_ps(_mm256_add_ps(_mm256_add_ps(_mm256_add_ps(e0, e1), e2), e3), c.scale);
}

ORRVIK_AVX2 bool same_cells(const Table& a, const Table& b) {
  return a.i0 == b.i0 && a.j0 == b.j0 && a.k0 == b.k0 && a.ni == b.ni && a.nij == b.nij;
}

/// Samples a run of the kernel's passes takes: their offsets and cell words stay in the
/// first-level cache between the passes.
constexpr std::size_t kRun = 64;

/// What the first pass leaves for the second: per sample its offsets in its cell and its
/// cell's word (first its index) in each table.
struct Run {
  alignas(32) float x0[kRun];
  alignas(32) float y0[kRun];
  alignas(32) float z0[kRun];
  alignas(32) std::int32_t word_a[kRun];
  alignas(32) std::int32_t word_b[kRun];
};

/// Replaces each of the first `n` cell indices (a multiple of eight) by its cell's word, a
/// load at a time. Compiled for the build's baseline, where no gather exists for the loop to
/// turn into.
[[gnu::noinline]] void load_words(const std::int32_t* gradients, std::int32_t* at, std::size_t n) {
  for (std::size_t k = 0; k < n; k += 8) {
#pragma GCC unroll 8
    for (std::size_t r = 0; r < 8; ++r) at[k + r] = gradients[at[k + r]];
  }
}

template <WordLoad kLoad>
ORRVIK_AVX2 void read_words(const std::int32_t* gradients, std::int32_t* at, std::size_t n) {
  if constexpr (kLoad == WordLoad::gather) {
    for (std::size_t k = 0; k < n; k += 8) {
      auto* v = reinterpret_cast<__m256i*>(at + k);
      *v = _mm256_i32gather_epi32(reinterpret_cast<const int*>(gradients), *v, 4);
    }
  } else {
    load_words(gradients, at, n);
  }
}

/// Positions of up to eight samples from `from`, `left` of them real: a vector of eight
/// loads, or the last few copied into lanes that start as zero.
struct Lanes {
  alignas(32) float x[8] = {};
  alignas(32) float y[8] = {};
  alignas(32) float z[8] = {};
};

/// Adds one octave over `n` samples to `sum_a` (and with `kPair`, the octave of table `tb` to
/// `sum_b`): the first pass locates each vector of samples and indexes its cells, the words
/// are read, and the second pass works out the corners. Split so, a vector's word reads wait
/// on no arithmetic of their own pass, and the second pass waits on no read.
template <WordLoad kLoad, bool kPair>
[[gnu::target("avx2")]] void add_with(const Table& ta, const Table& tb, float freq, float amp,
                                      const float* x, const float* y, const float* z, std::size_t n,
                                      float* sum_a, float* sum_b) {
  const Constants c = constants();
  const __m256 f = _mm256_set1_ps(freq);
  const __m256 a = _mm256_set1_ps(amp);
  // Tables of one fill's octave cover the same cells; a pair whose do not indexes each.
  const bool shared = kPair && same_cells(ta, tb);
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  Run run;
  for (std::size_t k = 0; k < n; k += kRun) {
    const std::size_t m = std::min(kRun, n - k);
    const std::size_t padded = (m + 7) & ~std::size_t{7};
    for (std::size_t v = 0; v < m; v += 8) {
      const std::size_t s = k + v;
      const std::size_t left = m - v;
      __m256 vx, vy, vz;
      __m256i active = _mm256_set1_epi32(-1);
      if (left >= 8) {
        vx = _mm256_loadu_ps(x + s);
        vy = _mm256_loadu_ps(y + s);
        vz = _mm256_loadu_ps(z + s);
      } else {
        // Spare lanes sit at position 0 and read cell 0.
        Lanes t;
        for (std::size_t r = 0; r < left; ++r) {
          t.x[r] = x[s + r];
          t.y[r] = y[s + r];
          t.z[r] = z[s + r];
        }
        vx = _mm256_load_ps(t.x);
        vy = _mm256_load_ps(t.y);
        vz = _mm256_load_ps(t.z);
        active = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<std::int32_t>(left)), lane);
      }
      const Located l = locate(c, _mm256_mul_ps(vx, f), _mm256_mul_ps(vy, f), _mm256_mul_ps(vz, f));
      _mm256_store_ps(run.x0 + v, l.x0);
      _mm256_store_ps(run.y0 + v, l.y0);
      _mm256_store_ps(run.z0 + v, l.z0);
      const __m256i index_a = cell_index(ta, l, active);
      _mm256_store_si256(reinterpret_cast<__m256i*>(run.word_a + v), index_a);
      if (kPair) {
        const __m256i index_b = shared ? index_a : cell_index(tb, l, active);
        _mm256_store_si256(reinterpret_cast<__m256i*>(run.word_b + v), index_b);
      }
    }
    read_words<kLoad>(ta.gradients, run.word_a, padded);
    if (kPair) read_words<kLoad>(tb.gradients, run.word_b, padded);
    for (std::size_t v = 0; v < m; v += 8) {
      Located l;
      l.x0 = _mm256_load_ps(run.x0 + v);
      l.y0 = _mm256_load_ps(run.y0 + v);
      l.z0 = _mm256_load_ps(run.z0 + v);
      const Corners corner = corners(l.x0, l.y0, l.z0);
      const __m256 va = simplex(
          c, l, corner, _mm256_load_si256(reinterpret_cast<const __m256i*>(run.word_a + v)));
      __m256 vb = va;
      if (kPair) {
        vb = simplex(c, l, corner,
                     _mm256_load_si256(reinterpret_cast<const __m256i*>(run.word_b + v)));
      }
      const std::size_t s = k + v;
      const std::size_t left = m - v;
      if (left >= 8) {
        _mm256_storeu_ps(sum_a + s,
                         _mm256_add_ps(_mm256_loadu_ps(sum_a + s), _mm256_mul_ps(va, a)));
        if (kPair) {
          _mm256_storeu_ps(sum_b + s,
                           _mm256_add_ps(_mm256_loadu_ps(sum_b + s), _mm256_mul_ps(vb, a)));
        }
        continue;
      }
      alignas(32) float ra[8];
      alignas(32) float rb[8];
      _mm256_store_ps(ra, _mm256_mul_ps(va, a));
      _mm256_store_ps(rb, _mm256_mul_ps(vb, a));
      for (std::size_t r = 0; r < left; ++r) {
        sum_a[s + r] = sum_a[s + r] + ra[r];
        if (kPair) sum_b[s + r] = sum_b[s + r] + rb[r];
      }
    }
  }
}

}  // namespace

void add_octave(WordLoad load, const Table& table, float freq, float amp, const float* x,
                const float* y, const float* z, std::size_t n, float* sum) {
  if (load == WordLoad::gather) {
    add_with<WordLoad::gather, false>(table, table, freq, amp, x, y, z, n, sum, nullptr);
  } else {
    add_with<WordLoad::scalar, false>(table, table, freq, amp, x, y, z, n, sum, nullptr);
  }
}

void add_octave_pair(WordLoad load, const Table& a, const Table& b, float freq, float amp,
                     const float* x, const float* y, const float* z, std::size_t n, float* sum_a,
                     float* sum_b) {
  if (load == WordLoad::gather) {
    add_with<WordLoad::gather, true>(a, b, freq, amp, x, y, z, n, sum_a, sum_b);
  } else {
    add_with<WordLoad::scalar, true>(a, b, freq, amp, x, y, z, n, sum_a, sum_b);
  }
}

}  // namespace orrvik_core::detgen::noise::avx2

#undef ORRVIK_AVX2

#endif  // defined(__x86_64__)
