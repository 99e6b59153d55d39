/*
 * These tests paint icons into ImGui draw lists and compare the resulting vertices with positions,
 * texture coordinates and colours worked out by hand. The painting half covers whole blocks,
 * chiselled cells, flat tiles and model icons, and the order in which a stack picks between them.
 * The other half turns a 3D model into a flat, shaded triangle list, which is what the model
 * painting then draws. Both halves share one projection: a step along x goes right and down, a
 * step along z goes left and down, and a step along y goes up, in units of a sixth of the square's
 * side.
 */
#include "client/looks/icons.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "client/texture/atlas.h"
#include "core/model/humanoid.h"
#include "core/model/model.h"
#include "tests/client/support/draw_list.h"

namespace client::icons::icon_cases {
namespace {

namespace model = orrvik_core::model;
using support::Painting;

// The ids are arbitrary and differ, so vertices can be told apart by the texture they were drawn
// with.
constexpr TextureId kAtlas = 42;
constexpr TextureId kSkin = 77;

// The icons point at the tile map beside them in the same object, so an Atlas has to stay where it
// was made: a copy's icons would still point at the first one's tiles.
struct Atlas {
  texture::TileMap tiles{.tiles = {0, 1, 2, 3, 4, 5}, .masks = {}, .per_row = 4};
  Icons icons{.atlas = kAtlas, .tiles = &tiles};
};

// Keeps the drawing order, which the tests rely on when they pick corners by index.
std::vector<ImVec2> positions(const std::vector<ImDrawVert>& vertices) {
  std::vector<ImVec2> out;
  for (const ImDrawVert& v : vertices) out.push_back(v.pos);
  return out;
}

// ASSERT_EQ returns from this helper, not from the calling test. It keeps the loop from reading
// past the shorter list, and it needs the function to return void.
void expect_near(const std::vector<ImVec2>& got, const std::vector<ImVec2>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t k = 0; k < got.size(); ++k) {
    EXPECT_NEAR(got[k].x, want[k].x, 1e-4f) << k;
    EXPECT_NEAR(got[k].y, want[k].y, 1e-4f) << k;
  }
}

// The rect is twice as wide as high, so this also shows that the shorter side sets the size and
// that the spare width is split evenly left and right.
TEST(Icons, AWholeBlockFillsTheSquareCentredInItsRect) {
  Atlas a;
  Painting painting;
  a.icons.paint_block(painting.list(), Rect{0, 0, 40, 20}, 2);
  // Centre (20, 10), side 20, u = 20 / 6: left face, right face, top face.
  const float u = 20.0f / 6;
  // With u = 3.33 the corners are x = 10, 20 and 30 and y = 0, 5, 10, 15 and 20. The block thus
  // touches all four sides of the centred square. The three faces share the near corner (20, 10).
  expect_near(positions(painting.vertices_of_texture(kAtlas)), {{20 - 3 * u, 10 + 1.5f * u},
                                                                {20, 10 + 3 * u},
                                                                {20, 10},
                                                                {20 - 3 * u, 10 - 1.5f * u},
                                                                {20 + 3 * u, 10 + 1.5f * u},
                                                                {20 + 3 * u, 10 - 1.5f * u},
                                                                {20, 10},
                                                                {20, 10 + 3 * u},
                                                                {20, 0},
                                                                {20 + 3 * u, 10 - 1.5f * u},
                                                                {20, 10},
                                                                {20 - 3 * u, 10 - 1.5f * u}});
  // Each face has four vertices in one shade, so entries 0, 4 and 8 are the first corners of the
  // left, right and top faces. The left face's 153 is 0.6 × 255.
  std::vector<ImU32> shades;
  for (const ImDrawVert& v : painting.vertices_of_texture(kAtlas)) shades.push_back(v.col);
  EXPECT_EQ(shades[0], IM_COL32(153, 153, 153, 255));
  EXPECT_EQ(shades[4], IM_COL32(198, 198, 198, 255));
  EXPECT_EQ(shades[8], IM_COL32(255, 255, 255, 255));
}

// Gives the vertices of one stack on a fresh list. The rect must stay equal to the one in the
// block helper of the test below, or the comparisons between the two would fail on position alone.
std::vector<ImDrawVert> painted(const Icons& icons, std::uint16_t material, std::uint32_t mask,
                                std::vector<std::uint16_t> cells = {}) {
  Painting painting;
  icons.paint_stack(painting.list(), Rect{5, 5, 41, 41}, material, mask, cells);
  return painting.vertices();
}

// Exact float comparison is right here, because equal paintings run through the same arithmetic on
// the same rect. The texture is not part of a vertex and so is not compared.
bool same(const std::vector<ImDrawVert>& a, const std::vector<ImDrawVert>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (a[k].pos.x != b[k].pos.x || a[k].pos.y != b[k].pos.y || a[k].uv.x != b[k].uv.x ||
        a[k].uv.y != b[k].uv.y || a[k].col != b[k].col) {
      return false;
    }
  }
  return true;
}

