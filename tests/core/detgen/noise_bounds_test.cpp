// The noise bounds against a plain transcription of their rules: one octave's lattice walk
// (cells x outermost, orderings in the corner table's order, every corner bounded afresh) and
// the fractal sum of octave bounds, each step written as the rule states it, compared bit for
// bit over random boxes; and a table of boxes whose bounds were worked out apart from both
// (tests/core/detgen/noise_bounds_table.py, double arithmetic rounded to single precision
// after every operation).
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <utility>

#include "core/base/rng.h"
#include "core/detgen/noise.h"
#include "tests/core/support/gen.h"

namespace orrvik_core::detgen::noise {
namespace {

using testing::bits;

// A closed interval, built with lo at or below hi for ordinary numbers. Arithmetic on it is
// written out end by end, so each rounding step is visible.
struct Ends {
  float lo;
  float hi;
};

// The twelve directions with two nonzero components, then four of them again to fill sixteen
// entries, so four hash bits index the table directly. The order matters: another order would give
// the same hash a different direction.
constexpr int kGrad3[16][3] = {
    {1, 1, 0}, {-1, 1, 0}, {1, -1, 0}, {-1, -1, 0}, {1, 0, 1}, {-1, 0, 1}, {1, 0, -1}, {-1, 0, -1},
    {0, 1, 1}, {0, -1, 1}, {0, 1, -1}, {0, -1, -1}, {1, 1, 0}, {0, -1, 1}, {-1, 1, 0}, {0, -1, -1}};

std::uint32_t transcribed_gradient(std::uint64_t seed, std::int32_t x, std::int32_t y,
                                   std::int32_t z) {
  const auto term = [](std::int32_t c, std::uint64_t m) {
    // Going through 32 unsigned bits zero-extends a negative coordinate: -1 enters the product as
    // 4294967295. Widening it straight to 64 bits would sign-extend it and change the hash.
    return std::uint64_t{static_cast<std::uint32_t>(c)} * m;
  };
  std::uint64_t h = seed ^ term(x, kHashX) ^ term(y, kHashY) ^ term(z, kHashZ);
  h = (h ^ (h >> 29)) * kHashFinal;
  return static_cast<std::uint32_t>((h ^ (h >> 32)) & 15u);
}

float smaller(float a, float b) {  // ties keep the first
  return b < a ? b : a;
}
// On a tie the first argument is returned, which settles whether -0 or +0 comes out; the bitwise
// comparisons tell those apart.
float larger(float a, float b) {
  return b > a ? b : a;
}

/// Step 5: the interval of one corner's term over offset intervals a, b, d.
Ends transcribed_corner(std::uint32_t gradient, Ends a, Ends b, Ends d) {
  // Squaring turns a negative interval around, and one that straddles zero has its least square at
  // 0: [-3, -1] gives [1, 9], while [-3, 1] gives [0, 9].
  const auto squared = [](Ends v) {
    if (v.lo >= 0.0f) return Ends{v.lo * v.lo, v.hi * v.hi};
    if (v.hi <= 0.0f) return Ends{v.hi * v.hi, v.lo * v.lo};
    const float m = larger(std::fabs(v.lo), std::fabs(v.hi));
    return Ends{0.0f, m * m};
  };
  const Ends sx = squared(a);
  const Ends sy = squared(b);
  const Ends sz = squared(d);
  const float r_min = (sx.lo + sy.lo) + sz.lo;
  const float r_max = (sx.hi + sy.hi) + sz.hi;
  // Even the nearest point is outside the corner's radius, so the corner adds nothing. Without
  // this exit a_max would be negative, and its fourth power would turn it into a false positive
  // weight.
  if (kRadius3 - r_min <= 0.0f) return {0.0f, 0.0f};
  const int* g = kGrad3[gradient];
  // A component of -1 swaps the ends, so both products are formed and sorted: -1 times [2, 3]
  // gives [-3, -2].
  const auto axis = [](int gc, Ends v) {
    const float p = static_cast<float>(gc) * v.lo;
    const float q = static_cast<float>(gc) * v.hi;
    return Ends{smaller(p, q), larger(p, q)};
  };
  const Ends dx = axis(g[0], a);
  const Ends dy = axis(g[1], b);
  const Ends dz = axis(g[2], d);
  const Ends dot{(dx.lo + dy.lo) + dz.lo, (dx.hi + dy.hi) + dz.hi};
  // The falloff is largest at the smallest squared distance, so a_max comes from r_min and a_min
  // from r_max. a_min stops at 0 because part of the box may lie outside the radius, where the
  // weight is zero.
  const float a_max = kRadius3 - r_min;
  const float a_min = larger(kRadius3 - r_max, 0.0f);
  const float p_max = (a_max * a_max) * (a_max * a_max);
  const float p_min = (a_min * a_min) * (a_min * a_min);
  // The dot product can have either sign, so any of the four end products may be the extreme. With
  // weights [0.1, 0.5] and dot [-2, 1] they are -0.2, 0.1, -1 and 0.5, giving [-1, 0.5]. Weight
  // and dot are bounded separately, so the result may be wider than the true range but does not
  // cut it short.
  const float products[4] = {p_min * dot.lo, p_min * dot.hi, p_max * dot.lo, p_max * dot.hi};
  Ends out{products[0], products[0]};
  for (int k = 1; k < 4; ++k) out = {smaller(out.lo, products[k]), larger(out.hi, products[k])};
  return out;
}

/// One octave's bound, step by step.
std::optional<Ends> transcribed_simplex_bounds(std::uint64_t seed, float x0, float x1, float y0,
                                               float y1, float z0, float z1) {
  // Callers may give the ends in either order; they are sorted first and each is then clamped.
  const auto ordered = [](float a, float b) {
    const Ends e = b < a ? Ends{b, a} : Ends{a, b};
    return Ends{testing::rule_clamp(e.lo), testing::rule_clamp(e.hi)};
  };
  const Ends x = ordered(x0, x1);
  const Ends y = ordered(y0, y1);
  const Ends z = ordered(z0, z1);
  // The skew grows with every coordinate, so the box's low corner gives the lowest cell on each
  // axis and its high corner the highest.
  const float s_lo = ((x.lo + y.lo) + z.lo) * kF3;
  const float s_hi = ((x.hi + y.hi) + z.hi) * kF3;
  const std::int64_t i_lo = testing::rule_floor(x.lo + s_lo);
  const std::int64_t i_hi = testing::rule_floor(x.hi + s_hi);
  const std::int64_t j_lo = testing::rule_floor(y.lo + s_lo);
  const std::int64_t j_hi = testing::rule_floor(y.hi + s_hi);
  const std::int64_t k_lo = testing::rule_floor(z.lo + s_lo);
  const std::int64_t k_hi = testing::rule_floor(z.hi + s_hi);
  if (i_hi < i_lo || j_hi < j_lo || k_hi < k_lo) return std::nullopt;
  const std::int64_t si = i_hi - i_lo + 1;
  const std::int64_t sj = j_hi - j_lo + 1;
  const std::int64_t sk = k_hi - k_lo + 1;
  // At most 64 cells are walked: 4 * 4 * 4 is still accepted, 5 * 5 * 5 = 125 is not. Testing each
  // side first keeps the product small, at most 64 cubed.
  if (si > 64 || sj > 64 || sk > 64 || si * sj * sk > 64) return std::nullopt;
  // The table of orderings: the comparisons x0 ≥ y0, y0 ≥ z0, x0 ≥ z0 each wanted true (1),
  // false (0) or either (-1), and the two middle corners.
  struct Row {
    int xy, yz, xz;
    int c1[3], c2[3];
  };
  // Each row is one path from the cell's near corner to its far one, stepping along the largest
  // offset first. The first row is x ≥ y ≥ z: a step along x reaches (1, 0, 0), then one along y
  // reaches (1, 1, 0). Its third comparison is -1 because it follows from the other two.
  constexpr Row kRows[6] = {{1, 1, -1, {1, 0, 0}, {1, 1, 0}}, {1, 0, 1, {1, 0, 0}, {1, 0, 1}},
                            {1, 0, 0, {0, 0, 1}, {1, 0, 1}},  {0, 0, -1, {0, 0, 1}, {0, 1, 1}},
                            {0, 1, 0, {0, 1, 0}, {0, 1, 1}},  {0, 1, 1, {0, 1, 0}, {1, 1, 0}}};
  const auto can_hold = [](int want, Ends a, Ends b) {
    if (want < 0) return true;
    // Asks whether some pair of points could give the wanted answer. True needs a ≥ b somewhere
    // and false needs a < b, hence the strict sign. For a = [1, 2] and b = [0, 1], true is
    // possible and false is not, since 1 > 1 fails.
    return want == 1 ? a.hi >= b.lo : b.hi > a.lo;
  };
  std::optional<Ends> result;
  for (std::int64_t i = i_lo; i <= i_hi; ++i) {
    for (std::int64_t j = j_lo; j <= j_hi; ++j) {
      for (std::int64_t k = k_lo; k <= k_hi; ++k) {
        // Cells are counted in 64 bits, so stepping to the next corner cannot overflow, then
        // narrowed to the 32 bits the hash takes.
        const auto wrap = [](std::int64_t v) { return static_cast<std::int32_t>(v); };
        const float t = static_cast<float>(wrap(i + j + k)) * kG3;
        const float fi = static_cast<float>(i);
        const float fj = static_cast<float>(j);
        const float fk = static_cast<float>(k);
        // The offsets are those of the whole box from this cell's corner, not of the part inside
        // the cell. That can only widen the bound.
        const Ends dx{x.lo - (fi - t), x.hi - (fi - t)};
        const Ends dy{y.lo - (fj - t), y.hi - (fj - t)};
        const Ends dz{z.lo - (fk - t), z.hi - (fk - t)};
        const auto shift = [](Ends v, float minus, float plus) {
          // The two steps stay separate and in this order; folding them into one constant could
          // change the last bit.
          return Ends{(v.lo - minus) + plus, (v.hi - minus) + plus};
        };
        const auto at = [&](std::int64_t a, std::int64_t b, std::int64_t c) {
          return transcribed_gradient(seed, wrap(a), wrap(b), wrap(c));
        };
        // The near and far corners belong to every ordering, so they are bounded once per cell;
        // only the two middle corners change with the row.
        const Ends c0 = transcribed_corner(at(i, j, k), dx, dy, dz);
        const auto last = [](Ends v) { return Ends{(v.lo + -1.0f) + 0.5f, (v.hi + -1.0f) + 0.5f}; };
        const Ends c3 = transcribed_corner(at(i + 1, j + 1, k + 1), last(dx), last(dy), last(dz));
        for (const Row& r : kRows) {
          // The three comparisons are tested one at a time, so a row may pass although no single
          // point satisfies them all. An extra row widens the bound, whereas a wrongly skipped one
          // could leave out a value the noise takes.
          if (!can_hold(r.xy, dx, dy) || !can_hold(r.yz, dy, dz) || !can_hold(r.xz, dx, dz)) {
            continue;
          }
          const auto f = [](int v) { return static_cast<float>(v); };
          const Ends c1 = transcribed_corner(at(i + r.c1[0], j + r.c1[1], k + r.c1[2]),
                                             shift(dx, f(r.c1[0]), kG3), shift(dy, f(r.c1[1]), kG3),
                                             shift(dz, f(r.c1[2]), kG3));
          const Ends c2 = transcribed_corner(
              at(i + r.c2[0], j + r.c2[1], k + r.c2[2]), shift(dx, f(r.c2[0]), kG3x2),
              shift(dy, f(r.c2[1]), kG3x2), shift(dz, f(r.c2[2]), kG3x2));
          // The four corner terms are added in a fixed order, near corner first, because the
          // rounding depends on it.
          const Ends cell{((c0.lo + c1.lo) + c2.lo) + c3.lo, ((c0.hi + c1.hi) + c2.hi) + c3.hi};
          // The bound has to cover whichever cell and ordering a point falls in, so it is the
          // union of all their intervals, not their sum.
          result = result ? Ends{smaller(result->lo, cell.lo), larger(result->hi, cell.hi)} : cell;
        }
      }
    }
  }
  if (!result) return std::nullopt;
  // Corners are bounded independently and may add up to more than the noise can reach, so the
  // scaled ends are cut back to the overall limit.
  return Ends{larger(result->lo * kScale3, -SIMPLEX_3D_LIMIT),
              smaller(result->hi * kScale3, SIMPLEX_3D_LIMIT)};
}

/// The fractal bound: octave boxes scaled by each octave's frequency, the sums of the octave
/// ends weighted by amplitude, divided by the sum of amplitudes. (Amplitudes are positive
/// here: with a negative gain the engine turns a weighted octave's ends around, a case the
/// property tests hold.)
Ends transcribed_fractal_bounds(std::uint64_t seed, const NoiseParams& p, float x0, float x1,
                                float y0, float y1, float z0, float z1) {
  // An octave count of 0 is taken as 1 and counts above 16 as 16, which also keeps the total
  // amplitude from being zero.
  const std::uint32_t n = p.octaves == 0 ? 1 : (p.octaves > 16 ? 16 : p.octaves);
  float lo = 0.0f;
  float hi = 0.0f;
  float total = 0.0f;
  float amp = 1.0f;
  float freq = p.frequency;
  std::uint64_t offset = 0;
  for (std::uint32_t o = 0; o < n; ++o) {
    // A negative frequency would reverse the ends, so both products are sorted.
    const auto box = [freq](float a, float b) {
      return Ends{smaller(a * freq, b * freq), larger(a * freq, b * freq)};
    };
    const Ends bx = box(x0, x1);
    const Ends by = box(y0, y1);
    const Ends bz = box(z0, z1);
    // An octave whose box covers too many cells takes the full noise limits instead of failing, so
    // the fractal bound always has a value. The first octave has offset 0 and uses the seed
    // unchanged.
    const Ends v =
        transcribed_simplex_bounds(seed ^ offset, bx.lo, bx.hi, by.lo, by.hi, bz.lo, bz.hi)
            .value_or(Ends{-SIMPLEX_3D_LIMIT, SIMPLEX_3D_LIMIT});
    lo = lo + v.lo * amp;
    hi = hi + v.hi * amp;
    total = total + amp;
    offset = offset + OCTAVE_SEED_STEP;
    amp = amp * p.gain;
    freq = freq * p.lacunarity;
  }
  // Dividing by the summed amplitudes undoes the weighting: three octaves at gain 0.5 divide by 1
  // + 0.5 + 0.25 = 1.75.
  return {lo / total, hi / total};
}

/// A box around a random centre, each axis from a point to `width` lattice units, its ends
/// given in either order.
struct RandomBox {
  float x0, x1, y0, y1, z0, z1;
};
RandomBox random_box(StreamRng& rng, float reach, float width) {
  const auto axis = [&](float& a, float& b) {
    a = (rng.next_f32() * 2.0f - 1.0f) * reach;
    // About one axis in eight has no width, so flat boxes and single points come up too. The swap
    // below gives the ends high first about half the time, which exercises the sorting.
    const float w = rng.below(8) == 0 ? 0.0f : rng.next_f32() * width;
    b = a + w;
    if (rng.below(2) == 0) std::swap(a, b);
  };
  RandomBox b{};
  axis(b.x0, b.x1);
  axis(b.y0, b.y1);
  axis(b.z0, b.z1);
  return b;
}

TEST(NoiseBoundsTranscribed, OneOctaveGivesTheRuleBitsOverRandomBoxes) {
  // The stream is built from constants, so a failing round comes up again with the same box.
  StreamRng rng(101, 1, 0, 0, "simplex bounds");
  const float reaches[] = {2.0f, 40.0f, 3000.0f, 2e5f};
  int bounded = 0;
  for (int round = 0; round < 3000; ++round) {
    const std::uint64_t seed = rng.next_u64();
    const float reach = reaches[round % std::size(reaches)];
    // Widths repeat every three rounds and reaches every four, so any twelve rounds in a row meet
    // every pairing of the two.
    const float width = round % 3 == 0 ? 0.05f : (round % 3 == 1 ? 0.7f : 2.5f);
    const RandomBox b = random_box(rng, reach, width);
    const auto want = transcribed_simplex_bounds(seed, b.x0, b.x1, b.y0, b.y1, b.z0, b.z1);
    const auto got = simplex_3d_bounds(seed, b.x0, b.x1, b.y0, b.y1, b.z0, b.z1);
    // Both sides must agree on whether there is a bound at all before either value is read.
    ASSERT_EQ(got.has_value(), want.has_value()) << "round " << round;
    if (!want) continue;
    ++bounded;
    ASSERT_EQ(bits(got->low), bits(want->lo))
        << "round " << round << ": " << got->low << " against " << want->lo;
    ASSERT_EQ(bits(got->high), bits(want->hi))
        << "round " << round << ": " << got->high << " against " << want->hi;
  }
  EXPECT_GT(bounded, 2000);  // the widest boxes give none at times, most are bounded
}

TEST(NoiseBoundsTranscribed, FractalGivesTheRuleBitsOverRandomBoxes) {
  StreamRng rng(101, 2, 0, 0, "fractal bounds");
  const float frequencies[] = {1.0f / 64.0f, 1.0f / 16.0f, 0.3f, 1.0f};
  for (int round = 0; round < 300; ++round) {
    const std::uint64_t seed = rng.next_u64();
    // Octave counts run from 0 to 6, so the count of 0 that is taken as 1 is met as well.
    const NoiseParams p{static_cast<std::uint32_t>(rng.below(7)),
                        frequencies[round % std::size(frequencies)], 1.5f + rng.next_f32(),
                        rng.next_f32()};
    // At a frequency of 1 a box this wide can cover more than 64 cells, so the fallback to the
    // full limits is exercised along with real bounds.
    const RandomBox b = random_box(rng, 500.0f, 20.0f);
    const Ends want = transcribed_fractal_bounds(seed, p, b.x0, b.x1, b.y0, b.y1, b.z0, b.z1);
    const Interval got = fractal_3d_bounds(seed, p, b.x0, b.x1, b.y0, b.y1, b.z0, b.z1);
    ASSERT_EQ(bits(got.low), bits(want.lo)) << "round " << round;
    ASSERT_EQ(bits(got.high), bits(want.hi)) << "round " << round;
  }
}

// Bounds worked out apart from the engine (noise_bounds_table.py): a point box, boxes of a
// fraction of a cell near the origin, across lattice planes, far out and at the coordinate
// clamp, one flat on an axis, one given high end first, one too wide to bound, and fractal
// bounds over chunk boxes at terrain frequencies (one octave count of 0, taken as 1).
TEST(NoiseBoundsTranscribed, PinnedBoxesGiveTheirWorkedOutBits) {
  struct OneOctave {
    std::uint64_t seed;
    // The ends are in the order x0, x1, y0, y1, z0, z1. They are hexadecimal floats, which give
    // the bits exactly: 0x1.8p1f is 1.5 * 2 = 3.
    std::array<float, 6> box;
    // Empty means the box must be refused as too wide, not that its result is unknown.
    std::optional<Interval> want;
  };
  // In the first row every interval is a single point, so the low and high ends come out the same.
  const OneOctave octaves[] = {
      {0x1ull,
       {0x1.333334p-2f, 0x1.333334p-2f, 0x1.99999ap-3f, 0x1.99999ap-3f, 0x1.99999ap-4f,
        0x1.99999ap-4f},
       Interval{0x1.444426p-1f, 0x1.444426p-1f}},
      {0x1ull,
       {0x0p+0f, 0x1p-3f, 0x0p+0f, 0x1p-3f, 0x0p+0f, 0x1p-3f},
       Interval{-0x1.0fbfep-8f, 0x1.0a7846p0f}},
      {0x5EEDull,
       {-0x1.8p-1f, -0x1.4p-1f, 0x1.8p0f, 0x1.ap0f, -0x1.8p1f, -0x1.7p1f},
       Interval{-0x1.9e4b9ep-2f, 0x1.ef4d04p-1f}},
      {0x5EEDull,
       {0x1.84p3f, 0x1.88p3f, -0x1.cp2f, -0x1.bcp2f, 0x1.8p1f, 0x1.8p1f},
       Interval{-0x1.5c6f2ep-1f, -0x1.c5d6ap-3f}},
      {0x2Aull, {-0x1p0f, 0x1p0f, -0x1p0f, 0x1p0f, -0x1p0f, 0x1p0f}, std::nullopt},
      {0x2Aull,
       {0x1.902p6f, 0x1.906p6f, 0x1.91p7f, 0x1.91p7f, -0x1.2c4p8f, -0x1.2c3p8f},
       Interval{-0x1.7748c8p-1f, -0x1.6c5f2p-2f}},
      {0xDEADBEEFull,
       {0x1.ffffep21f, 0x1.000018p22f, -0x1p1f, -0x1.8p0f, 0x1p-1f, 0x1.8p-1f},
       Interval{-0x1.e40832p1f, 0x1.e40832p1f}},
      {0x7ull,
       {-0x1.41999ap4f, -0x1.4p4f, 0x1.0a6666p5f, 0x1.0accccp5f, 0x1.99999ap-5f, 0x1.333334p-3f},
       Interval{-0x1.055574p-1f, 0x1.dd7312p-4f}},
      {0x7ull,
       {0x1.08p1f, 0x1p1f, 0x1.9p0f, 0x1.8p0f, 0x1.1p0f, 0x1p0f},
       Interval{0x1.39f45p-4f, 0x1.13a70cp-1f}},
      {0x9E3779B97F4A7C15ull,
       {-0x1.06p6f, -0x1.05p6f, 0x1.1p4f, 0x1.11p4f, 0x1.f4p9f, 0x1.f42p9f},
       Interval{-0x1.00ac0cp0f, 0x1.97754ep-2f}},
      {0x9E3779B97F4A7C15ull,
       {-0x1p-1f, 0x0p+0f, 0x1p-2f, 0x1p-1f, -0x1p-2f, 0x0p+0f},
       Interval{-0x1.e40832p1f, 0x1.595eaep0f}},
      {0xC0FFEEull,
       {-0x1.86ap16f, -0x1.869ffp16f, 0x1.f4p4f, 0x1.f5p4f, -0x1.ep2f, -0x1.dcp2f},
       Interval{0x1.b60d5ap-3f, 0x1.7a30aap-1f}},
  };
  for (const OneOctave& c : octaves) {
    const auto& b = c.box;
    const auto got = simplex_3d_bounds(c.seed, b[0], b[1], b[2], b[3], b[4], b[5]);
    // This check stops the test because the lines after it read both values; the bit checks carry
    // on, so one run reports every box that differs.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << "box at " << b[0];
    if (!got) continue;
    EXPECT_EQ(bits(got->low), bits(c.want->low)) << "box at " << b[0];
    EXPECT_EQ(bits(got->high), bits(c.want->high)) << "box at " << b[0];
  }
  struct Fractal {
    std::uint64_t seed;
    NoiseParams params;
    std::array<float, 6> box;
    // Plain floats are enough here, since the fractal bound has a value for every box.
    float low, high;
  };
  const Fractal fractals[] = {
      {0x5EEDull,
       {4, 0x1p-6f, 0x1p1f, 0x1p-1f},
       {-0x1p0f, 0x1p4f, 0x1.f8p5f, 0x1.4p6f, -0x1.08p5f, -0x1p4f},
       -0x1.9be474p1f,
       0x1.235aep1f},
      {0x5EEDull,
       {6, 0x1p-7f, 0x1p1f, 0x1p-1f},
       {0x1.3ep7f, 0x1.6p7f, -0x1.1p4f, 0x0p+0f, 0x1.3cp6f, 0x1.8p6f},
       -0x1.3f5188p1f,
       0x1.0b8afcp0f},
      {0x135295Eull,
       {3, 0x1p-4f, 0x1p1f, 0x1p-1f},
       {-0x1.1p4f, 0x0p+0f, 0x1.fp4f, 0x1.8p5f, 0x1.ep3f, 0x1p5f},
       -0x1.e40832p1f,
       0x1.e40832p1f},
      {0x3ull,
       {1, 0x1.333334p-2f, 0x1p1f, 0x1p-1f},
       {0x1p-1f, 0x1.8p-1f, -0x1p1f, -0x1.ep0f, 0x1.cp2f, 0x1.c4p2f},
       -0x1.d0e5d8p-1f,
       -0x1.1a176p-1f},
      {0x3ull,
       {2, 0x1.99999ap-5f, 0x1.b33334p0f, 0x1.4cccccp-1f},
       {-0x1.9p6f, -0x1.8cp6f, 0x1.4p2f, 0x1.4p2f, 0x1.4p5f, 0x1.48p5f},
       -0x1.436ddap-1f,
       -0x1.fcc87ap-3f},
      {0x63ull,
       {5, 0x1.47ae14p-6f, 0x1p1f, 0x1p-1f},
       {0x1.f4p9f, 0x1.f5p9f, 0x0p+0f, 0x1p0f, -0x1.f4p10f, -0x1.f3cp10f},
       -0x1.f878a4p-3f,
       0x1.7f9bc2p-2f},
      {0x63ull,
       {0, 0x1.47ae14p-7f, 0x1p1f, 0x1p-1f},
       {0x1.f4p9f, 0x1.fc8p9f, 0x0p+0f, 0x1.1p4f, -0x1.f4p10f, -0x1.efcp10f},
       -0x1.620c36p0f,
       0x1.8b0d4ap-3f},
  };
  for (const Fractal& c : fractals) {
    const auto& b = c.box;
    const Interval got = fractal_3d_bounds(c.seed, c.params, b[0], b[1], b[2], b[3], b[4], b[5]);
    EXPECT_EQ(bits(got.low), bits(c.low)) << "box at " << b[0];
    EXPECT_EQ(bits(got.high), bits(c.high)) << "box at " << b[0];
  }
}

}  // namespace
}  // namespace orrvik_core::detgen::noise
