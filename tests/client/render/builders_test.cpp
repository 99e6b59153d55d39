// The renderer's list builders the scene calls each frame: prop boxes, first-person hand
// pieces and lightning strokes, checked against values worked out by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "client/render/renderer.h"
#include "core/world/lightning.h"

namespace client::render {
namespace {

constexpr Rect kTile{0.25f, 0.5f, 0.5f, 0.75f};
constexpr std::uint32_t kAll = 0x7FFFFFF;
constexpr Mat4 kIdentity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

ItemLook block(std::uint32_t occupancy) {
  return {.occupancy = occupancy, .tile = kTile, .item = false, .mask = {}, .cell_tiles = {}};
}

/// The centre and half-sizes of a box under the identity.
std::array<float, 6> box(const PropBox& b) {
  return {b.matrix[12], b.matrix[13], b.matrix[14], b.matrix[0], b.matrix[5], b.matrix[10]};
}

TEST(PropBoxes, TheCasesOfAnItemsModel) {
  struct Case {
    const char* what;
    ItemLook look;
    std::size_t boxes;
  };
  TexelMask full;
  full.fill(0xFFFF);
  ItemLook masked = block(0);
  masked.item = true;
  masked.mask = full;
  ItemLook empty_mask = masked;
  empty_mask.mask = TexelMask{};
  std::array<Rect, 27> cells{};
  ItemLook cut = block(0b111);
  cut.cell_tiles = cells;
  for (const Case& c : {Case{"whole block", block(kAll), 1}, Case{"no cells", block(0), 1},
                        Case{"26 cells", block(kAll & ~1u), 26}, Case{"masked item", masked, 256},
                        Case{"empty mask", empty_mask, 1}, Case{"cut shape", cut, 3}}) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(boxes_of(kIdentity, c.look, 0.3f).size(), c.boxes);
  }
  // A whole block: one box of half-size s at the origin; an item without mask: flat.
  EXPECT_EQ(box(boxes_of(kIdentity, block(kAll), 0.3f)[0]),
            (std::array<float, 6>{0, 0, 0, 0.3f, 0.3f, 0.3f}));
  empty_mask.mask.reset();
  const auto flat = boxes_of(kIdentity, empty_mask, 0.3f);
  EXPECT_EQ(box(flat[0]), (std::array<float, 6>{0, 0, 0, 0.3f, 0.3f, 0.3f / 8}));
  EXPECT_TRUE(flat[0].item);
  // A partial block's first cell (0, 0, 0) sits a cell's width below the centre.
  const auto parts = boxes_of(kIdentity, block(kAll & ~2u), 0.3f);
  EXPECT_NEAR(parts[0].matrix[12], -0.2f, 1e-6f);
  EXPECT_EQ(parts[0].uv, kTile);
  EXPECT_FALSE(parts[0].item);
}

TEST(PropBoxes, CellTilesComeFirstAndTexelsSitInThePicture) {
  // Cut-shape tiles win over the item flag and the mask: one box per occupied cell, z outer,
  // each with its own cell's rectangle, solid.
  std::array<Rect, 27> cells{};
  for (std::size_t i = 0; i < 27; ++i) cells[i] = {float(i), 0, float(i) + 1, 1};
  TexelMask full;
  full.fill(0xFFFF);
  const ItemLook cut{.occupancy = (1u << 26) | (1u << 1), .tile = kTile, .item = true,
                     .mask = full, .cell_tiles = cells};
  const auto boxes = boxes_of(kIdentity, cut, 0.3f);
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].uv, cells[1]);
  EXPECT_EQ(box(boxes[0]), (std::array<float, 6>{0, -0.2f, -0.2f, 0.1f, 0.1f, 0.1f}));
  EXPECT_EQ(boxes[1].uv, cells[26]);
  EXPECT_FALSE(boxes[1].item);

  // A single opaque texel in column 3 of row 0 (the top): a sliver two texels thick, its
  // rectangle inside the tile's, alpha-tested.
  TexelMask one{};
  one[0] = 1u << 3;
  const ItemLook item{.occupancy = 0, .tile = kTile, .item = true, .mask = one, .cell_tiles = {}};
  const auto texels = boxes_of(kIdentity, item, 0.32f);
  ASSERT_EQ(texels.size(), 1u);
  const auto b = box(texels[0]);
  EXPECT_NEAR(b[0], ((3 + 0.5f) / 16 * 2 - 1) * 0.32f, 1e-6f);
  EXPECT_NEAR(b[1], ((16 - 0.5f) / 16 * 2 - 1) * 0.32f, 1e-6f);
  EXPECT_EQ(b[2], 0.0f);
  EXPECT_NEAR(b[3], 0.02f, 1e-7f);
  EXPECT_NEAR(b[5], 0.04f, 1e-7f);
  EXPECT_TRUE(texels[0].item);
  const Rect& uv = texels[0].uv;
  EXPECT_GT(uv[0], kTile[0] + 3 * (kTile[2] - kTile[0]) / 16);
  EXPECT_LT(uv[2], kTile[0] + 4 * (kTile[2] - kTile[0]) / 16);
  EXPECT_GT(uv[1], kTile[1]);
  EXPECT_LT(uv[3], kTile[1] + (kTile[3] - kTile[1]) / 16);
  // An empty occupancy is a whole block.
  EXPECT_EQ(box(boxes_of(kIdentity, block(0), 0.3f)[0]),
            (std::array<float, 6>{0, 0, 0, 0.3f, 0.3f, 0.3f}));
}

