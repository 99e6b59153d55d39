#include "client/render/place_fog.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>

#include "client/render/null_renderer.h"

namespace client::render::place_fog {
namespace place_fog_test {
namespace {

using orrvik_core::proto::ChunkFog;
using Chunk3 = std::array<std::int32_t, 3>;

ChunkFog fog_of(std::array<std::uint8_t, 3> colour, std::uint16_t visibility,
                std::optional<std::int32_t> top = std::nullopt,
                std::optional<std::int32_t> bottom = std::nullopt) {
  ChunkFog f;
  f.colour = colour;
  f.visibility = visibility;
  f.top = top;
  f.bottom = bottom;
  return f;
}

/// The two values of grid cell (i, j).
std::pair<Vec4, Vec4> cell(const PlaceFog& fog, std::size_t i, std::size_t j) {
  const std::size_t index = j * kSide + i;
  return {fog.cells()[2 * index], fog.cells()[2 * index + 1]};
}

TEST(PlaceFogGrid, CellsHoldThePremultipliedFogRelativeToTheCameraChunk) {
  const Chunk3 camera{10, 2, -4};  // heights relative to block 32
  struct Case {
    const char* what;
    ChunkFog fog;
    float density;
    float top;
    float bottom;
  };
  const Case cases[] = {
      {"no top or bottom fills every height", fog_of({255, 0, 51}, 30), 0.1f, 8000, -8000},
      {"top and bottom from the camera chunk's floor", fog_of({255, 0, 51}, 30, 100, 40), 0.1f, 68,
       8},
      {"a bottom above the top is lowered to it", fog_of({255, 0, 51}, 30, 40, 100), 0.1f, 8, 8},
      {"heights are held to 8000 blocks", fog_of({255, 0, 51}, 30, 1'000'000, -2'000'000'000), 0.1f,
       8000, -8000},
      {"a visibility of 0 counts as 1", fog_of({255, 0, 51}, 0), 3.0f, 8000, -8000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PlaceFog fog{Gpu{}};
    fog.set({13, -9}, c.fog);  // column i = 13 − (10 − 64) = 67, row j = −9 − (−4 − 64) = 59
    fog.prepare(camera, {8, 8, 8}, 1);
    const auto [first, second] = cell(fog, 67, 59);
    const float d = c.density;
    EXPECT_FLOAT_EQ(first[0], 1.0f * d);
    EXPECT_FLOAT_EQ(first[1], 0.0f);
    EXPECT_FLOAT_EQ(first[2], 0.2f * d);
    EXPECT_FLOAT_EQ(first[3], d);
    EXPECT_FLOAT_EQ(second[0], c.top * d);
    EXPECT_FLOAT_EQ(second[1], c.bottom * d);
    EXPECT_EQ(second[2], 0.0f);
    EXPECT_EQ(second[3], 0.0f);
    // Its neighbours and columns outside the 128 × 128 around the camera stay empty.
    EXPECT_EQ(cell(fog, 66, 59).first, (Vec4{}));
    EXPECT_EQ(cell(fog, 67, 60).first, (Vec4{}));
  }
}

TEST(PlaceFogGrid, ColumnsOutsideTheGridAreLeftOutEvenAtTheCoordinateLimits) {
  PlaceFog fog{Gpu{}};
  const std::int32_t max = std::numeric_limits<std::int32_t>::max();
  fog.set({max, max}, fog_of({1, 2, 3}, 5));
  // A camera at the far corner sees the column at the limit in its last cell.
  fog.prepare({max - 63, 0, max - 63}, {8, 8, 8}, 1);
  EXPECT_GT(cell(fog, 127, 127).first[3], 0.0f);
  EXPECT_EQ(cell(fog, 0, 0).first, (Vec4{}));
  fog.set({64, 0}, fog_of({1, 2, 3}, 5));  // one past the grid's +x edge
  // Back at the origin the column at the limit is beyond reach and the other off the grid.
  fog.prepare({0, 0, 0}, {8, 8, 8}, 1);
  for (const Vec4& v : fog.cells()) ASSERT_EQ(v, (Vec4{}));
  EXPECT_EQ(fog.fogs().size(), 1u);
}

TEST(PlaceFogGrid, TheGridIsRebuiltOnlyWhenAFogChangesOrTheCameraCrossesAChunkBorder) {
  PlaceFog fog{Gpu{}};
  const ChunkFog mist = fog_of({200, 200, 200}, 48);
  fog.set({0, 0}, mist);
  fog.prepare({0, 0, 0}, {1, 1, 1}, 1);
  ASSERT_EQ(fog.builds(), 1u);

  fog.prepare({0, 0, 0}, {15.5f, 3, 9}, 1);  // moving within the chunk
  EXPECT_EQ(fog.builds(), 1u);
  fog.set({0, 0}, mist);  // the same fog again
  fog.prepare({0, 0, 0}, {1, 1, 1}, 1);
  EXPECT_EQ(fog.builds(), 1u);
  fog.set({5, 5}, std::nullopt);  // removing a column that had none
  fog.prepare({0, 0, 0}, {1, 1, 1}, 1);
  EXPECT_EQ(fog.builds(), 1u);

  fog.prepare({1, 0, 0}, {1, 1, 1}, 1);  // crossing a border
  EXPECT_EQ(fog.builds(), 2u);
  EXPECT_GT(cell(fog, 63, 64).first[3], 0.0f);  // the column moved one cell
  fog.prepare({1, 1, 0}, {1, 1, 1}, 1);         // vertically too: heights are relative to it
  EXPECT_EQ(fog.builds(), 3u);

  fog.set({0, 0}, fog_of({200, 200, 201}, 48));  // a different value
  fog.prepare({1, 1, 0}, {1, 1, 1}, 1);
  EXPECT_EQ(fog.builds(), 4u);
  fog.set({3, 3}, mist);  // a new column
  fog.prepare({1, 1, 0}, {1, 1, 1}, 1);
  EXPECT_EQ(fog.builds(), 5u);
  fog.set({3, 3}, std::nullopt);  // a column removed
  fog.prepare({1, 1, 0}, {1, 1, 1}, 1);
  EXPECT_EQ(fog.builds(), 6u);
}

TEST(PlaceFogGrid, SubmergedGivesTheNoFogRecordAndLeavingTheWaterReusesTheGrid) {
  PlaceFog fog{Gpu{}};
  for (std::int32_t x = -1; x <= 1; ++x) {
    for (std::int32_t z = -1; z <= 1; ++z) fog.set({x, z}, fog_of({255, 255, 255}, 30));
  }
  const Record dry = fog.prepare({0, 0, 0}, {8, 8, 8}, 0.5f);
  ASSERT_EQ(fog.builds(), 1u);

  fog.submerged = true;
  EXPECT_EQ(fog.prepare({0, 0, 0}, {8, 8, 8}, 0.5f), kNoFog);
  EXPECT_EQ(fog.prepare({0, 0, 0}, {3, 8, 8}, 0.5f), kNoFog);
  EXPECT_EQ(fog.builds(), 1u);

  fog.submerged = false;
  EXPECT_EQ(fog.prepare({0, 0, 0}, {8, 8, 8}, 0.5f), dry);
  EXPECT_EQ(fog.builds(), 1u);
}

TEST(PlaceFogGrid, TheCameraRecordSamplesTheGridAtTheCamera) {
  PlaceFog fog{Gpu{}};
  EXPECT_EQ(fog.prepare({0, 0, 0}, {8, 8, 8}, 1), kNoFog);  // no fog anywhere
  EXPECT_EQ(fog.builds(), 0u);

  // Fog all around the camera's column, so that the filter sees one value.
  for (std::int32_t x = 4; x <= 6; ++x) {
    for (std::int32_t z = -3; z <= -1; ++z) fog.set({x, z}, fog_of({255, 51, 0}, 60, 40, 10));
  }
  const Record r = fog.prepare({5, 1, -2}, {3, 5, 7}, 0.25f);
  EXPECT_FLOAT_EQ(r[0][0], 1.0f);
  EXPECT_FLOAT_EQ(r[0][1], 0.2f);
  EXPECT_FLOAT_EQ(r[0][2], 0.0f);
  EXPECT_FLOAT_EQ(r[0][3], 0.05f);
  EXPECT_EQ(r[1][0], -1027.0f);
  EXPECT_EQ(r[1][1], -1031.0f);
  EXPECT_FLOAT_EQ(r[1][2], 24.0f);  // 40 − 16
  EXPECT_EQ(r[1][3], 5.0f);
  EXPECT_EQ(r[2][0], 128.0f);
  EXPECT_EQ(r[2][1], 1.0f);
  EXPECT_EQ(r[2][2], 0.25f);
  EXPECT_FLOAT_EQ(r[2][3], -6.0f);  // 10 − 16

  // Forgetting every fog gives the no-fog record again.
  fog.clear();
  EXPECT_EQ(fog.prepare({5, 1, -2}, {3, 5, 7}, 0.25f), kNoFog);
}

TEST(PlaceFogSample, NeighbouringColumnsBlendOverOneColumnWidthWeightedByDensity) {
  PlaceFog fog{Gpu{}};
  fog.set({0, 0}, fog_of({255, 0, 0}, 30, 50, 0));
  fog.prepare({0, 0, 0}, {8, 8, 8}, 1);
  // The fogged column's centre in the grid: 64.5 columns of 16 blocks from the corner.
  const float centre = 16.0f * 64.5f;
  const Sample at = sample(fog.cells(), {centre, centre});
  EXPECT_FLOAT_EQ(at.density, 0.1f);
  EXPECT_EQ(at.colour, (std::array<float, 3>{1, 0, 0}));
  EXPECT_FLOAT_EQ(at.top, 50.0f);
  EXPECT_FLOAT_EQ(at.bottom, 0.0f);

  // Half way to the empty column: half the density, the colour and heights unchanged.
  const Sample half = sample(fog.cells(), {centre + 8, centre});
  EXPECT_FLOAT_EQ(half.density, 0.05f);
  EXPECT_FLOAT_EQ(half.colour[0], 1.0f);
  EXPECT_FLOAT_EQ(half.top, 50.0f);
  // A whole column away nothing is left.
  EXPECT_EQ(sample(fog.cells(), {centre + 16, centre}), Sample{});

  // Two fogs blend their colours by their densities.
  fog.set({1, 0}, fog_of({0, 0, 255}, 10, 50, 0));
  fog.prepare({0, 0, 0}, {8, 8, 8}, 1);
  const Sample mixed = sample(fog.cells(), {centre + 8, centre});
  EXPECT_FLOAT_EQ(mixed.density, 0.2f);
  EXPECT_FLOAT_EQ(mixed.colour[0], 0.25f);
  EXPECT_FLOAT_EQ(mixed.colour[2], 0.75f);

  // Positions beyond the grid are held at its edge cells; NaN at the corner.
  EXPECT_EQ(sample(fog.cells(), {-500, 1e9f}), Sample{});
  EXPECT_EQ(sample(fog.cells(), {NAN, NAN}), Sample{});
}

/// The height profile at `y`, written out from its definition.
float profile_at(float y, float top, float bottom) {
  if (y > top) return std::exp(-(y - top) / 4.0f);
  if (y < bottom) return std::exp((y - bottom) / 4.0f);
  return 1.0f;
}

TEST(PlaceFogAmount, EqualHeightsGiveTheLimitOfTheMeanOverTheRay) {
  const Sample here{.colour = {0.5f, 0.5f, 1.0f}, .density = 0.02f, .top = 30, .bottom = 10};
  const float distance = 64;
  for (const float eye : {-2.0f, 10.0f, 20.0f, 30.0f, 37.0f}) {
    SCOPED_TRACE(eye);
    const auto [hidden, r, g, b] = amount(here, here, eye, eye, distance);
    const float expected = 1.0f - std::exp(-distance * 0.04f / 2.0f * profile_at(eye, 30, 10));
    EXPECT_NEAR(hidden, expected, 1e-6f);
    // The closed form meets the integral's quotient as the two heights close in.
    const float above = amount(here, here, eye, eye + 0.02f, distance)[0];
    const float below = amount(here, here, eye, eye - 0.02f, distance)[0];
    EXPECT_NEAR(hidden, above, 2e-3f);
    EXPECT_NEAR(hidden, below, 2e-3f);
    EXPECT_EQ((std::array<float, 3>{r, g, b}), here.colour);
  }
}

TEST(PlaceFogAmount, TheRayAveragesTheProfileAndTheTwoEndsBlendByDensity) {
  const Sample here{.colour = {1, 0, 0}, .density = 0.03f, .top = 20, .bottom = 0};
  // The blended top: (20·3 + 60) / 4 = 30.
  const Sample there{.colour = {0, 0, 1}, .density = 0.01f, .top = 60, .bottom = 0};
  // Inside the band the profile is 1: the share follows the distance alone.
  const auto inside = amount(here, there, 5, 25, 100);
  EXPECT_NEAR(inside[0], 1.0f - std::exp(-100 * 0.04f / 2), 1e-6f);
  EXPECT_FLOAT_EQ(inside[1], 0.75f);
  EXPECT_FLOAT_EQ(inside[3], 0.25f);
  // From inside to 8 blocks above the top: (10 + 4 (1 − e^−2)) / 18 on average.
  const float mean = (10.0f + 4.0f * (1.0f - std::exp(-2.0f))) / 18.0f;
  EXPECT_NEAR(amount(here, there, 20, 38, 100)[0], 1.0f - std::exp(-2.0f * mean), 1e-5f);
  // No density hides nothing.
  EXPECT_EQ(amount(Sample{}, Sample{}, 0, 50, 1000), (std::array<float, 4>{0, 1, 1, 1}));
}

TEST(PlaceFogRebase, TheColumnsFollowTheFloatingOriginAndTheGridIsBuiltAgain) {
  NullRenderer renderer;
  PlaceFog& fog = renderer.place_fog();
  for (std::int32_t x = -1; x <= 1; ++x) {
    for (std::int32_t z = -1; z <= 1; ++z) fog.set({x, z}, fog_of({10, 20, 30}, 40, 70, 20));
  }
  const Record before = fog.prepare({0, 1, 0}, {4, 4, 4}, 1);

  const Chunk3 shift{3125, -1, 3125};
  renderer.rebase(shift);
  EXPECT_TRUE(fog.fogs().contains({3125, 3125}));
  EXPECT_FALSE(fog.fogs().contains({0, 0}));
  // The camera moved with the world: it sees the same fog as before.
  EXPECT_EQ(fog.prepare({3125, 0, 3125}, {4, 4, 4}, 1), before);
  EXPECT_EQ(fog.builds(), 2u);

  renderer.rebase({-3125, 1, -3125});
  EXPECT_EQ(fog.prepare({0, 1, 0}, {4, 4, 4}, 1), before);

  // Leaving the world forgets the fog with the meshes.
  renderer.clear();
  EXPECT_TRUE(fog.fogs().empty());
  EXPECT_EQ(fog.prepare({0, 1, 0}, {4, 4, 4}, 1), kNoFog);
}

}  // namespace
}  // namespace place_fog_test
}  // namespace client::render::place_fog
