// Props and the first-person viewmodel on llvmpipe at 128 × 72: their buffers growing by
// powers of two, a prop box drawn where its matrix puts it (an item's transparent texels as
// holes, a block's never), and the hands drawn over a wall nearer than they are.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "client/mesher/mesh.h"
#include "client/render/gpu_renderer.h"
#include "client/render/props.h"
#include "client/render/uniforms.h"
#include "client/render/viewmodel.h"
#include "client/render/world_pipeline.h"
#include "client/texture/atlas.h"
#include "client/texture/image.h"
#include "tests/gpu/support.h"

namespace gpu_test {
namespace prop_render_test {

namespace render = client::render;
namespace mesher = client::mesher;
using client::texture::Atlas;
using client::texture::Image;
using render::Camera;
using render::GpuRenderer;
using Bytes = std::array<std::uint8_t, 4>;

constexpr std::uint32_t kWidth = 128;
constexpr std::uint32_t kHeight = 72;
constexpr render::Mat4 kIdentity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
// Atlas slots: a blue wall, a red prop, a transparent red picture, red over blue.
constexpr std::uint32_t kBlue = 0, kRed = 1, kClear = 2, kRedOverBlue = 3;

/// Slot `slot`'s tile in an atlas of `grid` tiles a row: 16 pixels inside an 8-pixel gutter.
render::Rect tile_of(std::uint32_t slot, std::uint32_t grid) {
  const float side = 32.0f * float(grid);
  const float u = float(slot % grid) * 32 + 8;
  const float v = float(slot / grid) * 32 + 8;
  return {u / side, v / side, (u + 16) / side, (v + 16) / side};
}

/// A box of half-size `half` at `at`, camera-relative.
render::PropBox box_at(render::Vec3 at, float half, render::Rect uv, bool item) {
  return {.matrix = {half, 0, 0, 0, 0, half, 0, 0, 0, 0, half, 0, at[0], at[1], at[2], 1},
          .uv = uv,
          .item = item};
}

/// A wall across the whole chunk at cell plane `plane` of the z axis, facing −z.
mesher::Mesh wall_mesh(std::uint8_t plane) {
  mesher::Quad q;
  q.axis = 2;
  q.positive = 0;
  q.slice = plane;
  q.u_size = 48;
  q.v_size = 48;
  q.material = kBlue;
  q.light = {0xF000, 0xF000, 0xF000, 0xF000};
  q.occlusion = {3, 3, 3, 3};
  mesher::Mesh m;
  m.opaque.push_back(q);
  return m;
}

/// In chunk 0 at (8, 8, z), looking along +z.
Camera looking_ahead(float z) {
  return {.chunk = {0, 0, 0},
          .offset = {8, 8, z},
          .yaw = 0,
          .pitch = 0,
          .fov_y = 1.6f,
          .near = 0.05f,
          .far = 1000};
}

bool reddish(Bytes b) { return b[0] > b[2] + 40; }
bool bluish(Bytes b) { return b[2] > b[0] + 40; }
// The arm's skin, on any of its faces.
bool skin(Bytes b) { return b[0] > b[1] && b[1] > b[2] && b[0] > b[2] + 25; }

class PropsOnGpu : public Offscreen {
 protected:
  void SetUp() override {
    Offscreen::SetUp();
    if (HasFatalFailure()) return;
    renderer_.emplace(gpu_, 0, kWidth, kHeight);
    Image halves = Image::solid(16, 16, {255, 0, 0, 255});
    for (std::size_t i = 16 * 8 * 4; i < halves.pixels.size(); i += 4) {
      halves.pixels[i] = 0;
      halves.pixels[i + 2] = 255;
    }
    const std::array<std::optional<Image>, 4> slots{Image::solid(16, 16, {0, 0, 255, 255}),
                                                    Image::solid(16, 16, {255, 0, 0, 255}),
                                                    Image::solid(16, 16, {255, 0, 0, 0}), halves};
    renderer_->set_atlas(Atlas::build(slots));
    frame_ = target(kWidth, kHeight);
  }

  std::vector<std::uint8_t> draw(const Camera& camera) {
    renderer_->render_into(gpu_.device->create_view(frame_), camera, kWidth, kHeight);
    return read(*frame_);
  }

  void expect_quiet() {
    for (const auto& h : heard_) ADD_FAILURE() << h.operation << ": " << h.message;
  }

  std::uint32_t grid() const { return renderer_->atlas().grid; }

