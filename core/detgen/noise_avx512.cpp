// One tabled octave of 3D simplex, sixteen samples a vector, written with AVX-512 intrinsics.
// The compiler's own vectorisation of the scalar loop spends most of its instructions moving
// lanes between vector and general registers (the cell word, the corner choice) and on the
// compare-and-blend chain of the gradient decode; here the corner choice stays in mask
// registers and a gradient component is one permute and one bit-select.
//
// Bit for bit the scalar functions in noise.cpp, line by line:
// - every float operation is one add, sub, mul or div of the same operands in the same order
//   (no fused multiply-add: this file is compiled with -ffp-contract=off, see CMakeLists.txt);
// - comparisons take the ordered predicates C++ has (a NaN compares false), "not ≤" the
//   unordered one, so a NaN keeps its term as `unless_at_most_zero` keeps it;
// - the selects of `choose` and `times_unit` stay bit operations (masked moves, ternary
//   logic); the instructions' min and max, whose operand order decides NaNs and zeros,
//   serve only the clamp, where they are the scalar's select exactly (see there);
// - conversions truncate (`static_cast<std::int32_t>`) and round to nearest (`float(int)`),
//   as the scalar casts do; the lattice floor has already made every value fit.
#include "core/detgen/noise_avx512.h"

#if defined(__x86_64__)

// GCC 12's AVX-512 headers leave the pass-through operand of unmasked operations
// uninitialised on purpose, and its flow analysis warns of every one once inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <array>

#include "core/detgen/noise.h"

#if defined(__clang__)
#pragma clang fp contract(off)
#endif

// Each helper is inlined into the entry points, which carry the instruction set.
#define ORRVIK_AVX512 [[gnu::target("avx512f"), gnu::always_inline]] inline

namespace orrvik_core::detgen::noise::avx512 {

using hand::Table;
using hand::WordLoad;

namespace {

/// Per axis and gradient index, the word that turns an offset d into the component's product
/// with it under `times_axis`: 0x7FFFFFFF for +1 (d), 0xFFFFFFFF for −1 (d with its sign
/// flipped), 0 for 0 (d's sign alone, as `times_unit` gives it).
constexpr auto kUnitWords = hand::component_table<std::int32_t>(0x7FFFFFFF, -1, 0);

/// The sample's position in its cell and the cell's two middle corners, as `locate_3d`.
struct Located {
  __m512 x0, y0, z0;
  __m512i i, j, k;
  __mmask16 i1, j1, k1, i2, j2, k2;
};

/// The constants, loaded once per call.
struct Constants {
  __m512 clamp, neg_clamp, f3, g3, g3x2, g3x3, radius, scale, one, minus_one;
  __m512i sign;
  __m512i unit[3];
};

ORRVIK_AVX512 Constants constants() {
  Constants c;
  c.clamp = _mm512_set1_ps(kCoordClamp);
  c.neg_clamp = _mm512_set1_ps(-kCoordClamp);
  c.f3 = _mm512_set1_ps(kF3);
  c.g3 = _mm512_set1_ps(kG3);
  c.g3x2 = _mm512_set1_ps(kG3x2);
  c.g3x3 = _mm512_set1_ps(kG3x3);
  c.radius = _mm512_set1_ps(kRadius3);
  c.scale = _mm512_set1_ps(kScale3);
  c.one = _mm512_set1_ps(1.0f);
  c.minus_one = _mm512_set1_ps(-1.0f);
  c.sign = _mm512_set1_epi32(static_cast<std::int32_t>(0x80000000u));
  for (int axis = 0; axis < 3; ++axis) c.unit[axis] = _mm512_loadu_si512(kUnitWords[axis].data());
  return c;
}

/// `clamp_coord`. The instructions' max and min are selects with a fixed operand order,
/// first > second ? first : second and first < second ? first : second, so with the bound
/// first they are the scalar's ordered compares: a NaN (second) passes, and no zero is near.
ORRVIK_AVX512 __m512 clamp_coord(const Constants& c, __m512 v) {
  return _mm512_min_ps(c.clamp, _mm512_max_ps(c.neg_clamp, v));
}

/// `lattice_floor`: NaN gives 0 (its lanes are not converted, and compare false after).
ORRVIK_AVX512 __m512i lattice_floor(__m512 v) {
  const __m512i t = _mm512_maskz_cvttps_epi32(_mm512_cmp_ps_mask(v, v, _CMP_EQ_OQ), v);
  const __mmask16 above = _mm512_cmp_ps_mask(_mm512_cvtepi32_ps(t), v, _CMP_GT_OQ);
  return _mm512_mask_sub_epi32(t, above, t, _mm512_set1_epi32(1));
}

/// `locate_3d` of positions already multiplied by the frequency.
ORRVIK_AVX512 Located locate(const Constants& c, __m512 x, __m512 y, __m512 z) {
  x = clamp_coord(c, x);
  y = clamp_coord(c, y);
  z = clamp_coord(c, z);
  const __m512 s = _mm512_mul_ps(_mm512_add_ps(_mm512_add_ps(x, y), z), c.f3);
  Located l;
  l.i = lattice_floor(_mm512_add_ps(x, s));
  l.j = lattice_floor(_mm512_add_ps(y, s));
  l.k = lattice_floor(_mm512_add_ps(z, s));
  const __m512 t =
      _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_add_epi32(_mm512_add_epi32(l.i, l.j), l.k)), c.g3);
  l.x0 = _mm512_sub_ps(x, _mm512_sub_ps(_mm512_cvtepi32_ps(l.i), t));
  l.y0 = _mm512_sub_ps(y, _mm512_sub_ps(_mm512_cvtepi32_ps(l.j), t));
  l.z0 = _mm512_sub_ps(z, _mm512_sub_ps(_mm512_cvtepi32_ps(l.k), t));
  const __mmask16 xy = _mm512_cmp_ps_mask(l.x0, l.y0, _CMP_GE_OQ);
  const __mmask16 yz = _mm512_cmp_ps_mask(l.y0, l.z0, _CMP_GE_OQ);
  const __mmask16 xz = _mm512_cmp_ps_mask(l.x0, l.z0, _CMP_GE_OQ);
  // The corner table as mask logic, kept in mask registers.
  l.i1 = _kand_mask16(xy, _kor_mask16(yz, xz));
  l.j1 = _kandn_mask16(xy, yz);
  l.k1 = _knot_mask16(_kor_mask16(yz, _kand_mask16(xy, xz)));
  l.i2 = _kor_mask16(xy, _kand_mask16(yz, xz));
  l.j2 = _knot_mask16(_kandn_mask16(yz, xy));
  l.k2 = _knot_mask16(_kand_mask16(yz, _kor_mask16(xy, xz)));
  return l;
}