// The choices shown are: a model icon with triangles, then per-cell materials, then the flat sets,
// then a whole or chiselled block. Materials 2 and 6 have model entries with nothing to draw and
// must act as if they had none.
TEST(Icons, StacksChooseTheirPaintingByTheFirstRuleThatApplies) {
  Atlas a;
  // Material 4 is flat by the first set and 5 by the second, so both sets are exercised
  // separately.
  const std::set<std::uint16_t> flat{4};
  const std::set<std::uint16_t> extra{5};
  const MaterialIcons models{
      {3, std::make_shared<const ModelIcon>(ModelIcon{.indices = {0, 1, 2},
                                                      .vertices = {{{0, 0}, {0, 0}, {1, 2, 3, 4}},
                                                                   {{1, 0}, {1, 0}, {1, 2, 3, 4}},
                                                                   {{1, 1}, {1, 1}, {1, 2, 3, 4}}},
                                                      .texture = kSkin})},
      {2, std::make_shared<const ModelIcon>()},
      {6, nullptr}};
  // The icons hold plain pointers, so the two sets and the model map have to outlive the paint
  // calls below.
  a.icons.flat = &flat;
  a.icons.flat_extra = &extra;
  a.icons.models = &models;

  // Paints the plain block that the stack results are measured against, without going through the
  // stack rules.
  const auto block = [&](std::uint16_t m) {
    Painting painting;
    a.icons.paint_block(painting.list(), Rect{5, 5, 41, 41}, m);
    return painting.vertices();
  };
  // A mask of 0 means an unchiselled stack, not an empty one. The next check uses 0x7FFFFFF, which
  // has all 27 cell bits set and paints the same whole block.
  EXPECT_TRUE(same(painted(a.icons, 1, 0), block(1)));
  EXPECT_TRUE(same(painted(a.icons, 1, 0x7FFFFFF), block(1)));
  // An empty model icon falls through to the block rules.
  EXPECT_TRUE(same(painted(a.icons, 2, 0), block(2)));
  EXPECT_TRUE(same(painted(a.icons, 6, 0), block(6)));  // and so does a missing one

  // One cell: one small cube, a ninth of the block's side.
  const auto one = painted(a.icons, 1, 1);
  const auto whole = block(1);
  // A cube has three visible faces of four vertices whatever its size, so the counts agree at 12
  // and the positions have to tell the two apart.
  ASSERT_EQ(one.size(), whole.size());
  EXPECT_FALSE(same(one, whole));

  // 27 cells paint mixed even for a flat material: 27 cubes of three faces.
  std::vector<std::uint16_t> cells(27, 1);
  // A cell of material 0 paints no cube, which leaves 26 × 3 × 4 = 312 vertices. Faces hidden
  // behind other cubes are painted too; otherwise the count would be lower.
  cells[26] = 0;
  Painting mixed;
  a.icons.paint_stack(mixed.list(), Rect{5, 5, 41, 41}, 4, 0, cells);
  EXPECT_EQ(mixed.vertices_of_texture(kAtlas).size(), 26u * 3 * 4);

  Painting flat_tile;
  // Material 5 is in the second flat set alone, so a tile here proves that this set counts as
  // well. A flat tile is a single rectangle of four vertices.
  a.icons.paint_stack(flat_tile.list(), Rect{0, 0, 16, 16}, 5, 0, {});
  const auto tile = flat_tile.vertices_of_texture(kAtlas);
  ASSERT_EQ(tile.size(), 4u);
  // Tile 5 of 4 columns: (40, 40) to (56, 56) of 128 pixels.
  EXPECT_EQ(tile[0].uv.x, 0.3125f);
  // Tile 5 sits in column 1, row 1, since 5 = 1 × 4 + 1. A column is 128 / 4 = 32 pixels wide and
  // the tile is inset by 8, so it starts at 32 + 8 = 40, and 40 / 128 = 0.3125.
  EXPECT_EQ(tile[0].uv.y, 0.3125f);
  // Vertex 2 is the corner opposite vertex 0: 56 / 128 = 0.4375.
  EXPECT_EQ(tile[2].uv.x, 0.4375f);
  EXPECT_EQ(tile[2].uv.y, 0.4375f);
  EXPECT_EQ(tile[0].col, IM_COL32(255, 255, 255, 255));

  // A model in the centred square of a 40 × 20 rect: x from 10 to 30.
  Painting model;
  // Unit square positions are scaled by the side of 20 and moved by (10, 0), so (1, 1) lands at
  // (30, 20). Texture coordinates and colours go through unchanged.
  a.icons.paint_stack(model.list(), Rect{0, 0, 40, 20}, 3, 0, {});
  const auto mesh = model.vertices_of_texture(kSkin);
  expect_near(positions(mesh), {{10, 0}, {30, 0}, {30, 20}});
  EXPECT_EQ(mesh[1].uv.x, 1.0f);
  EXPECT_EQ(mesh[1].col, IM_COL32(1, 2, 3, 4));
}

