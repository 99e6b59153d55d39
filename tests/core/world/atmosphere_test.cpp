/*
 * Feeds sky, cloud and rain settings to their sanitisers, checks what comes out, and then pins the
 * encoded bytes. The sky and cloud layer tables make one change to a default value and look at
 * that field, which shows the fallback for NaN and infinity beside the clamp for finite numbers.
 * The trials fill many fields with hostile numbers at once and test the ranges, or is_valid where
 * the type has it. The wire test adds up sizes field by field and decodes several values back.
 */
#include "core/world/atmosphere.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "core/base/codec.h"
#include "tests/core/support/hostile.h"

namespace orrvik_core::atmosphere {
namespace {

using testing::hostile;
using testing::kInf;
using testing::kNaN;
using testing::hostile_int;


// Both ends are included. A comparison with NaN is false, so NaN counts as out of range and a
// sanitiser that let it through would fail the trials.
bool in(float v, float lo, float hi) {
  return v >= lo && v <= hi;
}

TEST(SkyModifierSanitise, Table) {
  // The lambdas capture nothing, so they convert to plain function pointers and a case needs no
  // other storage.
  struct Case {
    const char* name;
    void (*change)(SkyModifier&);
    bool (*check)(const SkyModifier&);
  };
  const Case cases[] = {
      {"intensity NaN", [](SkyModifier& m) { m.intensity = kNaN; },
       [](const SkyModifier& m) { return m.intensity == 1.0f; }},
      {"intensity 5", [](SkyModifier& m) { m.intensity = 5; },
       [](const SkyModifier& m) { return m.intensity == 2.0f; }},
      {"intensity -1", [](SkyModifier& m) { m.intensity = -1; },
       [](const SkyModifier& m) { return m.intensity == 0.0f; }},
      {"sky infinite",
       [](SkyModifier& m) {
         // An infinity is replaced and not clamped: positive infinity becomes 0 here, not the
         // upper bound 2. The finite 3 does clamp to 2.
         m.sky = {kInf, -kInf, 3};
       },
       [](const SkyModifier& m) {
         return m.sky == std::array<float, 3>{0, 0, 2};
       }},
      {"stars +inf", [](SkyModifier& m) { m.stars = kInf; },
       [](const SkyModifier& m) { return !m.stars.has_value(); }},
      {"stars 3", [](SkyModifier& m) { m.stars = 3.0f; },
       [](const SkyModifier& m) { return m.stars == 1.0f; }},
      {"light_floor absent", [](SkyModifier& m) { m.light_floor.reset(); },
       [](const SkyModifier& m) { return !m.light_floor.has_value(); }},
      {"light_floor -2", [](SkyModifier& m) { m.light_floor = -2.0f; },
       [](const SkyModifier& m) { return m.light_floor == 0.0f; }},
      {"ease 5000", [](SkyModifier& m) { m.ease_ticks = 5000; },
       [](const SkyModifier& m) { return m.ease_ticks == 2400u; }},
      {"fog 0", [](SkyModifier& m) { m.fog_distance = 0; },
       [](const SkyModifier& m) { return m.fog_distance == 0.05f; }},
      {"fog NaN", [](SkyModifier& m) { m.fog_distance = kNaN; },
       [](const SkyModifier& m) { return m.fog_distance == 1.0f; }},
      {"saturation 10", [](SkyModifier& m) { m.saturation = 10; },
       [](const SkyModifier& m) { return m.saturation == 4.0f; }},
      {"sky_mix -inf", [](SkyModifier& m) { m.sky_mix = -kInf; },
       [](const SkyModifier& m) { return m.sky_mix == 0.0f; }},
  };
  // A new SkyModifier for each case keeps one change from leaking into the next. The optional
  // stars value is dropped when infinite but clamped to 1 when it is 3, and an absent light_floor
  // stays absent. Fog has a lower bound above zero, so 0 becomes 0.05, while NaN falls back to 1.
  for (const Case& c : cases) {
    SkyModifier m;
    c.change(m);
    EXPECT_TRUE(c.check(sanitise(m))) << c.name;
  }
}

TEST(SkyModifierSanitise, AnyScriptValueLandsInRange) {
  for (std::size_t trial = 0; trial < testing::kHostileTrials; ++trial) {
    // f numbers the draws within a trial, so each field gets its own index.
    std::size_t f = 0;
    SkyModifier m;
    m.intensity = hostile<float>(trial, f++);
    for (float& c : m.sky) c = hostile<float>(trial, f++);
    m.sky_mix = hostile<float>(trial, f++);
    m.fog_distance = hostile<float>(trial, f++);
    m.saturation = hostile<float>(trial, f++);
    m.stars = hostile<float>(trial, f++);
    // On every fifth trial light_floor keeps its default, which is absent, so both states are
    // covered. No index is used up then, and ease_ticks draws with 8 instead of 9.
    if (trial % 5 != 0) m.light_floor = hostile<float>(trial, f++);
    m.ease_ticks = hostile_int<std::uint32_t>(trial, f++);
    const SkyModifier s = sanitise(m);
    // stars and light_floor may come out absent, so their range is tested only when they hold a
    // value. Reading them without that guard would be undefined.
    EXPECT_TRUE(in(s.intensity, 0, 2) && in(s.sky[0], 0, 2) && in(s.sky[1], 0, 2) &&
                in(s.sky[2], 0, 2) && in(s.sky_mix, 0, 1) && in(s.fog_distance, 0.05f, 4) &&
                in(s.saturation, 0, 4) && (!s.stars || in(*s.stars, 0, 1)) &&
                (!s.light_floor || in(*s.light_floor, 0, 1)) && s.ease_ticks <= 2400)
        << "trial " << trial;
  }
}

TEST(PrecipitationSanitise, BurstAsParticlesThenOwnFields) {
  Precipitation p;
  p.burst.count = 1000;
  p.burst.size = kNaN;
  // Only the infinite coordinate is replaced, by 0. The finite 1 and 2 beside it must survive.
  p.burst.pos = {std::numeric_limits<double>::infinity(), 1, 2};
  p.rate = 10000;
  p.above = kNaN;
  p.ease_ticks = 5000;
  // The burst goes through its own limits, so a count of 1000 becomes 256 and a NaN size 0.1. The
  // fields around it follow: rate 10000 clamps to 4000, and a NaN above falls back to 16.
  const Precipitation s = sanitise_precipitation(p);
  EXPECT_EQ(s.burst.count, 256);
  EXPECT_EQ(s.burst.size, 0.1f);
  EXPECT_EQ(s.burst.pos, (std::array<double, 3>{0, 1, 2}));
  EXPECT_TRUE(s.burst.is_valid());
  EXPECT_EQ(s.rate, 4000.0f);
  EXPECT_EQ(s.above, 16.0f);
  EXPECT_EQ(s.ease_ticks, 2400u);
  // Swaps the two kinds of bad value round: a NaN rate falls back to 0, and an above of 65 clamps
  // to 64. The rest of p is still out of range.
  p.rate = kNaN;
  p.above = 65;
  EXPECT_EQ(sanitise_precipitation(p).rate, 0.0f);
  EXPECT_EQ(sanitise_precipitation(p).above, 64.0f);
}

TEST(CloudLayerSanitise, Table) {
  struct Case {
    const char* name;
    void (*change)(CloudLayer&);
    bool (*check)(const CloudLayer&);
  };
  const Case cases[] = {
      {"frequency 0", [](CloudLayer& c) { c.frequency = 0; },
       [](const CloudLayer& c) { return c.frequency == kFrequencySubstitute; }},
      {"frequency -1", [](CloudLayer& c) { c.frequency = -1; },
       [](const CloudLayer& c) { return c.frequency == kFrequencySubstitute; }},
      {"frequency NaN", [](CloudLayer& c) { c.frequency = kNaN; },
       [](const CloudLayer& c) { return c.frequency == kFrequencySubstitute; }},
      {"frequency 3", [](CloudLayer& c) { c.frequency = 3; },
       [](const CloudLayer& c) { return c.frequency == 1.0f; }},
      {"frequency subnormal kept",
       [](CloudLayer& c) { c.frequency = std::numeric_limits<float>::denorm_min(); },
       [](const CloudLayer& c) { return c.frequency == std::numeric_limits<float>::denorm_min(); }},
      {"detail 0", [](CloudLayer& c) { c.detail = 0; },
       [](const CloudLayer& c) { return c.detail == 1; }},
      {"detail 9", [](CloudLayer& c) { c.detail = 9; },
       [](const CloudLayer& c) { return c.detail == 4; }},
      {"octaves 9", [](CloudLayer& c) { c.octaves = 9; },
       [](const CloudLayer& c) { return c.octaves == 6; }},
      {"octaves 0", [](CloudLayer& c) { c.octaves = 0; },
       [](const CloudLayer& c) { return c.octaves == 1; }},
      {"base NaN", [](CloudLayer& c) { c.base = kNaN; },
       [](const CloudLayer& c) { return c.base == 256.0f; }},
      {"base 50000", [](CloudLayer& c) { c.base = 50000; },
       [](const CloudLayer& c) { return c.base == 30000.0f; }},
      {"thickness -5", [](CloudLayer& c) { c.thickness = -5; },
       [](const CloudLayer& c) { return c.thickness == 0.0f; }},
      {"cell 0.5", [](CloudLayer& c) { c.cell = 0.5f; },
       [](const CloudLayer& c) { return c.cell == 1.0f; }},
      {"colour infinite becomes 1",
       [](CloudLayer& c) {
         // Unlike the sky colour, an infinite cloud colour falls back to 1 and not 0. The finite 3
         // and -1 clamp to 2 and 0.
         c.colour = {kInf, 3, -1};
       },
       [](const CloudLayer& c) {
         return c.colour == std::array<float, 3>{1, 2, 0};
       }},
      {"shade NaN becomes 0.5",
       [](CloudLayer& c) {
         // The shade has a fallback of its own, 0.5, so the two colours cannot share one default.
         c.shade = {kNaN, 1, 1};
       },
       [](const CloudLayer& c) { return c.shade[0] == 0.5f; }},
      {"evolve -3", [](CloudLayer& c) { c.evolve = -3; },
       [](const CloudLayer& c) { return c.evolve == -1.0f; }},
  };
  // A frequency must be above zero: 0, -1 and NaN all take the substitute, whereas 3 clamps to 1.
  // The smallest subnormal is still positive and has to come through unchanged, so a minimum such
  // as 0.001 would break that case. Detail is held to 1 to 4 and octaves to 1 to 6.
  for (const Case& c : cases) {
    CloudLayer layer;
    c.change(layer);
    EXPECT_TRUE(c.check(sanitise_clouds(layer))) << c.name;
  }
  EXPECT_EQ(kFrequencySubstitute, 1.0f / 600.0f);
}

TEST(CloudLayerSanitise, AnyScriptLayerComesOutValid) {
  for (std::size_t trial = 0; trial < testing::kHostileTrials; ++trial) {
    std::size_t f = 0;
    CloudLayer c;
    c.base = hostile<float>(trial, f++);
    c.thickness = hostile<float>(trial, f++);
    c.cell = hostile<float>(trial, f++);
    c.detail = hostile_int<std::uint8_t>(trial, f++);
    c.frequency = hostile<float>(trial, f++);
    c.octaves = hostile_int<std::uint8_t>(trial, f++);
    c.towers = hostile<float>(trial, f++);
    c.drift_x = hostile<float>(trial, f++);
    c.drift_z = hostile<float>(trial, f++);
    c.evolve = hostile<float>(trial, f++);
    for (float& v : c.colour) v = hostile<float>(trial, f++);
    for (float& v : c.shade) v = hostile<float>(trial, f++);
    // is_valid is the judge here, so this test ties the two functions together: tightening
    // is_valid without the sanitiser, or loosening the sanitiser alone, can make it fail.
    EXPECT_TRUE(sanitise_clouds(c).is_valid()) << "trial " << trial;
  }
}

TEST(CloudLayerIsValid, LooserThanTheSanitiser) {
  struct Case {
    const char* name;
    void (*change)(CloudLayer&);
    bool valid;
  };
  const Case cases[] = {
      {"default", [](CloudLayer&) {}, true},
      {"frequency 3", [](CloudLayer& c) { c.frequency = 3; }, true},
      {"frequency 0", [](CloudLayer& c) { c.frequency = 0; }, false},
      {"frequency inf", [](CloudLayer& c) { c.frequency = kInf; }, false},
      {"base 50000", [](CloudLayer& c) { c.base = 50000; }, true},
      {"base NaN", [](CloudLayer& c) { c.base = kNaN; }, false},
      {"detail 5", [](CloudLayer& c) { c.detail = 5; }, false},
      {"octaves 0", [](CloudLayer& c) { c.octaves = 0; }, false},
      {"drift_z -64", [](CloudLayer& c) { c.drift_z = -64; }, true},
      {"drift_x NaN", [](CloudLayer& c) { c.drift_x = kNaN; }, false},
      {"evolve 1.5", [](CloudLayer& c) { c.evolve = 1.5f; }, false},
      {"shade 2.5", [](CloudLayer& c) { c.shade[2] = 2.5f; }, false},
      {"towers NaN", [](CloudLayer& c) { c.towers = kNaN; }, false},
  };
  // Frequency 3 and base 50000 are valid as they stand, although the sanitiser would turn them
  // into 1 and 30000. What is_valid refuses here is NaN, infinity, a frequency of 0, and detail,
  // octaves, evolve or shade outside their range.
  for (const Case& c : cases) {
    CloudLayer layer;
    c.change(layer);
    EXPECT_EQ(layer.is_valid(), c.valid) << c.name;
  }
}

TEST(CloudsSanitise, AmountsAndBase) {
  // c is not const because the base is changed twice below. The amounts run from 0 to 1, and a NaN
  // or infinite one becomes 0, so infinity does not mean full cover.
  Clouds c{.cover = 2,
           .darkness = kNaN,
           .base = 100000.0f,
           .ease_ticks = 5000,
           .stratocumulus = -1,
           .altocumulus = kInf,
           .cumulonimbus = 0.25f};
  const Clouds s = sanitise_cloud_state(c);
  EXPECT_EQ(s.cover, 1.0f);
  EXPECT_EQ(s.darkness, 0.0f);
  // The base has no upper bound here: 100000 is kept, though a cloud layer's base stops at 30000.
  EXPECT_EQ(s.base, 100000.0f);
  EXPECT_EQ(s.ease_ticks, 2400u);
  EXPECT_EQ(s.stratocumulus, 0.0f);
  EXPECT_EQ(s.altocumulus, 0.0f);
  EXPECT_EQ(s.cumulonimbus, 0.25f);
  c.base = kNaN;
  // A base that is not finite is removed, not replaced by a number, so callers must be ready for
  // an absent one.
  EXPECT_FALSE(sanitise_cloud_state(c).base.has_value());
  c.base = -kInf;
  EXPECT_FALSE(sanitise_cloud_state(c).base.has_value());
}

TEST(CloudsAndPrecipitationSanitise, AnyScriptValueLandsInRange) {
  for (std::size_t trial = 0; trial < testing::kHostileTrials; ++trial) {
    std::size_t f = 0;
    Clouds c;
    c.cover = hostile<float>(trial, f++);
    c.darkness = hostile<float>(trial, f++);
    c.base = hostile<float>(trial, f++);
    c.ease_ticks = hostile_int<std::uint32_t>(trial, f++);
    c.stratocumulus = hostile<float>(trial, f++);
    c.altocumulus = hostile<float>(trial, f++);
    c.cumulonimbus = hostile<float>(trial, f++);
    const Clouds s = sanitise_cloud_state(c);
    EXPECT_TRUE(in(s.cover, 0, 1) && in(s.darkness, 0, 1) && in(s.stratocumulus, 0, 1) &&
                in(s.altocumulus, 0, 1) && in(s.cumulonimbus, 0, 1) && s.ease_ticks <= 2400 &&
                (!s.base || std::isfinite(*s.base)))
        << "trial " << trial;

    // f carries on from the clouds, which used 0 to 6, so the precipitation fields draw with
    // different indices from 7 up.
    Precipitation p;
    p.burst.size = hostile<float>(trial, f++);
    p.burst.gravity = hostile<float>(trial, f++);
    p.burst.pos[1] = hostile<double>(trial, f++);
    p.burst.count = hostile_int<std::uint16_t>(trial, f++);
    p.rate = hostile<float>(trial, f++);
    p.above = hostile<float>(trial, f++);
    p.ease_ticks = hostile_int<std::uint32_t>(trial, f++);
    const Precipitation q = sanitise_precipitation(p);
    EXPECT_TRUE(q.burst.is_valid() && in(q.rate, 0, 4000) && in(q.above, 0, 64) &&
                q.ease_ticks <= 2400)
        << "trial " << trial;
  }
}

TEST(CloudMapSanitise, KeepsOnlyWellFormedMaps) {
  // The lengths are given apart from the size so that a case can make them disagree. Cell 8 is a
  // valid default that some cases overwrite, and the lists of single cloud kinds stay empty.
  const auto map = [](std::uint8_t size, std::size_t cover, std::size_t darkness) {
    CloudMap m;
    m.cell = 8;
    m.size = size;
    m.cover.assign(cover, 1);
    m.darkness.assign(darkness, 2);
    return m;
  };
  struct Case {
    const char* name;
    CloudMap map;
    bool kept;
    std::uint8_t size;
  };
  // A list for one cloud kind may be left empty, but if it is filled it needs size × size bytes
  // like the cover: 16 pass for size 4 and 15 sink the whole map.
  CloudMap alto = map(4, 16, 16);
  alto.altocumulus.assign(16, 3);
  CloudMap short_kind = map(4, 16, 16);
  short_kind.cumulonimbus.assign(15, 3);
  CloudMap cell0 = map(4, 16, 16);
  cell0.cell = 0;
  CloudMap cell_neg = map(4, 16, 16);
  cell_neg.cell = -1;
  CloudMap cell_inf = map(4, 16, 16);
  cell_inf.cell = kInf;
  CloudMap cell_tiny = map(4, 16, 16);
  // A cell has to be finite and above zero, with no smaller limit than that, so the smallest
  // subnormal is kept.
  cell_tiny.cell = std::numeric_limits<float>::denorm_min();
  CloudMap origin_nan = map(4, 16, 16);
  origin_nan.origin_x = kNaN;
  CloudMap origin_z_inf = map(4, 16, 16);
  origin_z_inf.origin_z = -kInf;
  const Case cases[] = {
      {"size 4, plain", map(4, 16, 16), true, 4},
      {"darkness 15 bytes", map(4, 16, 15), false, 0},
      {"altocumulus 16 bytes", alto, true, 4},
      {"cumulonimbus 15 bytes", short_kind, false, 0},
      {"cell 0", cell0, false, 0},
      {"cell -1", cell_neg, false, 0},
      {"cell inf", cell_inf, false, 0},
      {"cell subnormal", cell_tiny, true, 4},
      {"origin_x NaN", origin_nan, false, 0},
      {"origin_z -inf", origin_z_inf, false, 0},
      {"size 0", map(0, 0, 0), false, 0},
      {"size 20, 400 bytes", map(20, 400, 400), false, 0},
      {"size 20, 256 bytes", map(20, 256, 256), true, 16},
      {"size 16", map(16, 256, 256), true, 16},
  };
  // The size is cut to 16 before the lengths are compared. A map of size 20 with 20 × 20 = 400
  // bytes is therefore refused, while one with 16 × 16 = 256 bytes is kept and comes out as size
  // 16.
  for (const Case& c : cases) {
    const auto out = sanitise_cloud_map(c.map);
    // A wrong outcome ends the test here. The fields are read only when a map was kept.
    ASSERT_EQ(out.has_value(), c.kept) << c.name;
    if (out) {
      EXPECT_EQ(out->size, c.size) << c.name;
      // The bytes must come through untouched, for only the size may differ from the input.
      EXPECT_EQ(out->cover, c.map.cover) << c.name;
      EXPECT_EQ(out->altocumulus, c.map.altocumulus) << c.name;
    }
  }
}

TEST(AtmosphereWire, ByteForms) {
  CloudLayer layer;
  // 14 floats of 4 bytes plus one byte each for detail and octaves: 56 + 2 = 58.
  EXPECT_EQ(proto::encode_to_vec(layer).size(), 58u);
  // An absent optional is a single 0 byte with nothing after it.
  EXPECT_EQ(proto::encode_to_vec(std::optional<CloudLayer>{}), (std::vector<std::uint8_t>{0}));

  SkyModifier m;
  m.stars = 0.5f;
  m.ease_ticks = 300;
  auto bytes = proto::encode_to_vec(m);
  // Seven floats fill bytes 0 to 27, stars takes a marker and 4 bytes, light_floor one marker, and
  // the ease two bytes. The assertion stops the test before the indexing below could run past the
  // end.
  ASSERT_EQ(bytes.size(), 7u * 4u + 5u + 1u + 2u);
  EXPECT_EQ(bytes[28], 1);     // stars present
  EXPECT_EQ(bytes[33], 0);     // light_floor absent
  // 300 is 2 × 128 + 44. The low seven bits go first with the continue bit set, 0x2C + 0x80 =
  // 0xAC, and the next byte holds 2.
  EXPECT_EQ(bytes[34], 0xAC);  // ease varint 300
  EXPECT_EQ(proto::decode_prefix<SkyModifier>(bytes).value(), m);

  const Flash flash{.intensity = 1, .colour = {1, 1, 1}, .attack_ticks = 100, .decay_ticks = 400};
  bytes = proto::encode_to_vec(flash);
  // Four floats make 16 bytes. 100 is below 128 and fits in one varint byte, while 400 needs two.
  EXPECT_EQ(bytes.size(), 16u + 1u + 2u);
  EXPECT_EQ(proto::decode_prefix<Flash>(bytes).value(), flash);

  const Rainbow rainbow{.intensity = 0.5f, .ease_ticks = 7};
  // 0.5 is 0x3F000000 as a float and its lowest byte is written first, so the 3F comes last,
  // followed by the ease of 7.
  EXPECT_EQ(proto::encode_to_vec(rainbow), (std::vector<std::uint8_t>{0, 0, 0, 0x3F, 7}));

  Clouds clouds{.cover = 1,
                .darkness = 0,
                .base = {},
                .ease_ticks = 1,
                .stratocumulus = 0,
                .altocumulus = 0,
                .cumulonimbus = 0};
  bytes = proto::encode_to_vec(clouds);
  EXPECT_EQ(bytes.size(), 8u + 1u + 1u + 12u);
  // Byte 8 follows the two floats for cover and darkness, and marks the base as absent.
  EXPECT_EQ(bytes[8], 0);

  Precipitation p;
  // The burst takes 71 bytes, rate and above 4 each, and the default ease fits in one varint byte.
  EXPECT_EQ(proto::encode_to_vec(p).size(), 71u + 8u + 1u);

  CloudMap map;
  map.cell = 4;
  map.size = 2;
  map.cover = {1, 2, 3, 4};
  map.darkness = {5, 6, 7, 8};
  bytes = proto::encode_to_vec(map);
  // Three floats and the size make 13 bytes. Cover and darkness are a length byte and 4 values
  // each, and the last 3 bytes are the zero lengths of the lists left empty, 26 in all.
  ASSERT_EQ(bytes.size(), 13u + 5u + 5u + 3u);
  EXPECT_EQ(bytes[12], 2);
  // The list's length comes before its contents, so byte 13 is the 4 and byte 14 the first cover
  // value.
  EXPECT_EQ(bytes[13], 4);
  EXPECT_EQ(bytes[14], 1);
  const CloudMap copy = map;
  EXPECT_EQ(proto::decode_prefix<CloudMap>(bytes).value(), copy);
}

}  // namespace
}  // namespace orrvik_core::atmosphere
