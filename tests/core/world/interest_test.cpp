/*
 * Pins which chunks surround a centre and in what order: a horizontal disc repeated over a number
 * of layers, nearest first. The sort key is a distance in which up to two layers up or down cost
 * nothing and farther ones cost steeply, with ties broken by layer distance and then position.
 * Positions past the int32 range are clamped, and the saturates check tells when a list of plain
 * offsets can be used in place of a full one.
 */
#include "core/world/interest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <set>

namespace orrvik_core::interest {
namespace {

using Chunks = std::vector<ChunkPos>;
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

TEST(ChunksAround, SmallShapes) {
  EXPECT_EQ(chunks_around({4, 5, 6}, 0, 0), (Chunks{{4, 5, 6}}));
  EXPECT_EQ(chunks_around({0, 0, 0}, 1, 0),
            (Chunks{{0, 0, 0}, {-1, 0, 0}, {0, 0, -1}, {0, 0, 1}, {1, 0, 0}}));
  // Layers up to two away all have distance 0, so |dy| orders them and the lower one of each pair
  // comes first. The third layers cost 16 and end the list.
  EXPECT_EQ(
      chunks_around({0, 10, 0}, 0, 3),
      (Chunks{{0, 10, 0}, {0, 9, 0}, {0, 11, 0}, {0, 8, 0}, {0, 12, 0}, {0, 7, 0}, {0, 13, 0}}));
  // 5 columns in 3 layers. The first three entries have distance 0, then come the four side
  // neighbours of the centre's own layer at distance 1.
  const Chunks r1h1 = chunks_around({0, 0, 0}, 1, 1);
  ASSERT_EQ(r1h1.size(), 15u);
  EXPECT_EQ(
      (Chunks{r1h1.begin(), r1h1.begin() + 7}),
      (Chunks{{0, 0, 0}, {0, -1, 0}, {0, 1, 0}, {-1, 0, 0}, {0, 0, -1}, {0, 0, 1}, {1, 0, 0}}));
  // Then the side ring of layer -1 and +1 (|dy| 1), ordered by x, y, z.
  EXPECT_EQ(r1h1[7], (ChunkPos{-1, -1, 0}));
  EXPECT_EQ(r1h1[8], (ChunkPos{-1, 1, 0}));
}

TEST(ChunksAround, NearLayersPrecedeFarLayersAndTheDiscIsComplete) {
  const ChunkPos centre{-3, 7, 11};
  const Chunks list = chunks_around(centre, 2, 3);
  // 13 offsets with dx² + dz² ≤ 4, in 7 layers.
  ASSERT_EQ(list.size(), 13u * 7u);
  EXPECT_EQ(std::set<ChunkPos>(list.begin(), list.end()).size(), list.size());
  const auto far = [&](const ChunkPos& p) { return std::abs(p.y - centre.y) == 3; };
  const auto first_far = std::find_if(list.begin(), list.end(), far);
  // The five near layers hold 65 chunks with distances up to 4, while a layer three away starts at
  // 16. A radius of 5 would mix them, since its rim reaches 25.
  EXPECT_EQ(first_far - list.begin(), 13 * 5);
  EXPECT_TRUE(std::all_of(first_far, list.end(), far));
  for (const ChunkPos& p : list) {
    const std::int64_t dx = p.x - centre.x, dz = p.z - centre.z;
    EXPECT_LE(dx * dx + dz * dz, 4);
  }
}

TEST(ChunksAround, OrderFollowsTheKey) {
  const ChunkPos centre{100, -50, -20};
  const Chunks list = chunks_around(centre, 4, 4);
  // The expected order written out anew, in 64 bits so the squares cannot overflow. v is 0 up to
  // two layers away and 8 at four.
  const auto key = [&](const ChunkPos& p) {
    const std::int64_t dx = p.x - centre.x, dz = p.z - centre.z;
    const std::int64_t ady = std::abs(p.y - centre.y);
    const std::int64_t v = 4 * std::max<std::int64_t>(ady, 2) - 8;
    return std::tuple{dx * dx + dz * dz + v * v, ady, p.x, p.y, p.z};
  };
  // The key ends in the whole position, so a strict less-than also rules out duplicates.
  for (std::size_t i = 1; i < list.size(); ++i) EXPECT_LT(key(list[i - 1]), key(list[i]));
}

TEST(ChunksAround, SaturatesAtTheLimits) {
  const Chunks list = chunks_around({kMax, kMin, kMax}, 1, 1);
  // Clamping does not remove duplicates: there are still 5 columns in 3 layers.
  ASSERT_EQ(list.size(), 15u);
  for (const ChunkPos& p : list) {
    EXPECT_TRUE(p.x == kMax || p.x == kMax - 1);
    EXPECT_TRUE(p.y == kMin || p.y == kMin + 1);
    EXPECT_TRUE(p.z == kMax || p.z == kMax - 1);
  }
  // Offsets +1 on x and z and the layer below collapse onto the centre: three copies per
  // layer in two layers. Keys come from the saturated positions, so all six sort first.
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(list[i], (ChunkPos{kMax, kMin, kMax})) << i;
  // The layer above also has distance 0, but its |dy| of 1 puts it after the six copies.
  EXPECT_EQ(list[6], (ChunkPos{kMax, kMin + 1, kMax}));
}

TEST(ChunksAround, OffsetsGiveTheSameOrderWhereNothingSaturates) {
  const std::vector<Offset> offsets = offsets_around(5, 3);
  // The second centre touches a limit on every axis without crossing it, for example kMax - 5 plus
  // a reach of 5.
  for (const ChunkPos centre : {ChunkPos{0, 0, 0}, ChunkPos{kMax - 5, kMin + 3, kMin + 5}}) {
    ASSERT_FALSE(saturates(centre, 5, 3));
    const Chunks list = chunks_around(centre, 5, 3);
    ASSERT_EQ(list.size(), offsets.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      const Offset& o = offsets[i];
      ASSERT_EQ(list[i], (ChunkPos{centre.x + o.dx, centre.y + o.dy, centre.z + o.dz})) << i;
    }
  }
}

TEST(ChunksAround, SaturationIsTestedPerAxisWithItsOwnReach) {
  struct Case {
    ChunkPos centre;
    bool saturates;
  };
  // The reach is 2 on x and z but 1 on y. So kMax - 1 overflows on x and still fits on y, where it
  // lands exactly on kMax.
  const Case cases[] = {
      {{kMax - 2, 0, 0}, false}, {{kMax - 1, 0, 0}, true},  {{0, 0, kMin + 2}, false},
      {{0, 0, kMin + 1}, true},  {{0, kMax - 1, 0}, false}, {{0, kMin, 0}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(saturates(c.centre, 2, 1), c.saturates) << c.centre.x << " " << c.centre.y;
  }
}

TEST(InterestDistance, FreeBandAndSteepLayers) {
  // The arguments are offsets, and the sign of the layer does not matter.
  EXPECT_EQ(interest_distance(0, 2, 0), 0);
  EXPECT_EQ(interest_distance(0, -2, 0), 0);
  EXPECT_EQ(interest_distance(3, 0, 4), 25);
  EXPECT_EQ(interest_distance(0, 3, 0), 16);    // (12 − 8)²
  EXPECT_EQ(interest_distance(1, -5, 1), 146);  // 1 + 1 + (20 − 8)²
}

}  // namespace
}  // namespace orrvik_core::interest
