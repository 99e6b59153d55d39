// The star field's binning: what each star looks like from the observer, which bins hold it,
// the 64-star cap, observers anywhere in the 64-bit range, and when the field rebuilds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <vector>

#include "client/render/stars.h"

namespace client::render::clouds {
namespace stars_test {

using orrvik_core::sky::StarRecord;
using orrvik_core::sky::UniversalPos;

// The two ends lie 2^64 − 1 apart, which no signed 64-bit difference can hold.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Stars made here share one id, so the id cannot tell them apart when brightness ties.
StarRecord star_at(UniversalPos at, float magnitude, float warmth = 0) {
  return {.position = at, .id = 16, .magnitude = magnitude, .warmth = warmth};
}

// A star `distance` blocks from `observer` along `direction` (unit).
StarRecord star_along(const UniversalPos& observer, const Vec3& direction, double distance,
                      float magnitude, float warmth = 0) {
  // Coordinates are rounded to whole blocks, so a short distance bends the direction noticeably.
  // Tests that need the direction itself either use long distances or read it back from the binned
  // entry.
  return star_at({observer.x + std::llround(direction[0] * distance),
                  observer.y + std::llround(direction[1] * distance),
                  observer.z + std::llround(direction[2] * distance)},
                 magnitude, warmth);
}

// Every distinct entry of the list.
std::set<std::uint32_t> lights_of(const BinnedStars& binned) {
  // A star near a bin border is listed once per bin that holds it. The set folds those copies
  // together, leaving one value if they agree.
  std::set<std::uint32_t> out;
  for (const StarEntry& e : binned.list) out.insert(e.light);
  return out;
}

// Bins are numbered row by row, with v choosing the row: u = 0.5 and v = 10.5 / 32 give 10 × 32 +
// 16 = 336. Both inputs must be below 1, as u = 1 would spill into the next row.
std::uint32_t bin_of(float u, float v) {
  return std::uint32_t(v * 32) * kStarBinSide + std::uint32_t(u * 32);
}

TEST(BinStars, EachStarShowsWithTheBrightnessOfItsDistance) {
  // Brightness √(luminosity / ((d / 10¹⁵)² + 1)) × 0.82 + 0.18, as 16-bit unorm, by hand.
  const struct {
    UniversalPos offset;
    float magnitude;
    float warmth;
    std::uint32_t brightness;
    // Warmth is rounded to the nearest step: 0.5 × 65535 = 32767.5 becomes 32768.
    std::uint32_t warmth_bits;
  } kCases[] = {
      {{1'000'000'000'000'000, 0, 0}, 1.0f, 0.0f, 49795, 0},       // half before the root
      {{0, 0, -1'000'000'000'000'000}, 0.0f, 1.0f, 11796, 65535},  // 0.18 for the darkest
      {{0, 1, 0}, 1.0f, 0.5f, 65535, 32768},                       // next door
      {{0, 3'000'000'000'000'000, 0}, 0.5f, 0.25f, 23813, 16384},  // a twentieth
  };
  for (const auto& c : kCases) {
    // An observer away from zero makes sure that the offset counts and not the star's absolute
    // position.
    const UniversalPos observer{5, -7, 11};
    const StarRecord star =
        star_at({observer.x + c.offset.x, observer.y + c.offset.y, observer.z + c.offset.z},
                c.magnitude, c.warmth);
    const BinnedStars binned = bin_stars(std::span(&star, 1), observer);
    ASSERT_FALSE(binned.list.empty());
    // Brightness fills the low 16 bits and warmth the high 16. Comparing with a set of one value
    // also shows that the copies in different bins are identical.
    EXPECT_EQ(lights_of(binned), (std::set{c.brightness | (c.warmth_bits << 16)}))
        << c.offset.x << " " << c.offset.y << " " << c.offset.z;
  }
}

TEST(BinStars, TheOffsetGivesTheDirectionAndAStarAtTheObserverIsSkipped) {
  const UniversalPos observer{1, 2, 3};
  // The first star has a zero offset, which cannot be normalised. The second is a 3-4-5 triangle
  // of length 5 × 10¹⁵, so its direction is (0.6, 0.8, 0).
  const std::vector<StarRecord> stars{
      star_at(observer, 1.0f),
      star_at({1 + 3'000'000'000'000'000, 2 + 4'000'000'000'000'000, 3}, 0.3f)};
  const BinnedStars binned = bin_stars(stars, observer);
  ASSERT_FALSE(binned.list.empty());
  for (const StarEntry& e : binned.list) {
    EXPECT_EQ(e.direction, (Vec3{0.6f, 0.8f, 0.0f}));
    EXPECT_EQ(e.light, binned.list.front().light);
  }

  const BinnedStars alone = bin_stars(std::span(stars).first(1), observer);
  EXPECT_TRUE(alone.list.empty());
  for (const StarBin& bin : alone.bins) EXPECT_EQ(bin.count, 0u);
}

TEST(BinStars, ObserversAtTheEndsOfTheRangeGiveFiniteDirections) {
  // A generated catalogue supplies ordinary stars, and the three added ones sit on the corners and
  // edges of the range. Some observers coincide with one of those and see it skipped.
  std::vector<StarRecord> stars = orrvik_core::sky::star_catalog(7);
  stars.push_back(star_at({kMin, kMin, kMin}, 0.5f));
  stars.push_back(star_at({kMax, kMax, kMax}, 0.5f));
  stars.push_back(star_at({kMax, kMin, 0}, 0.5f));
  for (const UniversalPos observer :
       {UniversalPos{kMin, kMin, kMin}, UniversalPos{kMax, kMax, kMax},
        UniversalPos{kMax, kMin, kMax}, UniversalPos{0, kMax, kMin}}) {
    const BinnedStars binned = bin_stars(stars, observer);
    EXPECT_FALSE(binned.list.empty());
    for (const StarEntry& e : binned.list) {
      const float length =
          std::sqrt(e.direction[0] * e.direction[0] + e.direction[1] * e.direction[1] +
                    e.direction[2] * e.direction[2]);
      ASSERT_TRUE(std::isfinite(length));
      EXPECT_NEAR(length, 1.0f, 1e-6f);
    }
  }
  // The whole 64-bit span apart: straight along −x, at the floor brightness.
  const StarRecord far = star_at({kMin, 0, 0}, 1.0f);
  // In wrapping 64-bit arithmetic kMin − kMax is +1, which would put the star one block away along
  // +x at full brightness. Expecting −x at the floor catches that.
  const BinnedStars binned = bin_stars(std::span(&far, 1), UniversalPos{kMax, 0, 0});
  ASSERT_FALSE(binned.list.empty());
  EXPECT_EQ(binned.list.front().direction, (Vec3{-1, 0, 0}));
  // At about 1.8 × 10¹⁹ blocks the root term still adds roughly 4.4e-5 above the floor, so the
  // tolerance has to allow for it.
  EXPECT_NEAR(binned.list.front().brightness(), kStarFloor, 1e-4f);
}

TEST(BinStars, EveryBinHoldsTheStarsWithinItsReach) {
  // The rule written out plainly (every bin against every star) against the binning.
  const std::vector<StarRecord> stars = orrvik_core::sky::star_catalog(11);
  const UniversalPos observer{123'456'789, -987'654'321, 5};
  const BinnedStars binned = bin_stars(stars, observer);
  std::vector<StarEntry> seen;
  for (const StarRecord& s : stars) {
    // Binning a star by itself yields its direction and packed light without the 64-star cap
    // getting in the way. Its entries are alike, so the first will do.
    const BinnedStars one = bin_stars(std::span(&s, 1), observer);
    if (!one.list.empty()) seen.push_back(one.list.front());
  }
  ASSERT_LE(binned.list.size(), std::size_t{kMaxStarEntries});
  for (std::uint32_t b = 0; b < kStarBins; ++b) {
    const float u = float(b % 32), v = float(b / 32);
    const Vec3 centre = octahedral_direction({(u + 0.5f) / 32, (v + 0.5f) / 32});
    // The bin's radius is the largest straight-line distance from its centre to its four corners
    // and four edge midpoints, measured between points on the unit sphere.
    float radius = 0;
    for (const auto& [du, dv] : {std::pair{0.0f, 0.0f},
                                 {1.0f, 0.0f},
                                 {0.0f, 1.0f},
                                 {1.0f, 1.0f},
                                 {0.5f, 0.0f},
                                 {0.5f, 1.0f},
                                 {0.0f, 0.5f},
                                 {1.0f, 0.5f}}) {
      radius = std::max(radius, math::length(math::sub(
                                    octahedral_direction({(u + du) / 32, (v + dv) / 32}), centre)));
    }
    const float reach = radius + 0.05f;
    // A multiset, because two different stars may pack to the same light value and both must be
    // counted.
    std::multiset<std::uint32_t> want;
    for (const StarEntry& e : seen) {
      const Vec3 off = math::sub(e.direction, centre);
      if (math::dot(off, off) <= reach * reach) want.insert(e.light);
    }
    const StarBin bin = binned.bins[b];
    ASSERT_EQ(bin.count, std::min<std::size_t>(want.size(), kMaxBinStars)) << "bin " << b;
    std::multiset<std::uint32_t> got;
    for (std::uint32_t i = 0; i < bin.count; ++i) got.insert(binned.list[bin.offset + i].light);
    // Past the cap the bin holds a subset, so here its count alone is checked. Which stars survive
    // is the business of the next test.
    if (want.size() <= kMaxBinStars) {
      EXPECT_EQ(got, want) << "bin " << b;
    }
  }
}

TEST(BinStars, ABinKeepsItsSixtyFourBrightestBrightestFirst) {
  // 100 stars round the centre of bin (5, 7), luminosities in pairs: ties go by x ascending.
  const UniversalPos observer{0, 0, 0};
  const Vec3 centre = octahedral_direction({5.5f / 32, 7.5f / 32});
  std::vector<StarRecord> stars;
  for (int i = 0; i < 100; ++i) {
    // The nudges make some pairs run against input order: star 48 gets 6 × 0.0002 in x and star 49
    // gets 0. Keeping ties in input order would therefore fail the check on x.
    const Vec3 nudged =
        math::normalise(math::add(centre, {0.0002f * float(i % 7), 0.0003f * float(i % 5), 0}));
    stars.push_back(star_along(observer, nudged, 1e9, float(i / 2) / 50.0f));
  }
  const BinnedStars binned = bin_stars(stars, observer);
  const StarBin bin = binned.bins[5 + 7 * 32];
  // Must hold before the loop, which indexes 64 entries from the bin's offset.
  ASSERT_EQ(bin.count, 64u);
  // The brightest 64 are luminosities 49/50 down to 18/50, each twice.
  for (std::uint32_t k = 0; k < 64; ++k) {
    const StarEntry& e = binned.list[bin.offset + k];
    const float magnitude = float(49 - int(k / 2)) / 50.0f;
    // At 10⁹ blocks the distance term is about 10⁻¹² and vanishes, leaving the root of the
    // luminosity. The tolerance covers one 16-bit step of about 1.5e-5.
    EXPECT_NEAR(e.brightness(), std::sqrt(magnitude) * 0.82f + 0.18f, 2e-5f) << k;
    if (k % 2 == 1) {
      EXPECT_LT(binned.list[bin.offset + k - 1].direction[0], e.direction[0]) << k;
    }
  }
}

TEST(BinStars, AStarOnABorderIsFoundFromBothSides) {
  // On the line between bins u = 15 and u = 16 of row 10.
  const Vec3 border = octahedral_direction({16.0f / 32, 10.5f / 32});
  const UniversalPos observer{-40, 9, 1'000};
  const StarRecord star = star_along(observer, border, 1e12, 0.8f);
  const BinnedStars binned = bin_stars(std::span(&star, 1), observer);
  EXPECT_EQ(binned.bins[10 * 32 + 15].count, 1u);
  EXPECT_EQ(binned.bins[10 * 32 + 16].count, 1u);
  // The two gazes lie just left and right of the border. Mapping them back to bins first proves
  // that the light is looked up from two different bins.
  for (const float u : {16.0f / 32 - 1e-4f, 16.0f / 32 + 1e-4f}) {
    const Vec3 gaze = octahedral_direction({u, 10.5f / 32});
    const auto at = octahedral_map(gaze);
    EXPECT_EQ(bin_of(at[0], at[1]), u < 0.5f ? 10u * 32 + 15 : 10u * 32 + 16);
    // The last argument starts with the visibility; the 1 and 0 after it stand for an unturned
    // sky.
    const Vec3 light = stars_along(binned, gaze, 0.001f, {1, 1, 0});
    EXPECT_GT(light[2], 0.5f) << u;
  }
}

TEST(StarsAlong, AStarStraightAheadShowsItsColourAndNothingWithoutVisibility) {
  const UniversalPos observer{0, 0, 0};
  const Vec3 ahead = math::normalise({0.3f, -0.4f, 0.866f});
  // Ten blocks away, rounding puts the star at (3, −4, 9), off the direction asked for. The gaze
  // below is therefore taken from the binned entry.
  const std::vector<StarRecord> stars{star_along(observer, ahead, 10, 1.0f, 0.0f)};
  const BinnedStars binned = bin_stars(stars, observer);
  // Cold (0.70, 0.80, 1.0) × brightness 1 × (point 1 + 0.12 × halo 1²) × visibility 0.5.
  const Vec3 light = stars_along(binned, binned.list.front().direction, 0.001f, {0.5f, 1, 0});
  EXPECT_NEAR(light[0], 0.70f * 1.12f * 0.5f, 1e-5f);
  EXPECT_NEAR(light[1], 0.80f * 1.12f * 0.5f, 1e-5f);
  EXPECT_NEAR(light[2], 1.00f * 1.12f * 0.5f, 1e-5f);
  EXPECT_EQ(stars_along(binned, binned.list.front().direction, 0.001f, {0, 1, 0}), (Vec3{0, 0, 0}));
  // A quarter turn of the sky: the star is seen where the turn puts it.
  const Vec3 a = binned.list.front().direction;
  // The turn takes (x, y) to (y, −x), so a star stored along (3, −4, 9) is seen along (−4, −3, 9).
  const Vec3 turned{a[1], -a[0], a[2]};
  EXPECT_NEAR(stars_along(binned, turned, 0.001f, {1, 0, 1})[2], 1.12f, 1e-4f);
}

TEST(GpuStarfield, RebuildsOnlyForANewCatalogueOrObserver) {
  GpuStarfield field{Gpu{}};
  field.rebuild();  // no catalogue yet
  EXPECT_EQ(field.builds(), 0u);
  EXPECT_EQ(field.entries(), 0u);
  EXPECT_EQ(field.bins(), nullptr);

  // The position is set first because set_catalog builds at once, without a separate call to
  // rebuild.
  field.position = {1, 2, 3};
  field.set_catalog(42);
  EXPECT_EQ(field.builds(), 1u);
  EXPECT_GT(field.entries(), 0u);
  EXPECT_EQ(field.catalogue()->size(), orrvik_core::sky::kStarCount);
  // Neither the catalogue nor the position has changed, so the call must leave the build count
  // alone.
  field.rebuild();
  EXPECT_EQ(field.builds(), 1u);
  // A move of a single block is enough to make the binned directions stale.
  field.position = {1, 2, 4};
  field.rebuild();
  EXPECT_EQ(field.builds(), 2u);
  field.set_catalog(42);  // a new catalogue, even of the same seed
  EXPECT_EQ(field.builds(), 3u);
}

}  // namespace stars_test
}  // namespace client::render::clouds
