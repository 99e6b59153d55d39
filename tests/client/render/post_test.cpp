// The post chain's arithmetic on the CPU (tonemap, threshold, sizes, the step block) and the
// colour grade's table bake and its re-bake rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "client/render/grading.h"
#include "client/render/post.h"

namespace client::render {
namespace post_test {

// Holds the post chain's CPU arithmetic to fixed numbers and the colour grade's table to a second
// computation of its rule. For the table, `baked` fills a zeroed table from a Grade, `entry` picks
// out one entry's three colour bytes, and EXPECT_SRGB sets a byte against `encoded`, the unrounded
// sRGB value. The re-bake test drives a Grading without a device instead, and there the order of
// calls counts, because a request is compared with the grade baked last. NaN and infinity go
// through on purpose: a comparison with NaN is false, so rewriting a condition the other way round
// can change the result.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The bytes of entry (r, g, b) of `table`.
std::array<std::uint8_t, 3> entry(const grade::Table& table, int r, int g, int b) {
  // Four bytes an entry, red fastest: entry (1, 2, 3) is number 3·256 + 2·16 + 1 = 801 and starts
  // at byte 3204. The fourth byte is left out of the result.
  const std::size_t at = 4 * std::size_t(b * 256 + g * 16 + r);
  return {table[at], table[at + 1], table[at + 2]};
}

// The sRGB encoding of a linear value on the byte scale, unrounded.
float encoded(float linear) {
  const float c = std::clamp(linear, 0.0f, 1.0f);
  // Linear near black, a power above it. Linear 0.5 gives about 187.5, which is why the result
  // stays unrounded: the caller's tolerance covers the rounding of the byte.
  return 255.0f * (c <= 0.0031308f ? 12.92f * c : 1.055f * std::pow(c, 1 / 2.4f) - 0.055f);
}

// Within `steps` 8-bit sRGB steps of `linear` (half a step is the rounding).
#define EXPECT_SRGB(byte, linear, steps) EXPECT_NEAR(float(byte), encoded(linear), (steps))

grade::Table baked(const Grade& g) {
  grade::Table t{};
  grade::fill_table(g, t);
  return t;
}

// The first two cases peak at or below 0.8 and must come back unchanged. In the third, red to
// green goes from 2:1 to about 1.75:1, where clipping each channel at 1 would make them equal and
// shift the hue.
TEST(PostTonemap, PassesBelowTheKneeAndKeepsTheHueAbove) {
  const struct {
    Vec3 in;
    Vec3 out;
  } kCases[] = {
      {{0.5f, 0.6f, 0.7f}, {0.5f, 0.6f, 0.7f}},
      {{0.8f, 0.0f, 0.8f}, {0.8f, 0.0f, 0.8f}},
      {{2.0f, 1.0f, 0.5f}, {0.9995f, 0.5709f, 0.2916f}},
      {{100.0f, 100.0f, 100.0f}, {1.0f, 1.0f, 1.0f}},
  };
  for (const auto& c : kCases) {
    const Vec3 t = graph::tonemap(c.in);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(t[i], c.out[i], 1e-4) << c.in[0] << " channel " << i;
  }
  // Continuous with slope 1 at the knee, below 1 beyond it.
  EXPECT_NEAR(graph::shoulder(0.8001f) - graph::shoulder(0.8f), 0.0001f, 1e-6);
  EXPECT_LT(graph::shoulder(2.0f), 1.0f);
  // So far out the curve may round to exactly 1 in a float, so equality is allowed here but not at
  // 2.
  EXPECT_LE(graph::shoulder(50.0f), 1.0f);
}

TEST(PostThreshold, WeighsByLumaAboveTheCutoff) {
  // The threshold step's cutoff of 1.0 and knee of 0.6 put luma 1.3 halfway up the ramp: 0.3 / 0.6
  // = 0.5.
  EXPECT_NEAR(graph::threshold_weight({1.3f, 1.3f, 1.3f}), 0.5f, 1e-6);
  EXPECT_EQ(graph::threshold_weight({1.0f, 1.0f, 1.0f}), 0.0f);
  // Green is near the cutoff, but the luma is only about 0.69.
  EXPECT_EQ(graph::threshold_weight({0.2f, 0.9f, 0.1f}), 0.0f);
  EXPECT_EQ(graph::threshold_weight({5.0f, 5.0f, 5.0f}), 1.0f);
  // A knee of 0 stays finite: a step at the cutoff.
  EXPECT_EQ(graph::threshold_weight({1.01f, 1.01f, 1.01f}, 1.0f, 0.0f), 1.0f);
}

TEST(PostSizes, BloomIsHalfSizeAndNeverEmpty) {
  EXPECT_EQ(graph::bloom_size(1, 1), (std::array<std::uint32_t, 2>{1, 1}));
  // Odd sizes round down.
  EXPECT_EQ(graph::bloom_size(1001, 601), (std::array<std::uint32_t, 2>{500, 300}));
  // Half of 3 is 1, while a height of 0 is raised to 1, so a texel of 1 / size never divides by
  // zero.
  EXPECT_EQ(graph::bloom_size(3, 0), (std::array<std::uint32_t, 2>{1, 1}));
}

// The odd size tells the two texels apart: the bloom's is 1/500, from the rounded-down size, and
// not 2/1001. The blur params are the direction, (1, 0) across and (0, 1) down.
TEST(PostSizes, BlurStepsTakeTheBloomTexelTheOthersTheFullOne) {
  const auto in = graph::step_inputs(1001, 601);
  const std::array<float, 2> full{1 / 1001.0f, 1 / 601.0f}, half{1 / 500.0f, 1 / 300.0f};
  EXPECT_EQ(in[graph::kThreshold].texel, full);
  EXPECT_EQ(in[graph::kThreshold].params, (std::array<float, 2>{1.0f, 0.6f}));
  EXPECT_EQ(in[graph::kBlurH].texel, half);
  EXPECT_EQ(in[graph::kBlurH].params, (std::array<float, 2>{1, 0}));
  EXPECT_EQ(in[graph::kBlurV].texel, half);
  EXPECT_EQ(in[graph::kBlurV].params, (std::array<float, 2>{0, 1}));
  EXPECT_EQ(in[graph::kComposite].texel, full);
  EXPECT_EQ(in[graph::kComposite].params, (std::array<float, 2>{0, 0}));
  EXPECT_EQ(in[graph::kFog].texel, full);
  EXPECT_EQ(graph::step_inputs(1, 1)[graph::kBlurV].texel, (std::array<float, 2>{1, 1}));
}

TEST(PostSizes, TheRequestFollowsTheShadowQuality) {
  const struct {
    std::uint8_t quality;
    std::uint32_t cascades, size;
  } kCases[] = {{0, 0, 0}, {1, 1, 1024}, {2, 1, 2048}, {3, 1, 4096}, {9, 0, 0}};
  // Quality 9 lies past the known levels and must ask for no shadows, just as 0 does. Size and
  // render mode pass through whatever the quality.
  for (const auto& c : kCases) {
    const auto r = graph::request_for(c.quality, 640, 360, kRenderWireframe);
    EXPECT_EQ(r.cascades, c.cascades) << int(c.quality);
    EXPECT_EQ(r.cascade_size, c.size) << int(c.quality);
    EXPECT_EQ(r.width, 640u);
    EXPECT_EQ(r.height, 360u);
    EXPECT_EQ(r.render_mode, kRenderWireframe);
  }
}

// The fields get mostly distinct values so that a swapped one shows up. Scalars ride in the fourth
// component of a colour or direction: `fog_far` 90 ends up in `sky`, `fog_curve` 2 in
// `sun_direction`.
TEST(PostBlock, CarriesTheFrameAndMarksAnyGradeButTheNeutralOne) {
  graph::FrameRecord f;
  f.sky_colour = {0.1f, 0.2f, 0.3f};
  f.fog_far = 90;
  f.sun_colour = {1, 0.9f, 0.8f};
  f.sun_direction = {0, -1, 0};
  f.fog_curve = 2;
  f.fog_up = 40;
  f.cave_fog = {0.05f, 0.04f, 0.03f};
  f.disc = {1.6f, 1.44f, 1.28f};
  f.stars = {0.5f, 1, 0, 0.001f};
  f.fog = {{{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}}};
  f.rainbow = {{{0, 1, 0, 0.2f}, {0.7f, 0.02f, 0.9f, 0.03f}, {0.1f, 0.2f, 0, 0}}};
  const graph::Block b = graph::block_of(f, {0.25f, 0.5f}, {1.0f, 0.6f});
  EXPECT_EQ(b.sky, (graph::Vec4{0.1f, 0.2f, 0.3f, 90}));
  EXPECT_EQ(b.sun, (graph::Vec4{1, 0.9f, 0.8f, 0.6f}));
  EXPECT_EQ(b.sun_direction, (graph::Vec4{0, -1, 0, 2}));
  EXPECT_EQ(b.texel, (std::array<float, 2>{0.25f, 0.5f}));
  EXPECT_EQ(b.params, (std::array<float, 2>{1.0f, 0.6f}));
  EXPECT_EQ(b.intensity, 0.35f);
  EXPECT_EQ(b.fog_up, 40);
  EXPECT_EQ(b.fog_here, (graph::Vec4{1, 2, 3, 4}));
  EXPECT_EQ(b.fog_grid, (graph::Vec4{9, 10, 11, 12}));
  EXPECT_EQ(b.cave_fog, (graph::Vec4{0.05f, 0.04f, 0.03f, 0}));
  EXPECT_EQ(b.rainbow_bands, (graph::Vec4{0.7f, 0.02f, 0.9f, 0.03f}));
  EXPECT_EQ(b.stars, f.stars);
  EXPECT_EQ(b.disc, (graph::Vec4{1.6f, 1.44f, 1.28f, 0}));
  EXPECT_EQ(b.graded, 0.0f);
  EXPECT_EQ(b.exposure, 1.0f);

  const struct {
    Grade grade;
    float graded;
  } kGrades[] = {
      {Grade{.exposure = 1.2f}, 1},       {Grade{.tint = {1, 1, 0.9f}}, 1},
      {Grade{.offset = {0, 0.01f, 0}}, 1}, {Grade{.contrast = 1.1f}, 1},
      {Grade{.saturation = 0}, 1},        {Grade{.gamma = kNaN}, 1},
      {Grade{}, 0},
  };
  for (const auto& g : kGrades) {
    f.grade = g.grade;
    // One changed value is enough to set the mark, and a NaN gamma counts as a change as well. A
    // test written as "differs by more than" would be false for NaN and miss it.
    EXPECT_EQ(graph::block_of(f, {}, {}).graded, g.graded);
  }
  // The loop leaves the neutral grade in `f`, so an exposure has to be set again. Besides setting
  // the mark, it travels in the block as a number of its own.
  f.grade = Grade{.exposure = 1.2f};
  EXPECT_EQ(graph::block_of(f, {}, {}).exposure, 1.2f);
}

TEST(GradeTable, TheNeutralGradeDecodesToItsInput) {
  const grade::Table t = baked(Grade{});
  for (int b = 0; b < 16; ++b) {
    for (int g = 0; g < 16; ++g) {
      for (int r = 0; r < 16; ++r) {
        const auto e = entry(t, r, g, b);
        // Half a step for the rounding and a thousandth for float error, so the byte must be the
        // nearest one.
        EXPECT_SRGB(e[0], r / 15.0f, 0.501f);
        EXPECT_SRGB(e[1], g / 15.0f, 0.501f);
        EXPECT_SRGB(e[2], b / 15.0f, 0.501f);
        EXPECT_EQ(t[4 * std::size_t(b * 256 + g * 16 + r) + 3], 255);
      }
    }
  }
  // The layout: red fastest, then green, then blue.
  EXPECT_EQ(t[4 * 1], grade::srgb_byte(1 / 15.0f));
  EXPECT_EQ(t[4 * 16 + 1], grade::srgb_byte(1 / 15.0f));
  EXPECT_EQ(t[4 * 256 + 2], grade::srgb_byte(1 / 15.0f));
}

TEST(GradeTable, EachValueShapesTheTable) {
  // Runs `check` on a sparse grid of 4 · 6 · 8 = 192 entries. Blue and green reach both ends of
  // their range, red stops at 14.
  const auto every = [](const grade::Table& t, auto check) {
    for (int b = 0; b < 16; b += 5) {
      for (int g = 0; g < 16; g += 3) {
        for (int r = 0; r < 16; r += 2) check(r, g, b, entry(t, r, g, b));
      }
    }
  };
  // Contrast 0: every entry mid-grey.
  every(baked(Grade{.contrast = 0}), [](int, int, int, auto e) {
    for (auto c : e) EXPECT_SRGB(c, 0.5f, 0.501f);
  });
  // Saturation 0: each channel the entry's luma.
  every(baked(Grade{.saturation = 0}), [](int r, int g, int b, auto e) {
    // The luma is taken on linear values, before the sRGB encoding.
    const float m = 0.2126f * r / 15 + 0.7152f * g / 15 + 0.0722f * b / 15;
    for (auto c : e) EXPECT_SRGB(c, m, 0.6f);
  });
  // Gamma 2 brightens (power 0.5); an infinite tint writes 0 for its channel.
  every(baked(Grade{.gamma = 2}), [](int r, int, int, auto e) {
    // A whole step is allowed because the bake looks powers up instead of computing them. Red 3 is
    // 0.2 and must decode to about 0.447.
    EXPECT_SRGB(e[0], std::sqrt(r / 15.0f), 1.0f);
  });
  // The luma is mixed in before the tint. Were the tint applied first, the infinite red would
  // spread through the luma and spoil green too.
  every(baked(Grade{.tint = {kInf, 1, 1}}), [](int r, int g, int, auto e) {
    // Above 0 the product is infinite and must become 0, not the 255 a plain clamp would give. At
    // red 0 it is 0 · infinity, a NaN, which is another case.
    if (r > 0) {
      EXPECT_EQ(e[0], 0);
    }
    EXPECT_SRGB(e[1], g / 15.0f, 0.501f);
  });
  // Tint and offset per channel, clamped to 0..1.
  every(baked(Grade{.tint = {0.5f, 1, 1}, .offset = {0, 0.25f, 2}}), [](int r, int g, int, auto e) {
    EXPECT_SRGB(e[0], 0.5f * r / 15, 0.501f);
    // Green 12 gives 0.8 + 0.25 = 1.05, and `encoded` clamps it just as the table must.
    EXPECT_SRGB(e[1], g / 15.0f + 0.25f, 0.501f);
    EXPECT_EQ(e[2], 255);
  });
  // A NaN anywhere gives black rather than a garbage byte.
  every(baked(Grade{.saturation = kNaN}), [](int, int, int, auto e) {
    for (auto c : e) EXPECT_EQ(c, 0);
  });
  EXPECT_EQ(grade::srgb_byte(kInf), 0);
  EXPECT_EQ(grade::srgb_byte(-1), 0);
  EXPECT_EQ(grade::srgb_byte(1), 255);
  // 0.5 encodes to about 187.52, so this also pins rounding to nearest: truncation would give 187.
  EXPECT_EQ(grade::srgb_byte(0.5f), 188);
}

// The table as its rule reads, two powers a channel, against the bake's lookup of them.
TEST(GradeTable, MatchesTheRuleComputedWithPowers) {
  // `c` is channel `k` after contrast and `m` the luma of all three. The order matters:
  // saturation, tint, offset, then the clamp, and gamma last on a value already within 0..1.
  const auto reference = [](const Grade& g, float c, float m, int k) {
    float v = ((c - m) * g.saturation + m) * g.tint[k] + g.offset[k];
    v = std::isfinite(v) ? std::clamp(v, 0.0f, 1.0f) : 0.0f;
    // Negated so that a NaN gamma takes the power as well; `>=` would be false and skip it. An
    // infinite gamma makes the exponent 0 and every value 1, while gamma 0 makes it infinite and
    // leaves 1 only where `v` is 1.
    if (!(std::fabs(g.gamma - 1.0f) < std::numeric_limits<float>::epsilon())) {
      v = std::pow(v, 1.0f / g.gamma);
    }
    return grade::srgb_byte(v);
  };
  const Grade kGrades[] = {
      {},
      {.tint = {1.05f, 0.98f, 0.9f}, .offset = {0.01f, 0, -0.01f}, .contrast = 1.1f,
       .saturation = 0.9f},
      {.gamma = 1.2f},
      {.gamma = 0.45f},
      {.contrast = 1.3f, .saturation = 1.4f, .gamma = 3.0f},
      {.gamma = 0},
      {.gamma = -2},
      {.gamma = kInf},
      {.gamma = kNaN},
  };
  for (const Grade& g : kGrades) {
    SCOPED_TRACE(g.gamma);
    const grade::Table t = baked(g);
    // Without a usable power the bytes must match exactly. `!(gamma > 0)` catches NaN along with
    // zero and the negatives.
    const bool exact = g.gamma == 1 || !(g.gamma > 0) || !std::isfinite(g.gamma);
    for (int b = 0; b < 16; ++b) {
      for (int gi = 0; gi < 16; ++gi) {
        for (int r = 0; r < 16; ++r) {
          // Contrast turns about 0.5 and is not clamped yet: at 1.1, entry 15 gives 1.05 and entry
          // 0 gives −0.05, and both feed the luma in that form.
          const std::array<float, 3> x{(r / 15.0f - 0.5f) * g.contrast + 0.5f,
                                       (gi / 15.0f - 0.5f) * g.contrast + 0.5f,
                                       (b / 15.0f - 0.5f) * g.contrast + 0.5f};
          const float m = 0.2126f * x[0] + 0.7152f * x[1] + 0.0722f * x[2];
          const auto e = entry(t, r, gi, b);
          for (int k = 0; k < 3; ++k) {
            const int want = reference(g, x[k], m, k);
            // With a power the lookup compares against the thresholds raised to gamma: at an
            // exact boundary it may land one byte over.
            if (exact) {
              ASSERT_EQ(e[k], want) << r << " " << gi << " " << b << " " << k;
            } else {
              ASSERT_NEAR(e[k], want, 1) << r << " " << gi << " " << b << " " << k;
            }
          }
        }
      }
    }
  }
}

// Half a step is 0.5 / 255, about 0.00196, so a move of 0.0019 is ignored and one of 0.002 bakes.
// The first bake runs even for the neutral grade, as there is no table before it.
TEST(GradeBake, RebakesOnlyPastHalfAnEightBitStep) {
  const Gpu none;  // no device: the bake fills the table and writes nothing
  grade::Grading g(none);
  EXPECT_FALSE(g.baked());
  EXPECT_TRUE(g.bake(none, Grade{}));
  EXPECT_TRUE(g.baked());
  EXPECT_FALSE(g.bake(none, Grade{}));
  // Every one of the ten values counts, each on its own.
  const auto moved = [](int i, float by) {
    Grade x;
    // The loop below runs over these ten by index, so a value added to Grade needs a place here
    // and a higher loop count, or it goes untested.
    float* v[] = {&x.exposure, &x.tint[0], &x.tint[1],   &x.tint[2],      &x.offset[0],
                  &x.offset[1], &x.offset[2], &x.contrast, &x.saturation, &x.gamma};
    *v[i] += by;
    return x;
  };
  for (int i = 0; i < 10; ++i) {
    grade::Grading fresh(none);
    fresh.bake(none, Grade{});
    EXPECT_FALSE(fresh.bake(none, moved(i, 0.0019f))) << i;
    // A refused request must not become the reference, or a slow drift in small moves would never
    // bake.
    EXPECT_EQ(fresh.last(), Grade{}) << i;
    EXPECT_TRUE(fresh.bake(none, moved(i, 0.002f))) << i;
    EXPECT_EQ(fresh.last(), moved(i, 0.002f)) << i;
    // Only 0.0001 from neutral but 0.0021 from the grade just baked, which shows that the last
    // bake is what counts.
    EXPECT_TRUE(fresh.bake(none, moved(i, -0.0001f))) << i;
  }
  // A NaN is never close to anything: it bakes every frame rather than sticking.
  Grade nan;
  nan.contrast = kNaN;
  EXPECT_TRUE(g.bake(none, nan));
  EXPECT_TRUE(g.bake(none, nan));
  // The reference is still the NaN grade here, so even the neutral one differs from it.
  EXPECT_TRUE(g.bake(none, Grade{}));
}

}  // namespace post_test
}  // namespace client::render