  std::optional<GpuRenderer> renderer_;
  std::shared_ptr<gpu::Texture> frame_;
};

TEST_F(PropsOnGpu, ThePropBufferGrowsToThePowerOfTwoAndKeepsItsSize) {
  const render::PropBuffer& props = renderer_->props();
  EXPECT_EQ(props.capacity(), 768u);
  EXPECT_EQ(props.buffer()->size(), 73'728u);
  EXPECT_EQ(props.buffer()->label(), "props");

  const std::vector<render::PropBox> many(769, box_at({0, 0, 5}, 0.5f, {}, false));
  renderer_->set_props(many);
  EXPECT_EQ(props.count(), 769u);
  EXPECT_EQ(props.capacity(), 1024u);
  EXPECT_EQ(props.buffer()->size(), 1024u * 96);
  const auto grown = props.buffer();

  renderer_->set_props(std::span(many).first(10));
  EXPECT_EQ(props.count(), 10u);
  EXPECT_EQ(props.capacity(), 1024u);
  EXPECT_EQ(props.buffer(), grown);
  renderer_->set_props({});
  EXPECT_EQ(props.count(), 0u);
  EXPECT_EQ(props.buffer(), grown);
  expect_quiet();
}

TEST_F(PropsOnGpu, TheViewmodelBufferGrowsToThePowerOfTwo) {
  const render::Viewmodel& hands = renderer_->viewmodel();
  EXPECT_EQ(hands.capacity(), 514u);
  EXPECT_EQ(hands.instances()->size(), 32'896u);
  EXPECT_EQ(hands.bind_group()->label(), "viewmodel-bind");
  ASSERT_NE(hands.pipeline(), nullptr);
  EXPECT_FALSE(hands.pipeline()->desc().depth.has_value());

  render::viewmodel::Piece arm;
  arm.size = {0.05f, 0.05f, 0.05f};
  renderer_->set_viewmodel(std::vector(515, arm));
  draw(looking_ahead(8));
  EXPECT_EQ(hands.count(), 515u);
  EXPECT_EQ(hands.capacity(), 1024u);
  EXPECT_EQ(hands.instances()->size(), 1024u * 64);
  expect_quiet();
}

TEST_F(PropsOnGpu, ThePropPipelineWritesAlphaOnlyIntoAFloatTarget) {
  const auto shader = render::prop_shader(gpu_);
  const auto layout = render::world_bind_layout(gpu_);
  for (const auto& [format, mask] :
       {std::pair{gpu::TextureFormat::Rgba8UnormSrgb, 0x7}, {gpu::TextureFormat::Rgba16Float, 0xf}}) {
    const auto pipeline = render::build_prop_pipeline(gpu_, *shader, layout, format);
    ASSERT_NE(pipeline, nullptr);
    EXPECT_EQ(pipeline->desc().targets.at(0).write_mask, mask);
    EXPECT_EQ(pipeline->desc().buffers.at(0).stride, 96u);
  }
  expect_quiet();
}

TEST_F(PropsOnGpu, ABoxIsDrawnWhereItsMatrixPutsIt) {
  // 4 blocks ahead of the front face, a block across: with a vertical field of 1.6 radians
  // its face spans 1 / (4 tan 0.8) of the half height, about 9 pixels each way of the middle.
  const Camera camera = looking_ahead(8);
  renderer_->set_props(std::vector{box_at({0, 0, 5}, 1, tile_of(kRed, grid()), false)});
  auto texels = draw(camera);
  EXPECT_TRUE(reddish(texel(texels, kWidth, 64, 36)));
  EXPECT_TRUE(reddish(texel(texels, kWidth, 64 + 6, 36 - 6)));
  EXPECT_FALSE(reddish(texel(texels, kWidth, 64 + 14, 36)));
  EXPECT_FALSE(reddish(texel(texels, kWidth, 64, 36 + 14)));

  // Moved 3 blocks along −x, the camera's right at yaw 0, it leaves the middle for 17 to 35
  // pixels right of it.
  renderer_->set_props(std::vector{box_at({-3, 0, 5}, 1, tile_of(kRed, grid()), false)});
  texels = draw(camera);
  EXPECT_FALSE(reddish(texel(texels, kWidth, 64, 36)));
  EXPECT_TRUE(reddish(texel(texels, kWidth, 64 + 26, 36)));
  EXPECT_FALSE(reddish(texel(texels, kWidth, 64 - 26, 36)));
  expect_quiet();
}

// A picture stands upright on a box's sides, its first row at the top, seen along z or x.
TEST_F(PropsOnGpu, SideFacesShowTheirPictureUpright) {
  Camera camera = looking_ahead(8);
  for (const float yaw : {0.0f, -std::numbers::pi_v<float> / 2}) {
    SCOPED_TRACE(yaw);
    camera.yaw = yaw;
    const render::Vec3 ahead = yaw == 0 ? render::Vec3{0, 0, 5} : render::Vec3{5, 0, 0};
    renderer_->set_props(std::vector{box_at(ahead, 1, tile_of(kRedOverBlue, grid()), false)});
    const auto texels = draw(camera);
    EXPECT_TRUE(reddish(texel(texels, kWidth, 64, 36 - 5)));
    EXPECT_TRUE(bluish(texel(texels, kWidth, 64, 36 + 5)));
  }
  expect_quiet();
}

TEST_F(PropsOnGpu, TheBeautifulModeDrawsTheBoxIntoItsFloatSceneAndTheHandsAfterTheChain) {
  renderer_->look.lighting_mode = render::kLightingBeautiful;
  renderer_->look.shadow_quality = 0;
  renderer_->set_props(std::vector{box_at({0, 0, 5}, 1, tile_of(kRed, grid()), false)});
  const Camera camera = looking_ahead(8);
  auto texels = draw(camera);
  ASSERT_TRUE(renderer_->has_post());
  EXPECT_TRUE(reddish(texel(texels, kWidth, 64, 36)));
  EXPECT_FALSE(reddish(texel(texels, kWidth, 64 + 20, 36)));

  // The arm lands on the chain's finished frame, untouched by its fog, bloom or grade.
  renderer_->set_props({});
  const float f = 1 / std::tan(0.8f);
  const int x = int(64 + 64 * f / (float(kWidth) / float(kHeight)) * 0.36f / 0.55f);
  const int y = int(36 + 36 * f * 0.33f / 0.55f);
  renderer_->set_viewmodel(render::viewmodel::pieces(0, {}));
  texels = draw(camera);
  EXPECT_TRUE(skin(texel(texels, kWidth, x, y)));
  const std::vector<std::string> passes = gpu_.queue->last_submitted();
  ASSERT_FALSE(passes.empty());
  EXPECT_EQ(passes.back(), "viewmodel");
  expect_quiet();
}

TEST_F(PropsOnGpu, ABoxBeyondTheFogsReachTakesTheFogsColour) {
  renderer_->look.fog_colour = {0, 1, 0};
  renderer_->look.fog_horizontal = 3;  // the box's face is 4 blocks away
  renderer_->set_props(std::vector{box_at({0, 0, 5}, 1, tile_of(kRed, grid()), false)});
  const Bytes fogged = texel(draw(looking_ahead(8)), kWidth, 64, 36);
  EXPECT_LE(fogged[0], 2);
  EXPECT_GE(fogged[1], 253);
  EXPECT_LE(fogged[2], 2);
  expect_quiet();
}

TEST_F(PropsOnGpu, ABlockHeldInTheRightHandIsDrawnWhereTheHandJointPutsIt) {
  // A humanoid standing 3 blocks ahead, a little below the eye, facing the camera's way.
  render::skinned::Figure figure;
  figure.position = {0.5f, -1.5f, 3};
  const auto joint = renderer_->attachment(figure, "hand.r");
  ASSERT_TRUE(joint);
  const render::ItemLook block{.occupancy = 0x7FFFFFF, .tile = tile_of(kRed, grid()),
                               .item = false, .mask = {}, .cell_tiles = {}};
  const auto boxes = render::held_boxes(figure, *joint, block);
  ASSERT_EQ(boxes.size(), 1u);

  // Where the grip lands on the CPU: the joint's matrix on (0, −0.55, 0.35) cells, then cells
  // to blocks and the figure's feet (no turn, no tilt).
  const render::Mat4& j = *joint;
  std::array<float, 3> grip{};
  for (int r = 0; r < 3; ++r) grip[r] = j[4 * 1 + r] * -0.55f + j[4 * 2 + r] * 0.35f + j[12 + r];
  const render::Vec3 centre{figure.position[0] + grip[0] / 3, figure.position[1] + grip[1] / 3,
                            figure.position[2] + grip[2] / 3};
  for (int r = 0; r < 3; ++r) EXPECT_NEAR(boxes[0].matrix[12 + r], centre[r], 1e-5f) << r;

  // Its pixel through the frame's own view-projection is the block's red.
  const Camera camera = looking_ahead(8);
  const render::Mat4 vp = render::view_projection(camera, kWidth, kHeight);
  std::array<float, 4> clip{};
  for (int r = 0; r < 4; ++r) {
    clip[r] = vp[r] * centre[0] + vp[4 + r] * centre[1] + vp[8 + r] * centre[2] + vp[12 + r];
  }
  ASSERT_GT(clip[3], 0.0f);
  const int x = int((clip[0] / clip[3] * 0.5f + 0.5f) * kWidth);
  const int y = int((0.5f - clip[1] / clip[3] * 0.5f) * kHeight);
  ASSERT_TRUE(x >= 0 && x < int(kWidth) && y >= 0 && y < int(kHeight)) << x << "," << y;
  renderer_->set_props(boxes);
  const auto texels = draw(camera);
  EXPECT_TRUE(reddish(texel(texels, kWidth, std::uint32_t(x), std::uint32_t(y)))) << x << "," << y;
  // A held block is 0.7 / 3 blocks wide, about 3 pixels here: 5 pixels to the side is off it.
  EXPECT_FALSE(reddish(texel(texels, kWidth, std::uint32_t(x + 5), std::uint32_t(y))));
  EXPECT_FALSE(reddish(texel(texels, kWidth, std::uint32_t(x - 5), std::uint32_t(y))));
  expect_quiet();
}

TEST_F(PropsOnGpu, AnItemsTransparentTexelsAreHolesAndABlocksAreNot) {
  const Camera camera = looking_ahead(8);
  const render::Rect clear = tile_of(kClear, grid());
  renderer_->set_props(std::vector{box_at({0, 0, 5}, 1, clear, true)});
  const Bytes hole = texel(draw(camera), kWidth, 64, 36);
  renderer_->set_props(std::vector{box_at({0, 0, 5}, 1, clear, false)});
  const Bytes solid = texel(draw(camera), kWidth, 64, 36);
  EXPECT_TRUE(reddish(solid));
  EXPECT_FALSE(reddish(hole));
  expect_quiet();
}

TEST_F(PropsOnGpu, APropBehindAWallIsHidden) {
  // The wall 1 block ahead; the box 4 blocks ahead.
  renderer_->set_chunk({0, 0, 0}, wall_mesh(27));
  renderer_->set_props(std::vector{box_at({0, 0, 5}, 1, tile_of(kRed, grid()), false)});
  const Bytes seen = texel(draw(looking_ahead(8)), kWidth, 64, 36);
  EXPECT_TRUE(bluish(seen));
  expect_quiet();
}

TEST_F(PropsOnGpu, TheHandsCoverAWallNearerThanThey) {
  // The wall 0.2 blocks ahead of the eye; the bare right arm rests 0.55 blocks ahead, low on
  // the right: projected, its centre falls near pixel (87, 57).
  renderer_->set_chunk({0, 0, 0}, wall_mesh(27));
  const Camera camera = looking_ahead(9 - 0.2f);
  const float f = 1 / std::tan(0.8f);
  const float aspect = float(kWidth) / float(kHeight);
  const int x = int(64 + 64 * f / aspect * 0.36f / 0.55f);
  const int y = int(36 + 36 * f * 0.33f / 0.55f);

  renderer_->set_viewmodel({});
  const Bytes wall = texel(draw(camera), kWidth, x, y);
  EXPECT_TRUE(bluish(wall));

  renderer_->set_viewmodel(render::viewmodel::pieces(0, {}));
  const Bytes arm = texel(draw(camera), kWidth, x, y);
  EXPECT_TRUE(skin(arm)) << int(arm[0]) << " " << int(arm[1]) << " " << int(arm[2]);
  // The rest of the frame is the wall still.
  EXPECT_TRUE(bluish(texel(read(*frame_), kWidth, 10, 10)));
  expect_quiet();
}

TEST_F(PropsOnGpu, AHeldBlockInTheHandsTakesTheAtlasAfterItChanges) {
  // A whole block held in the right hand, at rest: its middle lies left of and above the arm.
  render::viewmodel::HandView hand;
  hand.present = true;
  hand.look = {.occupancy = 0x7FFFFFF, .tile = tile_of(kRed, grid()), .item = false, .mask = {},
               .cell_tiles = {}};
  const auto pieces = render::viewmodel::pieces(0, hand);
  ASSERT_EQ(pieces.size(), 2u);
  renderer_->set_viewmodel(pieces);
  const Camera camera = looking_ahead(8);
  const float f = 1 / std::tan(0.8f);
  const float aspect = float(kWidth) / float(kHeight);
  const auto& p = pieces[1].placement;
  const int x = int(64 + 64 * f / aspect * p[0] / -p[2]);
  const int y = int(36 - 36 * f * p[1] / -p[2]);
  EXPECT_TRUE(reddish(texel(draw(camera), kWidth, x, y)));

  // The same slot turned blue: the viewmodel reads the new atlas.
  const std::array<std::optional<Image>, 3> slots{Image::solid(16, 16, {0, 0, 255, 255}),
                                                  Image::solid(16, 16, {0, 0, 255, 255}),
                                                  Image::solid(16, 16, {0, 0, 255, 255})};
  renderer_->set_atlas(Atlas::build(slots));
  EXPECT_TRUE(bluish(texel(draw(camera), kWidth, x, y)));
  expect_quiet();
}

}  // namespace prop_render_test
}  // namespace gpu_test