/// The index of each lane's cell in `table`; lanes outside `active` take cell 0, which every
/// table has, so that no read strays.
ORRVIK_AVX512 __m512i cell_index(const Table& table, const Located& l, __mmask16 active) {
  const __m512i a = _mm512_sub_epi32(l.i, _mm512_set1_epi32(table.i0));
  const __m512i b = _mm512_sub_epi32(l.j, _mm512_set1_epi32(table.j0));
  const __m512i c = _mm512_sub_epi32(l.k, _mm512_set1_epi32(table.k0));
  const __m512i base =
      _mm512_add_epi32(_mm512_add_epi32(a, _mm512_mullo_epi32(_mm512_set1_epi32(table.ni), b)),
                       _mm512_mullo_epi32(_mm512_set1_epi32(table.nij), c));
  return _mm512_maskz_mov_epi32(active, base);
}

template <WordLoad kLoad>
ORRVIK_AVX512 __m512i cell_words(const std::int32_t* gradients, __m512i index) {
  if constexpr (kLoad == WordLoad::gather) {
    return _mm512_i32gather_epi32(index, gradients, 4);
  } else {
    alignas(64) std::int32_t at[16];
    alignas(64) std::int32_t words[16];
    _mm512_store_si512(at, index);
    // The empty statements keep the compiler from turning the memory round trip back into
    // lane extracts and inserts, which cost several instructions a lane.
    asm volatile("" : : "m"(at) : "memory");
    for (int lane = 0; lane < 16; ++lane) words[lane] = gradients[at[lane]];
    asm volatile("" : : "m"(words) : "memory");
    return _mm512_load_si512(words);
  }
}

