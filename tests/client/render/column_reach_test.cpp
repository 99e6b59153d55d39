// The renderer's column-keyed copies (tints, place fog) follow the camera: a server that
// sends columns far and wide leaves at most the bound behind, while a teleport's columns,
// sent before the camera gets there, are all kept.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>

#include "client/render/place_fog.h"
#include "client/render/tints.h"

namespace client::render {
namespace column_reach_test {
namespace {

/// Tints through the calls the renderer makes: `set` per chunk, `keep_near` per frame.
struct TintsHolder {
  ColumnTints tints;
  void set(Column c) { tints.set({c.first, 0, c.second}, {1, 2, 3}); }
  void frame(Column camera) { tints.keep_near(camera); }
  bool holds(Column c) const { return tints.tints.contains(c); }
  std::size_t size() const { return tints.tints.size(); }
};

/// Place fog likewise: `set` per chunk, `prepare` per frame.
struct FogHolder {
  place_fog::PlaceFog fog{Gpu{}};
  void set(Column c) {
    orrvik_core::proto::ChunkFog f;
    f.visibility = 16;
    fog.set({c.first, c.second}, f);
  }
  void frame(Column camera) { fog.prepare({camera.first, 0, camera.second}, {8, 8, 8}, 1); }
  bool holds(Column c) const { return fog.fogs().contains(c); }
  std::size_t size() const { return fog.fogs().size(); }
};

template <class Holder>
class ColumnReach : public ::testing::Test {};
using Holders = ::testing::Types<TintsHolder, FogHolder>;
TYPED_TEST_SUITE(ColumnReach, Holders);

/// Every column of the reach's square around `centre`.
template <class F>
void each_in_reach(Column centre, F&& f) {
  for (std::int64_t dx = -kColumnReach; dx <= kColumnReach; ++dx)
    for (std::int64_t dz = -kColumnReach; dz <= kColumnReach; ++dz)
      f(Column{static_cast<std::int32_t>(centre.first + dx),
               static_cast<std::int32_t>(centre.second + dz)});
}

TYPED_TEST(ColumnReach, ATeleportsColumnsAreKeptAndTheOldPlacesGoAtTheNextFrame) {
  TypeParam h;
  const Column home{0, 0};
  const Column away{100'000, -100'000};
  each_in_reach(home, [&](Column c) { h.set(c); });
  h.frame(home);
  // The new place's chunks arrive while the camera is still at home: none is refused.
  each_in_reach(away, [&](Column c) { h.set(c); });
  std::size_t held = 0;
  each_in_reach(away, [&](Column c) { held += h.holds(c) ? 1 : 0; });
  EXPECT_EQ(held, static_cast<std::size_t>((2 * kColumnReach + 1) * (2 * kColumnReach + 1)));
  EXPECT_TRUE(h.holds(home));
  h.frame(away);
  EXPECT_FALSE(h.holds(home));
  EXPECT_EQ(h.size(), held);
}

TYPED_TEST(ColumnReach, ColumnsFarAndWideStayUnderTheBoundAndTheNearOnesAreKept) {
  TypeParam h;
  const Column camera{5, -7};
  h.frame(camera);
  // Columns scattered over the whole coordinate range, a frame every 1,024 as the pump has.
  std::uint32_t x = 1;
  for (std::uint32_t i = 0; i < 200'000; ++i) {
    x = x * 1664525u + 1013904223u;
    h.set(Column{static_cast<std::int32_t>(x), static_cast<std::int32_t>(x * 2654435761u)});
    if (i % 1024 == 0) h.frame(camera);
    EXPECT_LE(h.size(), kMaxColumns) << i;
    if (h.size() > kMaxColumns) break;
  }
  // At the bound, a column near the camera still has room: the far ones make way.
  const Column near{camera.first + 3, camera.second - kColumnReach};
  h.set(near);
  EXPECT_TRUE(h.holds(near));
  h.frame(camera);
  EXPECT_EQ(h.size(), 1u);
  EXPECT_TRUE(h.holds(near));
}

TEST(ColumnReach, TheReachIsMeasuredWithoutWrappingAtTheCoordinateLimits) {
  const Column top{INT32_MAX, INT32_MAX};
  EXPECT_TRUE(within_reach({INT32_MAX - 64, INT32_MAX}, top));
  EXPECT_FALSE(within_reach({INT32_MAX - 65, INT32_MAX}, top));
  EXPECT_FALSE(within_reach({INT32_MIN, INT32_MIN}, top));
  EXPECT_FALSE(within_reach(top, {INT32_MIN, INT32_MIN}));
}

}  // namespace
}  // namespace column_reach_test
}  // namespace client::render
