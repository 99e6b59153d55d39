/*
 * These tests cover a store that holds decoded pictures by hash and turns them into toolkit
 * textures when they are first asked for, and the functions that paint such textures. The store
 * tests watch the toolkit's texture registry to see when a texture is made, reused or freed. The
 * painting tests run inside an open frame and read back the rectangles and texture coordinates
 * added to the foreground draw list.
 */
#include "client/looks/pictures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "client/gui/toolkit.h"
#include "tests/client/support/counting_new.h"

namespace client::pictures {
namespace {

// Bytes not listed are zero. The first byte uses two letter digits and the second needs a leading
// zero, so the name built from the hash tests both.
const Hash kA{0xab, 1};
const Hash kB{2};

// Builds the registry name separately from the store: two lowercase hex digits per byte, high half
// first, so 0xab, 1 begins with "ab01".
std::string texture_name(const Hash& hash) {
  std::string name = "mod-picture-";
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::uint8_t byte : hash) {
    name += kDigits[byte >> 4];
    name += kDigits[byte & 15];
  }
  return name;
}

TEST(PictureStore, APictureIsRegisteredOnItsFirstResolveOnly) {
  gui::Toolkit ui;
  Pictures store;
  // One hash is listed twice and one has no picture, so a single list covers duplicates and gaps.
  const Hash list[] = {kA, kB, kA};
  EXPECT_TRUE(store.resolve_hashes(ui, list).empty());  // nothing arrived yet
  EXPECT_FALSE(store.texture(ui, kA).has_value());

  // Width and height differ so that a swap of the two would show.
  store.insert(kA, texture::Image::solid(3, 5, {1, 2, 3, 4}));
  const Resolved first = store.resolve_hashes(ui, list);
  ASSERT_EQ(first.entries.size(), 1u);  // listed twice, entered once; kB still missing
  const auto drawable = first.get(kA);
  ASSERT_TRUE(drawable.has_value());
  EXPECT_EQ(drawable->width, 3u);
  EXPECT_EQ(drawable->height, 5u);
  EXPECT_FALSE(first.get(kB).has_value());

  const auto named = ui.textures().named(texture_name(kA));
  // Exactly one texture carries the name, although the hash was listed twice.
  ASSERT_EQ(named, std::vector<gui::TextureId>{drawable->texture});
  EXPECT_EQ(ui.textures().describe(drawable->texture)->options,
            (gui::TextureOptions{.magnify = gui::Filter::Linear,
                                 .minify = gui::Filter::Linear,
                                 .edges = gui::Edges::Clamp,
                                 .mipmaps = false}));
  // A second resolve gives the same texture ids, and the count below shows that nothing was
  // registered again.
  EXPECT_EQ(store.resolve_hashes(ui, list), first);
  EXPECT_EQ(ui.textures().named(texture_name(kA)).size(), 1u);
}

// The old texture goes at the moment of the insert, before anybody asks for the new one. Ids
// obtained earlier are therefore stale after an insert under the same hash.
TEST(PictureStore, ANewPictureUnderAHashFreesTheOldTexture) {
  gui::Toolkit ui;
  Pictures store;
  store.insert(kA, texture::Image::solid(1, 1, {1, 1, 1, 255}));
  const auto old = store.texture(ui, kA);
  ASSERT_TRUE(old.has_value());
  store.insert(kA, texture::Image::solid(2, 2, {2, 2, 2, 255}));
  EXPECT_FALSE(ui.textures().describe(*old).has_value());
  const auto fresh = store.texture(ui, kA);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_NE(*fresh, *old);
  EXPECT_EQ(ui.textures().describe(*fresh)->name, texture_name(kA));
  EXPECT_EQ(ui.textures().describe(*fresh)->width, 2u);

  // Clearing frees the textures and also forgets the pictures, so the hash cannot be resolved
  // again without a new insert.
  store.clear();
  EXPECT_FALSE(ui.textures().describe(*fresh).has_value());
  EXPECT_FALSE(store.texture(ui, kA).has_value());
}

TEST(PictureStore, TheLargestDecodablePictureIsCopiedOnceAndALyingOneAllocatesNothingBig) {
  gui::Toolkit ui;
  // The toolkit starts with a texture of its own, so the count is compared with this start value
  // and not with zero.
  const std::size_t before = ui.textures().size();  // the font atlas
  Pictures store;
  store.insert(kA, texture::Image::solid(2048, 1024, {1, 2, 3, 255}));
  const Hash once[] = {kA};
  EXPECT_EQ(store.resolve_hashes(ui, once).get(kA)->width, 2048u);
  EXPECT_EQ(ui.textures().size(), before + 1);

  // The claimed size would need 2^30 × 2^30 × 4 = 2^62 bytes, while the picture holds four.
  store.insert(kB, texture::Image{.width = 1u << 30, .height = 1u << 30, .pixels = {1, 2, 3, 4}});
  const Hash lying[] = {kB};
  // Resolves the second hash alone, so that copying the large picture cannot be counted here.
  const auto allocations =
      client::testing::watch_allocations([&] { (void)store.resolve_hashes(ui, lying); });
  // Limits the largest single allocation, which shows that the claimed size was not used to
  // reserve memory.
  EXPECT_LT(allocations.largest, 4096u);
  const auto id = store.texture(ui, kB);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(ui.textures().describe(*id)->width, 0u);  // registered empty
}

// The rectangles and texture coordinates of the images painted into a draw list since
// `from` (each image is four vertices: top-left, top-right, bottom-right, bottom-left).
struct Patch {
  float x0, y0, x1, y1;
  float u0, v0, u1, v1;
};

// Corners 0 and 2 of each group of four are opposite, so they give the whole rectangle. The loop
// stops before an incomplete group at the end.
std::vector<Patch> patches(const ImDrawList& list, int from) {
  std::vector<Patch> out;
  for (int i = from; i + 3 < list.VtxBuffer.Size; i += 4) {
    const ImDrawVert& a = list.VtxBuffer[i];
    const ImDrawVert& c = list.VtxBuffer[i + 2];
    out.push_back({a.pos.x, a.pos.y, c.pos.x, c.pos.y, a.uv.x, a.uv.y, c.uv.x, c.uv.y});
  }
  return out;
}

// Opens a frame for each test and closes it afterwards, since ImGui's draw lists can be filled
// only within a frame. The vertex count at the start separates a test's painting from what was
// there before.
struct Painting : ::testing::Test {
  void SetUp() override {
    ui.begin_frame(400, 400, 1.0f / 60);
    list = ImGui::GetForegroundDrawList();
    from = list->VtxBuffer.Size;
  }
  void TearDown() override { ui.end_frame(); }

