/*
 * Checks how weather is laid over the sky: records are set on a Weather, and each call of
 * sample(sky, w, seconds) moves time on and returns the blended result as a SkySample. State stays
 * in the Weather between calls, so the order and length of the steps matter, and a step of 0 reads
 * the present state. Records give durations in ticks, 20 to a second, while steps and ages are in
 * seconds. Modifiers, rainbows, precipitation and cloud maps ease from what is showing to a new
 * target, whereas flashes and bolts are held in capped lists until they run out. Some tests drive
 * one part directly, without a sky.
 */
#include "client/sky/weather.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "core/world/sky.h"
#include "tests/client/support/counting_new.h"

namespace client::sky::weather_test {
namespace {

using atmosphere::Flash;
using atmosphere::Precipitation;
using atmosphere::Rainbow;
using atmosphere::SkyModifier;
using orrvik_core::proto::SkyFrame;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

SkyModifier modifier(std::uint32_t ease_ticks) {
  SkyModifier m;
  m.ease_ticks = ease_ticks;
  return m;
}

/// A turning sky whose one keyframe has this intensity, saturation and stars.
Sky keyed(float intensity, float saturation = 1, float stars = 0) {
  SkyFrame f;
  f.intensity = intensity;
  f.saturation = saturation;
  f.stars = stars;
  return Sky::new_(24000, {f}, {});
}

Flash flash(float intensity, std::uint32_t attack, std::uint32_t decay,
            std::array<float, 3> colour = {1, 1, 1}) {
  return Flash{
      .intensity = intensity, .colour = colour, .attack_ticks = attack, .decay_ticks = decay};
}

Clouds deck(float cover, std::uint32_t ease_ticks) {
  Clouds c;
  c.cover = cover;
  c.ease_ticks = ease_ticks;
  return c;
}

// Apart from ticks and seed the record is fixed, so a second call with the same arguments gives an
// equal bolt to compare with.
lightning::Lightning bolt(std::uint16_t ticks, std::uint64_t seed = 7) {
  lightning::Lightning b;
  b.from = {0, 100, 0};
  b.to = {10, 0, 5};
  b.seed = seed;
  b.colour = {1, 1, 1};
  b.width = 1;
  b.branches = 3;
  b.ticks = ticks;
  return b;
}

TEST(SkyModifierEasing, EasesInAndAClearFadesOutOverTheSameTicks) {
  Sky sky;  // default moment: intensity 1
  Weather w;
  SkyModifier bright = modifier(40);  // 2 seconds
  bright.intensity = 2;
  w.modifier.set(bright);
  // A new target changes nothing until time passes. After 1 of its 2 seconds the intensity is
  // halfway from 1 to 2, and beyond the end it stays at 2.
  EXPECT_EQ(sample(sky, w, 0).moment.intensity, 1.0f);
  EXPECT_EQ(sample(sky, w, 1).moment.intensity, 1.5f);
  EXPECT_EQ(sample(sky, w, 1).moment.intensity, 2.0f);
  EXPECT_EQ(sample(sky, w, 5).moment.intensity, 2.0f);

  // A clear carries no ticks of its own, so the fade back takes the 40 of the modifier being
  // cleared.
  w.modifier.set(std::nullopt);
  EXPECT_EQ(sample(sky, w, 1).moment.intensity, 1.5f);
  EXPECT_EQ(sample(sky, w, 1).moment.intensity, 1.0f);
  EXPECT_EQ(w.modifier.to, SkyModifier{});

  // A clear in the middle of a clear's fade applies at once.
  w.modifier.set(bright);
  sample(sky, w, 2);
  w.modifier.set(std::nullopt);
  EXPECT_EQ(sample(sky, w, 1).moment.intensity, 1.5f);
  // The first clear has already made the neutral modifier the target, so the 40 ticks are no
  // longer there to borrow and the rest of the fade is skipped, even in a step of 0 seconds.
  w.modifier.set(std::nullopt);
  EXPECT_EQ(sample(sky, w, 0).moment.intensity, 1.0f);
}

TEST(SkyModifierEasing, ANewTargetMidFadeContinuesFromTheScreen) {
  Sky sky;
  Weather w;
  SkyModifier up = modifier(40);
  up.intensity = 2;
  up.fog_distance = 3;
  up.stars = 0.5f;
  w.modifier.set(up);
  sample(sky, w, 1);
  SkyModifier down = modifier(40);
  down.intensity = 0;
  w.modifier.set(down);
  // The new fade starts from the blended values, halfway from 1 to 2 and from 1 to 3. Starting
  // from the old target or from neutral would make the picture jump.
  EXPECT_EQ(w.modifier.from.intensity, 1.5f);
  EXPECT_EQ(w.modifier.from.fog_distance, 2.0f);
  // The options and ticks of the old target are carried over unblended.
  EXPECT_EQ(w.modifier.from.stars, 0.5f);
  EXPECT_EQ(w.modifier.from.ease_ticks, 40u);
  const SkySample s = sample(sky, w, 0);
  EXPECT_EQ(s.moment.intensity, 1.5f);
  EXPECT_EQ(s.fog_distance, 2.0f);
  // One second into the new 2-second fade, 1.5 is halfway to 0.
  EXPECT_EQ(sample(sky, w, 1).moment.intensity, 0.75f);
}

TEST(SkyModifierEasing, ComposesIntoTheSampledSky) {
  struct Case {
    const char* name;
    Sky sky;
    SkyModifier modifier;
    float (*get)(const SkySample&);
    float expected;
  };
  // With no ease ticks a modifier applies in full at once, so a sample of 0 seconds is enough.
  SkyModifier saturation_1 = modifier(0);
  SkyModifier saturation_2 = modifier(0);
  saturation_2.saturation = 2;
  SkyModifier stars = modifier(0);
  stars.stars = 0.3f;
  SkyModifier mixed = modifier(0);
  mixed.sky = {1, 0, 0};
  mixed.sky_mix = 0.5f;
  SkyModifier dim = modifier(0);
  dim.intensity = 0.5f;
  SkyModifier blazing = modifier(0);
  blazing.intensity = kInf;
  SkyModifier floored = modifier(0);
  floored.light_floor = 0.6f;
  auto saturation = [](const SkySample& s) { return s.moment.saturation; };
  auto star_value = [](const SkySample& s) { return s.stars; };
  auto sky_light = [](const SkySample& s) { return s.sky_light; };
  auto sun_level = [](const SkySample& s) { return s.sun_level; };
  // Sky light is the larger of the keyframe's intensity and 0.85, times the modifier's intensity,
  // capped at 1: a keyframe of 0.2 dimmed by half gives 0.85 * 0.5 = 0.425. Sun level is the
  // larger of the sky's intensity and the light floor, also capped at 1, so 0.1 is lifted to 0.6
  // but 0.8 stays. The mixed red is 0.42 + (1 - 0.42) * 0.5 = 0.71.
  const Case cases[] = {
      {"saturation 1 leaves it", keyed(1, 0.7f), saturation_1, saturation, 0.7f},
      {"saturation 2 doubles it", keyed(1, 0.7f), saturation_2, saturation, 1.4f},
      {"doubled saturation is capped at 4", keyed(1, 3), saturation_2, saturation, 4},
      {"stars from the modifier", keyed(1, 1, 1), stars, star_value, 0.3f},
      {"stars from the keyframes without one", keyed(1, 1, 1), saturation_1, star_value, 1},
      {"sky colour mixed halfway", Sky{}, mixed, [](const SkySample& s) { return s.moment.sky[0]; },
       0.71f},
      {"sky light: the keyframes' own, scaled", keyed(1), dim, sky_light, 0.5f},
      {"sky light: never below dusk's 0.85", keyed(0.2f), dim, sky_light, 0.425f},
      {"sky light: capped at 1", keyed(2), saturation_1, sky_light, 1},
      {"sky light: no number gives 1", keyed(1), blazing, sky_light, 1},
      {"sky light: a keyframe of no number counts as dusk", keyed(kNaN), dim, sky_light, 0.425f},
      {"sun level: the light floor lifts a dark sky", keyed(0.1f), floored, sun_level, 0.6f},
      {"sun level: the sky's own light above the floor", keyed(0.8f), floored, sun_level, 0.8f},
      {"sun level: capped at 1", keyed(3), floored, sun_level, 1},
      {"sun level: a keyframe of no number falls to the floor", keyed(kNaN), floored, sun_level,
       0.6f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // sample moves the sky's clock, so it gets a copy; the table is const.
    Sky sky = c.sky;
    Weather w;
    w.modifier.set(c.modifier);
    EXPECT_FLOAT_EQ(c.get(sample(sky, w, 0)), c.expected);
  }
}

TEST(SkyModifierEasing, StarsAndLightFloorEaseWhenSampled) {
  Sky sky = keyed(0, 1, 1);
  Weather w;
  SkyModifier night = modifier(40);
  night.stars = 0.3f;
  night.light_floor = 0.6f;
  w.modifier.set(night);
  // Stars are optional in a modifier, so the fade starts from the keyframes' own value: 1 + (0.3 -
  // 1) * 0.5 = 0.65.
  SkySample s = sample(sky, w, 1);
  EXPECT_FLOAT_EQ(s.stars, 0.65f);       // from the keyframes' 1 halfway to 0.3
  EXPECT_FLOAT_EQ(s.light_floor, 0.3f);  // from none (0) halfway to 0.6
  s = sample(sky, w, 1);
  EXPECT_FLOAT_EQ(s.stars, 0.3f);
  EXPECT_FLOAT_EQ(s.light_floor, 0.6f);
  // Clearing fades both back to the keyframes' stars and to no floor.
  w.modifier.set(std::nullopt);
  s = sample(sky, w, 1);
  EXPECT_FLOAT_EQ(s.stars, 0.65f);
  EXPECT_FLOAT_EQ(s.light_floor, 0.3f);
  s = sample(sky, w, 1);
  // Once the fade is over the values are exact, with no remnant of the modifier left.
  EXPECT_EQ(s.stars, 1.0f);
  EXPECT_EQ(s.light_floor, 0.0f);
}

TEST(Flashes, EnvelopeRisesOverTheAttackAndFallsOverTheDecay) {
  struct Case {
    const char* name;
    Flash flash;
    float age;
    float added;  // to the intensity
  };
  // Ages are in seconds. The flash of intensity 2 has a half-second attack and a one-second decay,
  // so at 0.75 it is 0.25 into the decay and adds 2 * 0.75 = 1.5. An attack or decay of 0 ticks is
  // skipped rather than divided by.
  const Case cases[] = {
      {"no attack: full at once", flash(1, 0, 20), 0.0f, 1.0f},
      {"halfway through the decay", flash(1, 0, 20), 0.5f, 0.5f},
      {"decay over", flash(1, 0, 20), 1.0f, 0.0f},
      {"halfway up the attack", flash(1, 10, 0), 0.25f, 0.5f},
      {"attack over, no decay", flash(1, 10, 0), 0.5f, 0.0f},
      {"a quarter into the decay, intensity 2", flash(2, 10, 20), 0.75f, 1.5f},
      {"neither attack nor decay", flash(1, 0, 0), 0.0f, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Building the live entry by hand sets its age directly, without an advance.
    const LiveFlash live[] = {{c.flash, c.age}};
    EXPECT_EQ(flashed(Moment{}, live).intensity, 1.0f + c.added);
  }
}

TEST(Flashes, LiveUntilTheirLifetimeHasPassed) {
  Sky sky;
  Weather w;
  ASSERT_TRUE(w.flashes.add(flash(1, 0, 20)));
  // Aged before it is applied: 0.25 s into a one-second decay.
  EXPECT_EQ(sample(sky, w, 0.25f).moment.intensity, 1.75f);
  EXPECT_EQ(sample(sky, w, 0.5f).moment.intensity, 1.25f);
  EXPECT_EQ(sample(sky, w, 0.25f).moment.intensity, 1.0f);
  EXPECT_EQ(w.flashes.live.size(), 1u);  // exactly its lifetime: still there
  // A flash is removed only when its age exceeds its lifetime, so it takes one more step after the
  // age of exactly one second.
  sample(sky, w, 0.25f);
  EXPECT_TRUE(w.flashes.live.empty());
}

TEST(Flashes, TwoEquallyBrightFlashesAddUpAndTheFirstGivesTheColour) {
  const Moment m;
  const std::array<float, 3> red{1, 0, 0};
  const std::array<float, 3> blue{0, 0, 1};
  const LiveFlash two[] = {{flash(0.8f, 0, 20, red), 0}, {flash(0.8f, 0, 20, blue), 0}};
  const Moment out = flashed(m, two);
  // The strengths add to the moment's own intensity: 1 + 0.8 + 0.8. For colour, the sum of 1.6 is
  // capped at 1, which turns the sun fully red, and the sky moves by half that share.
  EXPECT_FLOAT_EQ(out.intensity, 2.6f);
  EXPECT_EQ(out.sun, red);
  // The sky moves halfway towards red.
  EXPECT_FLOAT_EQ(out.sky[0], (0.42f + 1.0f) / 2);
  EXPECT_FLOAT_EQ(out.sky[1], 0.6f / 2);
  EXPECT_FLOAT_EQ(out.sky[2], 0.83f / 2);
  EXPECT_EQ(out.exposure, m.exposure);
  EXPECT_EQ(out.sun_direction, m.sun_direction);

  // A brighter later flash takes over the colour; a weak one moves the sun only partly.
  const LiveFlash brighter[] = {{flash(0.2f, 0, 20, red), 0}, {flash(0.3f, 0, 20, blue), 0}};
  const Moment partly = flashed(m, brighter);
  EXPECT_FLOAT_EQ(partly.sun[0], 0.5f);
  EXPECT_FLOAT_EQ(partly.sun[2], 1.0f);
  EXPECT_FLOAT_EQ(partly.sky[2], 0.83f + (1 - 0.83f) * 0.25f);

  EXPECT_EQ(flashed(m, {}), m);
}

TEST(Flashes, TheSeventeenthIsDroppedSilently) {
  Flashes flashes;
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(flashes.add(flash(1, 0, 20)));
  // The rejected flash has a different decay, so the loop below can tell that it did not replace
  // one already held.
  EXPECT_FALSE(flashes.add(flash(1, 0, 40)));
  EXPECT_EQ(flashes.live.size(), 16u);
  for (const auto& f : flashes.live) EXPECT_EQ(f.flash.decay_ticks, 20u);
  flashes.advance(2);
  EXPECT_TRUE(flashes.live.empty());
  // Expired flashes free their places, so the list takes new ones again.
  EXPECT_TRUE(flashes.add(flash(1, 0, 40)));
}

TEST(Bolts, DrawnUntilTheirTicksHaveRunOut) {
  Bolts bolts;
  ASSERT_TRUE(bolts.add(bolt(10)));  // half a second
  ASSERT_EQ(bolts.live.size(), 1u);
  // The path is worked out when the bolt is added and kept with it. Building it again from an
  // equal record must give the same path.
  EXPECT_EQ(bolts.live[0].path, lightning::build_path(bolt(10)));
  EXPECT_EQ(bolts.live[0].record, bolt(10));
  bolts.advance(0.25f);
  bolts.advance(0.24f);
  ASSERT_EQ(bolts.live.size(), 1u);
  EXPECT_FLOAT_EQ(bolts.live[0].age, 0.49f);
  // The steps now add up to the full half second, and the bolt goes as soon as that is reached,
  // whereas a flash is still listed at exactly its lifetime.
  bolts.advance(0.01f);
  EXPECT_TRUE(bolts.live.empty());
}

TEST(Bolts, TheSeventeenthIsDroppedSilentlyAndTheRestKeepTheirOrder) {
  Bolts bolts;
  for (std::uint64_t i = 0; i < 16; ++i) {
    // Even seeds last half a second and odd ones two, so a step of one second removes every other
    // entry.
    EXPECT_TRUE(bolts.add(bolt(i % 2 == 0 ? 10 : 40, i)));
  }
  EXPECT_FALSE(bolts.add(bolt(10, 99)));
  EXPECT_EQ(bolts.live.size(), 16u);
  bolts.advance(1);
  ASSERT_EQ(bolts.live.size(), 8u);
  // The survivors are the odd seeds 1, 3 up to 15, still in the order they were added.
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(bolts.live[i].record.seed, 2 * i + 1);
  bolts.advance(-5);  // time never runs back
  // A step of NaN must count as no time. Added to the age it would make the age NaN, which
  // compares false with any lifetime.
  bolts.advance(kNaN);
  EXPECT_EQ(bolts.live[0].age, 1.0f);
}

TEST(Rainbow, ClearingFadesOverTheTicksItCameWith) {
  Sky sky;
  Weather w;
  w.rainbow.set(Rainbow{.intensity = 0.8f, .ease_ticks = 100});  // 5 seconds
  EXPECT_FLOAT_EQ(sample(sky, w, 2.5f).rainbow, 0.4f);
  EXPECT_FLOAT_EQ(sample(sky, w, 2.5f).rainbow, 0.8f);
  w.rainbow.set(std::nullopt);
  EXPECT_FLOAT_EQ(sample(sky, w, 2.5f).rainbow, 0.4f);
  EXPECT_EQ(sample(sky, w, 2.5f).rainbow, 0.0f);
  EXPECT_EQ(w.rainbow.last, std::nullopt);
  // The ticks outlive the record, because a clear has none of its own and takes its fade time from
  // here.
  EXPECT_EQ(w.rainbow.ease_ticks, 100u);
}

TEST(Rainbow, ForcedIntoRangeOnArrival) {
  struct Case {
    Rainbow given;
    Rainbow kept;
    float after_a_minute;
  };
  // Intensity is clamped to 0..1 with NaN read as 0, and ease ticks are capped at 2400. In the
  // last row 60 of 120 seconds gives 0.5; the uncapped 5000 ticks would have reached only 0.24.
  const Case cases[] = {
      {{1.5f, 0}, {1.0f, 0}, 1.0f},
      {{kNaN, 0}, {0.0f, 0}, 0.0f},
      {{-1.0f, 0}, {0.0f, 0}, 0.0f},
      {{1.0f, 5000}, {1.0f, 2400}, 0.5f},  // two minutes, halfway
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given.intensity);
    EasedRainbow r;
    r.set(c.given);
    EXPECT_EQ(r.last, c.kept);
    r.advance(60);
    EXPECT_EQ(r.value(), c.after_a_minute);
  }
}

TEST(PrecipitationEasing, ClearingKeepsDrawingUntilTheFadeIsOver) {
  EasedPrecipitation p;
  EXPECT_EQ(p.advance(1), 0u);  // nothing falls without a record
  Precipitation rain;
  rain.rate = 100;
  rain.ease_ticks = 20;  // one second
  p.set(rain);
  // The rate is eased before the drops are counted: after half a second it stands at 50, and 50 *
  // 0.5 gives 25.
  EXPECT_EQ(p.advance(0.5f), 25u);  // at 50 a second
  EXPECT_EQ(p.advance(0.5f), 50u);  // at 100
  EXPECT_EQ(p.advance(0.5f), 50u);

  p.set(std::nullopt);
  // The record stays through the fade, so there is still something to draw while the rate falls.
  // It goes only when the rate reaches 0, together with any fraction still owed.
  EXPECT_EQ(p.record, rain);
  EXPECT_EQ(p.advance(0.5f), 25u);
  EXPECT_EQ(p.record, rain);
  EXPECT_EQ(p.advance(0.5f), 0u);
  EXPECT_EQ(p.record, std::nullopt);
  EXPECT_EQ(p.carry, 0.0f);
}

TEST(PrecipitationEasing, CarriesFractionsAndSurvivesNonsense) {
  EasedPrecipitation p;
  Precipitation drizzle;
  drizzle.rate = 3;
  p.set(drizzle);
  // At 3 a second each step owes 0.75. The first yields no whole drop; the second reaches 1.5, so
  // one falls and 0.5 is carried on.
  EXPECT_EQ(p.advance(0.25f), 0u);
  EXPECT_EQ(p.advance(0.25f), 1u);
  EXPECT_EQ(p.carry, 0.5f);
  // A clear without ticks ends it at the next step, owing nothing.
  p.set(std::nullopt);
  EXPECT_EQ(p.advance(0.25f), 0u);
  EXPECT_EQ(p.record, std::nullopt);
  // A clear with nothing falling takes no time.
  p.set(std::nullopt);
  EXPECT_EQ(p.rate.duration, 0.0f);

  Precipitation storm;
  storm.rate = 4000;
  p.set(storm);
  // 4000 a second for 100 seconds would be 400000.
  EXPECT_EQ(p.advance(100), 65535u);  // at most a u16's worth a frame
  Precipitation broken;
  broken.rate = kNaN;
  p.set(broken);
  // A rate or step that is not a number yields no drops; converting NaN to an integer would be
  // undefined behaviour.
  EXPECT_EQ(p.advance(0.5f), 0u);
  EXPECT_EQ(p.advance(kNaN), 0u);
}

TEST(SkySample, HandsOverTheWholeFrame) {
  Sky sky = Sky::new_(20, {SkyFrame{}}, {}).with_cave_fog({0.1f, 0.2f, 0.3f});
  Weather w;
  SkyModifier fog = modifier(0);
  fog.fog_distance = 0.5f;
  w.modifier.set(fog);
  // The deck goes in before the map because the map takes its ease time from the deck. With 0
  // ticks both are in place at the first sample.
  w.clouds.set(deck(0.5f, 0));
  CloudMap map;
  map.size = 1;
  map.cell = 1;
  map.cover = {7};
  map.darkness = {8};
  const auto shared_map = std::make_shared<const CloudMap>(map);
  w.set_cloud_map(shared_map);
  w.rainbow.set(Rainbow{.intensity = 0.5f, .ease_ticks = 0});
  const SkySample s = sample(sky, w, 0.25f);  // the clock runs first: a 1 s day
  EXPECT_EQ(sky.time(), 0.25f);
  EXPECT_EQ(s.star_turn, orrvik_core::sky::turn(0.25f));
  EXPECT_EQ(s.cave_fog, (std::array<float, 3>{0.1f, 0.2f, 0.3f}));
  EXPECT_EQ(s.fog_distance, 0.5f);
  EXPECT_EQ(s.rainbow, 0.5f);
  EXPECT_EQ(s.clouds, w.clouds.last);
  // The comparison is of pointers: a settled map is handed over as the same shared object, not as
  // a copy.
  EXPECT_EQ(s.cloud_map, shared_map);
}

TEST(SkySample, TheCloudMapEasesOverTheDecksTicks) {
  Sky sky;
  Weather w;
  w.clouds.set(deck(1.0f, 20));
  CloudMap map;
  map.size = 1;
  map.cell = 1;
  map.cover = {255};
  map.darkness = {0};
  w.set_cloud_map(std::make_shared<const CloudMap>(map));
  EXPECT_EQ(w.cloud_map.duration, 1.0f);
  // Stored at the set: the deck had only just begun to ease in (cover 0).
  EXPECT_EQ(w.cloud_map.deck.cover, 0.0f);
  // Half of the one-second ease has passed, so the cover is halfway from 0 to 255, and 127.5 is
  // rounded up to 128.
  EXPECT_EQ(sample(sky, w, 0.5f).cloud_map->cover, std::vector<std::uint8_t>{128});
}

TEST(SkySample, AllocatesNothingWithFullListsAndSettledClouds) {
  // Allocations can be counted only where the counting operator new is in place, so other builds
  // skip the test.
  if (!ORRVIK_ALLOC_COUNTING) GTEST_SKIP() << "the sanitizer owns operator new";
  std::vector<SkyFrame> frames(8);
  for (std::size_t i = 0; i < frames.size(); ++i) frames[i].time = static_cast<float>(i) / 8;
  Sky sky = Sky::new_(24000, frames, {});
  Weather w;
  for (int i = 0; i < 16; ++i) {
    // These flashes last 25 seconds and the bolts 10, far longer than the 0.16 seconds sampled
    // below, so both lists stay full throughout.
    w.flashes.add(flash(1, 100, 400));
    w.bolts.add(bolt(200));
  }
  w.modifier.set(modifier(40));
  w.clouds.set(deck(0.5f, 40));
  CloudMap map;
  map.size = 16;
  map.cell = 8;
  map.cover.assign(256, 9);
  map.darkness.assign(256, 9);
  // A duration of 0 settles the map at once, so no blended map has to be built while allocations
  // are counted. The modifier and deck are still easing, which must not allocate either.
  w.cloud_map.set(std::make_shared<const CloudMap>(map), 0, Clouds{});
  // Only the sampling is watched; filling the lists and building the map above may allocate.
  const auto allocations = client::testing::watch_allocations([&] {
    for (int i = 0; i < 10; ++i) sample(sky, w, 0.016f);
  });
  EXPECT_EQ(allocations.count, 0u);
  EXPECT_EQ(w.flashes.live.size(), 16u);
  EXPECT_EQ(w.bolts.live.size(), 16u);
}

}  // namespace
}  // namespace client::sky::weather_test
