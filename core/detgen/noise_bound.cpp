// The noise bounds: an interval that holds every value of simplex noise, or of a fractal
// sum of it, over a box, from the gradients of the lattice cells the box reaches.
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "core/detgen/noise.h"
#include "core/detgen/noise_sample.h"

namespace orrvik_core::detgen::noise {

using namespace detail;

namespace {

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