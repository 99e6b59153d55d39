/*
 * Checks the text, sizes and painted geometry that dialogs use. Labels and prompt sizes are
 * compared as plain values from tables. Cell faces are painted into a Painting's draw list, whose
 * vertices, indices and colours are then inspected. A face takes one of two paths, a textured tile
 * when the atlas has both texture and tiles, or a flat colour otherwise, and both end with the
 * same outline.
 */
#include "client/looks/dialog_paint.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "client/gui/toolkit.h"
#include "tests/client/support/draw_list.h"

namespace client::dialog::paint_cases {
namespace {

using support::Painting;

// With mask 0 the count is split into blocks of 27 and a rest: 30 gives 1+3, and 4294967295 is
// 159072862 times 27 plus 21. Otherwise it is divided by the number of set bits and the rest is
// dropped: 10 over three bits gives 3, and 9 over 27 bits gives 0.
TEST(StackLabel, CountsBlocksCellsAndPieces) {
  const struct {
    std::uint32_t count;
    std::uint32_t mask;
    const char* text;
  } cases[] = {
      {0, 0, "0"},
      {27, 0, "1"},
      {30, 0, "1+3"},
      {26, 0, "+26"},
      {5, 0, "+5"},
      {54, 0, "2"},
      {10, 0b111, "3"},
      {2, 0b10101, "0"},
      {9, 0x7FFFFFF, "0"},
      {54, 0x7FFFFFF, "2"},
      {4294967295u, 0, "159072862+21"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stack_label(c.count, c.mask), c.text) << c.count << " mask " << c.mask;
  }
}

// Where the screen sets the limit, the size is 4 by 3. A reserve of 1000 on a height of 1080
// counts only as 540, which leaves 540 high and 540 * 4 / 3 = 720 wide. The smallest size wins
// over the screen, so a screen 100 wide still gets 160 by 120.
TEST(PromptSize, KeepsBetweenTheSmallestWindowAndFourThirdsOfTheFreeHeight) {
  constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // As a float this value rounds up to 2147483648, which 32 signed bits cannot hold, so the
  // endless screen case also shows that the height survives the arithmetic exactly.
  constexpr std::int32_t kMost = std::numeric_limits<std::int32_t>::max();
  const struct {
    const char* what;
    std::int32_t w, h;
    float screen_w, screen_h, reserve;
    std::pair<std::int32_t, std::int32_t> size;
  } cases[] = {
      {"small natural", 100, 50, 1920, 1080, 0, {160, 120}},
      {"large natural", 5000, 5000, 1920, 1080, 0, {1080, 810}},
      {"in between", 700, 300, 1920, 1080, 0, {700, 300}},
      {"reserve counts up to half", 5000, 5000, 1920, 1080, 1000, {720, 540}},
      {"negative reserve", 5000, 5000, 1920, 1080, -50, {1080, 810}},
      {"small screen", 5000, 5000, 400, 300, 0, {300, 225}},
      {"narrow screen", 5000, 5000, 100, 1080, 0, {160, 120}},
      {"negative natural", -7, kMost, 1920, 1080, 0, {160, 810}},
      {"screen not a number", 5000, 5000, kNan, kNan, kNan, {160, 120}},
      {"endless screen", 5000, kMost, kInf, kInf, 0, {5000, kMost}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(prompt_size(c.w, c.h, c.screen_w, c.screen_h, c.reserve), c.size) << c.what;
  }
}

// A flat diamond with its corners clockwise on screen from the top one. The texture corners and
// triangle indices below rely on this order.
const std::array<ImVec2, 4> kQuad{ImVec2(10, 0), ImVec2(20, 5), ImVec2(10, 10), ImVec2(0, 5)};

TEST(CellFace, AnAtlasFacePaintsItsTileShadedByFace) {
  const std::vector<std::uint32_t> tiles{3, 9, 5};
  const AtlasView atlas{.texture = 42, .tiles = tiles, .columns = 4};
  for (const std::uint8_t face : {0, 1, 2}) {
    SCOPED_TRACE(static_cast<int>(face));
    Painting painting;
    // Material 2 selects the table's third entry, tile 5, which lies in column 1 and row 1 of the
    // atlas.
    paint_cell_face(painting.list(), kQuad, atlas, 2, face);
    const auto mesh = painting.vertices_of_texture(42);
    ASSERT_EQ(mesh.size(), 4u);
    // Tile 5 of 4 columns: pixels (40, 40) to (56, 56) of the 128-pixel atlas.
    const float lo = 40.0f / 128, hi = 56.0f / 128;
    const ImVec2 uvs[] = {{lo, lo}, {hi, lo}, {hi, hi}, {lo, hi}};
    // The sides keep about 0.78 and 0.6 of full brightness, rounded down. The flat colours follow
    // the same steps: 60 becomes 46 and 36.
    const std::uint8_t shade = face == 0 ? 255 : face == 1 ? 198 : 153;
    for (std::size_t k = 0; k < 4; ++k) {
      EXPECT_EQ(mesh[k].pos.x, kQuad[k].x);
      EXPECT_EQ(mesh[k].pos.y, kQuad[k].y);
      EXPECT_EQ(mesh[k].uv.x, uvs[k].x);
      EXPECT_EQ(mesh[k].uv.y, uvs[k].y);
      EXPECT_EQ(mesh[k].col, IM_COL32(shade, shade, shade, 255));
    }
    // Two triangles share the diagonal from corner 0 to corner 2.
    EXPECT_EQ(painting.indices_of_texture(42), (std::vector<unsigned>{0, 1, 2, 0, 2, 3}));
    EXPECT_TRUE(painting.has_colour(IM_COL32(0, 0, 0, 90)));  // the outline
  }
  // Past the table: tile 0 itself, not the table's first entry.
  Painting painting;
  paint_cell_face(painting.list(), kQuad, atlas, 700, 0);
  const auto mesh = painting.vertices_of_texture(42);
  ASSERT_EQ(mesh.size(), 4u);
  // The table's first entry is tile 3, which would start at 104 / 128 across instead.
  EXPECT_EQ(mesh[0].uv.x, 8.0f / 128);
  EXPECT_EQ(mesh[0].uv.y, 8.0f / 128);
}

TEST(CellFace, WithoutAnAtlasAFacePaintsItsFlatColour) {
  const std::vector<std::uint32_t> tiles{1};
  // The last two cases each lack one half of the atlas, and either lack alone must lead to the
  // flat colour.
  const struct {
    const char* what;
    AtlasView atlas;
    std::uint16_t material;
    std::uint8_t face;
    ImU32 colour;
  } cases[] = {
      {"no atlas, top", {}, 0, 0, IM_COL32(60, 90, 120, 255)},
      {"no atlas, side 1", {}, 0, 1, IM_COL32(46, 70, 93, 255)},
      {"no atlas, side 2", {}, 0, 2, IM_COL32(36, 54, 72, 255)},
      {"material 3", {}, 3, 0, IM_COL32(171, 11, 171, 255)},
      {"texture without tiles",
       {.texture = 42, .tiles = {}, .columns = 4},
       0,
       2,
       IM_COL32(36, 54, 72, 255)},
      {"tiles without texture",
       {.texture = std::nullopt, .tiles = tiles, .columns = 4},
       0,
       0,
       IM_COL32(60, 90, 120, 255)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(flat_colour(c.material, c.face), c.colour);
    Painting painting;
    paint_cell_face(painting.list(), kQuad, c.atlas, c.material, c.face);
    EXPECT_TRUE(painting.vertices_of_texture(42).empty());
    std::vector<ImVec2> filled;
    for (const ImDrawVert& v : painting.vertices()) {
      // Selecting by exact colour leaves out the outline, and also the zero-alpha fringe that an
      // anti-aliased fill would add, so just the four corners remain.
      if (v.col == c.colour) filled.push_back(v.pos);
    }
    ASSERT_EQ(filled.size(), 4u);
    for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(filled[k].x, kQuad[k].x);
    EXPECT_TRUE(painting.has_colour(IM_COL32(0, 0, 0, 90)));
  }
}

}  // namespace
}  // namespace client::dialog::paint_cases
