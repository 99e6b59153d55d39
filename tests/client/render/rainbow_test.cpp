// The rainbow block from the sun's elevation and the strength, and the bows' light along a
// direction.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "client/render/rainbow.h"

namespace client::render::rainbow {
namespace rainbow_test {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kDegree = std::numbers::pi_v<float> / 180;

// Sunlight travelling towards +z from a sun `degrees` above the horizon.
math::Vec3 sunlight(float degrees) {
  return {0, -std::sin(degrees * kDegree), std::cos(degrees * kDegree)};
}

// Looking towards +z, `degrees` above the horizon.
math::Vec3 looking(float degrees) {
  return {0, std::sin(degrees * kDegree), std::cos(degrees * kDegree)};
}

TEST(RainbowUniform, TheSunsElevationAndTheStrengthSetThePrimaryBow) {
  const struct {
    float elevation;
    float strength;
    float primary;
  } kCases[] = {
      {45.0f, 1.0f, 0.0f},                          // too high: none
      {20.0f, 1.0f, 0.25f},                         // full strength × 0.25
      {20.0f, 0.4f, 0.1f},   {1.5f, 1.0f, 0.125f},  // half of the fade-in
      {37.0f, 1.0f, 0.125f},                        // half of the fade-out
      {20.0f, 3.0f, 0.25f},                         // strength clamped to 1
      {20.0f, -1.0f, 0.0f},  {20.0f, kNaN, 0.0f},
      {-5.0f, 1.0f, 0.0f},  // the sun below the horizon
  };
  for (const auto& c : kCases) {
    const Uniform bow = Uniform::new_(math::scale(sunlight(c.elevation), 3.0f), c.strength);
    EXPECT_NEAR(bow.rainbow[3], c.primary, 1e-5f) << c.elevation << " " << c.strength;
    if (c.primary == 0.0f) {
      EXPECT_EQ(bow, Uniform{});
      continue;
    }
    const math::Vec3 unit = sunlight(c.elevation);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(bow.rainbow[i], unit[i], 1e-6f);
    EXPECT_EQ(bow.rainbow_bands, (std::array{0.7330383f, 0.0261799f, 0.8901179f, 0.0349066f}));
    EXPECT_NEAR(bow.rainbow_light[0], 0.4f * c.primary, 1e-6f);
    EXPECT_EQ(bow.rainbow_light[1], 0.035f);
  }
}

TEST(RainbowUniform, AZeroOrNonFiniteDirectionGivesTheEmptyBlock) {
  for (const math::Vec3 light : {math::Vec3{0, 0, 0}, math::Vec3{0, -1e-8f, 0},
                                 math::Vec3{kNaN, -1, 0}, math::Vec3{0, -kInf, 0}}) {
    const Uniform bow = Uniform::new_(light, 1.0f);
    EXPECT_EQ(bow.rainbow, (std::array{0.0f, 1.0f, 0.0f, 0.0f}));
    EXPECT_EQ(bow.rainbow_bands, (std::array{0.0f, 0.0f, 0.0f, 0.0f}));
    EXPECT_EQ(bow.rainbow_light, (std::array{0.0f, 0.0f, 0.0f, 0.0f}));
  }
}

TEST(RainbowAlong, TheBowsMiddlesAreGreenAndTheRestAddsNothing) {
  // Sun 20° up: the antisolar point is 20° below the horizon ahead, so the primary's middle
  // (42°) stands 22° up and the secondary's (51°) 31° up; band(0.5) is pure green.
  const Uniform bow = Uniform::new_(sunlight(20.0f), 1.0f);
  const math::Vec3 primary = rainbow_along(bow, looking(22.0f));
  EXPECT_NEAR(primary[0], 0.0f, 1e-4f);
  EXPECT_NEAR(primary[1], 0.25f, 1e-4f);
  EXPECT_NEAR(primary[2], 0.0f, 1e-4f);
  const math::Vec3 secondary = rainbow_along(bow, looking(31.0f));
  EXPECT_NEAR(secondary[1], 0.1f, 1e-4f);
  EXPECT_NEAR(secondary[0] + secondary[2], 0.0f, 1e-4f);
  // Red on the primary's outside, on the secondary's inside.
  const math::Vec3 outside = rainbow_along(bow, looking(22.0f + 0.7f));
  EXPECT_GT(outside[0], outside[2]);
  const math::Vec3 inside = rainbow_along(bow, looking(31.0f - 0.9f));
  EXPECT_GT(inside[0], inside[2]);

  const math::Vec3 none{0, 0, 0};
  EXPECT_EQ(rainbow_along(bow, looking(-20.0f)), none);  // the antisolar point
  EXPECT_EQ(rainbow_along(bow, looking(10.0f)), none);   // inside both bows
  // Below the horizon the bow is gone: the primary at 42° to the side, 2° down.
  const math::Vec3 aside = math::normalise({std::sin(0.73f), -0.035f, std::cos(0.73f)});
  EXPECT_EQ(rainbow_along(Uniform::new_(sunlight(0.0f), 1.0f), aside), none);
  EXPECT_EQ(rainbow_along(Uniform{}, looking(22.0f)), none);
}

}  // namespace rainbow_test
}  // namespace client::render::rainbow