// The indices form the groups (0, 1, 9) and (2, 1, 0) and a single leftover 5. The first names a
// vertex that does not exist and is dropped whole, the second is drawn, and the incomplete last
// group is ignored.
TEST(Icons, AModelIconsTriangleWithACornerPastItsVerticesIsLeftOut) {
  const ModelIcon icon{.indices = {0, 1, 9, 2, 1, 0, 5},
                       .vertices = {{{0, 0}, {0, 0}, {9, 9, 9, 255}},
                                    {{1, 0}, {1, 0}, {9, 9, 9, 255}},
                                    {{0, 1}, {0, 1}, {9, 9, 9, 255}}},
                       .texture = kSkin};
  Painting painting;
  Icons::paint_model(painting.list(), Rect{0, 0, 10, 10}, icon);
  // The corners come out in index order 2, 1, 0, each scaled by the side of 10.
  expect_near(positions(painting.vertices_of_texture(kSkin)), {{0, 10}, {10, 0}, {0, 0}});
}

TEST(Icons, WithoutAnAtlasAFlatTileIsARoundedRectangleInTheFlatColour) {
  const std::set<std::uint16_t> flat{0};
  // With neither an atlas nor tiles there is no picture to draw, so the flat rule has to fall back
  // to a plain fill.
  Icons icons{.atlas = std::nullopt, .tiles = nullptr, .flat = &flat};
  Painting painting;
  icons.paint_stack(painting.list(), Rect{0, 0, 32, 32}, 0, 0, {});
  const auto vertices = painting.vertices();
  // Rounded corners: more than a rectangle's four corners, all in (60, 90, 120).
  EXPECT_GT(vertices.size(), 4u);
  // ImGui's anti-aliased fill adds edge vertices with zero alpha, so this check of each colour
  // also requires that the fill is drawn without them.
  for (const ImDrawVert& v : vertices) EXPECT_EQ(v.col, IM_COL32(60, 90, 120, 255));
}