  gui::Toolkit ui;
  ImDrawList* list = nullptr;
  int from = 0;
};

TEST_F(Painting, APictureIsStretchedWholeAndUntinted) {
  paint(*list, 42, Rect{10, 20, 110, 70});
  const auto drawn = patches(*list, from);
  ASSERT_EQ(drawn.size(), 1u);
  EXPECT_EQ(drawn[0].x0, 10);
  EXPECT_EQ(drawn[0].y1, 70);
  EXPECT_EQ(drawn[0].u0, 0);
  EXPECT_EQ(drawn[0].v1, 1);
  EXPECT_EQ(list->VtxBuffer[from].col, IM_COL32(255, 255, 255, 255));
  bool with_texture = false;
  for (const ImDrawCmd& command : list->CmdBuffer) {
    // One image is two triangles, six indices, and has a command of its own because its texture
    // differs from the font's.
    with_texture |= command.TextureId == gui::to_imgui(42) && command.ElemCount == 6;
  }
  EXPECT_TRUE(with_texture);
}

// The picture is 30 × 30, so a corner is a third of it, 10 points at scale 1. In a rect of 100 the
// cuts fall at 0, 10, 90 and 100, while the texture is cut at thirds.
TEST_F(Painting, NineSlicesKeepTheCornersAndStretchTheRest) {
  paint_nine_slice(*list, 7, Rect{0, 0, 100, 100}, 30, 30, 1.0f);
  const auto drawn = patches(*list, from);
  ASSERT_EQ(drawn.size(), 9u);
  const float edges[] = {0, 10, 90, 100};
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) {
      // The nine pieces come row by row from the top left.
      const Patch& p = drawn[row * 3 + column];
      SCOPED_TRACE(::testing::Message() << "row " << row << " column " << column);
      EXPECT_EQ(p.x0, edges[column]);
      EXPECT_EQ(p.x1, edges[column + 1]);
      EXPECT_EQ(p.y0, edges[row]);
      EXPECT_EQ(p.y1, edges[row + 1]);
      EXPECT_FLOAT_EQ(p.u0, column / 3.0f);
      EXPECT_FLOAT_EQ(p.u1, (column + 1) / 3.0f);
      EXPECT_FLOAT_EQ(p.v0, row / 3.0f);
      EXPECT_FLOAT_EQ(p.v1, (row + 1) / 3.0f);
    }
  }
}

TEST_F(Painting, ANarrowRectangleLosesItsMiddleColumn) {
  // 30 wide for corners of 20: each corner takes half; the middle column has no width.
  paint_nine_slice(*list, 7, Rect{0, 0, 30, 100}, 60, 60, 1.0f);
  const auto drawn = patches(*list, from);
  // Three rows of two columns, since pieces without width are left out and not painted empty.
  ASSERT_EQ(drawn.size(), 6u);
  for (const Patch& p : drawn) EXPECT_NE(p.u0, 1 / 3.0f);
  EXPECT_EQ(drawn[0].x1, 15);
  EXPECT_EQ(drawn[1].x0, 15);
  // The second piece is already the right column, which starts at two thirds of the texture.
  EXPECT_FLOAT_EQ(drawn[1].u0, 2 / 3.0f);
}

TEST_F(Painting, AFlatOrUnknownSizedRectangleIsHandled) {
  // A rect without height adds no vertices, so the start index stays right for the second painting
  // below.
  paint_nine_slice(*list, 7, Rect{0, 50, 100, 50}, 30, 30, 1.0f);
  EXPECT_TRUE(patches(*list, from).empty());
  // A NaN scale leaves the corner at half the rectangle.
  paint_nine_slice(*list, 7, Rect{0, 0, 40, 40}, 30, 30, std::nanf(""));
  const auto drawn = patches(*list, from);
  // Half of 40 is 20 for each corner, so the middle row and the middle column both vanish and four
  // corners are left.
  ASSERT_EQ(drawn.size(), 4u);
  EXPECT_EQ(drawn[0].x1, 20);
}

}  // namespace
}  // namespace client::pictures