/// `times_unit` for the gradient whose index is in the low four bits of `g`: with `w` the
/// axis's word, bits 0-30 are d & w and bit 31 is d's sign XOR w's.
ORRVIK_AVX512 __m512 times_axis(const Constants& c, int axis, __m512i g, __m512 d) {
  const __m512i w = _mm512_permutexvar_epi32(g, c.unit[axis]);
  // Per bit: sign ? d ^ w : d & w (0x68 is that function of d, w, sign).
  return _mm512_castsi512_ps(_mm512_ternarylogic_epi32(_mm512_castps_si512(d), w, c.sign, 0x68));
}

/// `corner_3d_g`.
ORRVIK_AVX512 __m512 corner(const Constants& c, __m512i g, __m512 dx, __m512 dy, __m512 dz) {
  const __m512 a = _mm512_sub_ps(
      _mm512_sub_ps(_mm512_sub_ps(c.radius, _mm512_mul_ps(dx, dx)), _mm512_mul_ps(dy, dy)),
      _mm512_mul_ps(dz, dz));
  const __m512 dot = _mm512_add_ps(_mm512_add_ps(times_axis(c, 0, g, dx), times_axis(c, 1, g, dy)),
                                   times_axis(c, 2, g, dz));
  const __m512 a2 = _mm512_mul_ps(a, a);
  const __m512 term = _mm512_mul_ps(dot, _mm512_mul_ps(a2, a2));
  // `unless_at_most_zero`: +0 where a ≤ 0; a NaN a keeps the term.
  return _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(a, _mm512_setzero_ps(), _CMP_NLE_UQ), term);
}

/// The shift of a middle corner's index in the cell word, 4·(x + 2y + 4z).
ORRVIK_AVX512 __m512i corner_shift(__mmask16 x, __mmask16 y, __mmask16 z) {
  __m512i s = _mm512_maskz_mov_epi32(x, _mm512_set1_epi32(4));
  s = _mm512_mask_or_epi32(s, y, s, _mm512_set1_epi32(8));
  return _mm512_mask_or_epi32(s, z, s, _mm512_set1_epi32(16));
}

/// `(d − float(bit)) + plus` per lane, `bit` 0 or 1: where the bit is clear the difference is
/// d − (+0), which is d itself in every bit (−0 included), so only the set lanes subtract.
ORRVIK_AVX512 __m512 step_off(const Constants& c, __m512 d, __mmask16 bit, __m512 plus) {
  return _mm512_add_ps(_mm512_mask_sub_ps(d, bit, d, c.one), plus);
}

/// `simplex_3d_tabled_at`, its cell words already read: the noise of each lane.
ORRVIK_AVX512 __m512 simplex(const Constants& c, const Located& l, __m512i word) {
  const __m512i g1 = _mm512_srlv_epi32(word, corner_shift(l.i1, l.j1, l.k1));
  const __m512i g2 = _mm512_srlv_epi32(word, corner_shift(l.i2, l.j2, l.k2));
  const __m512i g3 = _mm512_srli_epi32(word, 28);
  // The permutes read the low four bits of each index: the word's other bits need no mask.
  const __m512 e0 = corner(c, word, l.x0, l.y0, l.z0);
  const __m512 e1 = corner(c, g1, step_off(c, l.x0, l.i1, c.g3), step_off(c, l.y0, l.j1, c.g3),
                           step_off(c, l.z0, l.k1, c.g3));
  const __m512 e2 = corner(c, g2, step_off(c, l.x0, l.i2, c.g3x2), step_off(c, l.y0, l.j2, c.g3x2),
                           step_off(c, l.z0, l.k2, c.g3x2));
  const __m512 e3 = corner(c, g3, _mm512_add_ps(_mm512_add_ps(l.x0, c.minus_one), c.g3x3),
                           _mm512_add_ps(_mm512_add_ps(l.y0, c.minus_one), c.g3x3),
                           _mm512_add_ps(_mm512_add_ps(l.z0, c.minus_one), c.g3x3));
  return _mm512_mul_ps(_mm512_add_ps(_mm512_add_ps(_mm512_add_ps(e0, e1), e2), e3), c.scale);
}

/// The lanes of a vector that starts at sample `k` of `n`.
ORRVIK_AVX512 __mmask16 lanes_from(std::size_t k, std::size_t n) {
  const std::size_t left = n - k;
  return left >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << left) - 1u);
}

