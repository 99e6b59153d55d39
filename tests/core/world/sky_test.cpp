/*
 * Covers the seeded star catalogue, the search for the star nearest to a line of view, the turning
 * of the sky with time, and the frame used for sight lines. Golden values are compared bit for
 * bit, so a change in draw order or rounding shows up even when the result still looks plausible.
 * Other tests check ranges, ties and inputs that have no direction or do not fit their type.
 */
#include "core/world/sky.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "core/base/codec.h"
#include "core/world/sight.h"

namespace orrvik_core {
namespace {

using sky::StarRecord;
using sky::UniversalPos;

// FNV-1a over every star's coordinates, id and the bit patterns of its two floats.
std::uint64_t fingerprint(const std::vector<StarRecord>& stars) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  // Takes a whole 64-bit word per step, not a byte, so the goldens differ from a bytewise FNV-1a
  // of the same data. Order counts: the same stars in another order give another hash.
  const auto mix = [&](std::uint64_t v) {
    h ^= v;
    h *= 0x100000001b3ull;
  };
  for (const StarRecord& s : stars) {
    mix(static_cast<std::uint64_t>(s.position.x));
    mix(static_cast<std::uint64_t>(s.position.y));
    mix(static_cast<std::uint64_t>(s.position.z));
    mix(s.id);
    mix(std::bit_cast<std::uint32_t>(s.magnitude));
    mix(std::bit_cast<std::uint32_t>(s.warmth));
  }
  return h;
}

// Expected values come from an independent step-by-step model of the same rules.
struct Golden {
  std::uint64_t seed;
  std::uint64_t fingerprint;
  StarRecord first;
  StarRecord last;
  UniversalPos world;
  std::uint32_t seen_id;
  // Kept as float bits so that the comparison is exact.
  std::uint32_t seen_alignment;
};
const Golden kGoldens[] = {
    {0,
     0xf0d49fe59c9be0c2ull,
     StarRecord{{491636753082275, -172286748886108, -812506914138794},
                16,
                std::bit_cast<float>(0x3ea24a95u),
                std::bit_cast<float>(0x3e33f6c4u)},
     StarRecord{{-344807267189025, 274052739143371, 438633799552917},
                2063,
                std::bit_cast<float>(0x3e4856a1u),
                std::bit_cast<float>(0x3f7adcacu)},
     {65768361091613, -27943909168243, -222905576229095},
     1475,
     0x3f7f9e31u},
    {0x0123456789ABCDEFull,
     0xb0b3973813e24f4cull,
     StarRecord{{-737663865089416, 185517907142639, -188183784484863},
                16,
                std::bit_cast<float>(0x3f4c8b66u),
                std::bit_cast<float>(0x3f7d6679u)},
     StarRecord{{-502116084098815, 622565031051635, -563183546066284},
                2063,
                std::bit_cast<float>(0x329b7542u),
                std::bit_cast<float>(0x3e1b99a8u)},
     {-269488096237182, -2762794494628, 115438520908355},
     794,
     0x3f7fd947u},
};

TEST(StarCatalog, GoldenCatalogues) {
  for (const Golden& g : kGoldens) {
    const auto stars = sky::star_catalog(g.seed);
    ASSERT_EQ(stars.size(), 2048u);
    // The hash covers every star but says nothing about what changed; the first and last records
    // give a readable difference.
    EXPECT_EQ(fingerprint(stars), g.fingerprint) << g.seed;
    EXPECT_EQ(stars.front(), g.first) << g.seed;
    EXPECT_EQ(stars.back(), g.last) << g.seed;
    EXPECT_EQ(sky::default_position(g.seed), g.world) << g.seed;
    // A second call with the same seed must repeat the list, so no state may carry over between
    // calls.
    EXPECT_EQ(sky::star_catalog(g.seed), stars);

    // The look vector is slightly shorter than 1, so the expected alignments also depend on it
    // being normalised.
    const auto seen =
        sky::star_in_view(stars, UniversalPos{123456789, -987654321, 5}, {0.3f, -0.5f, 0.8f}, 0.7f);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->id, g.seen_id);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(seen->alignment), g.seen_alignment);
  }
}

