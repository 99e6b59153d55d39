/*
 * Bakes small hand-made icons into pixel images and compares single pixels with colours worked out
 * by hand. Triangles go through `icon_of` into a ModelIcon, `bake` paints that with a skin, and
 * `pixel` reads the result back. The order of the triangles is the order of painting, so each case
 * lists the farthest first. The last test bakes nothing: it paints a picture icon into a draw list
 * and checks the vertices.
 */
#include "client/looks/icon_bake.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/model/model.h"
#include "tests/client/support/draw_list.h"

namespace client::icons::bake_cases {
namespace {

using Rgba = std::array<std::uint8_t, 4>;
constexpr std::size_t kSide = kBakedIconPixels;

/// One triangle of the icon's unit square, every corner `colour` and uv (u, v).
struct Tri {
  // x runs right and y runs down, so {0, 1} is the lower-left corner. Nothing here clamps the
  // values, which lets cases use corners outside the square or not finite.
  std::array<std::array<float, 2>, 3> corners;
  Rgba colour{255, 255, 255, 255};
  // One uv for all three corners means the whole triangle reads the same spot of the skin, so the
  // expected bytes hold at every pixel it covers.
  std::array<float, 2> uv{0, 0};
};

/// An icon of `tris`, farthest first.
ModelIcon icon_of(const std::vector<Tri>& tris) {
  ModelIcon icon;
  for (const Tri& t : tris) {
    for (const auto& corner : t.corners) {
      // The index is taken before the vertex is appended, so it is that vertex's own position.
      // Triangles share no vertices: a square gives indices 0 to 5.
      icon.indices.push_back(static_cast<std::uint32_t>(icon.vertices.size()));
      icon.vertices.push_back(IconVertex{.position = corner, .uv = t.uv, .colour = t.colour});
    }
  }
  return icon;
}

/// The two triangles of the whole square.
std::vector<Tri> square(Rgba colour = {255, 255, 255, 255}, std::array<float, 2> uv = {0, 0}) {
  // Both halves have the diagonal from (0, 0) to (1, 1) as an edge, and the centres of pixels with
  // x = y lie exactly on it. Translucent cases sample away from it.
  return {Tri{{{{0, 0}, {1, 0}, {1, 1}}}, colour, uv}, Tri{{{{0, 0}, {1, 1}, {0, 1}}}, colour, uv}};
}

Rgba pixel(const texture::Image& image, std::size_t x, std::size_t y) {
  // Rows are stored top to bottom at four bytes a pixel, so pixel (1, 0) starts at byte 4. Nothing
  // checks the range here; callers assert the image's size first.
  const std::size_t at = (y * image.width + x) * 4;
  return {image.pixels[at], image.pixels[at + 1], image.pixels[at + 2], image.pixels[at + 3]};
}

// A 2 × 1 skin: opaque orange on the left, half-transparent blue on the right.
texture::Image skin() {
  // A uv of (0, 0) reads the orange, and u = 0.75 is the centre of the blue texel.
  return texture::Image{.width = 2, .height = 1, .pixels = {200, 100, 50, 255, 0, 0, 255, 128}};
}

TEST(BakedIcon, TheSquareIsCoveredWithTheTexelTintedByTheCornerColour) {
  const texture::Image baked = bake(icon_of(square({255, 128, 0, 255})), skin());
  ASSERT_EQ(baked.width, kSide);
  ASSERT_EQ(baked.height, kSide);
  ASSERT_EQ(baked.pixels.size(), kSide * kSide * 4);
  // 200 × 1, 100 × 128/255 (50.2), 50 × 0: every pixel alike.
  for (std::size_t y = 0; y < kSide; ++y) {
    for (std::size_t x = 0; x < kSide; ++x) ASSERT_EQ(pixel(baked, x, y), (Rgba{200, 50, 0, 255}));
  }
}

TEST(BakedIcon, ATriangleCoversThePixelsWhoseCentresItHolds) {
  // The lower-left half below the diagonal from (0, 0) to (1, 1): pixel (x, y) has its
  // centre inside when x ≤ y.
  const texture::Image baked = bake(icon_of({Tri{{{{0, 0}, {1, 1}, {0, 1}}}}}), skin());
  for (std::size_t y = 0; y < kSide; ++y) {
    for (std::size_t x = 0; x < kSide; ++x) {
      // A centre exactly on the diagonal counts as inside, hence ≤ and not <. Pixels no triangle
      // covers stay transparent black.
      const Rgba want = x <= y ? Rgba{200, 100, 50, 255} : Rgba{0, 0, 0, 0};
      ASSERT_EQ(pixel(baked, x, y), want) << x << "," << y;
    }
  }
}

TEST(BakedIcon, LaterTrianglesAreDrawnOverEarlierOnesWithTheToolkitsBlending) {
  const struct {
    const char* what;
    std::vector<std::vector<Tri>> layers;  // farthest first
    Rgba want;
  } cases[] = {
      {"opaque over opaque",
       {square({255, 255, 255, 255}), square({0, 0, 0, 255})},
       {0, 0, 0, 255}},
      // Blue at alpha 128 over orange: 200 × 127/255 = 99.6, 100 → 49.8, 50 × 127/255 + 255 ×
      // 128/255 = 152.9.
      {"half-transparent over opaque",
       {square({255, 255, 255, 255}), square({255, 255, 255, 255}, {0.75f, 0})},
       {100, 50, 153, 255}},
      // Alone, the blue keeps its colour at half opacity.
      {"half-transparent alone", {square({255, 255, 255, 255}, {0.75f, 0})}, {0, 0, 255, 128}},
      {"a corner colour of alpha 0 draws nothing", {square({255, 255, 255, 0})}, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Tri> tris;
    // Flattening keeps the layers' order, so a later layer's triangles follow, and cover, those of
    // an earlier one.
    for (const auto& layer : c.layers) tris.insert(tris.end(), layer.begin(), layer.end());
    const texture::Image baked = bake(icon_of(tris), skin());
    // (3, 40) lies in the lower-left triangle and (60, 2) in the upper-right one, so both halves
    // of the square are checked.
    EXPECT_EQ(pixel(baked, 3, 40), c.want);
    EXPECT_EQ(pixel(baked, 60, 2), c.want);
  }
}

TEST(BakedIcon, APixelShowsOnlyItsNearestLayers) {
  // Opaque orange at the back, then kMostLayersPerPixel half-transparent blue squares: the
  // orange lies past the last layer a pixel takes and is not seen.
  std::vector<Tri> tris = square({255, 255, 255, 255}, {0, 0});
  for (std::uint32_t i = 0; i < kMostLayersPerPixel; ++i) {
    for (const Tri& t : square({255, 255, 255, 255}, {0.75f, 0})) tris.push_back(t);
  }
  const Rgba seen = pixel(bake(icon_of(tris), skin()), 20, 10);  // off the shared diagonal
  // Had the orange been blended in, red would be about 200 × 0.06 = 12 and not 0.
  EXPECT_EQ(seen[0], 0);
  EXPECT_EQ(seen[1], 0);
  EXPECT_EQ(seen[2], 255);
  // 1 − (127/255)⁴ of the light is stopped.
  EXPECT_EQ(seen[3], static_cast<std::uint8_t>(std::lround(255 * (1 - std::pow(127.0 / 255, 4)))));
}

TEST(BakedIcon, BrokenTrianglesAndSkinsDrawNothingOrWhite) {
  const struct {
    const char* what;
    ModelIcon icon;
    // The skin of the wrong byte count claims 2 × 2 pixels, which need 16 bytes, but holds 3.
    // White is then expected: the corner colour with no texel tinting it.
    texture::Image skin;
    Rgba want;
  } cases[] = {
      {"a corner past the vertices",
       [] {
         ModelIcon icon = icon_of(square());
         // Positions 1 and 4 belong to different triangles, so each half of the square loses a
         // corner and neither may be drawn.
         icon.indices[1] = 99;
         icon.indices[4] = 99;
         return icon;
       }(),
       skin(),
       {0, 0, 0, 0}},
      {"a corner at NaN",
       icon_of({Tri{{{{0, 0}, {NAN, 1}, {0, 1}}}}, Tri{{{{0, 0}, {1, 1}, {INFINITY, 1}}}}}),
       skin(),
       {0, 0, 0, 0}},
      {"a flat triangle", icon_of({Tri{{{{0, 0}, {1, 1}, {0.5f, 0.5f}}}}}), skin(), {0, 0, 0, 0}},
      {"far outside the square",
       icon_of({Tri{{{{-1e30f, -1e30f}, {1e30f, -1e30f}, {0, -1}}}}}),
       skin(),
       {0, 0, 0, 0}},
      {"a skin of the wrong byte count",
       icon_of(square()),
       texture::Image{.width = 2, .height = 2, .pixels = {1, 2, 3}},
       {255, 255, 255, 255}},
      {"a uv at NaN reads an edge texel",
       icon_of(square({255, 255, 255, 255}, {NAN, NAN})),
       skin(),
       {200, 100, 50, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const texture::Image baked = bake(c.icon, c.skin);
    ASSERT_EQ(baked.pixels.size(), kSide * kSide * 4);
    EXPECT_EQ(pixel(baked, 20, 40), c.want);
  }
}

TEST(BakedIcon, APictureIconPaintsTheWholePictureOverTheSquare) {
  const ModelIcon icon = picture_icon(5);
  support::Painting painting;
  // The area is wider than it is high, so the icon takes a centred square of side 20, with (40 −
  // 20) / 2 = 10 left free on either side.
  Icons::paint_model(painting.list(), Rect{0, 0, 40, 20}, icon);
  const auto mesh = painting.vertices_of_texture(5);
  ASSERT_EQ(mesh.size(), 6u);
  float left = 1e9f, right = -1e9f, top = 1e9f, bottom = -1e9f;
  for (const ImDrawVert& v : mesh) {
    left = std::fmin(left, v.pos.x);
    right = std::fmax(right, v.pos.x);
    top = std::fmin(top, v.pos.y);
    bottom = std::fmax(bottom, v.pos.y);
    // u = 0 falls at x = 10 and u = 1 at x = 30, so the picture is neither mirrored nor cropped.
    EXPECT_EQ(v.uv.x * 20 + 10, v.pos.x);
    EXPECT_EQ(v.uv.y * 20, v.pos.y);
    EXPECT_EQ(v.col, IM_COL32(255, 255, 255, 255));
  }
  EXPECT_EQ(left, 10);
  EXPECT_EQ(right, 30);
  EXPECT_EQ(top, 0);
  EXPECT_EQ(bottom, 20);
}

}  // namespace
}  // namespace client::icons::bake_cases
