// Sound requests from scripts: sanitised into their ranges before they are sent.
#include "core/world/sound.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

#include "tests/core/support/hostile.h"

namespace orrvik_core {
namespace {

using testing::hostile;
using testing::kInf;
using testing::kInf64;
using testing::kNaN;
using testing::kNaN64;
using testing::hostile_int;


// Sends each radius and gain through both sanitise and sanitise_loop, because single sounds and
// loops must keep the same ranges: 0 to 512 for radius and 0 to 8 for gain.
TEST(SoundSanitise, ClampsPlacementGainAndFade) {
  struct Case {
    float radius, gain, want_radius, want_gain;
  };
  // Finite values move to the nearest bound, as 600 does to 512. NaN and infinity take a fallback
  // of 16 for radius and 1 for gain, so an infinite gain ends up lower than a gain of 10, which
  // gives 8.
  const Case cases[] = {
      {10, 10, 10, 8},   {-3, kNaN, 0, 1},    {kNaN, 0.5f, 16, 0.5f},
      {600, -1, 512, 0}, {kInf, kInf, 16, 1},
  };
  for (const Case& c : cases) {
    sound::Sound s{.entity = 4,
                   .sound = "base:thunder",
                   .pos = {kNaN64, 2, -kInf64},
                   .radius = c.radius,
                   .gain = c.gain,
                   .player = {}};
    const sound::Sound out = sound::sanitise(s);
    EXPECT_EQ(out.pos, (std::array<double, 3>{0, 2, 0}));
    EXPECT_EQ(out.radius, c.want_radius);
    EXPECT_EQ(out.gain, c.want_gain);
    EXPECT_EQ(out.entity, 4u);
    EXPECT_EQ(out.sound, "base:thunder");

    // Setting everywhere does not exempt the position or radius from being cleaned, and the flag
    // itself must survive.
    sound::LoopRequest loop{.id = "rain",
                            .sound = "base:rain",
                            .pos = {1, kInf64, 3},
                            .radius = c.radius,
                            .gain = c.gain,
                            .fade_ticks = 5000,
                            .everywhere = true,
                            .player = {}};
    const sound::LoopRequest l = sound::sanitise_loop(loop);
    EXPECT_EQ(l.pos, (std::array<double, 3>{1, 0, 3}));
    EXPECT_EQ(l.radius, c.want_radius);
    EXPECT_EQ(l.gain, c.want_gain);
    EXPECT_EQ(l.fade_ticks, 1200u);
    EXPECT_TRUE(l.everywhere);
    EXPECT_EQ(l.id, "rain");
  }
  sound::LoopRequest short_fade;
  // A fade below the cap of 1200 passes unchanged, which shows the limit is a clamp and not a
  // fixed value.
  short_fade.fade_ticks = 20;
  EXPECT_EQ(sound::sanitise_loop(short_fade).fade_ticks, 20u);
}

TEST(SoundSanitise, AnyScriptValueLandsInRange) {
  for (std::size_t trial = 0; trial < testing::kHostileTrials; ++trial) {
    std::size_t f = 0;
    // Only the numeric fields are filled with hostile values; the strings and the flag keep their
    // defaults.
    sound::LoopRequest loop;
    for (double& c : loop.pos) c = hostile<double>(trial, f++);
    loop.radius = hostile<float>(trial, f++);
    loop.gain = hostile<float>(trial, f++);
    loop.fade_ticks = hostile_int<std::uint32_t>(trial, f++);
    const sound::LoopRequest l = sound::sanitise_loop(loop);
    // Built from the raw loop request, not from the cleaned result, so that this path also meets
    // the hostile values.
    const sound::Sound s = sound::sanitise(sound::Sound{.entity = {},
                                                        .sound = {},
                                                        .pos = loop.pos,
                                                        .radius = loop.radius,
                                                        .gain = loop.gain,
                                                        .player = {}});
    // Puts both results in one list so that a single check holds them to the same bounds.
    for (const auto& [pos, radius, gain] :
         {std::tuple{l.pos, l.radius, l.gain}, std::tuple{s.pos, s.radius, s.gain}}) {
      EXPECT_TRUE(std::isfinite(pos[0]) && std::isfinite(pos[1]) && std::isfinite(pos[2]) &&
                  radius >= 0.0f && radius <= 512.0f && gain >= 0.0f && gain <= 8.0f)
          << "trial " << trial;
    }
    // The type is unsigned, so only the upper bound needs checking.
    EXPECT_LE(l.fade_ticks, 1200u);
  }
}

}  // namespace
}  // namespace orrvik_core