TEST(StarCatalog, StarsLieInTheBallWithRangedFloats) {
  for (std::uint64_t seed : {1ull, 99ull, ~0ull}) {
    const auto stars = sky::star_catalog(seed);
    ASSERT_EQ(stars.size(), 2048u);
    for (std::size_t i = 0; i < stars.size(); ++i) {
      const StarRecord& s = stars[i];
      EXPECT_EQ(s.id, 16u + i);
      // 1e15 is the radius of the ball in position units. Scaling first turns the check into one
      // against 1, with a little slack for rounding.
      const double x = static_cast<double>(s.position.x) / 1e15;
      const double y = static_cast<double>(s.position.y) / 1e15;
      const double z = static_cast<double>(s.position.z) / 1e15;
      EXPECT_LE(x * x + y * y + z * z, 1.0 + 1e-6) << i;
      EXPECT_TRUE(s.magnitude >= 0.0f && s.magnitude < 1.0f);
      EXPECT_TRUE(s.warmth >= 0.0f && s.warmth < 1.0f);
    }
    EXPECT_NE(sky::default_position(seed), UniversalPos{});
  }
}

TEST(SamplePosition, SmallRadii) {
  // All draws below come from this one stream, so repeated calls with the same radius see
  // different points.
  detgen::StreamRng stream(5, 0, 0, 0, "test");
  EXPECT_EQ(sky::sample_position(stream, 0), UniversalPos{});
  for (int i = 0; i < 100; ++i) {
    const UniversalPos p = sky::sample_position(stream, 1);
    // Draws are inside the unit ball and truncate toward zero, so only ±1 on an axis
    // exactly at the ball's edge could survive; nothing else but 0.
    EXPECT_LE(std::abs(p.x) + std::abs(p.y) + std::abs(p.z), 1) << i;
  }
  // A radius at the i64 limit saturates rather than overflowing.
  for (int i = 0; i < 20; ++i) {
    // As a double this radius rounds up to 2^63, one more than an int64 can hold, so a point near
    // the edge could not be converted without the clamp.
    const UniversalPos p = sky::sample_position(stream, std::numeric_limits<std::int64_t>::max());
    EXPECT_NE(p, UniversalPos{}) << i;
  }
}

TEST(Turn, TimeOfDayModuloOne) {
  struct Case {
    float t;
    std::uint32_t cos_bits, sin_bits;
  };
  // The angle is t - 0.25 of a full turn: 0.25 gives (1, 0) and 0 gives (0, -1). 1.25 and -0.75
  // both wrap to 0.25. Comparing bits also tells -0 from 0, which a float comparison would not.
  const Case cases[] = {
      {0.25f, 0x3f800000u, 0x0u},         {0.5f, 0x80000000u, 0x3f800000u},
      {0.0f, 0x0u, 0xbf800000u},          {0.7f, 0xbf737840u, 0x3e9e375du},
      {1.25f, 0x3f800000u, 0x0u},         {-0.75f, 0x3f800000u, 0x0u},
      {0.123f, 0x3f32baedu, 0xbf374791u},
  };
  for (const Case& c : cases) {
    const auto [cs, sn] = sky::turn(c.t);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(cs), c.cos_bits) << c.t;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(sn), c.sin_bits) << c.t;
  }
  for (float t : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                  -std::numeric_limits<float>::infinity()}) {
    // A non-finite time gives a zero pair, not a rotation, and never NaN.
    EXPECT_EQ(sky::turn(t), (std::pair<float, float>{0.0f, 0.0f}));
  }
}