// Mask 1 has bit 0 set alone, which is the cell at the lowest x, y and z. The block is centred on
// the origin, spanning -1.5 to 1.5 on each axis, so a cell is one unit wide.
TEST(Icons, OneCellIsTheFarCornerCubeOfTheBlock) {
  Atlas a;
  Painting painting;
  a.icons.paint_cells(painting.list(), Rect{0, 0, 36, 36}, 1, 1);  // cell (0, 0, 0)
  // u = 6; the cell spans X, Y, Z from -1.5 to -0.5: its top face's far corner is at
  // (X, Y, Z) = (-1.5, -0.5, -1.5), screen (18, 18 + (-1.5 + 0.5) × 6).
  const auto mesh = painting.vertices_of_texture(kAtlas);
  // Three faces of four vertices in the order left, right, top, so the top face is entries 8 to
  // 11, with its far corner first and its near corner third.
  ASSERT_EQ(mesh.size(), 12u);
  EXPECT_NEAR(mesh[8].pos.x, 18, 1e-4);
  EXPECT_NEAR(mesh[8].pos.y, 12, 1e-4);
  EXPECT_NEAR(mesh[10].pos.x, 18, 1e-4);  // near corner (-0.5, -0.5, -0.5)
  // For the near corner the height offset is (-0.5 + 0.5) × 6 = 0, which puts it at the rect's
  // centre line.
  EXPECT_NEAR(mesh[10].pos.y, 18, 1e-4);
}

// Builds a model with one vertex per listed corner and no sharing, so that three corners in a row
// make one triangle.
model::Model triangles(std::vector<std::array<float, 3>> corners) {
  model::Model m;
  for (std::size_t i = 0; i < corners.size(); ++i) {
    m.vertices.push_back(model::Vertex{.position = corners[i]});
    // The first texture coordinate is the corner's own number. It lets a test see which input
    // vertex an output vertex came from after culling and sorting.
    m.vertices.back().uv = {static_cast<float>(i), 0.5f};
    m.indices.push_back(static_cast<std::uint32_t>(i));
  }
  return m;
}

// The normal is the cross product of the edges from the first corner to the second and third, so
// swapping two corners turns a triangle round. Only triangles whose normal points towards the
// viewer, along (1, 1, 1), are kept.
TEST(ModelIcon, FacingTrianglesAreShadedByTheirNormal) {
  const struct {
    const char* what;
    std::vector<std::array<float, 3>> corners;
    int shade;  // -1: culled
  } cases[] = {
      {"facing (1, 1, 1)", {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, 238},
      {"facing away", {{1, 0, 0}, {0, 0, 1}, {0, 1, 0}}, -1},
      {"facing up", {{0, 0, 0}, {0, 0, 1}, {1, 0, 0}}, 255},
      {"facing down", {{0, 0, 0}, {1, 0, 0}, {0, 0, 1}}, -1},
      {"facing +x", {{0, 0, 0}, {0, 1, 0}, {0, 0, 1}}, 198},
      {"facing +z", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, 153},
      {"edge-on", {{0, 0, 0}, {0, 0, 1}, {1, 1, 0}}, -1},
      {"not a number", {{0, 0, 0}, {NAN, 1, 0}, {0, 0, 1}}, -1},
  };
  // Up, +x and +z give 255, 198 and 153, the same shades as a block's top, right and left faces.
  // The edge-on normal is (-1, 1, 0), whose product with (1, 1, 1) is exactly 0, and that counts
  // as hidden. A NaN corner makes the product NaN, which is not above zero either.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ModelIcon icon = model_icon(triangles(c.corners), kSkin);
    EXPECT_EQ(icon.texture, kSkin);
    if (c.shade < 0) {
      EXPECT_TRUE(icon.vertices.empty());
      // The -1 marks a culled triangle and must not reach the conversion to a byte below.
      continue;
    }
    ASSERT_EQ(icon.vertices.size(), 3u);
    EXPECT_EQ(icon.indices, (std::vector<std::uint32_t>{0, 1, 2}));
    const auto g = static_cast<std::uint8_t>(c.shade);
    EXPECT_EQ(icon.vertices[0].colour, (std::array<std::uint8_t, 4>{g, g, g, 255}));
    // The third vertex still carries coordinate 2, so corner order and texture coordinates
    // survive.
    EXPECT_EQ(icon.vertices[2].uv, (std::array<float, 2>{2, 0.5f}));
  }
}