ORRVIK_AVX512 bool same_cells(const Table& a, const Table& b) {
  return a.i0 == b.i0 && a.j0 == b.j0 && a.k0 == b.k0 && a.ni == b.ni && a.nij == b.nij;
}

template <WordLoad kLoad>
[[gnu::target("avx512f")]] void add_octave_with(const Table& table, float freq, float amp,
                                                const float* x, const float* y, const float* z,
                                                std::size_t n, float* sum) {
  const Constants c = constants();
  const __m512 f = _mm512_set1_ps(freq);
  const __m512 a = _mm512_set1_ps(amp);
  for (std::size_t k = 0; k < n; k += 16) {
    const __mmask16 active = lanes_from(k, n);
    const Located l = locate(c, _mm512_mul_ps(_mm512_maskz_loadu_ps(active, x + k), f),
                             _mm512_mul_ps(_mm512_maskz_loadu_ps(active, y + k), f),
                             _mm512_mul_ps(_mm512_maskz_loadu_ps(active, z + k), f));
    const __m512i words = cell_words<kLoad>(table.gradients, cell_index(table, l, active));
    const __m512 v = simplex(c, l, words);
    const __m512 s = _mm512_maskz_loadu_ps(active, sum + k);
    _mm512_mask_storeu_ps(sum + k, active, _mm512_add_ps(s, _mm512_mul_ps(v, a)));
  }
}

template <WordLoad kLoad>
[[gnu::target("avx512f")]] void add_octave_pair_with(const Table& ta, const Table& tb, float freq,
                                                     float amp, const float* x, const float* y,
                                                     const float* z, std::size_t n, float* sum_a,
                                                     float* sum_b) {
  const Constants c = constants();
  const __m512 f = _mm512_set1_ps(freq);
  const __m512 a = _mm512_set1_ps(amp);
  // Tables of one fill's octave cover the same cells; a pair whose do not indexes each.
  const bool shared = same_cells(ta, tb);
  for (std::size_t k = 0; k < n; k += 16) {
    const __mmask16 active = lanes_from(k, n);
    const Located l = locate(c, _mm512_mul_ps(_mm512_maskz_loadu_ps(active, x + k), f),
                             _mm512_mul_ps(_mm512_maskz_loadu_ps(active, y + k), f),
                             _mm512_mul_ps(_mm512_maskz_loadu_ps(active, z + k), f));
    const __m512i index_a = cell_index(ta, l, active);
    const __m512i index_b = shared ? index_a : cell_index(tb, l, active);
    const __m512 va = simplex(c, l, cell_words<kLoad>(ta.gradients, index_a));
    const __m512 vb = simplex(c, l, cell_words<kLoad>(tb.gradients, index_b));
    const __m512 sa = _mm512_maskz_loadu_ps(active, sum_a + k);
    const __m512 sb = _mm512_maskz_loadu_ps(active, sum_b + k);
    _mm512_mask_storeu_ps(sum_a + k, active, _mm512_add_ps(sa, _mm512_mul_ps(va, a)));
    _mm512_mask_storeu_ps(sum_b + k, active, _mm512_add_ps(sb, _mm512_mul_ps(vb, a)));
  }
}

}  // namespace

void add_octave(WordLoad load, const Table& table, float freq, float amp, const float* x,
                const float* y, const float* z, std::size_t n, float* sum) {
  if (load == WordLoad::gather) {
    add_octave_with<WordLoad::gather>(table, freq, amp, x, y, z, n, sum);
  } else {
    add_octave_with<WordLoad::scalar>(table, freq, amp, x, y, z, n, sum);
  }
}

void add_octave_pair(WordLoad load, const Table& a, const Table& b, float freq, float amp,
                     const float* x, const float* y, const float* z, std::size_t n, float* sum_a,
                     float* sum_b) {
  if (load == WordLoad::gather) {
    add_octave_pair_with<WordLoad::gather>(a, b, freq, amp, x, y, z, n, sum_a, sum_b);
  } else {
    add_octave_pair_with<WordLoad::scalar>(a, b, freq, amp, x, y, z, n, sum_a, sum_b);
  }
}

}  // namespace orrvik_core::detgen::noise::avx512

#undef ORRVIK_AVX512

#endif  // defined(__x86_64__)