TEST(StarInView, EdgesAndDeadAhead) {
  const std::vector<StarRecord> stars = {
      {{1000, 0, 0}, 16, 0, 0},
      {{0, 1000, 0}, 17, 0, 0},
      {{0, 0, 1000}, 18, 0, 0},
      {{1000, 0, 0}, 19, 0, 0},  // same direction as 16: the earlier star wins
  };
  const UniversalPos origin{};
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // A zero, infinite or NaN look vector has no direction, so nothing is found even though stars
  // exist.
  EXPECT_EQ(sky::star_in_view(stars, origin, {0, 0, 0}, 0.25f), std::nullopt);
  EXPECT_EQ(sky::star_in_view(stars, origin, {kInf, 0, 0}, 0.25f), std::nullopt);
  EXPECT_EQ(
      sky::star_in_view(stars, origin, {std::numeric_limits<float>::quiet_NaN(), 1, 0}, 0.25f),
      std::nullopt);
  EXPECT_EQ(sky::star_in_view({}, origin, {1, 0, 0}, 0.25f), std::nullopt);

  // At time 0.25 the sky has not turned: looking along +x finds star 16 dead ahead.
  EXPECT_EQ(sky::star_in_view(stars, origin, {5, 0, 0}, 0.25f), (sky::StarSighting{16, 1.0f}));
  // Alignment is exactly 1 for a vector of length 2, so length does not count.
  EXPECT_EQ(sky::star_in_view(stars, origin, {0, 0, 2}, 0.25f), (sky::StarSighting{18, 1.0f}));
  // At 0.5 the view turns a quarter about z: +x looks where +y was.
  EXPECT_EQ(sky::star_in_view(stars, origin, {1, 0, 0}, 0.5f)->id, 17u);
  // An observer on star 16 skips it (and 19, at the same place).
  EXPECT_EQ(sky::star_in_view(stars, UniversalPos{1000, 0, 0}, {1, 0, 0}, 0.25f)->id, 17u);
  // The only star sits where the observer stands and so has no direction, which leaves no
  // candidate.
  const std::vector<StarRecord> lonely = {{{7, 7, 7}, 16, 0, 0}};
  EXPECT_EQ(sky::star_in_view(lonely, UniversalPos{7, 7, 7}, {1, 0, 0}, 0.25f), std::nullopt);
  // Differences wrap at 64 bits instead of overflowing.
  const std::vector<StarRecord> far = {
      {{1000, 0, 0}, 16, 0, 0}, {{std::numeric_limits<std::int64_t>::max(), 0, 0}, 17, 0, 0}};
  // The difference for star 17 is the largest int64 plus 10, which wraps to a large negative
  // number. The star therefore appears towards -x, dead ahead, while star 16 lies behind.
  EXPECT_EQ(sky::star_in_view(far, UniversalPos{-10, 0, 0}, {-1, 0, 0}, 0.25f)->id, 17u);
}

TEST(UniversalPosWire, ThreeZigzagVarints) {
  // Zigzag maps 0, -1, 1 to 0, 1, 2, so small negative numbers also stay at one byte.
  EXPECT_EQ(proto::encode_to_vec(UniversalPos{0, -1, 1}), (std::vector<std::uint8_t>{0, 1, 2}));
}

TEST(SightFrame, Table) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  // The chunk is that of the first point, rounded down: -0.5 lies in chunk -1, which starts at
  // -16. Both points are then measured from that corner in thirds of a block: 15.5 * 3 = 46.5 and
  // 17 * 3 = 51.
  const auto f = sight::frame({-0.5, 0, 0}, {1, 2, 3});
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->chunk, (ChunkPos{-1, 0, 0}));
  EXPECT_EQ(f->from, (std::array<float, 3>{46.5f, 0, 0}));
  EXPECT_EQ(f->to, (std::array<float, 3>{51, 6, 9}));

  EXPECT_TRUE(sight::frame({10, 20, 30}, {10, 20, 94}).has_value());  // exactly 64 apart
  EXPECT_FALSE(sight::frame({10, 20, 30}, {10, 20, 94.001}).has_value());
  EXPECT_FALSE(sight::frame({kNaN, 0, 0}, {0, 0, 0}).has_value());
  EXPECT_FALSE(sight::frame({0, 0, 0}, {0, std::numeric_limits<double>::infinity(), 0}));

  // 1e12 / 16 is far beyond an int32, so the x and z chunks stop at its limits. The y axis is
  // still exact: 33.25 is 1.25 above chunk 2, and 1.25 * 3 = 3.75.
  const auto far = sight::frame({-1e12, 33.25, 1e12}, {-1e12, 34, 1e12});
  ASSERT_TRUE(far.has_value());
  EXPECT_EQ(far->chunk, (ChunkPos{std::numeric_limits<std::int32_t>::min(), 2,
                                  std::numeric_limits<std::int32_t>::max()}));
  EXPECT_EQ(far->from[1], 3.75f);
  EXPECT_EQ(far->to[1], 6.0f);
}

}  // namespace
}  // namespace orrvik_core
