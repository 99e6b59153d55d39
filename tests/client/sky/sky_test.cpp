/*
 * Checks the day cycle of the sky: keyframes go in through Sky::new_, the time of day is set or
 * advanced, and moment() returns the values blended for that time. Time is a fraction of a day in
 * [0, 1), and the keyframes form a ring, so after the last one the blend runs through midnight to
 * the first. The tests follow that path, from sorting and cave fog at construction, through
 * blending, limits and light directions, to the clock itself. Intensity doubles as a label, so one
 * sampled number shows which pair was blended and how far.
 */
#include "client/sky/sky.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace client::sky::keyframes_test {
namespace {

using orrvik_core::proto::SkyFrame;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

/// A keyframe at `time` whose intensity tells the frames apart and shows the blend.
SkyFrame frame(float time, float intensity) {
  SkyFrame f;
  f.time = time;
  f.intensity = intensity;
  return f;
}

// The day length must be nonzero for the direction tests, since with 0 the directions stay at
// their defaults whatever the time.
Sky sky_of(std::vector<SkyFrame> frames, float time, std::uint32_t day = 24000) {
  Sky sky = Sky::new_(day, std::move(frames), {});
  sky.set_time(time);
  return sky;
}

TEST(SkyTable, SortsKeyframesByTimeInTotalOrderKeepingTies) {
  const Sky sky = Sky::new_(0,
                            {frame(0.5f, 1), frame(kNaN, 2), frame(0.0f, 3), frame(-0.0f, 4),
                             frame(0.5f, 5), frame(-kInf, 6)},
                            {});
  std::vector<float> order;
  for (const auto& f : sky.frames()) order.push_back(f.intensity);
  // Total order puts -inf first, -0.0 before 0.0 and NaN last, while the two frames at 0.5 stay as
  // given, 1 before 5. A plain less-than would see the two zeros as equal, and NaN would break the
  // ordering a sort relies on.
  EXPECT_EQ(order, (std::vector<float>{6, 4, 3, 1, 5, 2}));
}

TEST(SkyTable, CaveFogFallsBackPerChannelAndIsClamped) {
  struct Case {
    std::array<float, 3> given;
    std::array<float, 3> expected;
  };
  // Only channels that are not finite take the fallback; finite ones are clamped to 0..1. In the
  // second row NaN becomes red's 0.05, 2 becomes 1 and -1 becomes 0. In the third, -inf takes
  // blue's own fallback of 0.06 instead of being clamped to 0.
  const Case cases[] = {
      {{0.1f, 0.2f, 0.3f}, {0.1f, 0.2f, 0.3f}},
      {{kNaN, 2.0f, -1.0f}, {0.05f, 1.0f, 0.0f}},
      {{kInf, 0.3f, -kInf}, {0.05f, 0.3f, 0.06f}},
      {{0.0f, kNaN, 1.0f}, {0.0f, 0.05f, 1.0f}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sky::new_(0, {}, {}).with_cave_fog(c.given).cave_fog(), c.expected);
  }
  // Before a table gives one, and in the session's empty sky.
  const std::array<float, 3> fallback{0.05f, 0.05f, 0.06f};
  EXPECT_EQ(Sky::new_(0, {}, {}).cave_fog(), fallback);
  EXPECT_EQ(Sky{}.cave_fog(), fallback);
}

TEST(SkyMoment, EmptySkyGivesTheDefaultMoment) {
  const Moment m = Sky{}.moment();
  EXPECT_EQ(m, Moment{});
  EXPECT_EQ(m.sky, (std::array<float, 3>{0.42f, 0.6f, 0.83f}));
  EXPECT_EQ(m.exposure, 1.0f);
  EXPECT_EQ(m.gamma, 1.0f);
  EXPECT_EQ(m.intensity, 1.0f);
  EXPECT_EQ(m.stars, 0.0f);
  // (0, −1, 0.25) normalised, worked out in double.
  const double length = std::sqrt(1.0 + 0.0625);
  // Each component is rounded to float only once, at the end, because the comparisons below are
  // exact.
  const std::array<float, 3> down{0.0f, static_cast<float>(-1.0 / length),
                                  static_cast<float>(0.25 / length)};
  EXPECT_EQ(m.sun_direction, down);
  EXPECT_EQ(m.light_direction, down);
  // Even with keyframes, a sky with no day length keeps the default directions.
  EXPECT_EQ(sky_of({frame(0, 1)}, 0.5f, 0).moment().sun_direction, down);
}

TEST(SkyMoment, OneKeyframeHoldsAllDay) {
  SkyFrame f = frame(0.3f, 0.7f);
  f.sky = {0.1f, 0.2f, 0.3f};
  f.sun = {0.9f, 0.8f, 0.7f};
  f.exposure = 1.5f;
  f.tint = {0.5f, 1.5f, 2.5f};
  f.offset = {-0.5f, 0.0f, 0.5f};
  f.contrast = 1.2f;
  f.saturation = 0.8f;
  f.gamma = 2.2f;
  f.stars = 0.4f;
  // The times lie before, on and after the single keyframe. The comparisons are exact, so blending
  // the frame with itself across midnight may not add even a rounding error.
  for (const float t : {0.0f, 0.29f, 0.3f, 0.31f, 0.99f}) {
    SCOPED_TRACE(t);
    const Moment m = sky_of({f}, t).moment();
    EXPECT_EQ(m.sky, f.sky);
    EXPECT_EQ(m.sun, f.sun);
    EXPECT_EQ(m.intensity, f.intensity);
    EXPECT_EQ(m.exposure, f.exposure);
    EXPECT_EQ(m.tint, f.tint);
    EXPECT_EQ(m.offset, f.offset);
    EXPECT_EQ(m.contrast, f.contrast);
    EXPECT_EQ(m.saturation, f.saturation);
    EXPECT_EQ(m.gamma, f.gamma);
    EXPECT_EQ(m.stars, f.stars);
  }
}

// Each keyframe's intensity is chosen so that the sampled intensity shows the pair and
// the fraction taken.
TEST(SkyMoment, BlendsTheKeyframesAroundTheTime) {
  struct Case {
    const char* name;
    std::vector<SkyFrame> frames;
    float time;
    float expected;
    // Zero asks for exact equality; anything else is the permitted distance.
    float tolerance;
  };
  // 0.2 and 0.8 have no exact binary form, so results between these frames need a tolerance, while
  // the quarters below can be compared exactly.
  const std::vector<SkyFrame> fifths = {frame(0.2f, 1), frame(0.8f, 0)};
  const std::vector<SkyFrame> quarters = {frame(0.25f, 1), frame(0.75f, 0)};
  // Given out of order: the sort puts x first and keeps a before b.
  const std::vector<SkyFrame> step = {frame(0.5f, 1), frame(0.0f, 0), frame(0.5f, 2)};
  // Worked for fifths at 0.9: the pair is 0.8 and 0.2 of the next day, 0.1 / 0.4 gives 0.25, and
  // intensity goes from 0 to 0.25. For step at 0.75 the start is the second tied frame, so 2 falls
  // halfway to 0 and gives 1. In the last row the wrapped span from 0.5 to -0.5 + 1 is zero;
  // dividing by it would give no usable fraction, so the frame at 0.5 is taken whole.
  const Case cases[] = {
      {"after the last: (0.8, 0.2), span 0.4, fraction 0.25", fifths, 0.9f, 0.25f, 1e-6f},
      {"before the first: the same pair, fraction 0.75", fifths, 0.1f, 0.75f, 1e-6f},
      {"between: (0.2, 0.8) halfway", fifths, 0.5f, 0.5f, 1e-6f},
      {"exactly on the first", fifths, 0.2f, 1.0f, 0},
      {"exactly on the last", fifths, 0.8f, 0.0f, 0},
      {"wrapped, a quarter of the way", quarters, 0.875f, 0.25f, 0},
      {"wrapped, three quarters", quarters, 0.125f, 0.75f, 0},
      {"between, halfway", quarters, 0.5f, 0.5f, 0},
      {"a tie: just before, towards the first of the two", step, 0.25f, 0.5f, 0},
      {"a tie: at its time, from the second", step, 0.5f, 2.0f, 0},
      {"a tie: after it, from the second", step, 0.75f, 1.0f, 0},
      {"a vanishing span gives fraction 0", {frame(-0.5f, 1), frame(0.5f, 3)}, 0.7f, 3.0f, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const float got = sky_of(c.frames, c.time).moment().intensity;
    if (c.tolerance == 0) {
      EXPECT_EQ(got, c.expected);
    } else {
      EXPECT_NEAR(got, c.expected, c.tolerance);
    }
  }
}

TEST(SkyMoment, GradeValuesAreMadeSafe) {
  // Keyframes at 0 and 0.5, sampled at 0.25 (halfway) and at 0.75 (halfway back through
  // midnight): the first keyframe's value is `a`, the second's `b`.
  struct Case {
    const char* name;
    // Lambdas without captures convert to these plain function pointers, so one table can cover
    // fields of different shapes.
    void (*set)(SkyFrame&, float);
    float (*get)(const Moment&);
    float a;
    float b;
    float expected;
  };
  // Limits apply to the blended value: saturations 5 and 6 blend to 5.5 and come out as 4. A blend
  // that is not finite takes the neutral value, which is 1 for exposure, tint, contrast,
  // saturation and gamma, and 0 for offset and stars. Intensity and sun colour have no limits
  // here, so 7 and 9 give 8, and -2 and -4 give -3.
  const Case cases[] = {
      {"NaN exposure: 1", [](SkyFrame& f, float v) { f.exposure = v; },
       [](const Moment& m) { return m.exposure; }, kNaN, 2.0f, 1.0f},
      {"infinite exposure: 1", [](SkyFrame& f, float v) { f.exposure = v; },
       [](const Moment& m) { return m.exposure; }, kInf, 2.0f, 1.0f},
      {"exposure clamped to 4", [](SkyFrame& f, float v) { f.exposure = v; },
       [](const Moment& m) { return m.exposure; }, 9.0f, 9.0f, 4.0f},
      {"NaN tint: 1", [](SkyFrame& f, float v) { f.tint[1] = v; },
       [](const Moment& m) { return m.tint[1]; }, kNaN, 2.0f, 1.0f},
      {"infinite tint blends to no number: 1", [](SkyFrame& f, float v) { f.tint[0] = v; },
       [](const Moment& m) { return m.tint[0]; }, kInf, 2.0f, 1.0f},
      {"tint clamped to 0", [](SkyFrame& f, float v) { f.tint[2] = v; },
       [](const Moment& m) { return m.tint[2]; }, -1.0f, -3.0f, 0.0f},
      {"NaN offset: 0", [](SkyFrame& f, float v) { f.offset[2] = v; },
       [](const Moment& m) { return m.offset[2]; }, kNaN, 0.5f, 0.0f},
      {"offset clamped to -1", [](SkyFrame& f, float v) { f.offset[0] = v; },
       [](const Moment& m) { return m.offset[0]; }, -3.0f, -3.0f, -1.0f},
      {"NaN contrast: 1", [](SkyFrame& f, float v) { f.contrast = v; },
       [](const Moment& m) { return m.contrast; }, 2.0f, kNaN, 1.0f},
      {"saturation clamped to 4", [](SkyFrame& f, float v) { f.saturation = v; },
       [](const Moment& m) { return m.saturation; }, 5.0f, 6.0f, 4.0f},
      {"infinite saturation: 1", [](SkyFrame& f, float v) { f.saturation = v; },
       [](const Moment& m) { return m.saturation; }, -kInf, 1.0f, 1.0f},
      {"gamma clamped to 0.1", [](SkyFrame& f, float v) { f.gamma = v; },
       [](const Moment& m) { return m.gamma; }, 0.0f, 0.0f, 0.1f},
      {"NaN gamma: 1", [](SkyFrame& f, float v) { f.gamma = v; },
       [](const Moment& m) { return m.gamma; }, kNaN, 0.5f, 1.0f},
      {"stars clamped to 1", [](SkyFrame& f, float v) { f.stars = v; },
       [](const Moment& m) { return m.stars; }, 2.0f, 3.0f, 1.0f},
      {"NaN stars: 0", [](SkyFrame& f, float v) { f.stars = v; },
       [](const Moment& m) { return m.stars; }, kNaN, 1.0f, 0.0f},
      {"intensity unclamped", [](SkyFrame& f, float v) { f.intensity = v; },
       [](const Moment& m) { return m.intensity; }, 7.0f, 9.0f, 8.0f},
      {"sun colour unclamped", [](SkyFrame& f, float v) { f.sun[1] = v; },
       [](const Moment& m) { return m.sun[1]; }, -2.0f, -4.0f, -3.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SkyFrame first = frame(0.0f, 1);
    SkyFrame second = frame(0.5f, 1);
    c.set(first, c.a);
    c.set(second, c.b);
    // Both times are halfway, so one expected value serves both, but the wrapped stretch swaps
    // start and end. A NaN is therefore tried on either side of the blend.
    for (const float t : {0.25f, 0.75f}) {
      SCOPED_TRACE(t);
      EXPECT_EQ(c.get(sky_of({first, second}, t).moment()), c.expected);
    }
  }
}

TEST(SkyMoment, NaNExposureNeutralisesOnlyTheStretchesItBounds) {
  SkyFrame a = frame(0.0f, 1);
  SkyFrame b = frame(0.4f, 1);
  SkyFrame c = frame(0.7f, 1);
  a.exposure = 2.0f;
  b.exposure = kNaN;
  c.exposure = 3.0f;
  // 0.2 lies between a and b, and 0.5 between b and c, so both blends touch the NaN and give 1.
  EXPECT_EQ(sky_of({a, b, c}, 0.2f).moment().exposure, 1.0f);
  EXPECT_EQ(sky_of({a, b, c}, 0.5f).moment().exposure, 1.0f);
  // (0.7 → 1.0) is a third of the way at 0.8.
  EXPECT_NEAR(sky_of({a, b, c}, 0.8f).moment().exposure, 3.0f - 1.0f / 3.0f, 1e-5f);
}

TEST(SkyMoment, SunAndKeyLightDirections) {
  const double length = std::sqrt(1.0 + 0.0625);
  const float d = static_cast<float>(1.0 / length);   // 0.9701425
  const float q = static_cast<float>(0.25 / length);  // 0.24253562
  struct Case {
    const char* name;
    float time;
    std::array<float, 3> sun;
    std::array<float, 3> light;
  };
  // While the sun's direction has a positive y, the key light is that whole vector negated, z
  // included: (0, d, q) turns into (0, -d, -q). In the level morning case y is about 0 and the
  // light must still follow the sun; a flip there would show up as -d in x.
  const Case cases[] = {
      {"midday: sunlight straight down the tilt", 0.5f, {0, -d, q}, {0, -d, q}},
      {"midnight: the moon's light is the reverse", 0.0f, {0, d, q}, {0, -d, -q}},
      {"morning: level", 0.25f, {d, 0, q}, {d, 0, q}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Moment m = sky_of({frame(0, 1)}, c.time).moment();
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_NEAR(m.sun_direction[i], c.sun[i], 1e-6f) << i;
      EXPECT_NEAR(m.light_direction[i], c.light[i], 1e-6f) << i;
    }
  }
}

TEST(SkyMoment, KeyLightNeverPointsUpAndBothAreUnitLength) {
  // A thousand steps cover the whole day, including the times near level where the key light
  // changes over.
  for (int i = 0; i < 1000; ++i) {
    const float t = static_cast<float>(i) / 1000.0f;
    SCOPED_TRACE(t);
    const Moment m = sky_of({frame(0, 1)}, t).moment();
    EXPECT_LE(m.light_direction[1], 0.0f);
    const auto& s = m.sun_direction;
    EXPECT_NEAR(s[0] * s[0] + s[1] * s[1] + s[2] * s[2], 1.0f, 1e-5f);
    // The free function and the moment must agree exactly.
    EXPECT_EQ(sun_direction(t), s);
  }
}

TEST(SkyClock, RunsWithTheDayLengthAndWraps) {
  // A day of 20 ticks lasts one second.
  Sky sky = Sky::new_(20, {frame(0, 1)}, {});
  sky.advance(0.25f);
  EXPECT_EQ(sky.time(), 0.25f);
  sky.advance(0.875f);
  EXPECT_EQ(sky.time(), 0.125f);
  sky.advance(-0.5f);
  EXPECT_EQ(sky.time(), 0.625f);
  // A day of 40 ticks lasts two.
  Sky slow = Sky::new_(40, {frame(0, 1)}, {});
  slow.advance(0.5f);
  EXPECT_EQ(slow.time(), 0.25f);

  // The clock stands still with a day length of 0, which could not be divided by, and also without
  // keyframes, as with bare below.
  Sky still = Sky::new_(0, {frame(0, 1)}, {});
  still.set_time(0.3f);
  still.advance(10.0f);
  EXPECT_EQ(still.time(), 0.3f);
  Sky bare = Sky::new_(20, {}, {});
  bare.set_time(0.3f);
  bare.advance(10.0f);
  EXPECT_EQ(bare.time(), 0.3f);
  // A clock fed no number lands on midnight rather than on no time at all.
  sky.advance(kNaN);
  EXPECT_EQ(sky.time(), 0.0f);
}

TEST(SkyClock, SettingTheTimeWrapsIntoTheDay) {
  // Whole days are dropped and negative times count back from the next midnight, so -2.5 gives
  // 0.5. The awkward case is -1e-9: adding a day gives a value that rounds to 1.0f, which is
  // outside the half-open range, so it must become 0.
  const std::pair<float, float> cases[] = {
      {1.25f, 0.25f}, {-0.25f, 0.75f}, {kInf, 0.0f},  {-kInf, 0.0f},  {kNaN, 0.0f},
      {0.5f, 0.5f},   {3.0f, 0.0f},    {-2.5f, 0.5f}, {-1e-9f, 0.0f},
  };
  for (const auto& [given, expected] : cases) {
    SCOPED_TRACE(given);
    Sky sky;
    sky.set_time(given);
    EXPECT_EQ(sky.time(), expected);
    EXPECT_GE(sky.time(), 0.0f);
    EXPECT_LT(sky.time(), 1.0f);
  }
}

}  // namespace
}  // namespace client::sky::keyframes_test