// ImGui draws without a depth buffer, so nearer triangles must come later in the list to cover
// farther ones. The tie needs a stable order, or equal triangles could swap places.
TEST(ModelIcon, TrianglesAreSortedFarthestFirstAndProjectedIntoTheUnitSquare) {
  // Three upward triangles: at y 3 (nearest), y 0 (farthest) and y 3 again (a tie).
  model::Model m = triangles({{-1.5f, 3, -1.5f},
                              {-1.5f, 3, 1.5f},
                              {1.5f, 3, -1.5f},
                              {-1.5f, 0, -1.5f},
                              {-1.5f, 0, 1.5f},
                              {1.5f, 0, -1.5f},
                              {-1.5f, 3, 1.5f},
                              {1.5f, 3, -1.5f},
                              {-1.5f, 3, -1.5f}});
  m.indices.push_back(0);  // a trailing group of two is ignored
  m.indices.push_back(1);
  // Put in front so that the good triangles follow it: the bad group has to be skipped as a whole
  // three for the later groups to stay aligned.
  m.indices.insert(m.indices.begin(), {0, 1, 99});  // an index past the vertices
  const ModelIcon icon = model_icon(m, kSkin);
  ASSERT_EQ(icon.vertices.size(), 9u);
  std::vector<float> order;
  // Reads the first vertex of each output triangle; its coordinate names the input corner, so 3
  // means the second input triangle.
  for (std::size_t t = 0; t < 9; t += 3) order.push_back(icon.vertices[t].uv[0]);
  // y-0 triangle first (uv 3), then the two at y 3 in model order (uv 0 then 6).
  EXPECT_EQ(order, (std::vector<float>{3, 0, 6}));
  // (-1.5, 3, -1.5) is the square's top corner; (-1.5, 0, -1.5) lies at its middle.
  EXPECT_FLOAT_EQ(icon.vertices[3].position[0], 0.5f);
  // With x and z around 0 and y around 1.5, the height is 0.5 + ((-1.5 - 1.5) / 2 - 1.5) / 6 = 0.
  // At y = 0 the last term turns into + 1.5 and the result is 0.5.
  EXPECT_FLOAT_EQ(icon.vertices[3].position[1], 0.0f);
  EXPECT_FLOAT_EQ(icon.vertices[0].position[0], 0.5f);
  EXPECT_FLOAT_EQ(icon.vertices[0].position[1], 0.5f);
  // (-1.5, 0, 1.5): the left corner.
  EXPECT_FLOAT_EQ(icon.vertices[1].position[0], 0.0f);
  // Across, 0.5 + (-1.5 - 1.5) / 6 = 0. Down, 0.5 + (0 + 1.5) / 6 = 0.75.
  EXPECT_FLOAT_EQ(icon.vertices[1].position[1], 0.75f);
}

// A factor of 1, one within float epsilon of 1, or one that is not finite gives the model back
// unchanged.
TEST(Scaled, OnlyPositionsScale) {
  model::Model figure = model::humanoid::humanoid();
  // A clip is added so that the whole-model comparisons cover animation data as well as the mesh.
  figure.clips = {model::humanoid::gait("walk", 1.0f, 0.6f, 0.4f, 0.1f)};
  EXPECT_EQ(scaled(figure, 1.0f), figure);
  EXPECT_EQ(scaled(figure, 1.0f + std::numeric_limits<float>::epsilon()), figure);
  EXPECT_EQ(scaled(figure, std::numeric_limits<float>::quiet_NaN()), figure);
  EXPECT_EQ(scaled(figure, std::numeric_limits<float>::infinity()), figure);
  EXPECT_EQ(scaled(model::Model{}, 2.0f), model::Model{});

  const model::Model big = scaled(figure, 2.0f);
  ASSERT_EQ(big.vertices.size(), figure.vertices.size());
  // Putting the old positions back into the scaled copy lets a single comparison prove that
  // nothing else changed. Doubling a float is exact, so the position check can use plain equality.
  model::Model back = big;
  for (std::size_t v = 0; v < figure.vertices.size(); ++v) {
    for (int axis = 0; axis < 3; ++axis) {
      EXPECT_EQ(big.vertices[v].position[axis], 2 * figure.vertices[v].position[axis]);
    }
    back.vertices[v].position = figure.vertices[v].position;
  }
  EXPECT_EQ(back, figure);  // uv, weights, indices, skin and clips as they were
}

}  // namespace
}  // namespace client::icons::icon_cases
