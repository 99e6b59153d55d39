/*
 * Checks how separate pushes crowded bodies apart: it returns one push per occupant in input
 * order, and the tests pick them out by index. Push grows linearly from zero at the reach of a
 * pair, 1.62 cells for two bodies from player, to 0.05 at full overlap, and the sum for one body
 * is capped at 0.12.
 */
#include "core/phys/crowd.h"

#include <gtest/gtest.h>

#include <cmath>

namespace orrvik_core::phys::crowd {
namespace {

Occupant player(ChunkPos chunk, Vec3 local, bool movable = true) {
  return Occupant{chunk, local, 5.4f, 1.8f, movable};
}

float horizontal(const Vec3& p) {
  return std::sqrt(p[0] * p[0] + p[2] * p[2]);
}

TEST(Crowd, PairPushScalesWithOverlap) {
  // Feet 1 cell apart: (1.62 - 1) / 1.62 × 0.05 each way.
  const auto pushes = separate({player({}, {10, 0, 10}), player({}, {11, 0, 10})});
  ASSERT_EQ(pushes.size(), 2u);
  const float expected = (1.62f - 1.0f) / 1.62f * 0.05f;
  EXPECT_NEAR(pushes[0][0], -0.0191358f, 1e-6f);
  // Exact float equality pins the order of operations, so a rearranged formula can fail here and
  // still pass the tolerance check above.
  EXPECT_EQ(pushes[0][0],
            -((1.8f + 1.8f) * 0.5f * 0.9f - 1.0f) / ((1.8f + 1.8f) * 0.5f * 0.9f) * 0.05f);
  EXPECT_NEAR(pushes[1][0], expected, 1e-6f);
  EXPECT_EQ(pushes[0][1], 0.0f);
  EXPECT_EQ(pushes[0][2], 0.0f);
  EXPECT_EQ(pushes[1][0], -pushes[0][0]);
}

TEST(Crowd, PairsThatDoNotInteract) {
  struct Case {
    const char* what;
    Occupant a, b;
  };
  // Touching does not count as overlap: a distance equal to the reach, or feet at exactly 5.4 on a
  // 5.4 high body, gives no push.
  const Case cases[] = {
      {"at reach", player({}, {10, 0, 10}), player({}, {11.62f, 0, 10})},
      {"beyond reach", player({}, {10, 0, 10}), player({}, {10, 0, 12})},
      {"feet on head", player({}, {10, 0, 10}), player({}, {10.5f, 5.4f, 10})},
      {"head under feet", player({}, {10, 5.4f, 10}), player({}, {10.5f, 0, 10})},
      {"neither movable", player({}, {10, 0, 10}, false), player({}, {10.5f, 0, 10}, false)},
  };
  for (const Case& c : cases) {
    const auto pushes = separate({c.a, c.b});
    for (const Vec3& p : pushes) EXPECT_EQ(p, (Vec3{0, 0, 0})) << c.what;
  }
}

TEST(Crowd, CoincidentBodiesSplitAlongX) {
  // Zero distance gives no direction to push along, so the first body takes -x and the second +x,
  // at full strength: 1.62 / 1.62 × 0.05.
  const auto pushes = separate({player({}, {5, 5, 5}), player({}, {5, 5, 5})});
  EXPECT_EQ(pushes[0], (Vec3{-0.05f, 0, 0}));
  EXPECT_EQ(pushes[1], (Vec3{0.05f, 0, 0}));
}

TEST(Crowd, ImmovableBodyPushesWithoutMoving) {
  const auto pushes = separate({player({}, {10, 0, 10}, false), player({}, {10, 0, 11})});
  EXPECT_EQ(pushes[0], (Vec3{0, 0, 0}));
  EXPECT_GT(pushes[1][2], 0.0f);
}

TEST(Crowd, TotalPushIsCapped) {
  // Three neighbours on one side of a body, each nearly coincident: together almost 0.15.
  const auto pushes = separate({player({}, {10, 0, 10}), player({}, {10.01f, 0, 10}),
                                player({}, {10.02f, 0, 10}), player({}, {10.03f, 0, 10})});
  for (const Vec3& p : pushes) EXPECT_LE(horizontal(p), 0.12f + 1e-7f);
  // Uncapped, the first body would get (1.61 + 1.60 + 1.59) / 1.62 × 0.05, about 0.148.
  EXPECT_NEAR(horizontal(pushes[0]), 0.12f, 1e-6f);
}

TEST(Crowd, NeighbouringChunksCount) {
  // One body at the top of chunk y 0, the other at the bottom of chunk y 1, and across an
  // x chunk boundary: their boxes overlap.
  const auto pushes =
      separate({player({0, 0, 0}, {47.5f, 45.0f, 10}), player({1, 1, 0}, {0.5f, 1.0f, 10})});
  // The local x values alone are 47 apart, far past the reach, so a push appears only if chunk
  // positions are counted in.
  EXPECT_LT(pushes[0][0], 0.0f);
  EXPECT_GT(pushes[1][0], 0.0f);
}

}  // namespace
}  // namespace orrvik_core::phys::crowd