TEST(PropBoxes, AHeldBoxHangsOffTheHandJointInBlocks) {
  skinned::Figure figure;
  figure.position = {1, 2, 3};
  const auto boxes = held_boxes(figure, kIdentity, block(kAll));
  ASSERT_EQ(boxes.size(), 1u);
  // The grip (0, −0.55, 0.35) cells and half-size 0.35 cells, in blocks at the feet.
  EXPECT_NEAR(boxes[0].matrix[12], 1.0f, 1e-6f);
  EXPECT_NEAR(boxes[0].matrix[13], 2.0f - 0.55f / 3, 1e-6f);
  EXPECT_NEAR(boxes[0].matrix[14], 3.0f + 0.35f / 3, 1e-6f);
  EXPECT_NEAR(boxes[0].matrix[0], 0.35f / 3, 1e-6f);
  // Turned half way round, the grip points the other way.
  figure.yaw = std::numbers::pi_v<float>;
  EXPECT_NEAR(held_boxes(figure, kIdentity, block(kAll))[0].matrix[14], 3.0f - 0.35f / 3, 1e-6f);
}

TEST(Viewmodel, ArmsAndWhatTheyHold) {
  viewmodel::HandView hand;
  hand.swing = 0.5f;
  const auto arm = viewmodel::pieces(0, hand);
  ASSERT_EQ(arm.size(), 1u);  // the right arm is always there
  EXPECT_NEAR(arm[0].placement[0], 0.36f, 1e-6f);
  EXPECT_NEAR(arm[0].placement[1], -0.39f, 1e-6f);
  EXPECT_NEAR(arm[0].placement[2], -0.43f, 1e-6f);
  EXPECT_NEAR(arm[0].placement[3], 1.35f, 1e-6f);
  EXPECT_EQ(arm[0].uv, Rect{});
  EXPECT_TRUE(viewmodel::pieces(1, hand).empty());  // an empty left hand shows nothing

  hand.present = true;
  hand.look = block(kAll & ~1u);
  EXPECT_EQ(viewmodel::pieces(0, hand).size(), 27u);
  hand.swing = 7.0f;  // clamped to 1: back at rest
  hand.look = block(kAll);
  const auto left = viewmodel::pieces(1, hand);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_NEAR(left[0].placement[0], -0.36f, 1e-6f);
  EXPECT_NEAR(left[0].placement[3], -0.45f, 1e-6f);
  EXPECT_EQ(left[1].uv, kTile);
  EXPECT_EQ(left[1].size, (Vec3{0.085f, 0.085f, 0.085f}));
}

TEST(Viewmodel, AMaskedItemGivesAPiecePerOpaqueTexel) {
  viewmodel::HandView hand;
  hand.present = true;
  TexelMask mask{};
  for (int i = 0; i < 40; ++i) mask[std::size_t(i / 16)] |= std::uint16_t(1u << (i % 16));
  hand.look = {.occupancy = 0, .tile = kTile, .item = true, .mask = mask, .cell_tiles = {}};
  const auto pieces = viewmodel::pieces(0, hand);
  ASSERT_EQ(pieces.size(), 41u);
  EXPECT_EQ(pieces[1].size, (Vec3{0.0053125f, 0.0053125f, 0.010625f}));
  EXPECT_EQ(pieces[1].tint, (std::array<float, 4>{1, 1, 1, 1}));
  // Texels come row by row: the first two of the top row lie a texel apart (2 × 0.085 / 16),
  // the hand's roll turning them together.
  const float dx = pieces[2].placement[0] - pieces[1].placement[0];
  const float dy = pieces[2].placement[1] - pieces[1].placement[1];
  EXPECT_NEAR(std::hypot(dx, dy), 0.010625f, 1e-6f);
  EXPECT_GT(dx, 0.0f);
  // An empty mask is the one flat box.
  hand.look.mask = TexelMask{};
  const auto flat = viewmodel::pieces(0, hand);
  ASSERT_EQ(flat.size(), 2u);
  EXPECT_EQ(flat[1].size, (Vec3{0.085f, 0.085f, 0.010625f}));
  EXPECT_EQ(flat[1].uv, kTile);
}

TEST(LightningStrokes, LitSegmentsOnlyWhileTheBoltLasts) {
  orrvik_core::lightning::Lightning bolt;
  bolt.colour = {1, 0.5f, 0.25f};
  bolt.width = 2;
  bolt.ticks = 10;
  const std::vector<orrvik_core::lightning::Segment> path{{{0, 0, 0}, {0, -1, 0}, 1.0f},
                                                          {{0, -1, 0}, {1, -2, 0}, 0.0f},
                                                          {{0, -1, 0}, {0, -2, 1}, 0.5f}};
  std::vector<lightning::Stroke> out;
  lightning::strokes(bolt, path, {10, 20, 30}, 0.0f, out);
  ASSERT_EQ(out.size(), 2u);  // the segment of weight 0 shows nothing
  const float b = orrvik_core::lightning::brightness(bolt, 0.0f);
  EXPECT_EQ(out[0].from, (Vec3{10, 20, 30}));
  EXPECT_EQ(out[0].to, (Vec3{10, 19, 30}));
  EXPECT_EQ(out[0].width, 2.0f);
  EXPECT_EQ(out[0].colour, (Vec3{b, 0.5f * b, 0.25f * b}));
  EXPECT_EQ(out[1].width, 1.5f);
  out.clear();
  lightning::strokes(bolt, path, {0, 0, 0}, 10.0f, out);
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace client::render
