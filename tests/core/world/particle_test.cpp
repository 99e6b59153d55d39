/*
 * Exercises particle bursts and badges in two ways: how values are forced or checked against their
 * ranges, and how they are laid out as bytes. The tests start from one in-range burst and alter
 * it, wrapping it in an emission where sanitising is under test. What sanitising returns must also
 * pass the burst's own validity check, so the two have to agree on every range. The wire tests
 * patch bytes at fixed offsets, which hold only while the count fits in one varint byte.
 */
#include "core/world/particle.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "core/base/codec.h"
#include "tests/core/support/hostile.h"

namespace orrvik_core {
namespace {

using particle::Burst;
using particle::Emission;
using testing::hostile;
using testing::kInf;
using testing::kInf64;
using testing::kNaN;
using testing::kNaN64;
using testing::hostile_int;


Burst plain_burst() {
  Burst b;
  b.pos = {1, 2, 3};
  b.count = 10;
  b.colour = {1, 2, 3, 4};
  b.size = 1;
  b.lifetime = 2;
  b.velocity = {0, 1, 0};
  b.spread = 1;
  b.area = {1, 1, 1};
  b.gravity = -9;
  return b;
}

Emission emission_of(Burst b, float radius = 10) {
  return Emission{.domain = "overworld", .burst = b, .radius = radius, .player = {}};
}

TEST(ParticleSanitise, ForcesEachFieldIntoItsRange) {
  Burst b = plain_burst();
  // Each coordinate is judged alone: NaN and infinity become 0 while the finite 5 beside them is
  // kept.
  b.pos = {kNaN64, 5, kInf64};
  b.count = 300;
  // NaN has no nearest bound, so each field has its own fallback: 0.1 for size here, 32 for the
  // radius, and 1 for lifetime further down.
  b.size = kNaN;
  b.lifetime = -1;
  // -100 is clamped to -64, but infinity becomes 0 and not 64, because non-finite input takes the
  // fallback instead of the nearest bound. Gravity of minus infinity goes to 0 in the same way.
  b.velocity = {-100, kInf, 63};
  b.spread = 65;
  b.area = {-1, 20, 3};
  b.gravity = -kInf;
  identity::PlayerUuid who;
  who.bytes[0] = 7;
  Emission e = emission_of(b, kNaN);
  e.player = who;
  const Emission s = particle::sanitise(e);

  EXPECT_EQ(s.burst.pos, (std::array<double, 3>{0, 5, 0}));
  EXPECT_EQ(s.burst.count, 256);
  EXPECT_EQ(s.burst.size, 0.1f);
  EXPECT_EQ(s.burst.lifetime, 0.0f);
  EXPECT_EQ(s.burst.velocity, (std::array<float, 3>{-64, 0, 63}));
  EXPECT_EQ(s.burst.spread, 64.0f);
  EXPECT_EQ(s.burst.area, (std::array<float, 3>{0, 16, 3}));
  EXPECT_EQ(s.burst.gravity, 0.0f);
  EXPECT_EQ(s.radius, 32.0f);
  // Untouched fields.
  EXPECT_EQ(s.domain, "overworld");
  EXPECT_EQ(s.player, who);
  EXPECT_EQ(s.burst.colour, b.colour);

  // The burst still carries the bad values set above; only the fields changed here are checked
  // again, now at their upper bound or fallback.
  b.size = 9;
  b.lifetime = kNaN;
  const Emission t = particle::sanitise(emission_of(b, 500));
  EXPECT_EQ(t.burst.size, 4.0f);
  EXPECT_EQ(t.burst.lifetime, 1.0f);
  EXPECT_EQ(t.radius, 128.0f);
}

TEST(ParticleSanitise, AnyScriptBurstComesOutValid) {
  for (std::size_t trial = 0; trial < testing::kHostileTrials; ++trial) {
    Burst b;
    // Gives every draw within a trial its own field index.
    std::size_t f = 0;
    for (double& c : b.pos) c = hostile<double>(trial, f++);
    b.count = hostile_int<std::uint16_t>(trial, f++);
    b.size = hostile<float>(trial, f++);
    b.lifetime = hostile<float>(trial, f++);
    for (float& v : b.velocity) v = hostile<float>(trial, f++);
    b.spread = hostile<float>(trial, f++);
    for (float& a : b.area) a = hostile<float>(trial, f++);
    b.gravity = hostile<float>(trial, f++);
    const Emission s = particle::sanitise(emission_of(b, hostile<float>(trial, f++)));
    EXPECT_TRUE(s.burst.is_valid()) << "trial " << trial;
    // The radius belongs to the emission, so the burst's is_valid says nothing about it.
    EXPECT_TRUE(s.radius >= 0.0f && s.radius <= 128.0f) << "trial " << trial;
  }
}

TEST(BurstIsValid, ChecksEveryRangedField) {
  struct Case {
    const char* name;
    // Lambdas without captures convert to this plain function pointer. Each one edits a fresh
    // plain burst, so a wrong verdict points at a single field.
    void (*change)(Burst&);
    bool valid;
  };
  const Case cases[] = {
      {"plain", [](Burst&) {}, true},
      {"count 256", [](Burst& b) { b.count = 256; }, true},
      {"count 257", [](Burst& b) { b.count = 257; }, false},
      {"spread -0.5", [](Burst& b) { b.spread = -0.5f; }, false},
      {"gravity -64", [](Burst& b) { b.gravity = -64; }, true},
      {"gravity -64.5", [](Burst& b) { b.gravity = -64.5f; }, false},
      {"pos 1e300", [](Burst& b) { b.pos[0] = 1e300; }, true},
      {"pos inf", [](Burst& b) { b.pos[2] = kInf64; }, false},
      {"size NaN", [](Burst& b) { b.size = kNaN; }, false},
      {"size 4.01", [](Burst& b) { b.size = 4.01f; }, false},
      {"lifetime 30", [](Burst& b) { b.lifetime = 30; }, true},
      {"lifetime inf", [](Burst& b) { b.lifetime = kInf; }, false},
      {"velocity -64", [](Burst& b) { b.velocity[1] = -64; }, true},
      {"velocity NaN", [](Burst& b) { b.velocity[1] = kNaN; }, false},
      {"area -0", [](Burst& b) { b.area[0] = -0.0f; }, true},
      {"area 16.5", [](Burst& b) { b.area[2] = 16.5f; }, false},
      {"colour and texture unchecked",
       [](Burst& b) {
         b.colour = {255, 255, 255, 255};
         b.texture = particle::ContentHash{};
       },
       true},
  };
  for (const Case& c : cases) {
    Burst b = plain_burst();
    c.change(b);
    EXPECT_EQ(b.is_valid(), c.valid) << c.name;
  }
}

TEST(BurstWire, LayoutAndRoundTrip) {
  Burst b = plain_burst();
  // 100 fits in one varint byte and 256 needs two, hence 71 and then 72 bytes. The 71 are 24 for
  // pos, 1 for count, 4 for colour, 40 for the ten other floats, and 1 each for collide and the
  // texture tag.
  b.count = 100;
  EXPECT_EQ(proto::encode_to_vec(b).size(), 71u);
  b.count = 256;
  const auto bytes = proto::encode_to_vec(b);
  ASSERT_EQ(bytes.size(), 72u);
  // pos, then the count varint 80 02, then the colour bytes.
  EXPECT_EQ(bytes[24], 0x80);
  EXPECT_EQ(bytes[25], 0x02);
  EXPECT_EQ(bytes[26], 1);
  EXPECT_EQ(bytes.back(), 0x00);  // texture absent

  b.texture = particle::ContentHash{};
  b.texture->fill(0xAB);
  b.collide = true;
  const auto with_texture = proto::encode_to_vec(std::vector<Burst>{b, plain_burst()});
  // One byte for the vector's length, then 72 + 32 = 104 for the burst with a two-byte count and a
  // texture hash, then 71 for the plain one.
  EXPECT_EQ(with_texture.size(), 1u + 104u + 71u);
  EXPECT_EQ(with_texture[0], 2);
  const auto back = proto::decode_prefix<std::vector<Burst>>(with_texture);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, (std::vector<Burst>{b, plain_burst()}));
}

TEST(BurstWire, ReaderRefusesMalformedBytes) {
  const auto good = proto::encode_to_vec(plain_burst());
  struct Case {
    const char* name;
    std::size_t at;
    std::uint8_t byte;
  };
  // Offsets: count at 24 (one byte for 10), collide at 69, texture tag at 70.
  const Case cases[] = {
      {"collide 2", 69, 2},
      {"texture tag 2", 70, 2},
  };
  for (const Case& c : cases) {
    auto bytes = good;
    // The length stays right, so a refusal can only come from the value of the byte, which may be
    // 0 or 1.
    bytes[c.at] = c.byte;
    EXPECT_FALSE(proto::decode_prefix<Burst>(bytes).has_value()) << c.name;
  }
  // A count varint of 4 bytes, and one whose third byte exceeds 16 bits.
  std::vector<std::uint8_t> long_count(good.begin(), good.begin() + 24);
  // These bytes would add up to 0, so it is the length that is refused: 16 bits never need more
  // than three varint bytes.
  for (std::uint8_t b : {0x80, 0x80, 0x80, 0x00}) long_count.push_back(b);
  // Picks up at 25 to leave out the original count byte and keep the rest intact.
  long_count.insert(long_count.end(), good.begin() + 25, good.end());
  EXPECT_TRUE(proto::decode_prefix<Burst>(long_count).error().is<proto::decode_error::BadVarint>());
  std::vector<std::uint8_t> wide_count(good.begin(), good.begin() + 24);
  // This is 16383 + 4 * 16384 = 81919, past 65535. A third byte of 03 would be the largest that
  // fits.
  for (std::uint8_t b : {0xFF, 0xFF, 0x04}) wide_count.push_back(b);
  wide_count.insert(wide_count.end(), good.begin() + 25, good.end());
  EXPECT_TRUE(proto::decode_prefix<Burst>(wide_count).error().is<proto::decode_error::BadVarint>());
  // The cuts run 0, 7, up to 70, all short of the 71 bytes needed, so even a burst missing only
  // its last byte must report the end of input.
  for (std::size_t cut = 0; cut < good.size(); cut += 7) {
    const std::vector<std::uint8_t> part(good.begin(), good.begin() + cut);
    EXPECT_TRUE(proto::decode_prefix<Burst>(part).error().is<proto::decode_error::UnexpectedEnd>())
        << cut;
  }
}

TEST(BadgeWire, FieldsInOrder) {
  particle::Badge badge{.entity = 300,
                        .picture = {},
                        .count = 3,
                        .seconds = 1.0f,
                        .size = 2.0f,
                        .colour = {9, 8, 7, 6}};
  badge.picture.fill(0x11);
  const auto bytes = proto::encode_to_vec(badge);
  // Entity 300 takes two varint bytes, AC 02. That puts the picture at 2 to 33, count at 34,
  // seconds at 35, size at 39 and colour at 43.
  ASSERT_EQ(bytes.size(), 2u + 32u + 1u + 4u + 4u + 4u);
  EXPECT_EQ(bytes[0], 0xAC);
  EXPECT_EQ(bytes[1], 0x02);
  EXPECT_EQ(bytes[2], 0x11);
  EXPECT_EQ(bytes[34], 3);
  EXPECT_EQ(bytes[38], 0x3F);  // 1.0f ends in 3F
  EXPECT_EQ(bytes[43], 9);
  EXPECT_EQ(proto::decode_prefix<particle::Badge>(bytes).value(), badge);
}

}  // namespace
}  // namespace orrvik_core
